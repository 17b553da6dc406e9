// SYSTEM.XML: the run-time state that must survive a restart (dimming, display mode, running
// schedule, the network's DHCP name, address and renewal time), written to the monitor's flash
// with a copy on the SD card whenever it changes, and read back once at start-up.
#include "FynXMLParser.h"

#include "Managers.h"
#include "ReportText.h"
#include "SystemFile.h"
#include "card_files.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "shared_buffers.h"
#include "xml_numbers.h"
#include "xml_text.h"

#include <cstring>

namespace
{

const char kRoot[] = "SYS";
// The file's lines, and its longest text: every number at its longest, the running schedule's
// name and the DHCP host name each escaped at its longest, both addresses dotted quads at theirs.
constexpr char kRootOpenFormat[] = "<%s>\r\n";
constexpr char kDimFormat[] = "<%s %s=\"%i\" %s=\"%i\"/>\r\n";
constexpr char kDisplayFormat[] = "<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\r\n";
constexpr char kScheduleFormat[] = "<%s %s=\"%s\" %s=\"%lu\"/>\r\n";
constexpr char kAddressFormat[] = "<%s %s=\"%s\" %s=\"%s\" ";
constexpr char kRenewalFormat[] = "%s=\"%s\" %s=\"%lu\"/>\r\n";
constexpr char kRootCloseFormat[] = "</%s>";
constexpr uint32_t kU8 = report_digits<uint8_t>();
constexpr uint32_t kU32 = report_digits<uint32_t>();
constexpr uint32_t kAddressLongest = report_text("255.255.255.255");
constexpr uint32_t kLargest =
    report_longest(kRootOpenFormat, {report_text(kRoot)}) +
    report_longest(kDimFormat, {report_text("DIM"), report_text("mod"), kU8, report_text("val"), kU8}) +
    report_longest(kDisplayFormat, {report_text("DSP"), report_text("mod"), kU8, report_text("tp"), kU8,
                                    report_text("src"), kU8}) +
    report_longest(kScheduleFormat,
                   {report_text("SCH"), report_text("name"),
                    (SCHEDULE_NAME_SIZE - 1) * XML_TEXT_ESCAPE_FACTOR, report_text("tstamp"), kU32}) +
    report_longest(kAddressFormat,
                   {report_text("ADDR"), report_text("dhcp"), (ENET_NAME_SIZE - 1) * XML_TEXT_ESCAPE_FACTOR,
                    report_text("ip"), kAddressLongest}) +
    report_longest(kRenewalFormat, {report_text("pri"), kAddressLongest, report_text("rtime"), kU32}) +
    report_longest(kRootCloseFormat, {report_text(kRoot)});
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

uint32_t system_xml_largest()
{
    return kLargest;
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
    text.Append(kRootOpenFormat, kRoot);
    text.Append(kDimFormat, "DIM", "mod", light.GetMode(), "val", light.GetSignBrightness());
    text.Append(kDisplayFormat, "DSP", "mod", byMode, "tp", g_Display.m_byTestPattern, "src",
                g_Display.m_byModeSource);
    text.Append(kScheduleFormat, "SCH", "name", szSchedule, "tstamp",
                static_cast<unsigned long>(g_ScheduleManager.m_dwStartTime));
    text.Append(kAddressFormat, "ADDR", "dhcp", szDhcp, "ip", g_Enet.GetIPAddress());
    text.Append(kRenewalFormat, "pri", g_Enet.GetDnsAddress(nullptr, 0), "rtime",
                static_cast<unsigned long>(static_cast<uint32_t>(g_Enet.m_lRenewTime)));
    text.Append(kRootCloseFormat, kRoot);
    const int nLength = static_cast<int>(text.GetLength());
    if (text.IsOverflowed())
    {
        PutBuffer1();
        return 0;
    }
    // The card's copy is the one read back while the card is ready: a flash that could not take
    // its copy does not keep the setting off the card. Without a card the flash's copy is all,
    // and a copy it could not take is logged.
    int nResult = 0;
    if (g_SystemManager.IsCardReady())
    {
        text.StoreInFlash(OwnFlash::SystemXml, szName, "");
        nResult = card_rewrite_file_logged(szName, pBuffer, static_cast<uint32_t>(nLength));
    }
    else
        nResult = text.StoreInFlashLogged(OwnFlash::SystemXml, szName, "");
    PutBuffer1();
    return nResult;
}

bool SaveSystemFile()
{
    return g_SystemFile.WriteSystem("SYSTEM.XML") != 0;
}
