// The module link's diagnostics application layer. This form holds the module family code that
// the display driver reads, the link's MAC, the polling state and the per-port reverse flags
// that the translation-table loader sets; the polling and configuration tasks come with the
// diagnostics thread.
#pragma once

#include "Sarnik4DiagnosticsMAC.h"

#include <cstdint>

class CDisplayDriver;

#define SK4_MODULE_FAMILY_DEFAULT 0x56u
#define SK4_MODULE_FAMILY_ZENTRION 0x54u // brightness levels run 0-255 on these modules

// Polling states.
#define SK4_STATE_MLC_CONFIG 1u
#define SK4_STATE_BOOTLOAD 2u
#define SK4_STATE_NORMAL 3u
#define SK4_STATE_OVERRIDE 4u
#define SK4_STATE_ISAC 5u

class CSarnik4DiagnosticsAPP
{
  public:
    CSarnik4DiagnosticsAPP();
    virtual ~CSarnik4DiagnosticsAPP() {}

    void Attach(CDisplayDriver* pDriver);
    // One tick: nothing until a translation table has loaded; then the MAC's step.
    void DiagnosticTaskAPP();
    // 1 MLC configuration, 2 boot-load, 3 normal polling, 4 override, 5 ISAC: 1 refused
    // (configuring or bootloading), 0 switched; both queues are emptied.
    uint8_t Set_Polling_State(uint8_t byState);

    // Node queries (port, address, debug level): 0 queued, 1 link not configured, 2 queue full.
    // Least forms: the requests come with the application layer.
    int LogicCardStaticRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int LogicCardDynamicRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int LogicCardVariousRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int VantixStaticRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int VantixDynamicRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int VantixVariousRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLCStaticRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLCDynamicRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLCVariousRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLC_Module_StaticRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLC_Module_DynamicRequest(uint16_t, uint16_t, uint8_t) { return 1; }
    int MLC_Module_Created(uint16_t, uint16_t, uint8_t) { return 1; }
    // The per-port link counters and the polling state (least form: nothing shown yet).
    void Display_Status() {}

    // Set by the module diagnostics from the module type the modules report.
    uint32_t m_dwModuleFamily;
    CSarnik4DiagnosticsMAC m_MAC;
    uint8_t m_byPreviousPollingState;
    uint8_t m_byPollingState;
    uint8_t m_byDebugLevel; // the level of the requests the polling makes by itself
    uint8_t m_abyReverse[4]; // per port: the reverse command words are used

  private:
    CDisplayDriver* m_pDriver;
};
