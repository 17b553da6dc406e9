// The module link's diagnostics application layer (the part the link's loaders use).
#include "Sarnik4DiagnosticsAPP.h"

#include "DisplayDriver.h"

CSarnik4DiagnosticsAPP::CSarnik4DiagnosticsAPP()
    : m_dwModuleFamily(SK4_MODULE_FAMILY_DEFAULT), m_byPreviousPollingState(SK4_STATE_NORMAL),
      m_byPollingState(SK4_STATE_NORMAL), m_byDebugLevel(0), m_abyReverse{}, m_pDriver(nullptr)
{
}

void CSarnik4DiagnosticsAPP::Attach(CDisplayDriver* pDriver)
{
    m_pDriver = pDriver;
    m_MAC.Attach(pDriver);
}

void CSarnik4DiagnosticsAPP::DiagnosticTaskAPP()
{
    if (m_pDriver == nullptr || m_pDriver->m_SarnikTranslation.m_byStatus != 0)
        return;
    m_MAC.DiagnosticTask();
    // The configuration tasks are not part of this form: their states end at once.
    if (m_byPollingState == SK4_STATE_MLC_CONFIG || m_byPollingState == SK4_STATE_ISAC)
        m_byPollingState = m_byPreviousPollingState;
}

uint8_t CSarnik4DiagnosticsAPP::Set_Polling_State(uint8_t byState)
{
    if (m_byPollingState == SK4_STATE_MLC_CONFIG || m_byPollingState == SK4_STATE_BOOTLOAD)
        return 1;
    m_MAC.DrainQueues();
    m_MAC.Reset_EPLD_Diag_Fifo();
    m_byPreviousPollingState = m_byPollingState;
    m_byPollingState = byState;
    return 0;
}
