// The CONFIG.XML reader: the root's attributes go into a configuration record that is then
// copied into the reading object; every child element writes its values straight into the
// object that owns them. Numbers are read without overflow and kept within their field, texts
// are bounded by their field and refused when they carry control characters, and the sign
// layout's indexes are checked before they are used.
#include "ConfigFile.h"
#include "FynXMLParser.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "board_bus.h"
#include "byte_order.h"
#include "config_color.h"
#include "daylight_saving.h"
#include "hex_digit.h"
#include "mon_services.h"
#include "time_format.h"
#include "xml_numbers.h"

#include <climits>
#include <cstring>
#include <ctime>

// Turns the root, the child elements and the sign layout of CONFIG.XML into settings. Root
// attributes fill the record kept in g_ConfigReaderState, which AddEntry then copies whole into
// the reading object; child elements write at once to the global managers or to g_ConfigFile,
// whichever object reads. Meeting "Turvo" switches the parse state for the layout elements inside
// it. There the order counts: "SIGN" zeroes the counts that "FACE" and "DD" raise, and "DD"
// selects the record that "ROW" and "COL" fill. The kept records outlive a parse, so values absent
// from a later file stay as last read.
CONFIG_READER_STATE g_ConfigReaderState;

namespace
{

// The board identity register: its low four bits name the display model for "type" "AUTO".
constexpr uint32_t kBoardIdentityAddress = 0xF0000000u;

// Largest NTP interval in minutes that is multiplied out; above it the interval is fixed.
constexpr int32_t kMaxNtpMinutes = 44000;
// m_dwPollPeriod counts 120 polls to the minute, so an interval of 60 minutes is stored as 7,200.
constexpr uint32_t kNtpPollsPerMinute = 120;
// Equals 44,000 x 120, the product for the longest interval still multiplied, so the stored period
// does not fall as the configured minutes rise.
constexpr uint32_t kMaxNtpPolls = 5280000;

// A time-zone offset beyond a day is not a zone.
constexpr int32_t kMaxZoneMinutes = 1440;

// The module-link frame rates that "SK4" "spd" accepts.
constexpr int32_t kMinLinkFrameRate = 21;
constexpr int32_t kMaxLinkFrameRate = 255;

// ---- Values -------------------------------------------------------------------------------

// A decimal number as the C library's atoi reads it (leading blanks, a sign, the digits that
// follow; 0 for none), but saturating at the limits of 32 bits instead of overflowing. The
// end of the digits goes to *ppEnd when asked.
int32_t ReadDecimal(const char* s, const char** ppEnd = nullptr)
{
    // The value arrives in 64 bits, so the comparison sees it before it is narrowed: "3000000000"
    // becomes 2147483647 and "-3000000000" becomes -2147483648.
    const int64_t qwValue = xml_read_decimal(s, ppEnd);
    return qwValue < INT32_MIN ? INT32_MIN : qwValue > INT32_MAX ? INT32_MAX : static_cast<int32_t>(qwValue);
}

// A decimal number of the full unsigned 32-bit range ("wfreq"); negative gives 0.
uint32_t ReadUnsigned32(const char* s)
{
    while (s != nullptr && (*s == ' ' || *s == '\t'))
        s++;
    if (s == nullptr || *s == '-')
        return 0;
    if (*s == '+')
        s++;
    uint64_t qwValue = 0;
    // Once the value has passed 32 bits, further digits are skipped over but not added, so the
    // 64-bit sum cannot overflow however long the text is; "5000000000" comes out as 4294967295.
    for (; *s >= '0' && *s <= '9'; s++)
        if (qwValue <= UINT32_MAX)
            qwValue = qwValue * 10 + static_cast<uint64_t>(*s - '0');
    return qwValue > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(qwValue);
}

// The clamps take 64 bits so that a 32-bit value from Dec arrives unchanged and is held at the
// nearer end instead of wrapping: 300 gives 255, where a plain cast would give 44, and -5 gives 0.
uint8_t ClampU8(int64_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > UINT8_MAX ? UINT8_MAX : v);
}
uint16_t ClampU16(int64_t v)
{
    return static_cast<uint16_t>(v < 0 ? 0 : v > UINT16_MAX ? UINT16_MAX : v);
}
// Fed by Dec, this reaches 2147483647 at most. "wfreq" needs more, its factory value being
// 3578791019, and so goes through ReadUnsigned32.
uint32_t ClampU32(int64_t v)
{
    return static_cast<uint32_t>(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
}

// A 16-bit field that may hold a signed value (the colour-correction matrices): -32768 to
// 65535 keep their 16 bits, anything beyond is held at the nearer end.
uint16_t Clamp16Bits(int64_t v)
{
    // Values below 0 keep their two's-complement bits: -1 is stored as 0xFFFF, the same as 65535,
    // and -40000 is held at -32768, which is 0x8000.
    if (v < INT16_MIN)
        v = INT16_MIN;
    if (v > UINT16_MAX)
        v = UINT16_MAX;
    return static_cast<uint16_t>(v);
}

int32_t Dec(const char* v)
{
    return ReadDecimal(v);
}

// Keyword compared over its own length: a name that begins with the keyword matches.
bool Is(const char* szName, const char* szKeyword)
{
    // Because longer names match too, a keyword that begins another must be tested after it:
    // "dlogmax", "dlogserial" and "dlogip" come before "dlog". Letter case counts.
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szKeyword)) == 0;
}

// Compared over the name's length: any beginning of the keyword matches.
bool IsAbbreviation(const char* szName, const char* szKeyword)
{
    // A name longer than the keyword fails at the keyword's terminator, so "mode" is not taken for
    // "mod", nor "dsn" for "ds", although these are tested first.
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szName)) == 0;
}

bool IsOn(const char* v)
{
    return strncmp(v, "ON", 2) == 0;
}
bool IsOff(const char* v)
{
    return strncmp(v, "OFF", 3) == 0;
}
// An off-switch: 0 from a value beginning "OFF", 1 from any other.
uint8_t OffSwitch(const char* v)
{
    return IsOff(v) ? 0 : 1;
}
// "ON" sets, "OFF" clears, any other value leaves the switch.
void OnOff(const char* v, uint8_t* pSwitch)
{
    if (IsOn(v))
        *pSwitch = 1;
    else if (IsOff(v))
        *pSwitch = 0;
}
// "OFF" clears, any other value leaves the switch.
void OffClears(const char* v, uint8_t* pSwitch)
{
    if (IsOff(v))
        *pSwitch = 0;
}

// A text fit for a setting: no control characters.
bool IsPlainText(const char* v)
{
    // Read as unsigned, bytes from 0x80 up, as in UTF-8 text, stay above 0x20 and pass; as signed
    // characters they would look negative and be refused.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p != '\0'; p++)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

// A text fit for a field of nSize bytes: it fits with its terminator and carries no control
// characters.
bool FitsField(const char* v, size_t nSize)
{
    // strnlen looks no further than the field's size, and the terminator needs one byte of it: a
    // field of 111 bytes takes 110 characters and refuses 111.
    return strnlen(v, nSize) < nSize && IsPlainText(v);
}

// Copies a text into a field of nSize bytes (cleared first). A text that does not fit the field
// is refused and the field keeps its value.
bool CopyText(char* pField, size_t nSize, const char* v)
{
    // The check comes before the clearing, so a refused text leaves the old one whole. Clearing
    // the full field then leaves nothing of a longer earlier text behind the new one.
    if (!FitsField(v, nSize))
        return false;
    memset(pField, 0, nSize);
    memcpy(pField, v, strlen(v));
    return true;
}

// A dotted-decimal address (or nothing, which unsets the monitor's variable).
bool IsAddressOrEmpty(const char* v)
{
    unsigned char abAddress[4];
    return v[0] == '\0' || CFynEnet::Address_to_long(v, abAddress) == 0;
}

// An address setting becomes a line of the monitor's start-up script: only addresses pass.
void SetAddressVariable(const char* szVariable, const char* v)
{
    // A refused value is dropped without a message and the variable is not touched.
    if (IsAddressOrEmpty(v))
        mon_setenv(szVariable, v);
}

// ---- Records kept across elements and parses -------------------------------------------------

CConfig& RootRecord()
{
    // Built with the factory values and not reset between parses by this reader, so a root
    // attribute missing from a later file keeps what an earlier one gave.
    return g_ConfigReaderState.Config;
}

// One record serves all "PORT" elements: an attribute that a "PORT" omits keeps the value of the
// "PORT" before it.
CCommEntry& PortRecord()
{
    return g_ConfigReaderState.Entry;
}

// An "ADDR" "id" has been read: the identities of "DSC" and "AUC" are ignored from now on.
bool& s_bIdentityFixed = g_ConfigReaderState.bIdentityFixed;
// The data-distributor record that "ROW" and "COL" fill.
uint32_t& s_dwCurrentDd = g_ConfigReaderState.dwCurrentDd;

// ---- Root attributes ----------------------------------------------------------------------

// The colour keyword at the text; null when none matches. bWithRgb16M false leaves "RGB16M" out
// (the section types).
const CONFIG_COLOR_KEYWORD* FindColor(const char* v, bool bWithRgb16M)
{
    for (const CONFIG_COLOR_KEYWORD& k : g_ConfigColorKeywords)
    {
        if (!bWithRgb16M && strcmp(k.szKeyword, "RGB16M") == 0)
            continue;
        // The first match in table order wins, and text after the keyword does not matter, so
        // ReadType can pass the colour with the family part still behind it.
        if (Is(v, k.szKeyword))
            return &k;
    }
    return nullptr;
}

// "type": rows, "x", cols, colour keyword, a separator, family (e.g. "64x256RGB16M.PLARN.Xum").
void ReadType(const char* v, CConfig& rec)
{
    const size_t nLength = strlen(v);
    const int32_t nRows = Dec(v);
    size_t nX = 0;
    // Only the first five characters are searched for the "x", so the rows may have up to four
    // digits. In "64x256RGB16M.PLARN.Xum" it is found at index 2.
    while (nX < 5 && nX < nLength && v[nX] != 'x' && v[nX] != 'X')
        nX++;
    int32_t nCols;
    size_t nPos;
    if (nX < 5 && nX < nLength)
    {
        nCols = Dec(v + nX + 1);
        nPos = nX + 2;
    }
    else
    {
        // Without an "x" there, the columns are read from the sixth character on; a text of five
        // characters or fewer has none and gives 0 columns, which leaves the size as it was.
        nCols = nLength > 5 ? Dec(v + 5) : 0;
        nPos = 6;
    }
    // nPos already stands past the first column digit, and each comparison adds one more digit:
    // for 256 with nX at 2 it goes from 4 to 6, where "RGB16M" begins.
    nPos += (nCols > 9) + (nCols > 99) + (nCols > 999) + (nCols > 9999);
    // A short text must not push the pointer past its terminator; p is then an empty text and the
    // colour falls to the default below.
    if (nPos > nLength)
        nPos = nLength;
    // A geometry without pixels is no display: the record keeps its size.
    if (nRows > 0 && nCols > 0)
    {
        rec.m_dwRows = static_cast<uint32_t>(nRows);
        rec.m_dwCols = static_cast<uint32_t>(nCols);
    }

    const char* p = v + nPos;
    if (const CONFIG_COLOR_KEYWORD* pColor = FindColor(p, true))
    {
        rec.m_byColorType = pColor->byColorType;
        rec.m_byBitsPerPixel = pColor->byBitsPerPixel;
        // Steps over the keyword and one separator to the family part. When the text ends with the
        // keyword, p stays on the terminator, so neither family matches and the product flag is
        // kept.
        p += strlen(pColor->szKeyword);
        if (*p != '\0')
            p++; // the separator
    }
    else if (strcmp(p, "AUTO") == 0)
    {
        // The display model from the board's identity; no family part follows.
        const uint8_t byIdentity = static_cast<uint8_t>(bus_read8(kBoardIdentityAddress) & 0x0F);
        // Identities 5 to 8 share colour type and depth and differ only in the logic file; an
        // identity outside 3 to 8 gets the full-colour settings.
        const char* szLogic;
        if (byIdentity == 3 || byIdentity == 4)
        {
            rec.m_byColorType = 1;
            rec.m_byBitsPerPixel = 6;
            szLogic = "QF20106.RBF";
        }
        else if (byIdentity == 5 || byIdentity == 6)
        {
            rec.m_byColorType = 3;
            rec.m_byBitsPerPixel = 8;
            szLogic = "QF20111.RBF";
        }
        else if (byIdentity == 7 || byIdentity == 8)
        {
            rec.m_byColorType = 3;
            rec.m_byBitsPerPixel = 8;
            szLogic = "QF20106.RBF";
        }
        else
        {
            rec.m_byColorType = 7;
            rec.m_byBitsPerPixel = 15;
            szLogic = "QF20112.RBF";
        }
        g_Display.m_DisplayDriver.SetModuleID(szLogic);
        return;
    }
    else
    {
        // An unknown colour does not move p, so a family that directly follows the geometry, as in
        // "64x256GP", is still recognised below.
        rec.m_byColorType = 7;
        rec.m_byBitsPerPixel = 15;
    }
    if (Is(p, "PLARN"))
        g_Display.m_bProductFlag = 0;
    else if (Is(p, "GP"))
        g_Display.m_bProductFlag = 1;
}

// "mod": module rows, "x", module cols.
void ReadModuleSize(const char* v, CConfig& rec)
{
    const char* pX = v;
    while (*pX != '\0' && *pX != 'x' && *pX != 'X')
        pX++;
    if (*pX == '\0')
        return;
    const int32_t nRows = Dec(v);
    const int32_t nCols = Dec(pX + 1);
    // Both numbers must be from 1 to 65535, or neither is stored, so the record does not pair a
    // new height with an old width.
    if (nRows <= 0 || nCols <= 0 || nRows > UINT16_MAX || nCols > UINT16_MAX)
        return;
    rec.m_dwModuleRows = static_cast<uint32_t>(nRows);
    rec.m_dwModuleCols = static_cast<uint32_t>(nCols);
}

// "rfr": the largest of 120, 60, 40, 30, 24, 20, ... (120 / k) not above the value; an empty
// value, 0 or a negative one gives 120.
uint8_t ReadFrameRate(const char* v)
{
    const int32_t nValue = Dec(v);
    if (v[0] == '\0' || nValue <= 0)
        return 120;
    // Integer division walks down the possible rates: for 50 it tries 120 and 60 and returns 40.
    // At k = 120 the rate is 1, so a positive value finds its match inside the loop.
    for (int32_t k = 1; k <= 120; k++)
        if (120 / k <= nValue)
            return static_cast<uint8_t>(120 / k);
    return 1;
}

// "gamma": the whole number and up to two decimals, in hundredths ("2.50" and "2.5" give 250).
uint16_t ReadGamma(const char* v)
{
    const char* p = nullptr;
    int64_t qwValue = static_cast<int64_t>(ReadDecimal(v, &p)) * 100;
    // Each digit is looked at only after the character before it has matched, so the terminator is
    // not passed. "2.05" gives 200 + 0 + 5 = 205, and in "2.256" the third decimal is ignored.
    if (*p == '.' && p[1] >= '0' && p[1] <= '9')
    {
        qwValue += (p[1] - '0') * 10;
        if (p[2] >= '0' && p[2] <= '9')
            qwValue += p[2] - '0';
    }
    // A large value such as "700" makes 70000 hundredths and is held at 65535; a negative result
    // becomes 0.
    return ClampU16(qwValue);
}

// ---- Child elements -----------------------------------------------------------------------

void ReadStype(const XML_Char** atts)
{
    // A new object for each element, unlike the shared "PORT" record: an attribute left out keeps
    // what CStype's constructor set, not the previous section's value.
    CStype oStype;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "ct"))
        {
            const CONFIG_COLOR_KEYWORD* pColor = FindColor(v, false);
            oStype.m_byColorType = pColor != nullptr ? pColor->byColorType : 7;
            oStype.m_byBitsPerPixel = pColor != nullptr ? pColor->byBitsPerPixel : 15;
        }
        else if (Is(n, "w"))
            oStype.m_nWidth = Dec(v);
        else if (Is(n, "h"))
            oStype.m_nHeight = Dec(v);
        else if (Is(n, "x"))
            oStype.m_nX = Dec(v);
        else if (Is(n, "y"))
            oStype.m_nY = Dec(v);
        else if (Is(n, "pp"))
            oStype.m_nPP = Dec(v);
    }
    g_Display.m_StypeManager.AddEntry(&oStype);
}

void ReadPort(const XML_Char** atts)
{
    CCommEntry& rec = PortRecord();
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "type"))
        {
            if (Is(v, "TCPIP"))
                rec.m_byType = COMM_TYPE_TCPIP;
            else if (Is(v, "UDPIP"))
                rec.m_byType = COMM_TYPE_UDPIP;
            else if (Is(v, "DIRECT"))
                rec.m_byType = COMM_TYPE_DIRECT;
            else if (Is(v, "MODEM"))
                rec.m_byType = COMM_TYPE_MODEM;
            else
                rec.m_byType = COMM_TYPE_NONE;
        }
        else if (Is(n, "num"))
            rec.m_wNumber = ClampU16(Dec(v));
        else if (Is(n, "protocol"))
        {
            // Is compares beginnings, so a longer word such as "DEBUG" selects the "DE" protocol;
            // an unknown word sets none rather than keeping the earlier protocol.
            if (Is(v, "Kest"))
                rec.m_byProtocol = COMM_PROTOCOL_KEST;
            else if (Is(v, "RTD"))
                rec.m_byProtocol = COMM_PROTOCOL_RTD;
            else if (Is(v, "TKR"))
                rec.m_byProtocol = COMM_PROTOCOL_TKR;
            else if (Is(v, "DV"))
                rec.m_byProtocol = COMM_PROTOCOL_DV;
            else if (Is(v, "DE"))
                rec.m_byProtocol = COMM_PROTOCOL_DEBUG;
            else if (Is(v, "DD"))
                rec.m_byProtocol = COMM_PROTOCOL_DD;
            else if (Is(v, "DSC"))
                rec.m_byProtocol = COMM_PROTOCOL_DSC;
            else
                rec.m_byProtocol = COMM_PROTOCOL_NONE;
        }
        else if (Is(n, "baud"))
            rec.m_dwBaud = ClampU32(Dec(v));
        else if (Is(n, "initstr"))
        {
            // The text and the carriage return that ends every modem command.
            const size_t nLength = strnlen(v, sizeof g_Comm.m_szModemInit);
            // Two bytes stay free for the carriage return and the terminator. A text that is
            // empty, too long or has control characters leaves the earlier command in place.
            if (nLength > 0 && nLength + 2 <= sizeof g_Comm.m_szModemInit && IsPlainText(v))
            {
                memset(g_Comm.m_szModemInit, 0, sizeof g_Comm.m_szModemInit);
                memcpy(g_Comm.m_szModemInit, v, nLength);
                g_Comm.m_szModemInit[nLength] = '\r';
            }
        }
    }
    // Runs for each "PORT", even one without attributes, which hands over the values of the port
    // before it or, at the first, the constructor's.
    g_Comm.AddEntry(&rec);
}

// Weekday names: "sunday" 0 to "saturday" 6; anything else -1.
int32_t ReadWeekday(const char* v)
{
    const char* const kDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};
    for (int32_t i = 0; i < 7; i++)
        if (Is(v, kDays[i]))
            return i;
    return -1;
}

void ReadTime(const XML_Char** atts)
{
    CClock& clock = g_Peripheral.m_Clock;
    // The daylight-saving parts are collected first and applied after the loop, since SetDSTDates
    // takes start and end together and the attributes may come in either order.
    struct tm tmStart = {};
    struct tm tmEnd = {};
    bool bStart = false;
    int32_t nStartDay = -1;
    int32_t nEndDay = -1;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "dst"))
            clock.EnableDaylightSavings(Dec(v) != 0);
        else if (Is(n, "zn"))
        {
            const int32_t nMinutes = Dec(v);
            // A zone outside -1440 to 1440 is ignored rather than clamped; the limit also keeps
            // the narrowing to short exact.
            if (nMinutes >= -kMaxZoneMinutes && nMinutes <= kMaxZoneMinutes)
                clock.SetTimeZoneOffset(static_cast<short>(nMinutes));
        }
        else if (Is(n, "std"))
            CopyText(clock.m_szTimeZone, sizeof clock.m_szTimeZone, v);
        else if (Is(n, "clk"))
            clock.SetClockSource(ClampU8(Dec(v)));
        else if (Is(n, "sdt_dst"))
        {
            ParseTimeString(&tmStart, v);
            bStart = true;
        }
        else if (Is(n, "edt_dst"))
            ParseTimeString(&tmEnd, v);
        else if (Is(n, "sday_dst"))
            nStartDay = ReadWeekday(v);
        else if (Is(n, "eday_dst"))
            nEndDay = ReadWeekday(v);
    }
    // Only a start date triggers the call; an end date or weekday alone changes nothing. A weekday
    // not given or not known goes on as -1 turned unsigned, 4294967295, and an end date left out
    // as zeros.
    if (bStart)
        SetDSTDates(static_cast<uint32_t>(tmStart.tm_mon), static_cast<uint32_t>(tmStart.tm_mday),
                    static_cast<uint32_t>(tmStart.tm_hour), static_cast<uint32_t>(nStartDay),
                    static_cast<uint32_t>(tmEnd.tm_mon), static_cast<uint32_t>(tmEnd.tm_mday),
                    static_cast<uint32_t>(tmEnd.tm_hour), static_cast<uint32_t>(nEndDay));
}

void ReadNtp(const XML_Char** atts)
{
    CClock& clock = g_Peripheral.m_Clock;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "pri"))
            CopyText(clock.m_szTimeServer1, sizeof clock.m_szTimeServer1, v);
        else if (Is(n, "sec"))
            CopyText(clock.m_szTimeServer2, sizeof clock.m_szTimeServer2, v);
        else if (Is(n, "client"))
            clock.m_bSNTPEnabled = IsOn(v) ? 1 : 0;
        else if (Is(n, "freq"))
        {
            const int32_t nMinutes = Dec(v);
            // Zero and negative minutes count as one minute, 120 polls. 30 minutes give 3,600, and
            // 50,000 are held at 5,280,000.
            if (nMinutes <= 0)
                clock.m_SNTPClient.m_dwPollPeriod = kNtpPollsPerMinute;
            else if (nMinutes <= kMaxNtpMinutes)
                clock.m_SNTPClient.m_dwPollPeriod = static_cast<uint32_t>(nMinutes) * kNtpPollsPerMinute;
            else
                clock.m_SNTPClient.m_dwPollPeriod = kMaxNtpPolls;
        }
    }
}

// "id" is used only by its presence: its value is not read, and the flag it sets holds until the
// program restarts. It affects the "DSC" and "AUC" elements that come after it, since elements
// take effect as they are read.
void ReadAddr(const XML_Char** atts)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "sw"))
            g_Peripheral.m_Address.m_byConfiguredAddress = ClampU8(Dec(v));
        else if (Is(n, "ip"))
            SetAddressVariable("IPADD", v);
        else if (Is(n, "msk"))
            SetAddressVariable("NETMASK", v);
        else if (Is(n, "gtw"))
            SetAddressVariable("GIPADD", v);
        else if (Is(n, "ping"))
            g_Enet.m_bIcmp = OffSwitch(v);
        else if (Is(n, "http"))
            g_Enet.m_bHttp = OffSwitch(v);
        else if (Is(n, "ertd"))
            g_Peripheral.m_byErtdAddress = ClampU8(Dec(v));
        else if (Is(n, "dhcp"))
            CopyText(g_Enet.m_szHostName, sizeof g_Enet.m_szHostName, v);
        else if (Is(n, "dsw"))
            g_Peripheral.m_bDsw = OffSwitch(v);
        else if (Is(n, "id"))
            s_bIdentityFixed = true;
    }
}

void ReadEnet(const XML_Char** atts)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "spd"))
        {
            // Whole-word comparison is needed here: under the prefix test of Is, "100" would match
            // "10" and get the wrong setting. A word outside the three leaves the speed alone.
            if (strcmp(v, "10") == 0)
                g_Enet.m_dwSpeed = 102;
            else if (strcmp(v, "100") == 0)
                g_Enet.m_dwSpeed = 101;
            else if (strcmp(v, "AUTO") == 0)
                g_Enet.m_dwSpeed = 100;
        }
        else if (Is(n, "dplx"))
        {
            if (strcmp(v, "HALF") == 0)
                g_Enet.m_dwDuplex = 10;
            else if (strcmp(v, "FULL") == 0)
                g_Enet.m_dwDuplex = 20;
            else if (strcmp(v, "AUTO") == 0)
                g_Enet.m_dwDuplex = 100;
        }
        else if (Is(n, "tcp_timeout"))
        {
            // Seconds into ticks, when that fits.
            const int32_t nSeconds = Dec(v);
            // The bound is 42949672 seconds, whose product 4294967200 still fits in 32 bits. A
            // larger or negative number leaves the timeout unchanged; "30" stores 3000.
            if (nSeconds >= 0 && static_cast<uint32_t>(nSeconds) <= UINT32_MAX / 100)
                g_Enet.m_dwTcpTimeout = static_cast<uint32_t>(nSeconds) * 100;
        }
    }
}

void ReadDvi(const XML_Char** atts)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        if (Is(atts[i], "x"))
            g_Display.m_dwDriverConfigA = ClampU32(Dec(atts[i + 1]));
        else if (Is(atts[i], "y"))
            g_Display.m_dwDriverConfigB = ClampU32(Dec(atts[i + 1]));
    }
}

void ReadSecurity(const XML_Char** atts)
{
    // Each attribute acts on its own, so an absent one leaves its setting; "auth" hands on false
    // for a value that does not begin with "ON".
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "user"))
            CopyText(g_Enet.m_szUser, sizeof g_Enet.m_szUser, v);
        else if (Is(n, "pswrd"))
            CopyText(g_Enet.m_szPassword, sizeof g_Enet.m_szPassword, v);
        else if (Is(n, "auth"))
            g_Enet.SetAuthentication(IsOn(v));
    }
}

void ReadDynDns(const XML_Char** atts)
{
    // A refused text leaves only its own field unchanged. "router" turns on for a value that does
    // not begin with "OFF", even an empty one.
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "host"))
            CopyText(g_Enet.m_szDynDnsHost, sizeof g_Enet.m_szDynDnsHost, v);
        else if (Is(n, "user"))
            CopyText(g_Enet.m_szDynDnsUser, sizeof g_Enet.m_szDynDnsUser, v);
        else if (Is(n, "pswrd"))
            CopyText(g_Enet.m_szDynDnsPassword, sizeof g_Enet.m_szDynDnsPassword, v);
        else if (Is(n, "router"))
            g_Enet.m_bUseRouter = OffSwitch(v);
    }
}

void ReadDns(const XML_Char** atts)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* v = atts[i + 1];
        // An empty value is skipped and keeps the server set earlier; the second argument is 0 for
        // the primary and 1 for the secondary server.
        if (Is(atts[i], "pri") && v[0] != '\0')
            g_Enet.SetDnsAddress(v, 0);
        else if (Is(atts[i], "sec") && v[0] != '\0')
            g_Enet.SetDnsAddress(v, 1);
    }
}

// Hexadecimal digit value, or -1.
int HexDigit(char c)
{
    return HexDigitValue(static_cast<unsigned char>(c));
}

// "0x" followed by up to 2 x nBytes hex digits, two per byte; bytes without two digits are 0.
void ReadHexBytes(const char* v, uint8_t* pBytes, size_t nBytes)
{
    // Clearing first gives the bytes that the text does not reach their 0, also when the "0x" is
    // missing; only a lower-case "x" counts.
    memset(pBytes, 0, nBytes);
    if (v[0] != '0' || v[1] != 'x')
        return;
    const char* p = v + 2;
    for (size_t i = 0; i < nBytes; i++)
    {
        const int nHigh = HexDigit(p[0]);
        // The low digit is looked at only after a valid high one, so the terminator is not passed.
        // "0x0FA" sets the first byte to 0x0F and stops at the lone "A".
        const int nLow = nHigh >= 0 ? HexDigit(p[1]) : -1;
        if (nHigh < 0 || nLow < 0)
            return;
        pBytes[i] = static_cast<uint8_t>(nHigh * 16 + nLow);
        p += 2;
    }
}

void ReadOut(const XML_Char** atts)
{
    // Starts from CIOPort's constructor for each element, so an "OUT" without attributes adds a
    // port with the constructor's values.
    CIOPort oPort;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "port"))
            oPort.m_byPort = ClampU8(Dec(v));
        else if (Is(n, "mask"))
            ReadHexBytes(v, oPort.m_byMask, sizeof oPort.m_byMask);
        else if (Is(n, "id"))
            oPort.m_dwNodeId = static_cast<uint32_t>(CFynXMLParser::ahextoi(v));
    }
    g_Peripheral.m_IOManager.AddEntry(&oPort);
}

// "id" of "DSC" and "AUC": the controller's identity, unless "ADDR" "id" fixed it.
void ReadIdentity(const char* v)
{
    // The flag is tested first, so a fixed identity is not written at all; the web client gets the
    // new one only after WriteGUID reports success.
    if (!s_bIdentityFixed && g_SystemManager.WriteGUID(v))
        g_WebClientManager.SetGuid(v);
}

void ReadDsc(const XML_Char** atts)
{
    CHttpDiagAppLayer& diag = g_WebClientManager.m_HttpDiagAppLayer;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "id"))
            ReadIdentity(v);
        else if (Is(n, "url"))
        {
            // The setter receives no size, so the text is measured against m_szServerURL
            // beforehand; a refused URL leaves the setting alone.
            if (FitsField(v, sizeof diag.m_szServerURL))
                diag.SetServerURL(v);
        }
        else if (Is(n, "client"))
            g_WebClientManager.EnableULVOServices(IsOn(v));
        else if (Is(n, "cmp"))
            diag.UseHttpXmlCompressLevel(Dec(v));
    }
}

void ReadAuc(const XML_Char** atts)
{
    CAutoUpdateHttpContext& context = g_WebClientManager.m_AutoUpdateHttpContext;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "id"))
            ReadIdentity(v);
        else if (Is(n, "url"))
        {
            if (FitsField(v, sizeof context.m_szServerURL))
                context.UseServerURL(v);
        }
        else if (Is(n, "port"))
        {
            const int32_t nPort = Dec(v);
            // A port outside 0 to 65535 is ignored, not clamped: "70000" keeps the present port
            // instead of choosing 65535.
            if (nPort >= 0 && nPort <= UINT16_MAX)
                context.UseServerPort(static_cast<uint32_t>(nPort));
        }
        else if (Is(n, "client"))
        {
            // This attribute can only switch the update client on; unlike "client" of "DSC", a
            // value such as "OFF" changes nothing.
            if (IsOn(v))
                g_WebClientManager.m_bUpdateClientEnabled = 1;
        }
    }
}

// The order is that of the cells in both colour matrices, so an index found here addresses the
// cell directly: "ccgb" is 5, at byte 62 + 10 = 72 of the sign block.
const char* const kMatrixNames[9] = {"ccrr", "ccrg", "ccrb", "ccgr", "ccgg", "ccgb", "ccbr", "ccbg", "ccbb"};

// Index of a colour-correction attribute, or -1.
int MatrixIndex(const char* n)
{
    for (int i = 0; i < 9; i++)
        if (Is(n, kMatrixNames[i]))
            return i;
    return -1;
}

void ReadGpro(const XML_Char** atts)
{
    _SRNK4_SIGN_CONFIG& block = g_ConfigFile.m_Config.m_Sarnik4Config;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        const int nCell = MatrixIndex(n);
        if (nCell >= 0)
            block.m_wColorMatrix[nCell] = Clamp16Bits(Dec(v));
        else if (Is(n, "gtable"))
            CopyText(block.m_szGammaTable, sizeof block.m_szGammaTable, v);
        else if (Is(n, "ilctrl"))
            block.m_byInterleaveControl = ClampU8(CFynXMLParser::ahextoi(v));
        else if (Is(n, "ilmsk"))
        {
            // The 16 digits are split into two words: "0x0000000100000002" gives 1 high and 2 low.
            // A shorter text fills from the high end, so "0x12" gives 0x12000000 high and 0 low.
            uint8_t abMask[8];
            ReadHexBytes(v, abMask, sizeof abMask);
            block.m_dwInterleaveMaskHigh = get_be32(abMask);
            block.m_dwInterleaveMaskLow = get_be32(abMask + 4);
        }
    }
}

void ReadSk4(const XML_Char** atts)
{
    _SRNK4_SIGN_CONFIG& block = g_ConfigFile.m_Config.m_Sarnik4Config;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "ttable"))
            CopyText(block.m_szTranslationTable, sizeof block.m_szTranslationTable, v);
        else if (Is(n, "spd"))
        {
            const int32_t nRate = Dec(v);
            // A rate outside 21 to 255 is ignored, so the cast loses nothing.
            if (nRate >= kMinLinkFrameRate && nRate <= kMaxLinkFrameRate)
                g_Display.m_DisplayDriver.m_byLinkFrameRate = static_cast<uint8_t>(nRate);
        }
    }
}

// Up to nCount numbers separated by cSeparator, as "%d/%d/%d" reads them; the numbers after the
// first that does not parse keep their given values.
void ReadNumbers(const char* v, char cSeparator, int32_t* pNumbers, int nCount)
{
    const char* p = v;
    for (int i = 0; i < nCount; i++)
    {
        const char* pEnd = nullptr;
        const char* pStart = p;
        while (*pStart == ' ')
            pStart++;
        const int32_t nValue = ReadDecimal(p, &pEnd);
        const char* pDigits = pStart + ((*pStart == '+' || *pStart == '-') ? 1 : 0);
        // An end that has not moved beyond the blanks and the sign means there were no digits.
        // Returning before the store keeps the caller's preset value: "5/x/24" sets the 5 alone.
        if (pEnd == pDigits)
            return;
        pNumbers[i] = nValue;
        if (i + 1 < nCount)
        {
            // A number is stored before its separator is checked, so "3-15" read with "/" gives 3
            // and stops. After the last number no separator is asked for and following text is
            // ignored.
            if (*pEnd != cSeparator)
                return;
            p = pEnd + 1;
        }
    }
}

void ReadAutoReset(const XML_Char** atts)
{
    struct tm& reset = g_SystemManager.m_tmAutoReset;
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "startdate"))
        {
            // Parts that are missing become 1, so "6" alone means 1 June 2001; each part is then
            // range-checked by itself, and a bad one leaves its field.
            int32_t anDate[3] = {1, 1, 1}; // month, day, two-digit year
            ReadNumbers(v, '/', anDate, 3);
            // struct tm counts months from 0 and years from 1900: "3/15/24" is stored as month 2,
            // day 15, year 124.
            if (anDate[0] >= 1 && anDate[0] <= 12)
                reset.tm_mon = anDate[0] - 1;
            if (anDate[1] >= 1 && anDate[1] <= 31)
                reset.tm_mday = anDate[1];
            if (anDate[2] >= 0 && anDate[2] <= 99)
                reset.tm_year = anDate[2] + 100;
        }
        else if (Is(n, "resettime"))
        {
            // -1 lies outside both ranges, so unlike the date, a missing part keeps the stored
            // hour or minute: "7" changes the hour only.
            int32_t anTime[2] = {-1, -1}; // hours, minutes
            ReadNumbers(v, ':', anTime, 2);
            if (anTime[0] >= 0 && anTime[0] < 24)
                reset.tm_hour = anTime[0];
            if (anTime[1] >= 0 && anTime[1] < 60)
                reset.tm_min = anTime[1];
        }
        else if (Is(n, "frequencydays"))
        {
            const int32_t nDays = Dec(v);
            if (nDays > 0)
                g_SystemManager.m_nFrequencyDays = nDays;
        }
    }
}

// ---- The sign layout ("Turvo") ---------------------------------------------------------------

void ReadSign(const XML_Char** atts, _Turvo4_SIGN_CONFIG& t)
{
    // "FACE" and "DD" count up from these zeros, so "SIGN" has to come before them; met again, it
    // starts both counts over. The gamma bytes and distributor records themselves are not cleared
    // here.
    t.Set16(_Turvo4_SIGN_CONFIG::kDdCount, 0);
    t.Set16(_Turvo4_SIGN_CONFIG::kModuleCount, 0);
    t.Set8(_Turvo4_SIGN_CONFIG::kModuleEnableA, 0);
    t.Set8(_Turvo4_SIGN_CONFIG::kModuleEnableB, 0);
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        const int nCell = MatrixIndex(n);
        if (Is(n, "sdimode"))
            continue;
        if (nCell >= 0)
            t.Set16(_Turvo4_SIGN_CONFIG::kColorMatrix + 2 * static_cast<uint32_t>(nCell),
                    Clamp16Bits(Dec(v)));
        else if (Is(n, "pktsize"))
            t.Set16(_Turvo4_SIGN_CONFIG::kPktSize, ClampU16(Dec(v)));
        else if (Is(n, "ctech"))
            t.Set8(_Turvo4_SIGN_CONFIG::kCTech, ClampU8(Dec(v)));
        else if (Is(n, "xstart"))
            t.Set16(_Turvo4_SIGN_CONFIG::kXStart, ClampU16(Dec(v)));
        else if (Is(n, "ystart"))
            t.Set16(_Turvo4_SIGN_CONFIG::kYStart, ClampU16(Dec(v)));
        else if (Is(n, "xrows"))
            t.Set16(_Turvo4_SIGN_CONFIG::kXRows, ClampU16(Dec(v)));
        else if (Is(n, "ycols"))
            t.Set16(_Turvo4_SIGN_CONFIG::kYCols, ClampU16(Dec(v)));
        else if (Is(n, "lmult"))
            t.Set16(_Turvo4_SIGN_CONFIG::kLMult, ClampU16(Dec(v)));
    }
}

void ReadLogicRegisters(const XML_Char** atts, LOGIC_REGISTER_BLOCK& l)
{
    // Attributes left out keep the block's present values. "turvoid" and "signmask" are read as
    // hexadecimal, the others as decimal.
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "pktsize"))
            l.Set16(LOGIC_REGISTER_BLOCK::kPktSize, ClampU16(Dec(v)));
        else if (Is(n, "turvoid"))
            l.Set32(LOGIC_REGISTER_BLOCK::kTurvoId, CFynXMLParser::ahextoi(v));
        else if (Is(n, "signmask"))
            l.Set16(LOGIC_REGISTER_BLOCK::kSignMask, ClampU16(CFynXMLParser::ahextoi(v)));
        else if (Is(n, "wperline"))
            l.Set16(LOGIC_REGISTER_BLOCK::kWPerLine, ClampU16(Dec(v)));
        else if (Is(n, "lperframe"))
            l.Set16(LOGIC_REGISTER_BLOCK::kLPerFrame, ClampU16(Dec(v)));
        else if (strcmp(n, "wfreq") == 0)
            l.Set32(LOGIC_REGISTER_BLOCK::kWFreq, ReadUnsigned32(v));
        else if (Is(n, "ah"))
            l.Set16(LOGIC_REGISTER_BLOCK::kAh, ClampU16(Dec(v)));
        else if (Is(n, "aw"))
            l.Set16(LOGIC_REGISTER_BLOCK::kAw, ClampU16(Dec(v)));
        else if (Is(n, "prev"))
        {
            // "2.0": the number before the point and the number after it.
            const char* pEnd = nullptr;
            l.Set8(LOGIC_REGISTER_BLOCK::kPrev, ClampU8(ReadDecimal(v, &pEnd)));
            // The part after the point is a whole number of its own, not a decimal fraction:
            // "2.15" stores 2 and 15, and "2" without a point stores 2 and 0.
            l.Set8(LOGIC_REGISTER_BLOCK::kPrev + 1, ClampU8(*pEnd == '.' ? Dec(pEnd + 1) : 0));
        }
        else if (Is(n, "fal"))
            l.Set16(LOGIC_REGISTER_BLOCK::kFal, ClampU16(Dec(v)));
    }
}

// The value of the first attribute with this keyword, or null.
const char* FindAttribute(const XML_Char** atts, const char* szKeyword)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
        if (Is(atts[i], szKeyword))
            return atts[i + 1];
    return nullptr;
}

// "FACE": the module's gamma (x 10) at its id; enables the next module by position.
void ReadFace(const XML_Char** atts, _Turvo4_SIGN_CONFIG& t)
{
    int32_t nGamma = 250;
    int32_t nId = 0;
    if (const char* v = FindAttribute(atts, "gamma"))
    {
        const char* pEnd = nullptr;
        nGamma = ReadDecimal(v, &pEnd);
        // Capped before the multiplication so that it cannot overflow; the byte stored at the end
        // holds at most 255, a gamma of 25.5.
        nGamma = nGamma > 100000 ? 100000 : nGamma < 0 ? 0 : nGamma;
        // "2.8" gives 2 x 10 + 8 = 28; further decimals are ignored.
        nGamma = nGamma * 10 + ((*pEnd == '.' && pEnd[1] >= '0' && pEnd[1] <= '9') ? pEnd[1] - '0' : 0);
    }
    if (const char* v = FindAttribute(atts, "id"))
        nId = Dec(v);
    // Two indexes are at work: the id picks the gamma byte, the number of faces counted so far
    // picks the enable bit. After "SIGN", the third "FACE" with id 5 writes gamma at 42 + 5 = 47
    // and sets bit 2.
    const uint32_t nModule = t.Get16(_Turvo4_SIGN_CONFIG::kModuleCount);
    // Both limits are tested before the first write, so a refused "FACE" changes nothing and is
    // not counted.
    if (nId < 0 || nId >= static_cast<int32_t>(_Turvo4_SIGN_CONFIG::kMaxModules) ||
        nModule >= _Turvo4_SIGN_CONFIG::kMaxModules)
        return;
    t.Set8(_Turvo4_SIGN_CONFIG::kModuleGamma + static_cast<uint32_t>(nId), ClampU8(nGamma));
    const uint32_t nEnable =
        nModule < 8 ? _Turvo4_SIGN_CONFIG::kModuleEnableA : _Turvo4_SIGN_CONFIG::kModuleEnableB;
    // The bits already set are kept; with nModule at 8 the numbering starts again at bit 0 of the
    // second enable byte.
    t.Set8(nEnable, static_cast<uint8_t>(t.Get8(nEnable) | (1u << (nModule % 8))));
    t.Set16(_Turvo4_SIGN_CONFIG::kModuleCount, static_cast<uint16_t>(nModule + 1));
}

// "DD": selects the data-distributor record by its id for the following "ROW" and "COL".
void ReadDd(const XML_Char** atts, _Turvo4_SIGN_CONFIG& t)
{
    const char* szId = FindAttribute(atts, "id");
    if (szId == nullptr)
        return;
    const int32_t nId = Dec(szId);
    if (nId < 0 || nId >= static_cast<int32_t>(_Turvo4_SIGN_CONFIG::kMaxDds))
        return;
    s_dwCurrentDd = static_cast<uint32_t>(nId);
    // Records lie 104 bytes apart: id 2 starts at 114 + 208 = 322, and the last, id 15, ends at
    // 1778, inside the 2048-byte block.
    const uint32_t dd = _Turvo4_SIGN_CONFIG::DdOffset(s_dwCurrentDd);
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const uint16_t wValue = ClampU16(Dec(atts[i + 1]));
        if (Is(n, "x"))
            t.Set16(dd + _Turvo4_SIGN_CONFIG::kDdX, wValue);
        else if (Is(n, "y"))
            t.Set16(dd + _Turvo4_SIGN_CONFIG::kDdY, wValue);
        else if (Is(n, "w"))
            t.Set16(dd + _Turvo4_SIGN_CONFIG::kDdW, wValue);
        else if (Is(n, "h"))
            t.Set16(dd + _Turvo4_SIGN_CONFIG::kDdH, wValue);
    }
    // Heights and widths from an earlier layout would otherwise remain beside the new ones. A
    // "ROW" or "COL" must therefore follow its "DD"; one read earlier is wiped.
    memset(t.m_byData + dd + _Turvo4_SIGN_CONFIG::kDdRowHeights, 0, _Turvo4_SIGN_CONFIG::kMaxDdRows);
    memset(t.m_byData + dd + _Turvo4_SIGN_CONFIG::kDdColWidths, 0, 2 * _Turvo4_SIGN_CONFIG::kMaxDdCols);
    // Counts the accepted "DD" elements, not the highest id, and stops at 16.
    const uint16_t wCount = t.Get16(_Turvo4_SIGN_CONFIG::kDdCount);
    if (wCount < _Turvo4_SIGN_CONFIG::kMaxDds)
        t.Set16(_Turvo4_SIGN_CONFIG::kDdCount, static_cast<uint16_t>(wCount + 1));
}

// "ROW" (bRow) or "COL": one row height or column width of the current data distributor.
void ReadRowOrCol(const XML_Char** atts, _Turvo4_SIGN_CONFIG& t, bool bRow)
{
    const char* szId = FindAttribute(atts, "id");
    const char* szSize = FindAttribute(atts, bRow ? "h" : "w");
    if (szId == nullptr || szSize == nullptr)
        return;
    const int32_t nId = Dec(szId);
    const uint32_t dd = _Turvo4_SIGN_CONFIG::DdOffset(s_dwCurrentDd);
    // Heights take one byte each, widths two: "COL" id 1 of record 0 goes to 114 + 40 + 2 = 156.
    // An id past 15 for a row or 31 for a column is ignored.
    if (bRow && nId >= 0 && nId < static_cast<int32_t>(_Turvo4_SIGN_CONFIG::kMaxDdRows))
        t.Set8(dd + _Turvo4_SIGN_CONFIG::kDdRowHeights + static_cast<uint32_t>(nId), ClampU8(Dec(szSize)));
    else if (!bRow && nId >= 0 && nId < static_cast<int32_t>(_Turvo4_SIGN_CONFIG::kMaxDdCols))
        t.Set16(dd + _Turvo4_SIGN_CONFIG::kDdColWidths + 2 * static_cast<uint32_t>(nId),
                ClampU16(Dec(szSize)));
}

} // namespace

void CFynXMLParser::ReadConfigRoot(const XML_Char** atts)
{
    CConfig& rec = RootRecord();
    CThermalDimmingManager& thermal = g_ThermalDimmingManager;
    CLight& light = g_Peripheral.m_Light;
    CDebugLogger& debugLog = g_Log.m_DebugLogger;
    // Attributes take effect in file order. Only those stored in rec wait for the AddEntry below;
    // the others act on the global objects at once.
    for (int i = 0; atts[i] != nullptr; i += 2)
    {
        const char* n = atts[i];
        const char* v = atts[i + 1];
        if (Is(n, "type"))
            ReadType(v, rec);
        else if (IsAbbreviation(n, "mod"))
            ReadModuleSize(v, rec);
        else if (IsAbbreviation(n, "ds"))
            CopyText(rec.m_szDisplayName, sizeof rec.m_szDisplayName, v);
        else if (IsAbbreviation(n, "datakey"))
            rec.m_byDataKey = OffSwitch(v);
        else if (IsAbbreviation(n, "discovery"))
            g_Comm.m_bDiscoveryEnabled = OffSwitch(v);
        else if (Is(n, "multicast"))
            g_Enet.m_bMulticast = OffSwitch(v);
        else if (Is(n, "to"))
            g_Peripheral.m_Temperature.SetTemperatureOffset(Dec(v));
        else if (Is(n, "rfr"))
            g_Display.m_byFrameRate = ReadFrameRate(v);
        else if (Is(n, "logmax"))
            g_Log.SetMaxLogSize(ClampU32(Dec(v)));
        else if (Is(n, "loglevel"))
            g_Log.SetLogLevel(ClampU8(ahextoi(v)));
        else if (Is(n, "mode"))
        {
            // "1" switches the flash file system on and an empty value off; any other text leaves
            // it as it is.
            if (strcmp(v, "1") == 0)
                CKestApplicationLayer::m_bUseFlashFileSystem = 1;
            else if (v[0] == '\0')
                CKestApplicationLayer::m_bUseFlashFileSystem = 0;
        }
        else if (Is(n, "mid"))
        {
            if (IsPlainText(v))
                g_Display.m_DisplayDriver.SetModuleID(v);
        }
        else if (Is(n, "gamma"))
            rec.m_wGamma = ReadGamma(v);
        else if (Is(n, "t_mod"))
        {
            // The percentage is kept in two places, the display and the driver's diagnostic
            // object, and both are set here so that they agree.
            g_Display.m_dwModuleDimming = ClampU32(Dec(v));
            g_Display.m_DisplayDriver.m_Diagnostic_Zentrion.m_dwDimmingPercent = g_Display.m_dwModuleDimming;
        }
        else if (Is(n, "thermaldimming_mod"))
            OffClears(v, &thermal.m_bModuleCheck);
        else if (Is(n, "thermaldimming_mlc"))
            OffClears(v, &thermal.m_bMlcCheck);
        else if (Is(n, "thermaldimming_onboard"))
            OffClears(v, &thermal.m_bOnboardCheck);
        else if (Is(n, "t_rel"))
            thermal.m_dwReliefFloor = ClampU32(Dec(v));
        else if (Is(n, "tph"))
            thermal.m_dwStartTemperature = ClampU32(Dec(v));
        else if (Is(n, "tpl"))
            thermal.m_dwEndTemperature = ClampU32(Dec(v));
        else if (Is(n, "ldl"))
            light.m_byMinBrightness = ClampU8(Dec(v));
        else if (Is(n, "hdl"))
            light.m_byMaxBrightness = ClampU8(Dec(v));
        else if (Is(n, "autodimstart"))
            light.SetAutoDimStart(ClampU16(Dec(v)));
        else if (Is(n, "autodimstop"))
            light.SetAutoDimStop(ClampU16(Dec(v)));
        else if (Is(n, "bseq"))
            OffClears(v, &g_Display.m_bBootSequence);
        else if (Is(n, "pp"))
            rec.m_wPP = ClampU16(Dec(v));
        else if (Is(n, "dsn"))
            rec.m_dwDSN = ClampU32(Dec(v));
        else if (Is(n, "csn"))
            rec.m_dwCSN = ClampU32(Dec(v));
        else if (Is(n, "acsn"))
            rec.m_dwACSN = ClampU32(Dec(v));
        else if (Is(n, "acman"))
            CopyText(rec.m_szACMan, sizeof rec.m_szACMan, v);
        else if (Is(n, "sdmode"))
        {
            if (v[0] != '\0')
                g_SystemManager.m_dwSyncMode = ClampU8(Dec(v));
        }
        else if (Is(n, "fc"))
        {
            // Only "DF" sets the double-face flag: a plain "2" gives two faces with the flag off,
            // and an empty value leaves both settings.
            if (Is(v, "DF"))
            {
                g_Display.m_bDoubleFace = 1;
                g_Display.m_byFaceCount = 2;
            }
            else if (v[0] != '\0')
            {
                g_Display.m_bDoubleFace = 0;
                g_Display.m_byFaceCount = ClampU8(Dec(v));
            }
        }
        else if (Is(n, "mult"))
        {
            if (v[0] != '\0')
                g_Comm.SetKestMultiplier(ClampU8(Dec(v)));
        }
        else if (Is(n, "dlogmax"))
            debugLog.m_dwMaxSize = ClampU32(Dec(v));
        else if (Is(n, "dlogserial"))
            OnOff(v, &debugLog.m_bSerialEcho);
        else if (Is(n, "dlogip"))
            OnOff(v, &debugLog.m_bIpEcho);
        else if (Is(n, "dlog"))
            OnOff(v, &debugLog.m_bEnabled);
        else if (Is(n, "pingip"))
            CFynEnet::Address_to_long(v, g_Enet.m_abPingIp);
        else if (Is(n, "pinginterval"))
            g_Enet.m_dwPingInterval = ClampU32(Dec(v));
        else if (Is(n, "debugnetwork"))
            OnOff(v, &g_Enet.m_bNetworkDebug);
    }
    // Runs after the last attribute because AddEntry copies the whole record, the three blocks
    // included. This reader leaves those blocks of rec as constructed, so a root read into
    // g_ConfigFile puts the layout back to factory values before the child elements write theirs.
    // A size above 80,000 pixels is limited only in the object's copy.
    AddEntry(reinterpret_cast<unsigned char*>(&rec));
}

void CFynXMLParser::ReadConfigElement(const XML_Char* name, const XML_Char** atts, int nAttributes)
{
    // Only "PORT" and "OUT" act without attributes.
    if (nAttributes == 0 && !Is(name, "PORT") && !Is(name, "OUT"))
        return;
    // None of these names begins another, so the order of the tests does not matter despite the
    // prefix comparison; an unknown element falls through without effect.
    if (Is(name, "STYPE"))
        ReadStype(atts);
    else if (Is(name, "PORT"))
        ReadPort(atts);
    else if (Is(name, "TIME"))
        ReadTime(atts);
    else if (Is(name, "NTP"))
        ReadNtp(atts);
    else if (Is(name, "TKR") || Is(name, "DVW"))
        return; // their sizes have no effect
    else if (Is(name, "ADDR"))
        ReadAddr(atts);
    else if (Is(name, "ENET"))
        ReadEnet(atts);
    else if (Is(name, "DVI"))
        ReadDvi(atts);
    else if (Is(name, "SCRTY"))
        ReadSecurity(atts);
    else if (Is(name, "DYNDNS"))
        ReadDynDns(atts);
    else if (Is(name, "DNS"))
        ReadDns(atts);
    else if (Is(name, "OUT"))
        ReadOut(atts);
    else if (Is(name, "Turvo"))
        m_byParseState = XML_STATE_IN_TURVO;
    else if (Is(name, "DSC"))
        ReadDsc(atts);
    else if (Is(name, "AUC"))
        ReadAuc(atts);
    else if (Is(name, "GPRO"))
        ReadGpro(atts);
    else if (Is(name, "SK4"))
        ReadSk4(atts);
    else if (Is(name, "AUTORESET"))
        ReadAutoReset(atts);
}

void CFynXMLParser::ReadTurvoElement(const XML_Char* name, const XML_Char** atts, int nAttributes)
{
    // A layout element without attributes is skipped whole, so a bare "SIGN" does not zero the
    // counts.
    if (nAttributes == 0)
        return;
    // The sign layout always goes into the running record, whichever object reads.
    _Turvo4_SIGN_CONFIG& t = g_ConfigFile.m_Config.m_TurvoConfig;
    // The plural containers are tested before "FACE", "DD", "ROW" and "COL", whose names begin
    // theirs; the other way round "FACES" would be read as a face and use up a module position.
    if (Is(name, "SIGN"))
        ReadSign(atts, t);
    else if (Is(name, "LREG"))
        ReadLogicRegisters(atts, g_ConfigFile.m_Config.m_LogicRegisters);
    else if (Is(name, "FACES") || Is(name, "DDS") || Is(name, "ROWS") || Is(name, "COLS"))
        return;
    else if (Is(name, "FACE"))
        ReadFace(atts, t);
    else if (Is(name, "DD"))
        ReadDd(atts, t);
    else if (Is(name, "ROW"))
        ReadRowOrCol(atts, t, true);
    else if (Is(name, "COL"))
        ReadRowOrCol(atts, t, false);
}
