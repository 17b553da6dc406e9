// The module-diagnostics databases and the display-health grading. This first form holds the
// database choice.
#pragma once

#include <cstdint>

class CNotifications
{
public:
    CNotifications() : m_bSarnik4Database(0) {}
    virtual ~CNotifications() {}

    uint8_t m_bSarnik4Database;
};
