// The module-diagnostics databases and the display-health grading. This form holds the value
// access over both databases; the grading comes later.
#pragma once

#include "HandlesDiagnosticData.h"

#include <cstdint>

class CNotifications : public CHandlesDiagnosticData
{
public:
    CNotifications() : m_bDDTunnel(0) {}
    ~CNotifications() override {}

    // The service console tunnels to serial port 2: the display-driver poll leaves the line alone.
    uint8_t m_bDDTunnel;
};
