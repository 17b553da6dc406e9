// The module-link diagnostics database. This first form holds what the diagnostics file reads:
// the port count, the MLC and pixel-driver counts of each port, their configuration statuses
// and the MLCs' static data words (block 0); the database's own work fills them.
#pragma once

#include "tx_api.h"

#include <cstdint>

// The module link's sign header configuration (sign, ports and nodes), which the translation
// tables set up in the display driver; defined with the module-link loaders.
struct SIGN_HEADER_CONFIG;

#define SK4_DB_MAX_PORTS 2
#define SK4_DB_MAX_DEVICES 24     // MLCs or pixel-driver cards per port
#define SK4_DB_STATIC_WORDS 80    // words of an MLC's static block (160 bytes)
#define SK4_DB_STATUS_UNKNOWN 255 // configuration status of a device that does not exist

class CSarnik4DiagnosticsDBS
{
  public:
    CSarnik4DiagnosticsDBS()
    {
        for (uint32_t p = 0; p < SK4_DB_MAX_PORTS; p++)
            for (uint32_t i = 0; i < SK4_DB_MAX_DEVICES; i++)
            {
                m_adwMLCStatus[p][i] = SK4_DB_STATUS_UNKNOWN;
                m_adwPLCStatus[p][i] = SK4_DB_STATUS_UNKNOWN;
            }
    }
    virtual ~CSarnik4DiagnosticsDBS() {}

    // Sizes and allocates the database from the sign header configuration and creates
    // "SK4_DIAG_MUTEX"; 0 on failure (least form: the sizing comes with the database's own
    // work, so only the mutex is made).
    int CreateDatabase(SIGN_HEADER_CONFIG*)
    {
        if (m_bDiagMutexCreated == 0 &&
            tx_mutex_create(&m_DiagMutex, "SK4_DIAG_MUTEX", TX_INHERIT) == TX_SUCCESS)
            m_bDiagMutexCreated = 1;
        return m_bDiagMutexCreated;
    }

    // Counts of a port; 0 for a port at or beyond the port count.
    uint32_t GetNumberMLCs(uint32_t dwPort) const { return dwPort < Ports() ? m_adwMLCs[dwPort] : 0; }
    uint32_t GetNumberVantixDrivers(uint32_t dwPort) const
    {
        return dwPort < Ports() ? m_adwVantixDrivers[dwPort] : 0;
    }
    // Configuration statuses: 0 configured, 255 the device does not exist, else an error.
    uint32_t GetMLCsConfigStatus(uint32_t dwPort, uint32_t dwMLC) const
    {
        return dwPort < Ports() && dwMLC < GetNumberMLCs(dwPort) && dwMLC < SK4_DB_MAX_DEVICES
                   ? m_adwMLCStatus[dwPort][dwMLC]
                   : SK4_DB_STATUS_UNKNOWN;
    }
    uint32_t GetPLCsConfigStatus(uint32_t dwPort, uint32_t dwIndex) const
    {
        return dwPort < Ports() && dwIndex < GetNumberVantixDrivers(dwPort) && dwIndex < SK4_DB_MAX_DEVICES
                   ? m_adwPLCStatus[dwPort][dwIndex]
                   : SK4_DB_STATUS_UNKNOWN;
    }
    // One 16-bit word of an MLC block (this form holds block 0 only); 0 when it cannot be read.
    uint32_t GetMLCData(uint32_t dwPort, uint32_t dwMLC, uint16_t wWordOffset, uint8_t byBlock) const
    {
        if (byBlock != 0 || dwPort >= Ports() || dwMLC >= GetNumberMLCs(dwPort) ||
            dwMLC >= SK4_DB_MAX_DEVICES || wWordOffset >= SK4_DB_STATIC_WORDS)
            return 0;
        return m_awMLCStatic[dwPort][dwMLC][wWordOffset];
    }

    uint32_t m_dwPorts = 0; // 1 or 2 once created
    uint32_t m_adwVantixDrivers[SK4_DB_MAX_PORTS] = {};
    uint32_t m_adwMLCs[SK4_DB_MAX_PORTS] = {};
    uint32_t m_adwMLCStatus[SK4_DB_MAX_PORTS][SK4_DB_MAX_DEVICES];
    uint32_t m_adwPLCStatus[SK4_DB_MAX_PORTS][SK4_DB_MAX_DEVICES];
    uint16_t m_awMLCStatic[SK4_DB_MAX_PORTS][SK4_DB_MAX_DEVICES][SK4_DB_STATIC_WORDS] = {};

    TX_MUTEX m_DiagMutex = {}; // "SK4_DIAG_MUTEX"
    uint8_t m_bDiagMutexCreated = 0;

  private:
    uint32_t Ports() const { return m_dwPorts < SK4_DB_MAX_PORTS ? m_dwPorts : SK4_DB_MAX_PORTS; }
};
