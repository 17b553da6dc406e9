// The module-link diagnostics database: per link port the device counts the translation tables
// declare, one context per MLC, ISAC and pixel-driver card, the data blocks the devices' answers
// fill, the port's link counters and each MLC's and card's configuration status. It is sized
// once from the loaded tables; nothing is allocated while answers are stored.
#pragma once

#include "Diagnostic_Packet.h"
#include "Sarnik4DiagnosticsMAC.h"
#include "tx_api.h"

#include <cstdint>

struct TRANSLATION_TABLES;

#define SK4_DB_MAX_PORTS 2
#define SK4_DB_MAX_DEVICES 24     // MLCs or pixel-driver cards per port
#define SK4_DB_MAX_ISACS 200      // ISAC contexts per port
#define SK4_DB_MLC_OUTPUTS 8
#define SK4_DB_MLC_BLOCK 160      // bytes of an MLC's static and dynamic blocks
#define SK4_DB_COUNTER_BLOCK 128  // bytes of an MLC's counter block
#define SK4_DB_MODULE_BLOCK 128   // bytes of each module block
#define SK4_DB_ISAC_BLOCK 96      // bytes of each ISAC block
#define SK4_DB_STATIC_WORDS 80    // words of an MLC's static block
#define SK4_DB_STATUS_UNKNOWN 255 // configuration status not known yet (or no device)
#define SK4_DB_STATUS_NO_ANSWER 64
#define SK4_DB_NODE_CHECK_COUNT 120

// Device types of a value read.
#define SK4_VALUE_MLC 3u
#define SK4_VALUE_MODULE 4u
#define SK4_VALUE_ISAC 5u

// Value types of a value read (the bytes written, big-endian).
#define SK4_VT_48BIT 8u
#define SK4_VT_BYTE 9u
#define SK4_VT_WORD 10u
#define SK4_VT_LONG 12u
#define SK4_VT_SIGNED_WORD 50u

// The port's eight link counters, as the MAC keeps them.
struct CSK4DiagSCB
{
    uint32_t dwGood;
    uint32_t dwTimeouts;
    uint32_t dwSoftErrors;
    uint32_t dwHardErrors;
    uint32_t dwLastGoodTick;
    uint32_t dwLastTimeoutTick;
    uint32_t dwLastSoftTick;
    uint32_t dwLastHardTick;
};

class CSK4DeviceID
{
  public:
    virtual ~CSK4DeviceID() {}
    void UseData();
    void UseMLCsData(const Diagnostic_Packet_Rx& rAnswer);
    uint16_t m_awWords[5]; // data word 1 and data words 7 to 10 of the last static answer
};

class CSK4Config
{
  public:
    virtual ~CSK4Config() {}
    void UseData();
    void UseData(uint32_t dwStatus);
    uint8_t m_bNeedsConfig;
    uint32_t m_dwUpdates;
    uint32_t m_dwStatus;
};

class CSK4NodeCheck
{
  public:
    virtual ~CSK4NodeCheck() {}
    void Use();
    void UseMLCsData(const Diagnostic_Packet_Rx& rAnswer);
    uint8_t m_bSeen;
    uint32_t m_dwLast;
    uint32_t m_dwCountdown;
};

// The blocks of one MLC output's modules, modules in order.
struct SK4_MODULE_BLOCKS
{
    uint8_t* pStatic;
    uint8_t* pDynamic;
    uint8_t* pCreated;
    uint32_t* pdwTimestamps;
};

struct CSK4DiagMLC
{
    CSK4DeviceID m_ID;
    CSK4Config m_Config;
    CSK4NodeCheck m_NodeCheck;
    uint8_t* m_pStatic;   // 160 bytes: the last static answer
    uint8_t* m_pDynamic;  // 160 bytes: the last dynamic answer
    uint8_t* m_pCounters; // 128 bytes: failed requests at words 2-3, answered at words 8-9
    uint32_t m_adwModules[SK4_DB_MLC_OUTPUTS];
    SK4_MODULE_BLOCKS m_aOutput[SK4_DB_MLC_OUTPUTS];
};

// A pixel-driver card: laid out like the start of an MLC context; only the configuration is used.
struct CSK4DiagPLC
{
    CSK4DeviceID m_ID;
    CSK4Config m_Config;
    CSK4NodeCheck m_NodeCheck;
    uint8_t* m_pStatic;
    uint8_t* m_pDynamic;
    uint8_t* m_pCounters;
};

struct CSK4DiagISAC
{
    uint8_t* m_pStatic;  // query 1
    uint8_t* m_pDynamic; // query 2
    uint8_t* m_pCreated; // query 4
};

// One module's blocks and time stamp.
struct CSK4DiagMLCsMOD
{
    uint8_t* pStatic;
    uint8_t* pDynamic;
    uint8_t* pCreated;
    uint32_t* pdwTimestamp;
};

struct CSK4DiagMODTempData
{
    uint16_t wTemperature;
    uint32_t dwPreviousTimestamp;
    uint32_t dwCreatedWord12;
};

struct SK4_PORT_BLOCK
{
    uint32_t dwLogicCards;
    uint32_t dwPanelControllers; // never filled: always 0
    uint32_t dwVantixDrivers;
    uint32_t dwRepeaterCards; // never filled: always 0
    uint32_t dwIsacs;
    uint32_t dwMLCs;
    uint32_t dwModules;
    uint8_t bSecondaryPath;
    uint8_t bOutputEnabled;
    CSK4DiagMLC* apMLC[SK4_DB_MAX_DEVICES];
    CSK4DiagISAC* apIsac[SK4_DB_MAX_ISACS];
    CSK4DiagSCB Status;
    CSK4DiagPLC* apPLC[SK4_DB_MAX_DEVICES];
};

class CSarnik4DiagnosticsDBS
{
  public:
    CSarnik4DiagnosticsDBS();
    virtual ~CSarnik4DiagnosticsDBS();

    // Sizes and allocates the database from the loaded translation tables and creates
    // "SK4_DIAG_MUTEX": 1 done, 0 refused (no tables, no or too many ports, heap exhausted).
    uint32_t CreateDatabase(const TRANSLATION_TABLES* pTables);
    uint32_t GetMemoryNeeded(const TRANSLATION_TABLES* pTables);
    // Gives back everything and leaves the database not created (tests build it again).
    void FreeDatabase();

    // Filling, from the diagnostics thread.
    uint32_t UpdateDatabase(Diagnostic_Packet_Rx& rAnswer, const DIAG_STATUS_CNTRS& rCounters);
    CSK4Config* UseMLCsConfigStatus(uint32_t dwPort, uint32_t dwIndex, uint32_t dwStatus);
    uint32_t UsePollCount(bool bAdvance);
    uint32_t ChecksMLCsNeedsConfig();
    uint32_t HandlesMLCsNodeCheck();
    void ClearMLCData();

    // Counts and contexts (a port at or beyond the port count gives 0 or null).
    uint32_t GetNumberMLCs(uint32_t dwPort) const;
    uint32_t GetNumberLogicCards(uint32_t dwPort) const;
    uint32_t GetNumberVantixDrivers(uint32_t dwPort) const;
    uint32_t GetNumberPanelControllers(uint32_t dwPort) const;
    uint32_t GetNumberRepeaterCards(uint32_t dwPort) const;
    uint32_t GetNumberMODs(uint32_t dwPort) const;
    uint16_t GetIsacCount(uint8_t byPort) const;
    uint32_t GetNumberMLCsMODs(uint32_t dwPort, uint32_t dwMLC) const;
    uint8_t IsSecondaryPath(uint32_t dwPort) const;
    uint8_t IsOutputEnabled(uint32_t dwPort) const;
    CSK4DiagMLC* GetMLCDeviceContext(uint32_t dwPort, uint32_t dwMLC) const;
    CSK4DiagPLC* GetPLCDeviceContext(uint32_t dwPort, uint32_t dwIndex) const;
    CSK4DiagISAC* GetISACDeviceContext(uint32_t dwPort, uint32_t dwIsac) const;
    uint32_t GetMLCsMODDeviceContext(uint32_t dwPort, uint32_t dwModule, CSK4DiagMLCsMOD& rOut) const;
    uint8_t GetMLCsNeedsConfig(uint32_t dwPort, uint32_t dwMLC) const;
    uint32_t GetMLCsConfigStatus(uint32_t dwPort, uint32_t dwMLC) const;
    uint32_t GetPLCsConfigStatus(uint32_t dwPort, uint32_t dwIndex) const;
    uint32_t GetPortStatus(uint32_t dwPort, CSK4DiagSCB& rOut, bool bClear);
    uint32_t GetConfigStatusMask(uint32_t dwPort) const { return dwPort < SK4_DB_MAX_PORTS ? m_adwCfgMask[dwPort] : 0; }

    // Values.
    uint32_t GetDataBaseValue(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType, uint8_t byBlock,
                              uint16_t wWordOffset, uint8_t byValueType, uint8_t* pbyStatus, uint8_t* pbyValue);
    uint8_t* GetDataBaseMemory(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType, uint8_t byBlock,
                               uint8_t byWordOffset, uint16_t* pw1, uint16_t* pw2, uint16_t* pw3, uint16_t* pw4);
    uint32_t GetMLCData(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset, uint8_t byBlock);
    uint32_t GetCachedIndex(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType, uint8_t byBlock,
                            uint8_t byWordOffset);
    uint32_t GetModTempData(uint32_t dwPort, uint32_t dwModule, CSK4DiagMODTempData& rOut);
    uint32_t UpdateModPreviousProcessedTimestamp(uint32_t dwPort, uint32_t dwModule, uint32_t dwTime);
    uint32_t UpdateMasterCreatedMLC(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset, const uint8_t* pbyData,
                                    uint8_t bySize);
    uint32_t IncrementMasterCreatedMLCCounter(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset, uint8_t bySize);

    // ISAC numbering across a port's MLCs.
    uint16_t WhatMLCIsIsacOn(uint8_t byPort, uint8_t byIsac) const;
    uint16_t ReverseIsacAddress(uint8_t byPort, uint8_t byIsac) const;

    void LoadDefaults();
    void SamplesTemperature() {}

    uint32_t m_dwRevision = 0;
    uint32_t m_dwDisplayDriver = 0;
    uint32_t m_dwFace = 0;
    uint32_t m_dwSign = 0;
    uint32_t m_dwRows = 0;
    uint32_t m_dwColumns = 0;
    uint32_t m_dwPorts = 0; // 1 or 2 once created
    uint32_t m_dwPollCount = 0;
    SK4_PORT_BLOCK m_aPort[SK4_DB_MAX_PORTS];
    uint32_t m_dwPollCycleCount = 0;
    uint8_t m_bCreated = 0;
    uint32_t m_adwCfgMask[SK4_DB_MAX_PORTS] = {};

    TX_MUTEX m_DiagMutex = {}; // "SK4_DIAG_MUTEX"
    uint8_t m_bDiagMutexCreated = 0;

    // The application layer's check of an MLC's static answer against its configuration
    // (port, address, answer): non-zero when the MLC needs configuring. None: it matches.
    uint32_t (*m_pfnVerifyMLCConfig)(uint32_t dwPort, uint32_t dwAddress, Diagnostic_Packet_Rx& rAnswer) = nullptr;

  private:
    uint32_t Ports() const { return m_dwPorts < SK4_DB_MAX_PORTS ? m_dwPorts : SK4_DB_MAX_PORTS; }
    void RecordStatus(const Diagnostic_Packet_Rx& rAnswer);
    void CountRequest(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset);
    uint8_t* Block(uint16_t wPort, uint16_t wDevice, uint8_t byDeviceType, uint8_t byBlock, uint32_t* pdwSize);
    // The sign header's per-MLC ISAC counts (for the ISAC numbering).
    uint16_t m_awMLCIsacs[SK4_DB_MAX_PORTS][SK4_DB_MAX_DEVICES] = {};
};
