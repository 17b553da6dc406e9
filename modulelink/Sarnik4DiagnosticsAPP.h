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
    // 1 refused (configuring or bootloading), 0 switched; both queues are emptied.
    uint8_t Set_Polling_State(uint8_t byState);

    // Set by the module diagnostics from the module type the modules report.
    uint32_t m_dwModuleFamily;
    CSarnik4DiagnosticsMAC m_MAC;
    uint8_t m_byPreviousPollingState;
    uint8_t m_byPollingState;
    uint8_t m_byDebugLevel;
    uint8_t m_abyReverse[4]; // per port: the reverse command words are used

  private:
    CDisplayDriver* m_pDriver;
};
