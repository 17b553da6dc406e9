// The module link's diagnostics application layer. This first form holds the module family
// code that the display driver reads.
#pragma once

#include <cstdint>

#define SK4_MODULE_FAMILY_DEFAULT 0x56u
#define SK4_MODULE_FAMILY_ZENTRION 0x54u // brightness levels run 0-255 on these modules

class CSarnik4DiagnosticsAPP
{
  public:
    CSarnik4DiagnosticsAPP() : m_dwModuleFamily(SK4_MODULE_FAMILY_DEFAULT) {}
    virtual ~CSarnik4DiagnosticsAPP() {}

    // Node queries (port, address, debug level): 0 queued, 1 link not configured, 2 queue full.
    // Least forms: the link is never configured yet.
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
    // 1 MLC configuration, 2 boot-load, 3 normal polling, 4 override, 5 ISAC; 0 taken, 1 refused.
    int Set_Polling_State(uint8_t byState)
    {
        m_byPollingState = byState;
        return 0;
    }
    // The per-port link counters and the polling state (least form: nothing counted yet).
    void Display_Status() {}

    // Set by the module diagnostics from the module type the modules report.
    uint32_t m_dwModuleFamily;
    uint8_t m_byDebugLevel = 0; // the level of the requests the polling makes by itself
    uint8_t m_byPollingState = 0;
};
