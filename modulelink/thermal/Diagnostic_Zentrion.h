// Module diagnostics of the Zentrion display model, a member of the display driver. The modules
// answer through a command/response FIFO of the module-link logic: the task first identifies
// which module type sits at each of up to 8 rows and 32 columns, then runs diagnostic rounds over
// every position, gathering each module's health flags (colour-memory checksums, a changed module
// id, its temperature level). At the end of a round it decides the fans of face 0 and whether the
// modules call for thermal relief or dimming, counts presence for the remote diagnostics, and
// starts identifying again when a module was replaced.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define ZENTRION_DEFAULT_MODULE_ID 0x60u
#define ZENTRION_ROWS 8
#define ZENTRION_COLUMNS 32

// The FIFO registers of the module-link logic and the display logic's module-type register.
#define ZENTRION_FIFO_STATUS 0xF0500070u
#define ZENTRION_FIFO_COMMAND 0xF0500074u
#define ZENTRION_FIFO_RESPONSE 0xF0500078u
#define ZENTRION_MODULE_TYPE_REGISTER 0xF0400022u
#define ZENTRION_STATUS_EMPTY 0x01u   // response FIFO empty
#define ZENTRION_STATUS_FULL 0x02u    // command FIFO full
#define ZENTRION_STATUS_FANS 0x08u    // fans of face 0 on
#define ZENTRION_STATUS_RESET 0x80000000u

// Health flags of a module.
#define ZENTRION_FLAG_BAD_ID 0x01u
#define ZENTRION_FLAG_TEMP_1 0x02u
#define ZENTRION_FLAG_TEMP_2 0x04u
#define ZENTRION_FLAG_NEW_MODULE 0x08u
#define ZENTRION_FLAG_CHECKSUM 0x10u
#define ZENTRION_FLAG_TEMP_4 0x20u
#define ZENTRION_FLAG_TEMP_8 0x40u

// One module type's thresholds.
struct ZENTRION_MOD_INFO
{
    uint8_t byId;
    uint8_t byFanLevel;        // temperature level at which the module asks for the fans
    uint8_t byDimmingLevel;    // level at which it asks for dimming
    uint32_t dwModulesPerUnit; // modules per relief unit
    uint8_t byValue8;          // reported as diagnostic values only
    uint8_t byValue9;
};

#define ZENTRION_MOD_INFO_ROWS 15
extern const ZENTRION_MOD_INFO ModInfo[ZENTRION_MOD_INFO_ROWS];
// The row a module identity selects (its low five bits), or null when no row is there.
const ZENTRION_MOD_INFO* ZentrionModInfo(uint32_t dwModuleId);

class CDiagnostic_Zentrion
{
  public:
    CDiagnostic_Zentrion();
    virtual ~CDiagnostic_Zentrion() {}

    // One diagnostic step. The diagnostics thread and the console's "poll" both run it; the
    // step lock keeps one step from interleaving with another.
    void DiagnosticTaskAPP()
    {
        // Made on first use: creating a kernel object does not give up the processor, so no
        // second caller can slip in between the test and the creation.
        if (m_bStepMutexCreated == 0 && tx_mutex_create(&m_StepMutex, "Zentrion Diag Mutex", TX_INHERIT) == TX_SUCCESS)
            m_bStepMutexCreated = 1;
        const bool bLocked = m_bStepMutexCreated != 0 && tx_mutex_get(&m_StepMutex, TX_WAIT_FOREVER) == TX_SUCCESS;
        DiagnosticStep();
        if (bLocked)
            tx_mutex_put(&m_StepMutex);
    }
    // The step itself.
    void DiagnosticStep();

    // Flags of the last complete round (0 outside the grid).
    uint32_t GetHealthFlags(uint32_t dwRow, uint32_t dwColumn) const;
    uint32_t GetModuleDiagnosticRev(uint32_t dwRow, uint32_t dwColumn) const;
    // A value for the remote diagnostics upload: 1 when given, else 0.
    uint8_t GetModDataBaseValue(uint16_t wRow, uint16_t wColumn, uint8_t byDevice, uint8_t byClass, uint16_t wParameter,
                                uint8_t byFormat, uint8_t* pbyStatus, void* pValue) const;

    // Steps of the task.
    void WriteDiagnosticCommand(uint8_t byCommand, uint8_t byRow, uint8_t byColumn);
    void ProcessResp(uint32_t dwResponse);
    static bool ValidModID(uint32_t dwId) { return dwId >= 0x60 && dwId <= 0x6E; }
    uint8_t DetermineDisplayModuleID();
    void FindLastMod();
    void CheckInvalidModuleID();
    void ShowModules();
    void CheckThermalDimming();
    void CheckFanControl();
    void UpdateULVOCounters();
    // The temperature level of a module's flags (0-15).
    static uint32_t TemperatureLevel(uint32_t dwFlags);

    uint8_t m_byDebugLevel = 0; // 0 no traces
    uint32_t m_dwReliefNeeded = 0;
    uint32_t m_dwDimmingPercent = 100; // CONFIG.XML "t_mod"
    uint32_t m_dwDimmingNeeded = 0;
    uint8_t m_byMode = 0;                                     // 0 identifying, 1 running
    uint8_t m_byPrimaryModuleID = ZENTRION_DEFAULT_MODULE_ID; // the module type in use
    uint8_t m_byLastModuleID = 0;                             // the last type found (0: none yet)
    uint8_t m_abyModuleID[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwFlags[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwLastFlags[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwRevision[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwAbsentCount[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwAbsentTime[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwPresentCount[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwPresentTime[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwChecksumCount[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint32_t m_adwChecksumTime[ZENTRION_ROWS][ZENTRION_COLUMNS] = {};
    uint8_t m_byLastRow = 0;
    uint8_t m_byLastColumn = 0;
    uint8_t m_byReads = 0;
    uint8_t m_byRow = 0;
    uint8_t m_byColumn = 0;
    uint8_t m_byPass = 0;
    uint8_t m_bySetOne = 1;
    int8_t m_chRevision = 0;
    int16_t m_nFanHysteresis = 0;
    int16_t m_nDimmingHysteresis = 0;
    uint8_t m_bSecondBatch = 0;
    uint32_t m_dwModuleCount = 0;

    TX_MUTEX m_StepMutex = {}; // "Zentrion Diag Mutex"
    uint8_t m_bStepMutexCreated = 0;

  private:
    void Identify();
    void Run();
    void EndOfRound();
    void ResetFifos();
    bool ResponseWaiting() const;
    uint32_t ReadResponse();
    // Valid modules that answered and whose level reaches their type's fan (bDimming false) or
    // dimming threshold.
    uint32_t CountModulesAtLevel(bool bDimming) const;
};
