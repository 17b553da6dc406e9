// The CONFIG.XML writers: the running configuration with every setting the reader takes, the
// factory file (written and read back), and the boot monitor's start-up script "monrc" that
// follows the network settings.
#include "FynXMLParser.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "ReportText.h"
#include "StatusFile.h"
#include "card_files.h"
#include "config_color.h"
#include "daylight_saving.h"
#include "fx_api.h"
#include "mon_services.h"
#include "own_file_sizes.h"
#include "own_flash_files.h"
#include "shared_buffers.h"
#include "xml_text.h"

#include <cstdio>
#include <cstring>

namespace
{

// Turns the live settings held by the global managers into CONFIG.XML text, and can also write two
// fixed factory versions of that file. Each public writer borrows shared buffer 1, composes the
// whole text there, stores it in flash and gives the buffer back on every path. The running writer
// walks the settings through the Append helpers, then takes the buffer a second time for the
// monitor script. The factory writers instead parse their own file after storing it, and succeed
// only if the parser reaches the closed root. The sign layout is compared with a default-built
// record, so an unconfigured layout adds nothing.
const char kMonrcName[] = "monrc";

// The keyword that reads back as this colour type and depth; null when none does. bWithRgb16M
// false leaves "RGB16M" out (the sign sections do not know it).
const char* ExactColorKeyword(uint8_t byColorType, uint8_t byBitsPerPixel, bool bWithRgb16M)
{
    // The first match in table order wins, so the order of g_ConfigColorKeywords decides between
    // keywords that share a colour type and depth. Skipping "RGB16M" does not end the search: a
    // later keyword for the same pair can still be returned.
    for (const CONFIG_COLOR_KEYWORD& k : g_ConfigColorKeywords)
        if (k.byColorType == byColorType && k.byBitsPerPixel == byBitsPerPixel &&
            (bWithRgb16M || strcmp(k.szKeyword, "RGB16M") != 0))
            return k.szKeyword;
    return nullptr;
}

// The root's colour keyword: 8 bits are "MONO256" whatever the colour type; other depths take
// the keyword that reads back as the same colour type and depth, or the status report's keyword
// for the depth when no keyword names the pair.
const char* DisplayColorKeyword(uint8_t byColorType, uint8_t byBitsPerPixel)
{
    if (byBitsPerPixel == 8)
        return "MONO256";
    // The root element accepts "RGB16M", hence true here; the STYPE elements pass false.
    if (const char* szKeyword = ExactColorKeyword(byColorType, byBitsPerPixel, true))
        return szKeyword;
    return CStatusFile::TypeKeyword(byBitsPerPixel, byColorType);
}

// Any nonzero switch counts as on, so a stored 2 is written "ON" just like 1.
const char* OnOff(uint8_t bSwitch)
{
    return bSwitch != 0 ? "ON" : "OFF";
}

// Indexed by the rule's weekday number with 0 as sunday; AppendWeekday checks the range before
// using it.
const char* const kWeekdays[7] = {"sunday",   "monday", "tuesday", "wednesday",
                                  "thursday", "friday", "saturday"};
// The names stand in the order of the nine stored coefficients: index 0 is "ccrr", index 3 "ccgr"
// and index 8 "ccbb". Reordering them would attach values to the wrong attribute.
const char* const kMatrixNames[9] = {"ccrr", "ccrg", "ccrb", "ccgr", "ccgg", "ccgb", "ccbr", "ccbg", "ccbb"};

// The configuration's factory record, to tell which parts of the sign layout were configured.
const CConfig& FactoryRecord()
{
    // Built on the first call by CConfig's default constructor and constant from then on. A change
    // to those defaults therefore also changes what counts as configured in AppendTurvo.
    static const CConfig s_Config;
    return s_Config;
}

// One attribute text of a setting, escaped. Up to four may be used in one element; their texts
// live in static slots (the writer holds shared buffer 1, so only one runs at a time).
class CSetting
{
  public:
    // Claims the next slot in rotation. The text outlives the CSetting object, which is why a
    // temporary can be used inside an Append call, but the fifth CSetting overwrites the slot of
    // the first.
    explicit CSetting(const char* szText) : m_szText(s_aszSlots[s_nNext++ % kSlots])
    {
        // Null becomes an empty text, so a monitor variable that is not set can be passed straight
        // from mon_getenv.
        xml_escape_setting(szText != nullptr ? szText : "", m_szText, kSlotSize);
    }
    const char* Text() const { return m_szText; }

  private:
    // The limit on how many CSetting texts may be in use at once. An Append call with five of them
    // would print the fifth value in place of the first.
    static const int kSlots = 4;
    // Room for 256 source characters that all grow by the full escape factor, plus the terminating
    // null.
    static const uint32_t kSlotSize = 256 * XML_TEXT_ESCAPE_FACTOR + 1;
    static inline char s_aszSlots[kSlots][kSlotSize];
    static inline int s_nNext = 0;
    char* m_szText;
};

// The day of the month written for a daylight-saving rule: the day kept by the rule when it lies
// in the rule's week of the month, else a day that does (the last week is days 29-31).
uint32_t RuleDay(uint32_t dwDay, uint32_t dwWeek)
{
    // Days 1-7 are week 1, 8-14 week 2, and so on. Day 10 with week 2 gives (10 - 1) / 7 + 1 = 2,
    // so 10 is kept; day 10 with week 3 does not match and falls through.
    if (dwDay >= 1 && (dwDay - 1) / 7 + 1 == dwWeek)
        return dwDay;
    // The first day of the week: week 3 gives 7 * 3 - 6 = 15, which the test above would again
    // place in week 3.
    if (dwWeek >= 1 && dwWeek <= 4)
        return 7 * dwWeek - 6;
    // Week 5 lands here, as does any week number outside 1 to 4 that the kept day did not match;
    // (29 - 1) / 7 + 1 is 5.
    return 29;
}

// Leaves the attribute out when the number is not 0 to 6, which also keeps the index inside
// kWeekdays.
void AppendWeekday(CReportText& text, const char* szName, uint32_t dwWeekday)
{
    if (dwWeekday < 7)
        text.Append(" %s=\"%s\"", szName, kWeekdays[dwWeekday]);
}

// Builds one TIME element over several Append calls; the tag stays open until the last of them, so
// attributes can be added anywhere before it.
void AppendTime(CReportText& text)
{
    CClock& clock = g_Peripheral.m_Clock;
    text.Append("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"", "TIME", "dst", clock.m_bDaylightSavings, "zn",
                clock.GetTimeZoneOffset(), "clk", clock.m_byClockSource);
    // The zone text and the daylight-saving rule: the rule's end hour is kept an hour before the
    // configured wall-clock hour.
    text.Append(" %s=\"%s\"", "std", CSetting(clock.m_szTimeZone).Text());
    // The rule is written as a date and time with the fixed year 2000. A start in month 3, week 2,
    // hour 2 with a kept day of 10 becomes "3/10/2000 2:00:00"; the weekday follows in its own
    // attribute.
    text.Append(" %s=\"%u/%u/2000 %u:00:00\"", "sdt_dst", DST_start_mo, RuleDay(DST_start_dt, DST_start_week),
                DST_start_hr);
    // Adding one undoes the hour taken off the stored end: a kept 1 is written as 2:00:00. The
    // start hour is stored unchanged and gets no such step.
    text.Append(" %s=\"%u/%u/2000 %u:00:00\"", "edt_dst", DST_stop_mo, RuleDay(DST_stop_dt, DST_stop_week),
                DST_stop_hr + 1);
    AppendWeekday(text, "sday_dst", DST_start_dy);
    AppendWeekday(text, "eday_dst", DST_stop_dy);
    text.Append("/>\r\n");
}

// Writes attributes only, so the caller must have an open tag. The coefficients are held unsigned
// but are signed values: 0xFFFF is written as -1, not 65535.
void AppendMatrix(CReportText& text, const uint16_t* pwMatrix)
{
    for (int i = 0; i < 9; i++)
        text.Append(" %s=\"%i\"", kMatrixNames[i], static_cast<int16_t>(pwMatrix[i]));
}

// --- The sign layout ("Turvo") -------------------------------------------------------------------

using Turvo = _Turvo4_SIGN_CONFIG;

bool LogicRegistersConfigured(const LOGIC_REGISTER_BLOCK& l, const LOGIC_REGISTER_BLOCK& f)
{
    // Offsets 0-23: every field the configuration reads.
    return memcmp(l.m_byData, f.m_byData, LOGIC_REGISTER_BLOCK::kFal + 2) != 0;
}

// Compares the parts of a record that AppendDd writes: the leading eight bytes, one byte per row
// height and two bytes per column width. A field added to AppendDd needs to be covered here too,
// or a change in it alone would not be noticed.
bool DdDiffers(const Turvo& t, const Turvo& f, uint32_t dd)
{
    const uint32_t o = Turvo::DdOffset(dd);
    return memcmp(t.m_byData + o, f.m_byData + o, 8) != 0 ||
           memcmp(t.m_byData + o + Turvo::kDdRowHeights, f.m_byData + o + Turvo::kDdRowHeights,
                  Turvo::kMaxDdRows) != 0 ||
           memcmp(t.m_byData + o + Turvo::kDdColWidths, f.m_byData + o + Turvo::kDdColWidths,
                  2 * Turvo::kMaxDdCols) != 0;
}

// True as soon as one field differs from the factory layout. The fields are compared one by one
// rather than as a single block, so differences in other bytes of the layout do not cause a Turvo
// element to be written.
bool SignConfigured(const Turvo& t, const Turvo& f)
{
    const uint32_t kFields[] = {Turvo::kPktSize, Turvo::kXRows, Turvo::kYCols,       Turvo::kYStart,
                                Turvo::kXStart,  Turvo::kLMult, Turvo::kModuleCount, Turvo::kDdCount};
    for (uint32_t o : kFields)
        if (t.Get16(o) != f.Get16(o))
            return true;
    // The gamma table is one byte per module and the matrix nine 16-bit values, hence 18 bytes.
    // All modules are compared, including those beyond the module count.
    if (t.Get8(Turvo::kCTech) != f.Get8(Turvo::kCTech) ||
        t.Get8(Turvo::kModuleEnableA) != f.Get8(Turvo::kModuleEnableA) ||
        t.Get8(Turvo::kModuleEnableB) != f.Get8(Turvo::kModuleEnableB) ||
        memcmp(t.m_byData + Turvo::kModuleGamma, f.m_byData + Turvo::kModuleGamma, Turvo::kMaxModules) != 0 ||
        memcmp(t.m_byData + Turvo::kColorMatrix, f.m_byData + Turvo::kColorMatrix, 18) != 0)
        return true;
    // Every possible record is checked, not just the first kDdCount, because a record can be
    // configured while the count is too small to include it.
    for (uint32_t dd = 0; dd < Turvo::kMaxDds; dd++)
        if (DdDiffers(t, f, dd))
            return true;
    return false;
}

// Leaves the SIGN element open; the caller adds the faces and records and must then write the
// closing tag.
void AppendSignStart(CReportText& text, const Turvo& t)
{
    text.Append("<%s", "SIGN");
    uint16_t awMatrix[9];
    // The layout is a byte array, so the coefficients are fetched through Get16 into a real array
    // that AppendMatrix can take.
    for (uint32_t i = 0; i < 9; i++)
        awMatrix[i] = t.Get16(Turvo::kColorMatrix + 2 * i);
    AppendMatrix(text, awMatrix);
    text.Append(" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\">\r\n", "pktsize",
                t.Get16(Turvo::kPktSize), "ctech", t.Get8(Turvo::kCTech), "xstart", t.Get16(Turvo::kXStart),
                "ystart", t.Get16(Turvo::kYStart), "xrows", t.Get16(Turvo::kXRows), "ycols",
                t.Get16(Turvo::kYCols), "lmult", t.Get16(Turvo::kLMult));
}

// The gamma is kept in tenths: 22 is written as "2.2" and 5 as "0.5".
void AppendFace(CReportText& text, const Turvo& t, uint32_t dwId)
{
    const uint8_t byGamma = t.Get8(Turvo::kModuleGamma + dwId);
    text.Append("<%s %s=\"%u.%u\" %s=\"%u\"/>\r\n", "FACE", "gamma", byGamma / 10u, byGamma % 10u, "id",
                dwId);
}

void AppendDd(CReportText& text, const Turvo& t, uint32_t dd)
{
    const uint32_t o = Turvo::DdOffset(dd);
    text.Append("<%s %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\">\r\n", "DD", "id", dd, "x",
                t.Get16(o + Turvo::kDdX), "y", t.Get16(o + Turvo::kDdY), "w", t.Get16(o + Turvo::kDdW), "h",
                t.Get16(o + Turvo::kDdH));
    text.Append("<%s>", "ROWS");
    // A zero height means no row and is skipped, but the id stays the table index: heights 16, 0,
    // 8 give ids 0 and 2. The columns below follow the same rule with 16-bit widths.
    for (uint32_t r = 0; r < Turvo::kMaxDdRows; r++)
        if (const uint8_t byHeight = t.Get8(o + Turvo::kDdRowHeights + r))
            text.Append("<%s %s=\"%u\" %s=\"%u\"/>", "ROW", "id", r, "h", byHeight);
    text.Append("</%s>\r\n<%s>", "ROWS", "COLS");
    for (uint32_t c = 0; c < Turvo::kMaxDdCols; c++)
        if (const uint16_t wWidth = t.Get16(o + Turvo::kDdColWidths + 2 * c))
            text.Append("<%s %s=\"%u\" %s=\"%u\"/>", "COL", "id", c, "w", wWidth);
    text.Append("</%s>\r\n</%s>\r\n", "COLS", "DD");
}

// The sign layout as the reader builds it again: a "SIGN" element clears the module and
// data-distributor counts, each "FACE" enables the next module and sets one module's gamma, each
// "DD" counts one record and fills it. When the counts are too small to carry every configured
// gamma and record, a first "SIGN" carries them and the second sets the counts.
void AppendTurvo(CReportText& text, const CConfig& config)
{
    const Turvo& t = config.m_TurvoConfig;
    const CConfig& factory = FactoryRecord();
    const bool bLogic = LogicRegistersConfigured(config.m_LogicRegisters, factory.m_LogicRegisters);
    const bool bSign = SignConfigured(t, factory.m_TurvoConfig);
    // With both blocks at their factory values, not even an empty Turvo element is written.
    if (!bLogic && !bSign)
        return;
    text.Append("<%s %s=\"%i\">\r\n", "Turvo", "ver", 4);
    if (bLogic)
    {
        const LOGIC_REGISTER_BLOCK& l = config.m_LogicRegisters;
        text.Append(
            "<%s %s=\"%u\" %s=\"0x%08X\" %s=\"0x%04X\" %s=\"%u\" %s=\"%u\" %s=\"%u\"", "LREG", "pktsize",
            l.Get16(LOGIC_REGISTER_BLOCK::kPktSize), "turvoid", l.Get32(LOGIC_REGISTER_BLOCK::kTurvoId),
            "signmask", l.Get16(LOGIC_REGISTER_BLOCK::kSignMask), "wperline",
            l.Get16(LOGIC_REGISTER_BLOCK::kWPerLine), "lperframe", l.Get16(LOGIC_REGISTER_BLOCK::kLPerFrame),
            "wfreq", l.Get32(LOGIC_REGISTER_BLOCK::kWFreq));
        // The "prev" value is two separate bytes joined by a dot, not a decimal fraction: bytes 1
        // and 12 give "1.12".
        text.Append(" %s=\"%u\" %s=\"%u\" %s=\"%u.%u\" %s=\"%u\"/>\r\n", "ah",
                    l.Get16(LOGIC_REGISTER_BLOCK::kAh), "aw", l.Get16(LOGIC_REGISTER_BLOCK::kAw), "prev",
                    l.Get8(LOGIC_REGISTER_BLOCK::kPrev), l.Get8(LOGIC_REGISTER_BLOCK::kPrev + 1), "fal",
                    l.Get16(LOGIC_REGISTER_BLOCK::kFal));
    }
    if (bSign)
    {
        const Turvo& f = factory.m_TurvoConfig;
        uint32_t dwModules = t.Get16(Turvo::kModuleCount);
        uint32_t dwDds = t.Get16(Turvo::kDdCount);
        // Limits the stored counts to the table sizes, since they bound the loops over adwFaces
        // and adwDds below.
        dwModules = dwModules > Turvo::kMaxModules ? Turvo::kMaxModules : dwModules;
        dwDds = dwDds > Turvo::kMaxDds ? Turvo::kMaxDds : dwDds;
        // The configured gammas and records first, the unchanged ones after them.
        uint32_t adwFaces[Turvo::kMaxModules];
        uint32_t adwDds[Turvo::kMaxDds];
        uint32_t dwChangedFaces = 0;
        uint32_t dwChangedDds = 0;
        // Two passes over all modules sort the ids: pass 0 takes those whose gamma differs from
        // the factory, pass 1 the rest. Each id matches exactly one pass, so the array is filled
        // completely. With four modules and only module 2 changed, the order is 2, 0, 1, 3.
        for (uint32_t pass = 0, n = 0; pass < 2; pass++)
            for (uint32_t id = 0; id < Turvo::kMaxModules; id++)
                if ((t.Get8(Turvo::kModuleGamma + id) != f.Get8(Turvo::kModuleGamma + id)) == (pass == 0))
                {
                    adwFaces[n++] = id;
                    dwChangedFaces += pass == 0 ? 1 : 0;
                }
        // The same two-pass ordering for the data-distributor records, with n starting again at 0.
        for (uint32_t pass = 0, n = 0; pass < 2; pass++)
            for (uint32_t dd = 0; dd < Turvo::kMaxDds; dd++)
                if (DdDiffers(t, f, dd) == (pass == 0))
                {
                    adwDds[n++] = dd;
                    dwChangedDds += pass == 0 ? 1 : 0;
                }
        // Example: a module count of 1 with changed gammas on modules 0 and 2. Two changed faces
        // exceed one, so this first SIGN carries both; the second clears the count and writes face
        // 0 alone, leaving the count at 1 and both gammas set.
        if (dwChangedFaces > dwModules || dwChangedDds > dwDds)
        {
            AppendSignStart(text, t);
            for (uint32_t i = 0; i < dwChangedFaces; i++)
                AppendFace(text, t, adwFaces[i]);
            for (uint32_t i = 0; i < dwChangedDds; i++)
                AppendDd(text, t, adwDds[i]);
            text.Append("</%s>\r\n", "SIGN");
        }
        // This SIGN sets the final counts, so it writes exactly dwModules faces and dwDds records.
        // The changed ones come first in the arrays, so when the counts are large enough this
        // single element carries all of them.
        AppendSignStart(text, t);
        text.Append("<%s>\r\n", "FACES");
        for (uint32_t i = 0; i < dwModules; i++)
            AppendFace(text, t, adwFaces[i]);
        text.Append("</%s>\r\n<%s>\r\n", "FACES", "DDS");
        for (uint32_t i = 0; i < dwDds; i++)
            AppendDd(text, t, adwDds[i]);
        text.Append("</%s>\r\n</%s>\r\n", "DDS", "SIGN");
    }
    text.Append("</%s>\r\n", "Turvo");
}

// The running configuration, element by element.
void AppendConfig(CReportText& text)
{
    const CConfig& config = g_ConfigFile.m_Config;
    CDisplay& display = g_Display;
    CLight& light = g_Peripheral.m_Light;
    CThermalDimmingManager& thermal = g_ThermalDimmingManager;
    CDebugLogger& debugLog = g_Log.m_DebugLogger;
    CClock& clock = g_Peripheral.m_Clock;

    // Root: the logic image's name up to its version, then the display type.
    char szLogic[sizeof display.m_DisplayDriver.m_szLogicName];
    // strncpy adds no terminator when the name fills the array, so the next line sets it before
    // strchr searches the text.
    strncpy(szLogic, display.m_DisplayDriver.GetDisplayDriverVersion(), sizeof szLogic - 1);
    szLogic[sizeof szLogic - 1] = '\0';
    // Cuts at the first dash, so "ABC-12" becomes "ABC". The driver type is added after it again
    // when "mid" is written.
    if (char* pDash = strchr(szLogic, '-'))
        *pDash = '\0';
    // A display with neither a double face nor a face count is given one face. The value is stored
    // in the display itself, not just written to the text.
    if (display.m_bDoubleFace == 0 && display.m_byFaceCount == 0)
        display.m_byFaceCount = 1;
    char szFaces[8];
    if (display.m_bDoubleFace != 0)
        strncpy(szFaces, "DF", sizeof szFaces);
    else
        snprintf(szFaces, sizeof szFaces, "%i", display.m_byFaceCount);
    // Rows come before columns, directly followed by the colour keyword: 64 rows by 256 columns in
    // RGB16M without the product flag give "64X256RGB16M.PLARN.Xum".
    text.Append("<%s %s=\"%uX%u%s.%s.Xum\"", "CFG", "type", config.m_dwRows, config.m_dwCols,
                DisplayColorKeyword(config.m_byColorType, config.m_byBitsPerPixel),
                display.m_bProductFlag == 1 ? "GP" : "PLARN");
    // The type number is padded to two digits after a fixed zero, so type 5 ends the value with
    // "-005".
    text.Append(" %s=\"%s-0%02i\" %s=\"%s\"", "mid", CSetting(szLogic).Text(),
                display.m_DisplayDriver.GetType(), "ds", CSetting(config.m_szDisplayName).Text());
    // The root gamma is kept in hundredths: 250 is written "2.50" and 205 "2.05", where the
    // two-digit padding keeps the zero. The module gammas in the FACE elements are in tenths
    // instead.
    text.Append(" %s=\"%d.%02d\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%i\" %s=\"%i\"", "gamma",
                config.m_wGamma / 100, config.m_wGamma % 100, "logmax", g_Log.m_dwMaxLogSize, "tph",
                thermal.m_dwStartTemperature, "tpl", thermal.m_dwEndTemperature, "ldl",
                light.m_byMinBrightness, "hdl", light.m_byMaxBrightness);
    // "mode" clears with an empty value (any other value but "1" would leave it).
    text.Append(" %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\"", "mode",
                CKestApplicationLayer::m_bUseFlashFileSystem != 0 ? "1" : "", "rfr", display.m_byFrameRate,
                "bseq", OnOff(display.m_bBootSequence), "pp", config.m_wPP, "dsn", config.m_dwDSN, "csn",
                config.m_dwCSN, "acsn", config.m_dwACSN);
    text.Append(" %s=\"%uX%u\" %s=\"%s\" %s=\"0x%02X\" %s=\"%i\" %s=\"%i\"", "mod", config.m_dwModuleRows,
                config.m_dwModuleCols, "fc", szFaces, "loglevel", g_Log.m_byLevelMask, "to",
                g_Peripheral.m_Temperature.GetTemperatureOffset(), "mult", g_Comm.m_byKestMultiplier);
    // The settings beyond the classic set, so that none is lost when the file is rewritten.
    text.Append(" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%u\"", "datakey", OnOff(config.m_byDataKey), "discovery",
                OnOff(g_Comm.m_bDiscoveryEnabled), "multicast", OnOff(g_Enet.m_bMulticast), "t_mod",
                display.m_dwModuleDimming);
    text.Append(" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%u\"", "thermaldimming_mod",
                OnOff(thermal.m_bModuleCheck), "thermaldimming_mlc", OnOff(thermal.m_bMlcCheck),
                "thermaldimming_onboard", OnOff(thermal.m_bOnboardCheck), "t_rel", thermal.m_dwReliefFloor);
    text.Append(" %s=\"%u\" %s=\"%u\" %s=\"%s\" %s=\"%u\"", "autodimstart", light.m_wAutoDimStart,
                "autodimstop", light.m_wAutoDimStop, "acman", CSetting(config.m_szACMan).Text(), "sdmode",
                g_SystemManager.m_dwSyncMode);
    text.Append(" %s=\"%u\" %s=\"%s\" %s=\"%s\" %s=\"%s\"", "dlogmax", debugLog.m_dwMaxSize, "dlogserial",
                OnOff(debugLog.m_bSerialEcho), "dlogip", OnOff(debugLog.m_bIpEcho), "dlog",
                OnOff(debugLog.m_bEnabled));
    // The closing bracket ends the root's attributes, so a new root attribute has to be added
    // before this call.
    text.Append(" %s=\"%u.%u.%u.%u\" %s=\"%u\" %s=\"%s\">\r\n", "pingip", g_Enet.m_abPingIp[0],
                g_Enet.m_abPingIp[1], g_Enet.m_abPingIp[2], g_Enet.m_abPingIp[3], "pinginterval",
                g_Enet.m_dwPingInterval, "debugnetwork", OnOff(g_Enet.m_bNetworkDebug));

    // Addresses: ip, msk and gtw are the monitor's variables.
    const char* szGateway = mon_getenv("GIPADD");
    text.Append("<%s %s=\"%i\" %s=\"%i\" %s=\"%s\"", "ADDR", "sw",
                g_Peripheral.m_Address.m_byConfiguredAddress, "ertd", g_Peripheral.m_byErtdAddress, "ip",
                CSetting(mon_getenv("IPADD")).Text());
    text.Append(" %s=\"%s\" %s=\"%s\"", "msk", CSetting(mon_getenv("NETMASK")).Text(), "gtw",
                CSetting(szGateway).Text());
    text.Append(" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\"/>\r\n", "ping", OnOff(g_Enet.m_bIcmp), "http",
                OnOff(g_Enet.m_bHttp), "dhcp", CSetting(g_Enet.m_szHostName).Text(), "dsw",
                OnOff(g_Peripheral.m_bDsw));

    // Name servers: those configured.
    unsigned char byServers = 0;
    // Called here just for the server count; the returned text is not used.
    g_Enet.GetDnsAddress(&byServers, 0);
    if (byServers > 0)
    {
        text.Append("<%s", "DNS");
        // ORing the four bytes gives zero only for an all-zero address, and such a server is left
        // out of the element.
        if (g_Enet.m_abPrimaryDns[0] | g_Enet.m_abPrimaryDns[1] | g_Enet.m_abPrimaryDns[2] |
            g_Enet.m_abPrimaryDns[3])
            text.Append(" %s=\"%s\"", "pri", g_Enet.GetDnsAddress(nullptr, 0));
        if (g_Enet.m_abSecondaryDns[0] | g_Enet.m_abSecondaryDns[1] | g_Enet.m_abSecondaryDns[2] |
            g_Enet.m_abSecondaryDns[3])
            text.Append(" %s=\"%s\"", "sec", g_Enet.GetDnsAddress(nullptr, 1));
        text.Append("/>\r\n");
    }
    // One filled field or the router switch is enough to write the whole element, with the
    // remaining fields written empty or "OFF".
    if (g_Enet.m_szDynDnsHost[0] != '\0' || g_Enet.m_szDynDnsUser[0] != '\0' ||
        g_Enet.m_szDynDnsPassword[0] != '\0' || g_Enet.m_bUseRouter != 0)
    {
        text.Append("<%s %s=\"%s\" %s=\"%s\"", "DYNDNS", "host", CSetting(g_Enet.m_szDynDnsHost).Text(),
                    "user", CSetting(g_Enet.m_szDynDnsUser).Text());
        text.Append(" %s=\"%s\" %s=\"%s\"/>\r\n", "pswrd", CSetting(g_Enet.m_szDynDnsPassword).Text(),
                    "router", OnOff(g_Enet.m_bUseRouter));
    }

    // Ports, each with its rate (a port element that leaves it out would take the previous one's);
    // the discovery port is not written.
    for (int i = 0; g_Comm.GetEntry(i) != nullptr; i++)
    {
        const CCommEntry* pPort = g_Comm.GetEntry(i);
        if (pPort->m_byProtocol == COMM_PROTOCOL_DSC)
            continue;
        text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%u\"", "PORT", "type",
                    CCommEntry::TypeName(pPort->m_byType), "num", pPort->m_wNumber, "protocol",
                    CCommEntry::ProtocolName(pPort->m_byProtocol), "baud", pPort->m_dwBaud);
        if (pPort->m_byType == COMM_TYPE_MODEM)
        {
            // Works on a copy because the text is cut at the carriage return, and the live modem
            // string must keep it. "ATZ" followed by a return is written as "ATZ"; the forced
            // terminator covers a string that fills the array.
            char szInit[sizeof g_Comm.m_szModemInit];
            memcpy(szInit, g_Comm.m_szModemInit, sizeof szInit);
            szInit[sizeof szInit - 1] = '\0';
            if (char* pReturn = strchr(szInit, '\r'))
                *pReturn = '\0';
            text.Append(" %s=\"%s\"", "initstr", CSetting(szInit).Text());
        }
        text.Append("/>\r\n");
    }

    AppendTime(text);
    // The poll period is written divided by 120: a stored 7200 gives "60". The division drops any
    // remainder.
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%lu\" %s=\"%s\"/>\r\n", "NTP", "pri",
                CSetting(clock.m_szTimeServer1).Text(), "sec", CSetting(clock.m_szTimeServer2).Text(), "freq",
                static_cast<unsigned long>(clock.m_SNTPClient.m_dwPollPeriod / 120), "client",
                OnOff(clock.m_bSNTPEnabled));

    CHttpDiagAppLayer& diag = g_WebClientManager.m_HttpDiagAppLayer;
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%i\"/>\r\n", "DSC", "url", CSetting(diag.m_szServerURL).Text(),
                "client", OnOff(g_WebClientManager.m_bUlvoEnabled), "cmp", diag.m_nCompressLevel);
    // The port is read but not written back.
    text.Append("<%s %s=\"%s\" %s=\"%s\"/>\r\n", "AUC", "url",
                CSetting(g_WebClientManager.m_AutoUpdateHttpContext.m_szServerURL).Text(), "client",
                OnOff(g_WebClientManager.m_bUpdateClientEnabled));

    // Both values are codes rather than rates: speed 100 means "AUTO" while 101 means "100", and
    // duplex 10 is "HALF" while speed 102 is "10". An unknown code gives an empty value.
    const uint32_t dwSpeed = g_Enet.m_dwSpeed;
    const uint32_t dwDuplex = g_Enet.m_dwDuplex;
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%u\"/>\r\n", "ENET", "spd",
                dwSpeed == 100   ? "AUTO"
                : dwSpeed == 101 ? "100"
                : dwSpeed == 102 ? "10"
                                 : "",
                "dplx",
                dwDuplex == 10    ? "HALF"
                : dwDuplex == 20  ? "FULL"
                : dwDuplex == 100 ? "AUTO"
                                  : "",
                "tcp_timeout", g_Enet.m_dwTcpTimeout / 100);
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%s\"/>\r\n", "SCRTY", "user", CSetting(g_Enet.m_szUser).Text(),
                "pswrd", CSetting(g_Enet.m_szPassword).Text(), "auth", OnOff(g_Enet.m_bAuthentication));
    text.Append("<%s %s=\"%u\" %s=\"%u\"/>\r\n", "DVI", "x", display.m_dwDriverConfigA, "y",
                display.m_dwDriverConfigB);

    for (int i = 0; display.m_StypeManager.GetEntry(i) != nullptr; i++)
    {
        const CStype* pStype = display.m_StypeManager.GetEntry(i);
        text.Append("<%s", "STYPE");
        // The colour attribute is left out when no keyword stands for the exact type and depth,
        // instead of writing an approximate one.
        if (const char* szColor = ExactColorKeyword(pStype->m_byColorType, pStype->m_byBitsPerPixel, false))
            text.Append(" %s=\"%s\"", "ct", szColor);
        text.Append(" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\r\n", "w", pStype->m_nWidth, "h",
                    pStype->m_nHeight, "x", pStype->m_nX, "y", pStype->m_nY, "pp", pStype->m_nPP);
    }
    const CIOManager& io = g_Peripheral.m_IOManager;
    // Bounded by the array size as well as the count, so a count above IO_MAX_PORTS cannot read
    // past m_Ports.
    for (int i = 0; i < io.m_nPortCount && i < IO_MAX_PORTS; i++)
    {
        const CIOPort& port = io.m_Ports[i];
        // The five mask bytes are run together as ten hex digits, byte 0 first: 0x01, 0, 0, 0,
        // 0xFF gives "0x01000000FF".
        text.Append("<%s %s=\"%u\" %s=\"0x%02X%02X%02X%02X%02X\" %s=\"0x%02X\"/>\r\n", "OUT", "port",
                    port.m_byPort, "mask", port.m_byMask[0], port.m_byMask[1], port.m_byMask[2],
                    port.m_byMask[3], port.m_byMask[4], "id", port.m_dwNodeId);
    }

    // The automatic reboot, when any part of it is configured.
    const struct tm& reset = g_SystemManager.m_tmAutoReset;
    // Negative fields of the tm record stand for "not configured". Zero has to count as set, since
    // it is January for the month and midnight for the hour.
    const bool bDate = reset.tm_mon >= 0 || reset.tm_mday >= 0 || reset.tm_year >= 0;
    const bool bTime = reset.tm_hour >= 0 || reset.tm_min >= 0;
    if (bDate || bTime || g_SystemManager.m_nFrequencyDays > 0)
    {
        text.Append("<%s", "AUTORESET");
        if (bDate)
            text.Append(" %s=\"%d/%d/%02d\"", "startdate", reset.tm_mon + 1, reset.tm_mday,
                        reset.tm_year - 100);
        if (bTime)
            text.Append(" %s=\"%d:%02d\"", "resettime", reset.tm_hour, reset.tm_min);
        if (g_SystemManager.m_nFrequencyDays > 0)
            text.Append(" %s=\"%d\"", "frequencydays", g_SystemManager.m_nFrequencyDays);
        text.Append("/>\r\n");
    }

    AppendTurvo(text, config);

    // The module link's colour block, with "SK4" inside it.
    const _SRNK4_SIGN_CONFIG& link = config.m_Sarnik4Config;
    char szGammaTable[_SRNK4_SIGN_CONFIG::kNameSize + 1];
    char szTranslationTable[_SRNK4_SIGN_CONFIG::kNameSize + 1];
    // The table names are fixed-size fields that may be full without a terminator, so they are
    // copied into arrays one byte longer and terminated there before being escaped.
    memcpy(szGammaTable, link.m_szGammaTable, _SRNK4_SIGN_CONFIG::kNameSize);
    szGammaTable[_SRNK4_SIGN_CONFIG::kNameSize] = '\0';
    memcpy(szTranslationTable, link.m_szTranslationTable, _SRNK4_SIGN_CONFIG::kNameSize);
    szTranslationTable[_SRNK4_SIGN_CONFIG::kNameSize] = '\0';
    text.Append("<%s", "GPRO");
    AppendMatrix(text, link.m_wColorMatrix);
    // The 64-bit interleave mask is held as two halves and written high half first: high 1 and low
    // 2 give "0x0000000100000002". GPRO is left open here so that SK4 can be placed inside it.
    text.Append(" %s=\"0x%02X\" %s=\"0x%08X%08X\" %s=\"%s\">\r\n", "ilctrl", link.m_byInterleaveControl,
                "ilmsk", link.m_dwInterleaveMaskHigh, link.m_dwInterleaveMaskLow, "gtable",
                CSetting(szGammaTable).Text());
    // The module-link frame rate as configured (the rate in force may differ while a bootload
    // runs).
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "SK4", "ttable", CSetting(szTranslationTable).Text(), "spd",
                display.m_DisplayDriver.m_byLinkFrameRate);
    text.Append("</%s>\r\n</%s>", "GPRO", "CFG");
}

} // namespace

// Returns 1 only when both the configuration and the script were stored. The configuration goes
// first, so a 0 can also mean that the new configuration is already in flash and just the script
// failed. An empty name or a busy shared buffer returns 0 before anything is written.
int CFynXMLParser::WriteCurrentConfig(const char* szName)
{
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    CReportText text(pBuffer, BUFFER1_SIZE);
    AppendConfig(text);
    const bool bStored = text.StoreInFlash(OwnFlash::ConfigXml, szName, "p") == FlashWrite::Stored;
    PutBuffer1();
    // Printed with the buffer given back: the console may wait for a peer.
    mon_printf("Brelvo not supported\n");
    if (!bStored)
        return 0;

    // The monitor's start-up script follows the network settings.
    pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    // The script gets its own small limit within the shared buffer, set by MONRC_LARGEST, rather
    // than the full buffer size.
    CReportText script(pBuffer, MONRC_LARGEST + 1);
    const char* szMac = mon_getenv("ETHERADD");
    const char* szAddress = mon_getenv("IPADD");
    const char* szMask = mon_getenv("NETMASK");
    const char* szGateway = mon_getenv("GIPADD");
    // The first three variables are written even when unset, then with an empty value; the gateway
    // line is left out altogether when there is no gateway.
    script.Append("set ETHERADD %s\n", szMac != nullptr ? szMac : "");
    script.Append("set IPADD %s\n", szAddress != nullptr ? szAddress : "");
    script.Append("set NETMASK %s\n", szMask != nullptr ? szMask : "");
    if (szGateway != nullptr && szGateway[0] != '\0')
        script.Append("set GIPADD %s\n", szGateway);
    const int nResult = script.StoreInFlash(OwnFlash::Monrc, kMonrcName, "e") == FlashWrite::Stored ? 1 : 0;
    PutBuffer1();
    if (nResult == 0)
        mon_printf("%s: the flash did not take the new script; the old one stays\n", kMonrcName);
    return nResult;
}

// Stores a short fixed factory text in flash and then parses that same file, so the factory values
// take effect through the normal reader. Returns 1 only if the file was stored, parsed and reached
// the closed root. Buffer 1 stays taken during the parse.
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
    // Element names, attribute names and values are all arguments, so they must stay in step with
    // the format. The "sw" attribute is the exception: its empty value is in the format itself,
    // and its name has no value argument after it.
    const int nLength = snprintf(
        reinterpret_cast<char*>(pBuffer), BUFFER1_SIZE,
        "<%s %s=\"%ix%iRGB16M.PLARN.Xum\" %s=\"%s\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" "
        "%s=\"%i\" "
        "%s=\"%s\" %s=\"%s\">\r\n"
        "<%s %s=\"\" %s=\"%i\" %s=\"%s\" %s=\"%s\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%i\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%i\"  %s=\"%s\"/>\r\n"
        "<%s %s=\"%s\" %s=\"%s\"/>\r\n"
        "</%s>",
        "CFG", "type", 64, 256, "ds", CONFIG_FACTORY_DISPLAY_NAME, "to", 0, "tph", 65, "tpl", 55, "ldl", 6,
        "hdl", 100, "logmax", 100000, "gamma", "2.50", "mid", "KM4069185.RBF", "ADDR", "sw", "ertd", 1, "ip",
        "172.16.192.25", "msk", "255.255.0.0", "PORT", "type", "DIRECT", "num", 1, "protocol", "Kest", "baud",
        115200, "PORT", "type", "TCPIP", "num", 3001, "protocol", "Kest", "ENET", "spd", "AUTO", "dplx",
        "AUTO", "CFG");
    // snprintf returns the length the full text needs, so a result of BUFFER1_SIZE or more means
    // the text was cut. The test comes before the flash call, so a truncated file is never stored.
    if (nLength <= 0 || static_cast<uint32_t>(nLength) >= BUFFER1_SIZE ||
        flash_add_own(OwnFlash::ConfigXml, szName, "p", pBuffer, static_cast<uint32_t>(nLength)) !=
            FlashWrite::Stored)
    {
        PutBuffer1();
        return 0;
    }
    // Set just around the parse, the one step that can lead back into this method, and cleared
    // whatever the parse returns.
    s_bWriting = true;
    // The parser state is put back to the start of a configuration before reading; the result
    // below depends on it having moved on to XML_STATE_ROOT_CLOSED.
    m_byParseState = XML_STATE_CONFIG_ROOT;
    const int nParsed = ParseFile(szName);
    s_bWriting = false;
    PutBuffer1();
    return (nParsed && m_byParseState == XML_STATE_ROOT_CLOSED) ? 1 : 0;
}

// Writes a fuller factory text than WriteDefaultConfig and puts it on the memory card as well when
// one is ready. One stored copy is enough to go on; the file is then parsed by name, and the
// result is 1 only if the parse succeeds and closes the root.
int CFynXMLParser::WriteFenloDefaultConfig(const char* szName)
{
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    CReportText text(pBuffer, BUFFER1_SIZE);
    text.Append(
        "<%s %s=\"%ix%iRGB16M.PLARN.Xum\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%i\" %s=\"%i\" %s=\"%i\" "
        "%s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%s\" %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%i\">\r\n",
        "CFG", "type", 64, 256, "mid", "KM4069185.RBF", "ds", "Plarion Display", "gamma", "2.50", "logmax",
        100000, "tph", 65, "tpl", 55, "ldl", 6, "hdl", 100, "mode", 0, "rfr", 60, "bseq", "ON", "mod",
        "16X16", "fc", 1, "loglevel", "0xFF", "to", 0);
    text.Append(
        "<%s %s=\"%i\" %s=\"%i\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%i\" "
        "%s=\"%i\" %s=\"%i\"></%s>\r\n",
        "ADDR", "sw", 0, "ertd", 1, "ip", "172.16.192.25", "msk", "255.255.0.0", "gtw", "0.0.0.0", "ping",
        "ON", "http", "OFF", "dhcp", "", "hto", 120, "hpl", 51000, "hph", 53000, "ADDR");
    text.Append("<%s %s=\"%s\" %s=\"%s\"></%s>\r\n", "DNS", "pri", "0.0.0.0", "sec", "0.0.0.0", "DNS");
    text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%i\"/>\r\n", "PORT", "type", "DIRECT", "num", 1,
                "protocol", "Kest", "baud", 115200);
    text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%s\" %s=\"%i\"/>\r\n", "PORT", "type", "DIRECT", "num", 2,
                "protocol", "RTD", "baud", 19200);
    text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%s\"/>\r\n", "PORT", "type", "TCPIP", "num", 3001, "protocol",
                "Kest");
    text.Append("<%s %s=\"%s\" %s=\"%i\" %s=\"%s\"/>\r\n", "PORT", "type", "UDPIP", "num", 3002, "protocol",
                "RTD");
    text.Append("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"></%s>\r\n", "TIME", "dst", 1, "zn", -360, "clk", 1,
                "TIME");
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%i\" %s=\"%s\"></%s>\r\n", "NTP", "pri", "ntp1.plarion.com",
                "sec", "ntp2.plarion.com", "freq", 1440, "client", "ON", "NTP");
    text.Append("<%s %s=\"%s\" %s=\"%s\"></%s>\r\n", "AUC", "url",
                "http://update.plarion.com/httphandler/service.ashx", "client", "ON", "AUC");
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%i\"></%s>\r\n", "DSC", "url",
                "http://diagnostics.plarion.com/FynService/Diagnostics.mrvx", "client", "ON", "cmp", 9,
                "DSC");
    // BRW, BRX, DIM and BRLO occur in this factory text but have no counterpart in AppendConfig,
    // so they are gone once WriteCurrentConfig rewrites a file of the same name.
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%i\"></%s>\r\n", "BRW", "url",
                "http://player.plarion.com/embeddedplayerservice/playerservice.ashx", "client", "ON", "cmp",
                9, "BRW");
    text.Append("<%s %s=\"%s\" %s=\"%s\"></%s>\r\n", "BRX", "url", "http://player.plarion.com/poll.ashx",
                "client", "ON", "BRX");
    text.Append("<%s %s=\"%s\" %s=\"%s\"></%s>\r\n", "ENET", "spd", "AUTO", "dplx", "AUTO", "ENET");
    text.Append("<%s %s=\"%s\" %s=\"%s\" %s=\"%s\"></%s>\r\n", "SCRTY", "user", "Admin", "pswrd", "", "auth",
                "OFF", "SCRTY");
    text.Append("<%s %s=\"%s\"></%s>\r\n", "DIM", "ld", "OFF", "DIM");
    text.Append("<%s %s=\"%i\" %s=\"%i\"></%s>\r\n", "BRLO", "retrydur", 120, "pi", 30, "BRLO");
    // Closes the root opened by the first Append; new elements belong above this line.
    text.Append("</%s>", "CFG");

    const bool bFlash = text.StoreInFlash(OwnFlash::ConfigXml, szName, "p") == FlashWrite::Stored;
    const bool bCardReady = g_SystemManager.IsCardReady() != 0;
    // The card gets the very text that went to flash, straight from the shared buffer, so the
    // buffer must not be given back before this. Without a ready card the write is not attempted.
    const bool bCard = bCardReady && card_rewrite_file_logged(szName, pBuffer, text.GetLength()) != 0;
    int nParsed = 0;
    // With neither copy stored there is nothing new to read, so the parse is skipped and nParsed
    // stays 0, which makes the method return 0.
    if (bFlash || bCard)
    {
        m_byParseState = XML_STATE_CONFIG_ROOT;
        nParsed = ParseFile(szName);
    }
    PutBuffer1();
    // Said with the buffer given back: the console may wait for a peer.
    if (!bFlash)
        mon_printf("Error saving to flash\n");
    // A card that is not ready is no error and prints nothing; the message is for a ready card
    // that did not take the file.
    if (bCardReady && !bCard)
        mon_printf("Error saving to SD CARD\n");
    return (nParsed && m_byParseState == XML_STATE_ROOT_CLOSED) ? 1 : 0;
}
