// The factory CONFIG.XML: written to the monitor's flash and read back, so that its values
// reach their owners.
#include "FynXMLParser.h"

#include "mon_services.h"
#include "shared_buffers.h"

#include <cstdio>

int CFynXMLParser::WriteDefaultConfig(const char* szName)
{
    // A factory file that does not read back is recovered by writing the factory file again;
    // that second write is refused so the recovery cannot repeat for ever.
    static bool s_bWriting = false;
    if (s_bWriting || szName == nullptr || szName[0] == '\0')
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    const int nLength = snprintf(
        reinterpret_cast<char*>(pBuffer), BUFFER1_SIZE,
        "<%s %s=\"%ix%iRGB16M.PLARN.Xum\" %s=\"\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" "
        "%s=\"%i\" "
        "%s=\"%s\" %s=\"%s\">\r\n"
        "<%s %s=\"\" %s=\"%i\" %s=\"%s\" %s=\"%s\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%i\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%i\"  %s=\"%s\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%s\"/>\r\n"
        "</%s>",
        "CFG", "type", 64, 256, "ds", "to", 0, "tph", 65, "tpl", 55, "ldl", 6, "hdl", 100, "logmax", 100000,
        "gamma", "2.50", "mid", "KM4069185.RBF", "ADDR", "sw", "ertd", 1, "ip", "172.16.192.25", "msk",
        "255.255.0.0", "PORT", "type", "DIRECT", "num", 1, "protocol", "Kest", "baud", 115200, "PORT", "type",
        "TCPIP", "num", 3001, "protocol", "Kest", "ENET", "spd", "AUTO", "dplx", "AUTO", "CFG");
    if (nLength <= 0 || mon_tfsadd(szName, nullptr, "p", pBuffer, nLength) != 0)
    {
        PutBuffer1();
        return 0;
    }
    s_bWriting = true;
    m_byParseState = XML_STATE_CONFIG_ROOT;
    const int nParsed = ParseFile(szName);
    s_bWriting = false;
    PutBuffer1();
    return (nParsed && m_byParseState == XML_STATE_ROOT_CLOSED) ? 1 : 0;
}
