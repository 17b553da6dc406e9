// The module-diagnostics databases and the display-health grading. This first form holds the
// database choice, the module-link database and the older module database.
#pragma once

#include "DiagDatabase.h"
#include "Sarnik4DiagnosticsDBS.h"

#include <cstdint>

class CNotifications : public CSarnik4DiagnosticsDBS
{
public:
    CNotifications() : m_bSarnik4Database(0) {}
    virtual ~CNotifications() {}

    uint8_t m_bSarnik4Database;
    CDiagDatabase m_DiagDatabase; // the older module database
};
