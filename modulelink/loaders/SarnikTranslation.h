// The module link's translation table and topology, loaded from an Intel HEX file in flash
// (3-byte units): the data records are the 24-bit words the link logic routes pixels by, the
// header records the sign's general configuration, ports and node blocks. A file is checked
// whole (records, sections, node blocks, both sums, an end record) before the logic hears of
// it; a refused file leaves the tables and the logic's table as they were.
#pragma once

#include "IntelHexParser.h"
#include "flash_hold.h"

#include <cstdint>

class CDisplayDriver;

#define TT_TEXT_SIZE 100
#define TT_PORTS 2        // ports the loaders fill and the link drives
#define TT_PORT_RECORDS 4 // port records kept (the topology's readers walk records 0-2)
#define TT_NODE_BLOCKS 4
#define TT_MLCS 24
#define TT_MLC_OUTPUTS 8
#define TT_NODE_BLOCK_WORDS 674
#define TT_MLC_WORDS 28
#define TT_REPEATER_MLC_WORDS 12
#define TT_NONE 0xFFFFFFu // a count or word the file does not give

// Status values.
#define TT_SUCCESS 0
#define TT_FILE_NOT_FOUND 1
#define TT_CHECKSUM_ERROR 2
#define TT_NO_EOF 3
#define TT_UNKNOWN_STATE 4
#define TT_CONFIG_ERROR 5
#define TT_PENDING 6

// Link-logic registers of the translation table and outputs.
#define SK4_TT_DATA 0xF0500000u
#define SK4_TT_CONTROL 0xF0500004u
#define SK4_TT_COUNT 0xF0500008u
#define SK4_OUTPUT_PORT0 0xF050002Cu
#define SK4_OUTPUT_PORT1 0xF0500030u
#define SK4_REVERSE_PORT0 0xF050003Cu
#define SK4_REVERSE_PORT1 0xF0500040u
#define SK4_TT_LOADING 0x11u
#define SK4_TT_DONE 0x12u

// Where a reversed port's device counts go in its link header.
enum
{
    SK4_HDR_LOGIC_CARDS = 21,
    SK4_HDR_REPEATER_CARDS = 22,
    SK4_HDR_KELVRA_DRIVERS = 23,
    SK4_HDR_PANEL_CONTROLLERS = 24,
    SK4_HDR_MLCS = 25,
    SK4_HDR_MODULES = 26,
};

// Counts are stored as the count minus one; TT_NONE where the file gives none.
struct SIGN_HEADER_CONFIG
{
    uint32_t dwNumBytes;
    uint32_t dwRevision;
    uint32_t dwDDNumber;
    uint32_t dwFaceNumber;
    uint32_t dwSignNumber;
    uint32_t dwRows; // rows - 1
    uint32_t dwCols; // columns - 1
    uint32_t dwStartPortConfig;
    uint32_t dwStartNodeConfig;
    uint32_t dwStartExternalSensors;
    uint32_t dwHeaderChecksum;
    uint32_t dwDataChecksum;
    uint32_t dwNumSarnikOutputs; // ports - 1
};

struct TT_TEXT_SECTION
{
    uint32_t dwCount;
    char szText[TT_TEXT_SIZE];
};

struct EXTERNAL_SENSOR_CONFIG
{
    uint32_t dwNumBytes;
    uint32_t dwNumSensors;
    uint32_t dwSolarGainEnable;
};

struct CONFIG_PORT
{
    uint32_t dwNumBytes;
    uint32_t dwPort;
    uint32_t dwStartAddr;
    uint32_t dwEndAddr;
    uint32_t dwLogicCards;
    uint32_t dwRepeaterCards;
    uint32_t dwKelvraDrivers;
    uint32_t dwPanelControllers;
    uint32_t dwFanControllers;
    uint32_t dwOutputEnable;
    uint32_t dwReverseEnable;
    uint32_t dwMLCs;
    uint32_t dwMods;
    uint32_t dwIsacCnt;
};

// One MLC output: the pixels of its two data lines and the modules on it.
struct MLC_PORT
{
    uint32_t dwDat0Pix;
    uint32_t dwDat1Pix;
    uint32_t dwNode;
};

struct MLC_CONFIG
{
    uint32_t dwLength;
    uint32_t dwDevType;
    uint32_t dwAddress;
    uint32_t dwIsacCnt;
    MLC_PORT aOutput[TT_MLC_OUTPUTS];
};

struct NODE_CONFIG_BLOCK
{
    uint32_t dwSize;
    uint32_t dwPort;
    MLC_CONFIG aMLC[TT_MLCS];
};

// An output or reverse word: a flag byte and a 24-bit address.
struct TT_OUTPUT_WORD
{
    uint8_t byFlag;
    uint32_t dwAddress;
    uint32_t Value() const { return (static_cast<uint32_t>(byFlag) << 24) | (dwAddress & 0xFFFFFFu); }
};

// Everything one file gives.
struct TRANSLATION_TABLES
{
    SIGN_HEADER_CONFIG m_General;
    TT_TEXT_SECTION m_Title;
    TT_TEXT_SECTION m_Creation;
    TT_TEXT_SECTION m_Contract;
    EXTERNAL_SENSOR_CONFIG m_Sensors;
    CONFIG_PORT m_Port[TT_PORT_RECORDS];
    NODE_CONFIG_BLOCK m_Node[TT_NODE_BLOCKS];

    void Clear(); // every word TT_NONE, every text byte 0xFF
};

class CSarnikTranslation
{
  public:
    CSarnikTranslation();
    virtual ~CSarnikTranslation() {}

    // The display driver this object belongs to (its link headers, reverse flags, diagnostics).
    void Attach(CDisplayDriver* pDriver) { m_pDriver = pDriver; }

    // Loads the named flash file: the resulting status (0, 1, 2, 3 or 5).
    int SendTranslationTable(const char* pszName, unsigned char byDebug);
    // Builds the tables from the sign's size for displays without a file: 0, or 5 when a module
    // size is 0.
    int ZentrionHack(int nRows, int nColumns, int nModuleRows, int nModuleColumns);
    void Display_Config();
    void Display_Results(const HEX_RECORD* pRecord);
    void Calculate_Output_Config();
    int Configure_Nodes();
    static uint32_t ConvThreeBytes_Long(const uint8_t* pBytes);
    static const char* StatusName(uint8_t byStatus);
    // 1 while a loaded table is in force, whatever a later refused load reported.
    bool TableInForce() const { return m_bTableInForce != 0; }

    TRANSLATION_TABLES m_Tables;
    TT_OUTPUT_WORD m_Output[TT_PORTS];
    TT_OUTPUT_WORD m_Reverse[TT_PORTS];
    CIntelHexParser m_HexParser;
    uint8_t m_byStatus;      // how the last load ended
    uint8_t m_bTableInForce; // a table was loaded (a refused load leaves it in force)
    uint32_t m_dwDataWordCount;
    uint32_t m_dwHeaderState;
    uint32_t m_dwNextState;

    // Node-block assembly.
    uint8_t m_bNewBlock;
    uint8_t m_bStart;
    uint8_t m_abFirstBlock[TT_NODE_BLOCKS];
    uint8_t m_abContinuation[TT_NODE_BLOCKS];
    uint32_t m_dwNodePort;
    uint32_t m_dwWordsMissing;
    uint32_t m_dwWriteIndex;
    uint32_t m_adwStaging[TT_NODE_BLOCK_WORDS];

  private:
    // One pass over the file into pTables: the status (TT_SUCCESS when the file checks out).
    int CheckFile(const tfshdr* pFile, TRANSLATION_TABLES* pTables, unsigned char byDebug);
    // The second pass: the data words into the logic, every record read only while the file is
    // still the one held (each word written lets other threads run); false when it went.
    bool WriteFile(const tfshdr* pFile, const FLASH_HOLD& rHold);
    void ProcessTranslationHeader(TRANSLATION_TABLES* pTables, const uint32_t* pdwWords, uint32_t dwWords,
                                  unsigned char byDebug);
    // 1 block complete, 0 more records to come, -1 refused, -2 a block the link cannot hold.
    int UseMLCsNodeConfig(TRANSLATION_TABLES* pTables, const uint32_t* pdwWords, uint32_t dwWords);
    bool UseNodeConfigSize(uint32_t dwSize) const;
    bool UseNodeConfigPort(uint32_t dwPort) const;
    void UseTTsGeneralConfig();
    void StoreNodeBlock(NODE_CONFIG_BLOCK& rBlock) const;
    void ResetHeaderState();

    CDisplayDriver* m_pDriver;
    bool m_bConfigError; // a section the link cannot hold was seen during the check
};
