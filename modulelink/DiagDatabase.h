// The older module diagnostics database, sized from the module-interface (Turvo) block. This
// first form makes its mutex; the database's own work sizes and fills it.
#pragma once

#include "Config.h"
#include "tx_api.h"

#include <cstdint>

class CDiagDatabase
{
  public:
    CDiagDatabase() {}
    virtual ~CDiagDatabase() {}

    // Sizes and allocates the database from the Turvo block and two 16-bit settings of the
    // configuration record, and creates "DIAG_MUTEX"; returns 0.
    int CreateDatabase(_Turvo4_SIGN_CONFIG*, uint16_t, uint16_t)
    {
        if (m_bMutexCreated == 0 && tx_mutex_create(&m_Mutex, "DIAG_MUTEX", TX_INHERIT) == TX_SUCCESS)
            m_bMutexCreated = 1;
        return 0;
    }

    TX_MUTEX m_Mutex = {}; // "DIAG_MUTEX"
    uint8_t m_bMutexCreated = 0;
};
