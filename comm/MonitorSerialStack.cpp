// Console print through the serial service console.
#include "MonitorSerialStack.h"

void CMonitorSerialStack::WriteString(const char* szText)
{
    if (m_pDriver == nullptr || szText == nullptr)
        return;
    while (*szText != '\0')
        m_pDriver->WriteChar(static_cast<unsigned char>(*szText++));
}
