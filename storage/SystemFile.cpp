// SYSTEM.XML: the run-time state that must survive a restart (dimming, display mode, running
// schedule, the network's DHCP name, address and renewal time), written to the monitor's flash
// with a copy on the SD card whenever it changes, and read back once at start-up.
#include "FynXMLParser.h"

#include "Managers.h"
#include "ReportText.h"
#include "SystemFile.h"
#include "card_files.h"
#include "mon_services.h"
#include "shared_buffers.h"
#include "xml_numbers.h"
#include "xml_text.h"

#include <cstring>

namespace
{

const char kRoot[] = "SYS";
// Display mode 6 (the address switch's test pattern) is never saved; mode 9 (display error)
// is saved as mode 4.
constexpr uint8_t kModeTestPatternAtStart = 6;
constexpr uint8_t kModeDisplayError = 9;
constexpr uint8_t kModeSavedForError = 4;
// A saved test pattern 22 of mode 2 comes back in mode 0.
constexpr uint8_t kModeTestPattern = 2;
constexpr uint8_t kPatternRunsInModeZero = 22;

// What the reader keeps for the life of the program.
uint8_t s_bDimAutomatic = 0;
uint8_t s_byDimLevel = 0;
uint8_t s_byDisplayMode = 0;

bool Is(const char* szName, const char* szKeyword)
{
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szKeyword)) == 0;
}

// A text copied into a field of nSize bytes, cleared first; a longer text is cut at the field.
void CopyBounded(char* pField, size_t nSize, const char* szText)
{
    memset(pField, 0, nSize);
    strncpy(pField, szText, nSize - 1);
}

} // namespace

void CFynXMLParser::ReadSystemElement(const XML_Char* name, const XML_Char** atts)
{
    if (atts == nullptr)
        return;
    if (Is(name, "SCH"))
    {
        for (int i = 0; atts[i] != nullptr; i += 2)
        {
            if (Is(atts[i], "name"))
                CopyBounded(s_szRunningSchedule, sizeof s_szRunningSchedule, atts[i + 1]);
            else if (Is(atts[i], "tstamp"))
                g_ScheduleManager.m_dwStartTime = xml_read_u32(atts[i + 1]);
        }
    }
    else if (Is(name, "DIM"))
    {
        // "mod" takes effect with the next "val".
        for (int i = 0; atts[i] != nullptr; i += 2)
        {
            if (Is(atts[i], "mod"))
                s_bDimAutomatic = xml_read_decimal(atts[i + 1]) != 0 ? 1 : 0;
            else if (Is(atts[i], "val"))
            {
                s_byDimLevel = xml_read_u8(atts[i + 1]);
                g_Peripheral.m_Light.SetMode(s_bDimAutomatic != 0, s_byDimLevel, true);
            }
        }
    }
    else if (Is(name, "DSP"))
    {
        uint8_t byPattern = 0;
        uint8_t bySource = 0;
        for (int i = 0; atts[i] != nullptr; i += 2)
        {
            if (Is(atts[i], "mod"))
                s_byDisplayMode = xml_read_u8(atts[i + 1]);
            else if (Is(atts[i], "tp"))
                byPattern = xml_read_u8(atts[i + 1]);
            else if (Is(atts[i], "src"))
                bySource = xml_read_u8(atts[i + 1]);
        }
        if (s_byDisplayMode == kModeTestPattern && byPattern == kPatternRunsInModeZero)
            g_Display.SetMode(0, kPatternRunsInModeZero, 0);
        else
            g_Display.SetMode(s_byDisplayMode, byPattern, 0);
        g_Display.m_byModeSource = bySource;
    }
    else if (Is(name, "ADDR"))
    {
        for (int i = 0; atts[i] != nullptr; i += 2)
        {
            const char* v = atts[i + 1];
            if (Is(atts[i], "ip"))
                CFynEnet::Address_to_long(v, g_Enet.m_abPublicIp);
            else if (Is(atts[i], "rtime"))
                g_Enet.SetRenewTimeStamp(static_cast<long>(xml_read_u32(v)));
            else if (Is(atts[i], "dhcp"))
                CopyBounded(g_Enet.m_szRecordedHostName, sizeof g_Enet.m_szRecordedHostName, v);
        }
    }
}

int CFynXMLParser::WriteSystem(const char* szName)
{
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr || szName == nullptr)
    {
        if (pBuffer != nullptr)
            PutBuffer1();
        return 0;
    }
    if (g_Display.m_byMode == kModeTestPatternAtStart)
    {
        PutBuffer1();
        return 1;
    }

    CReportText text(pBuffer, BUFFER1_SIZE);
    CLight& light = g_Peripheral.m_Light;
    const uint8_t byMode = g_Display.m_byMode == kModeDisplayError ? kModeSavedForError : g_Display.m_byMode;
    char szSchedule[XML_NAME_SIZE * XML_TEXT_ESCAPE_FACTOR + 1];
    xml_escape_setting(g_ScheduleManager.GetRunningSchedule(), szSchedule, sizeof szSchedule);
    char szDhcp[sizeof g_Enet.m_szHostName * XML_TEXT_ESCAPE_FACTOR + 1];
    xml_escape_setting(g_Enet.m_szHostName, szDhcp, sizeof szDhcp);
    text.Append("<%s>\r\n", kRoot);
    text.Append("<%s %s=\"%i\" %s=\"%i\"/>\r\n", "DIM", "mod", light.GetMode(), "val",
                light.GetSignBrightness());
    text.Append("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\r\n", "DSP", "mod", byMode, "tp",
                g_Display.m_byTestPattern, "src", g_Display.m_byModeSource);
    text.Append("<%s %s=\"%s\" %s=\"%lu\"/>\r\n", "SCH", "name", szSchedule, "tstamp",
                static_cast<unsigned long>(g_ScheduleManager.m_dwStartTime));
    text.Append("<%s %s=\"%s\" %s=\"%s\" ", "ADDR", "dhcp", szDhcp, "ip", g_Enet.GetIPAddress());
    text.Append("%s=\"%s\" %s=\"%lu\"/>\r\n", "pri", g_Enet.GetDnsAddress(nullptr, 0), "rtime",
                static_cast<unsigned long>(static_cast<uint32_t>(g_Enet.m_lRenewTime)));
    text.Append("</%s>", kRoot);
    const int nLength = static_cast<int>(text.GetLength());
    if (text.IsOverflowed())
    {
        PutBuffer1();
        return 0;
    }
    const int nFlash = text.StoreInFlash(szName, "");

    // The card's copy is the one read back while the card is ready: a flash that could not take
    // its copy does not keep the setting off the card. Without a card the flash's copy is all.
    int nResult = nFlash;
    if (g_SystemManager.IsCardReady())
        nResult = card_rewrite_file_logged(szName, pBuffer, static_cast<uint32_t>(nLength));
    PutBuffer1();
    return nResult;
}

bool SaveSystemFile()
{
    return g_SystemFile.WriteSystem("SYSTEM.XML") != 0;
}
