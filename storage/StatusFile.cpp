// STATUS.XML: the root "STATUS" with the running state as attributes, one "STYPE" per sign
// section and the "TIME" settings. The builder only; the framework makes the report in shared
// buffer 1 and stores it in the monitor's flash or copies it out for a reader.
#include "StatusFile.h"

#include "Managers.h"
#include "ReportText.h"
#include "mon_services.h"
#include "report_memory.h"
#include "startup.h"

#include <cstring>

namespace
{

// Escaped texts of the report, used while shared buffer 1 is held.
char s_szMessage[256 * REPORT_ESCAPE_FACTOR];
// Sized by the escape factor so that a name made up wholly of characters that need escaping still
// fits.
char s_szSchedule[SCHEDULE_NAME_SIZE * REPORT_ESCAPE_FACTOR];
char s_szDisplayName[CONFIG_TEXT_SIZE * REPORT_ESCAPE_FACTOR];

} // namespace

// The index is ignored: any number gives the address of this object's m_Config, which BuildStatus
// casts back to CConfig. Nothing is allocated, so the caller must not free it.
unsigned char* CStatusFile::GetEntry(int)
{
    return reinterpret_cast<unsigned char*>(&m_Config);
}

// The depth alone picks the keyword, except at 4 bits, where the colour type decides too. The
// result is a string literal, so it can be kept and needs no freeing.
const char* CStatusFile::TypeKeyword(uint8_t byBitsPerPixel, uint8_t byColorType)
{
    switch (byBitsPerPixel)
    {
    case 1:
        return "MONO1";
    case 2:
        return "TRI3";
    case 3:
        return "RGB8";
    case 4:
        // Only the lowest bit of the colour type counts: 1 or 3 gives MONO16, 0 or 2 gives TRI64.
        return (byColorType & 1) != 0 ? "MONO16" : "TRI64";
    case 6:
        return "MONO64";
    case 8:
        return "MONO256";
    case 16:
        return "RGB64K";
    case 24:
        return "RGB16M";
    default:
        // Every depth not listed above lands here, 0 and 5 as well as 15.
        return "RGB32K";
    }
}

// Appends the report strictly in document order, so the calls cannot be moved freely: root
// attributes, then the sections, then TIME. The escaped texts lie in static buffers, so two builds
// must not overlap.
int CFynXMLParser::BuildStatus(CReportText& text)
{
    // Fetched before the first Append, so that a return of 0 leaves the text untouched.
    const CConfig* pConfig = reinterpret_cast<const CConfig*>(GetEntry(0));
    if (pConfig == nullptr)
        return 0;

    REPORT_MEMORY memory;
    report_memory_figures(&memory);
    CLight& light = g_Peripheral.m_Light;
    CClock& clock = g_Peripheral.m_Clock;

    text.Append("<%s", "STATUS");
    // Left out, not reported as 0, when the figure is not known.
    if (memory.bMemKnown)
        text.Append(" %s=\"%u\"", "mem", memory.dwMem);
    text.Append(" %s=\"%u\"", "fmem", memory.dwFree);
    text.Append(" %s=\"%u\"", "dmem", memory.dwDead);
    text.Append(" %s=\"%i\"", "vmem", static_cast<int>(REPORT_VOLATILE_MEMORY));
    text.Append(" %s=\"%i\"", "vfmem", static_cast<int>(memory.nVolatile));
    text.Append(" %s=\"%s-%i.%i.%i\"", "vr", FIRMWARE_PART_NUMBER, STATUS_VERSION_MAJOR, STATUS_VERSION_MINOR,
                STATUS_VERSION_BUILD);
    text.Append(" %s=\"%i\"", "temp", g_Peripheral.m_Temperature.GetCelsiusTemp());
    text.Append(" %s=\"%i\"", "to", g_Peripheral.m_Temperature.GetTemperatureOffset());
    text.Append(" %s=\"%i\" %s=\"%i\"", "dim", light.GetVirtualBrightness(), "adim",
                light.GetSignBrightness());
    text.Append(" %s=\"%i\"", "dm", light.GetMode());

    // "MG" for a sign split into sections, else the product family.
    const char* szFamily =
        g_Display.m_StypeManager.m_nCount > 0 ? "MG" : (g_Display.m_bProductFlag == 1 ? "GP" : "PLARN");
    // Height comes before width: 48 high, 96 wide, 24 bits, no sections and product flag 1 give
    // "48X96RGB16M.GP.Xum".
    text.Append(" %s=\"%iX%i%s.%s.Xum\"", "type", g_Display.GetHeight(), g_Display.GetWidth(),
                CStatusFile::TypeKeyword(pConfig->m_byBitsPerPixel, pConfig->m_byColorType), szFamily);

    // A mode that shows no message gives no entry id: 0 is reported then.
    unsigned long dwEntryId = 0;
    const char* szMessage = g_Display.GetCurrentMessageName(&dwEntryId);
    // The name goes inside a quoted attribute, where a bare quote or ampersand would break the
    // XML. A null name becomes an empty "ms".
    CReportText::EscapeField(szMessage != nullptr ? szMessage : "", sizeof g_Display.m_szMessageName,
                             s_szMessage, sizeof s_szMessage);
    text.Append(" %s=\"%s\"", "ms", s_szMessage);
    text.Append(" %s=\"%i\"", "id", static_cast<int>(dwEntryId));
    text.Append(" %s=\"%i\"", "fr", static_cast<int>(g_Display.m_dwFrameIndex));
    CReportText::EscapeField(g_ScheduleManager.GetRunningSchedule(), SCHEDULE_NAME_SIZE, s_szSchedule,
                             sizeof s_szSchedule);
    text.Append(" %s=\"%s\"", "sch", s_szSchedule);
    text.Append(" %s=\"%ld\"", "tstamp", static_cast<long>(g_ScheduleManager.m_dwStartTime));
    CReportText::EscapeField(pConfig->m_szDisplayName, sizeof pConfig->m_szDisplayName, s_szDisplayName,
                             sizeof s_szDisplayName);
    text.Append(" %s=\"%s\"", "ds", s_szDisplayName);
    text.Append(" %s=\"%i\"", "logsz", static_cast<int>(g_Log.GetPerLog()));
    text.Append(" %s=\"%s\"", "auth", g_Enet.m_bAuthentication != 0 ? "ON" : "OFF");
    // Ends the root's start tag: a new root attribute must be appended above this line, a new
    // child element below it.
    text.Append(">\r\n");

    for (int i = 0; i < g_Display.m_StypeManager.m_nCount; i++)
    {
        const CStype* pStype = g_Display.m_StypeManager.GetEntry(i);
        // A null entry ends the list even if the count promises more.
        if (pStype == nullptr)
            break;
        text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\r\n", "STYPE", "ct",
                    CStatusFile::TypeKeyword(pStype->m_byBitsPerPixel, pStype->m_byColorType), "h",
                    static_cast<int>(pStype->m_nHeight), "w", static_cast<int>(pStype->m_nWidth), "x",
                    static_cast<int>(pStype->m_nX), "y", static_cast<int>(pStype->m_nY), "pp",
                    static_cast<int>(pStype->m_nPP));
    }

    text.Append("<%s %s=\"%u\"", "TIME", "sec", static_cast<unsigned>(clock.GetGMTime(true)));
    text.Append(" %s=\"%i\"", "zn", static_cast<int>(clock.GetTimeZoneOffset()));
    // "dst" is the stored setting and "dsta" the clock's own answer, so the two may differ.
    text.Append(" %s=\"%i\"", "dst", static_cast<int>(clock.m_bDaylightSavings));
    text.Append(" %s=\"%i\"", "dsta", clock.IsDaylightSavings(nullptr));
    text.Append(" %s=\"%i\" %s=\"%i\"", "clk", static_cast<int>(clock.m_byClockSource), "dclk",
                static_cast<int>(clock.m_byCurrentClockSource));
    text.Append("/>\r\n");
    text.Append("</%s>\r\n", "STATUS");
    return 1;
}
