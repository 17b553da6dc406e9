// The module-diagnostics databases and the display-health grading. This first form holds the
// database choice, the module-link database and the older module database.
#pragma once

#include "DiagDatabase.h"
#include "Sarnik4DiagnosticsDBS.h"

#include <cstdint>

class CNotifications : public CSarnik4DiagnosticsDBS
{
public:
    CNotifications() : m_bSarnik4Database(0), m_bDDTunnel(0) {}
    virtual ~CNotifications() {}

    uint8_t m_bSarnik4Database;
    // The service console tunnels to serial port 2: the display-driver poll leaves the line alone.
    uint8_t m_bDDTunnel;
    CDiagDatabase m_DiagDatabase; // the older module database
};
