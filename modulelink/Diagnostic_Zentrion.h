// Module diagnostics of one display model. This first form is the display driver's member; the
// diagnostics come with the module-link diagnostics.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define ZENTRION_DEFAULT_MODULE_ID 0x60u

class CDiagnostic_Zentrion
{
  public:
    CDiagnostic_Zentrion() {}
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
    // The step itself (least form: no module FIFO is read yet).
    void DiagnosticStep() {}

    uint8_t m_byDebugLevel = 0;                                // 0 no traces
    uint8_t m_byPrimaryModuleID = ZENTRION_DEFAULT_MODULE_ID; // the module type the last pass settled on

    TX_MUTEX m_StepMutex = {}; // "Zentrion Diag Mutex"
    uint8_t m_bStepMutexCreated = 0;
};
