// The start-up information pages (hardware, product, size and colours, the monitor's and the
// firmware's versions, the addresses, the network, the module-link controllers, the ports and the
// clock source), one page per call of the display task, each echoed to the service console; and
// the notice shown while the flash is cleaned up.
#include "FynDisplay.h"

#include "Managers.h"
#include "ScreenServices.h"
#include "mon_services.h"
#include "startup.h"
#include "text_layout.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{
constexpr size_t kPageTextSize = 111; // page text, its terminator included
constexpr size_t kLineEndLength = 2;  // "\r\n" of the console copy
constexpr uint8_t kLastPage = 15;
constexpr int kRepeats = 4;            // a repeated page is shown this many more times
constexpr int kRequestLimit = 100;     // address requests shown before "NOT RESOLVED"
constexpr size_t kVersionTextSkip = 8; // the monitor's version from its ninth character
constexpr uint16_t kPageLineHeight = 7;
constexpr uint32_t kEffectHoldStatic = 71;
constexpr uint8_t kFontSize = 10;

// Sequence state, kept from one call (and one run of the sequence) to the next.
uint8_t s_byPage = 0;
// Set again at the start of each call and cleared once the page has been written to the console.
uint8_t s_bEcho = 1;
int s_nPortIndex = 0;
// Counts the address requests shown on page 9. Nothing here sets it back, so the limit applies
// over all runs of the sequence together.
int s_nRequests = 0;
// Loaded on page 8 and used by pages 9 and 10, each of which reloads it when its repeats are
// finished.
int s_nRepeats = 0;
int s_nController = 0;

// The page text, formatted within its buffer.
class CPageText
{
  public:
    // Starts as one space, not empty, so a page that sets no text still counts as a page and is
    // shown blank.
    CPageText() { Set(" "); }
    void Set(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, pszFormat);
        // Longer text is cut to 110 characters and is still terminated.
        vsnprintf(m_szText, sizeof m_szText, pszFormat, args);
        va_end(args);
    }
    void Append(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        const size_t n = strnlen(m_szText, sizeof m_szText);
        // With the buffer full there is no room for another character. Otherwise the new text is
        // written over the old terminator and cut at the end of the buffer.
        if (n + 1 >= sizeof m_szText)
            return;
        va_list args;
        va_start(args, pszFormat);
        vsnprintf(m_szText + n, sizeof m_szText - n, pszFormat, args);
        va_end(args);
    }
    const char* Text() const { return m_szText; }
    size_t Length() const { return strnlen(m_szText, sizeof m_szText); }

  private:
    char m_szText[kPageTextSize];
};

// Turns a variable that is not set into an empty string, because the result goes straight to %s.
const char* EnvText(const char* pszName)
{
    const char* pszValue = mon_getenv(pszName);
    return pszValue != nullptr ? pszValue : "";
}

// Page 3: the colours as the status file describes them.
void ColorTypeText(CPageText& text, bool bSections)
{
    const CConfig& config = g_ConfigFile.m_Config;
    const uint8_t byBits = config.m_byBitsPerPixel;
    bool bPlanes = false;
    switch (byBits)
    {
    case 24:
        text.Set("68B RGB");
        break;
    case 15:
        text.Set("32K RGB");
        break;
    case 6:
        text.Set("64 MONO ");
        break;
    case 1:
        text.Set("MONO ");
        break;
    case 8:
        text.Set("MONO 4096 ");
        break;
    case 2:
        text.Set("TRI ");
        bPlanes = true;
        break;
    default:
        // The number of colours is 2 to the power of the depth: depth 3 gives 8. A shift of 64 or
        // more is undefined, so such depths print 0.
        text.Set("%llu ", byBits < 64 ? 1ull << byBits : 0ull);
        bPlanes = true;
        break;
    }
    // Adds one letter per bit of the colour type, in table order. At depth 2, type 0x03 gives "TRI
    // RG".
    if (bPlanes)
    {
        static const struct
        {
            uint8_t byBit;
            const char* pszLetter;
        } s_aPlanes[] = {{0x01, "R"}, {0x02, "G"}, {0x04, "B"}, {0x10, "A"}};
        for (const auto& plane : s_aPlanes)
            if ((config.m_byColorType & plane.byBit) != 0)
                text.Append("%s", plane.pszLetter);
    }
    if (bSections)
        text.Append(" MG");
}

// Expects the address as a number with its first part in the top byte, and prints the bytes from
// high to low.
void AddressText(CPageText& text, uint32_t dwAddress)
{
    text.Set("ETH:%d.%d.%d.%d", static_cast<int>((dwAddress >> 24) & 0xFF),
             static_cast<int>((dwAddress >> 16) & 0xFF), static_cast<int>((dwAddress >> 8) & 0xFF),
             static_cast<int>(dwAddress & 0xFF));
}

// Page 13: a port's kind and number, then its protocol.
void PortText(CPageText& text, const CCommEntry& entry, bool bModemFailed)
{
    switch (entry.m_byType)
    {
    case COMM_TYPE_DIRECT:
        text.Set("C%i:", entry.m_wNumber);
        break;
    case COMM_TYPE_TCPIP:
        text.Set("TCP%i:", entry.m_wNumber);
        break;
    case COMM_TYPE_UDPIP:
        text.Set("UDP%i:", entry.m_wNumber);
        break;
    case COMM_TYPE_MODEM:
        text.Set(bModemFailed ? "MODEM ERR C%i" : "MODEM C%i", entry.m_wNumber);
        break;
    default:
        text.Set("??%i:", entry.m_wNumber);
        break;
    }
    static const char* const s_apszProtocols[] = {"Kest",  "RTD", "MRVTICKER", "LUMIDEX",
                                                  "DEBUG", "DD",  "DISCOVERY"};
    const uint8_t byProtocol = entry.m_byProtocol;
    text.Append("%s", byProtocol >= 1 && byProtocol <= 7 ? s_apszProtocols[byProtocol - 1] : "??");
}

// Page 14: the clock's source; false for the blank page.
bool ClockText(CPageText& text, CScreenServices& services)
{
    const int nFrequency = services.GetLineFrequency();
    // A fixed source is named directly. Any other setting goes on to the second switch, which
    // shows the source in effect and marks it as AUTO.
    switch (services.GetClockSource())
    {
    case 1:
        text.Set("CLK:RTC");
        return true;
    case 2:
        text.Set("CLK:50HZ (%d)", nFrequency);
        return true;
    case 3:
        text.Set("CLK:60HZ (%d)", nFrequency);
        return true;
    case 4:
        text.Set("CLK:GPS");
        return true;
    case 5:
        text.Set("CLK:NTP (%d)", nFrequency);
        return true;
    default:
        break;
    }
    switch (services.GetEffectiveClockSource())
    {
    case 1:
        text.Set("CLK:AUTO (RTC)");
        return true;
    case 2:
    case 3:
        text.Set("CLK:AUTO (%d)", nFrequency);
        return true;
    case 4:
        text.Set("CLK:AUTO (GPS)");
        return true;
    default:
        // The text has not been changed at this point, and the caller puts in the space for a
        // blank page.
        return false;
    }
}
} // namespace

// Draws one line at the top left in a single pass, with no measuring. As in RenderSimpleText, the
// message's window and format are borrowed and then restored.
void CFynDisplay::ShowPage(const char* pszText)
{
    CWindow& window = m_Message.m_Window;
    CTextFormat& format = m_Message.m_TextFormat;
    const CWindow savedWindow = window;
    const CTextFormat savedFormat = format;

    window.Reset();
    window.m_wHeight = static_cast<uint16_t>(m_nHeight);
    window.m_wWidth = static_cast<uint16_t>(m_nWidth);
    window.m_wX = 0;
    window.m_wY = 0;
    window.m_dwBackgroundColor = COLOR_OFF;
    window.m_dwForegroundColor = COLOR_FULL_ON;
    window.m_byLineSpacing = 0;
    window.m_byVJustification = 0;
    window.m_dwEntryEffect = 0;
    window.m_dwExitEffect = 0;
    window.m_dwHoldEffect = kEffectHoldStatic;
    CLine& line = window.m_Lines[0];
    line.Reset();
    // Set by hand because no measuring pass fills it in before the justification calls below.
    line.m_wHeight = kPageLineHeight;
    line.m_wX = 0;
    line.m_wY = 0;
    line.m_byHJustification = 0;
    format.Reset();
    snprintf(format.m_szFontName, sizeof format.m_szFontName, "%s", "SYSTEM_FONT");
    format.m_byFontSize = kFontSize;
    format.m_dwColor = COLOR_FULL_ON;
    format.m_dwBackgroundColor = COLOR_OFF;
    format.m_byStyle = 0;

    SetHorizontalJustification(&window, &line);
    SetVerticalJustification(&window, window.m_Lines);
    BlankDisplay();
    m_pSimpleFont = GetOstrelFont(format.m_szFontName);
    // The local copy limits the text to the page size, so the length handed to the renderer stays
    // within this buffer.
    char szText[kPageTextSize];
    snprintf(szText, sizeof szText, "%s", pszText);
    m_Render.RenderTextString(szText, static_cast<unsigned int>(strnlen(szText, sizeof szText)), &line,
                              &window, &format, &m_DisplayImage, static_cast<unsigned int>(m_nHeight),
                              static_cast<unsigned int>(m_nWidth), nullptr, m_pSimpleFont);

    window = savedWindow;
    format = savedFormat;
}

// Each call picks the text of one page, moves the page number on unless the page is to come again,
// then blanks, draws and echoes. It returns 1 once the last page has passed and the sequence is
// back at page 0, and 0 until then.
int CFynDisplay::DisplayBootSequence()
{
    s_bEcho = 1;
    CPageText text;
    CScreenServices& services = Screens();
    bool bAgain = false; // the same page comes at the next call

    // In this short form pages 0 and 1 show only the initial space, page 2 shows the version, and
    // the fourth call ends the sequence.
    if (!m_bBootSequence)
    {
        // Without the pages only the firmware's part number and revision are shown.
        if (s_byPage == 2)
            text.Set("%s Rev %i.%i.%i", FIRMWARE_PART_NUMBER, STATUS_VERSION_MAJOR, STATUS_VERSION_MINOR,
                     STATUS_VERSION_BUILD);
        else if (s_byPage >= 3)
        {
            BlankDisplay();
            s_byPage = 0;
            return 1;
        }
    }
    else
    {
        // Pages 12 and 13 are handled ahead of the switch because either list may turn out to be
        // empty or finished. The same call can then move on to the next page without showing a
        // blank one.
        if (s_byPage == 12)
        {
            // The module-link controllers, one per call; none on a double-faced sign.
            const int nControllers =
                m_bDoubleFace ? 0 : (IsCustomPlarion() ? m_byFaceCount : m_byFaceCount - 1);
            // With three faces an ordinary sign shows controllers 0 and 1, and a custom one 0 to
            // 2. After the last, bAgain is false and the step at the end leads to page 13.
            if (s_nController < nControllers)
            {
                text.Set(services.GetMLCConfigStatus(static_cast<unsigned>(s_nController)) == 0
                             ? "MLC%d:OK"
                             : "MLC%d:ERROR",
                         s_nController);
                s_nController++;
                bAgain = s_nController < nControllers;
            }
            else
                s_byPage = 13;
        }
        // A separate test, not an else, so that it also runs when the controllers were skipped
        // just above.
        if (s_byPage == 13)
        {
            // The index moves on at each call until a null entry marks the end of the list. It is
            // then reset for the next run, and the switch shows page 14 in this same call.
            const CCommEntry* pEntry = services.GetPortEntry(s_nPortIndex++);
            if (pEntry == nullptr)
            {
                s_nPortIndex = 0;
                s_byPage = 14;
            }
            else
            {
                PortText(text, *pEntry, services.IsModemFailed());
                bAgain = true;
            }
        }

        switch (s_byPage)
        {
        case 0:
            text.Set("Xum");
            break;
        case 1:
            text.Set("%s", m_bProductFlag == 1 ? "Plarion Pro" : "Plarion");
            break;
        case 2:
            text.Set("%ix%i", m_nHeight, m_nWidth);
            break;
        case 3:
            ColorTypeText(text, m_StypeManager.m_nCount != 0);
            break;
        case 4:
        {
            const char* pszVersion = mon_mrvversion();
            // The bounded length equals 8 only if the text has at least eight characters. Without
            // this test, adding the skip could point past the end of a shorter version text.
            const bool bLong =
                pszVersion != nullptr && strnlen(pszVersion, kVersionTextSkip) == kVersionTextSkip;
            text.Set("OS %s", bLong ? pszVersion + kVersionTextSkip : "");
            break;
        }
        case 5:
            text.Set("%s", FIRMWARE_PART_NUMBER);
            break;
        case 6:
            text.Set("Rev %i.%i.%i", STATUS_VERSION_MAJOR, STATUS_VERSION_MINOR, STATUS_VERSION_BUILD);
            break;
        case 7:
            text.Set("HW:%i", mon_address());
            // A software address other than 0 takes the place of the hardware one, which is then
            // marked OFF. The lock note goes with the address in use, here or on page 8.
            if (services.GetSoftwareAddress() != 0)
                text.Append(" (OFF)");
            else if (services.IsAuthenticationOn())
                text.Append(" (LOCKED)");
            break;
        case 8:
            if (services.GetSoftwareAddress() != 0)
            {
                text.Set("SW:%i", services.GetSoftwareAddress());
                if (services.IsAuthenticationOn())
                    text.Append(" (LOCKED)");
            }
            else
                text.Set("SW:OFF");
            // Must be loaded before page 9, which counts it down.
            s_nRepeats = kRepeats;
            break;
        case 9:
        {
            // The address, shown again as a static one is; page 10 then comes or not.
            bool bRepeatLikeStatic = false;
            if (!services.IsLinkUp())
                text.Set("ETH:NO LINK");
            else if (services.IsStaticAddress())
            {
                AddressText(text, services.GetCurrentAddress());
                bRepeatLikeStatic = true;
            }
            else if (!services.IsAddressObtained())
            {
                // The page repeats while no address has come. The count is tested before it is
                // raised, so values 0 to 100 give 101 displays before the other text appears.
                if (s_nRequests <= kRequestLimit)
                {
                    s_nRequests++;
                    text.Set("ETH:REQUESTING");
                    // One dot per request, as many as the page and the console's line end hold.
                    const size_t nRoom = kPageTextSize - 1 - kLineEndLength - text.Length();
                    // The room is 111 - 1 - 2 - 14 = 94 dots after "ETH:REQUESTING". From request
                    // 94 on the line no longer grows.
                    const size_t nDots =
                        static_cast<size_t>(s_nRequests) < nRoom ? static_cast<size_t>(s_nRequests) : nRoom;
                    for (size_t i = 0; i < nDots; i++)
                        text.Append(".");
                    bAgain = true;
                }
                else
                    text.Set("ETH:NOT RESOLVED");
            }
            else
            {
                AddressText(text, services.GetCurrentAddress());
                // After a DHCP failure the address is treated like a static one: it is repeated,
                // and page 10 is left out.
                bRepeatLikeStatic = services.IsDhcpFailed();
            }
            if (bRepeatLikeStatic)
            {
                // The count is tested before it drops, so a value of 4 gives four more calls and
                // the address is shown five times in all.
                if (s_nRepeats-- > 0)
                    bAgain = true;
                else
                {
                    s_nRepeats = kRepeats;
                    // The increment at the end of the method makes this 11, so page 10 is passed
                    // over.
                    s_byPage = 10; // the mask page is left out
                }
            }
            break;
        }
        case 10:
            // A static address can still reach this page, for instance when page 9 found no link
            // and so did not skip ahead.
            if (services.IsStaticAddress())
                text.Set("MSK:%s", EnvText("NETMASK"));
            else
            {
                text.Set("NAME:%s", services.GetHostName() != nullptr ? services.GetHostName() : "");
                // Uses the same count as page 9, loaded with 4, so the name is shown five times.
                if (s_nRepeats-- > 0)
                    bAgain = true;
                else
                    s_nRepeats = kRepeats;
            }
            break;
        case 11:
            text.Set("MAC:%s", EnvText("ETHERADD"));
            // Page 12 counts this up from call to call, so it has to start at 0 in every run.
            s_nController = 0;
            break;
        case 12:
        case 13:
            break; // the controllers and the ports, above
        case 14:
            if (!ClockText(text, services))
                text.Set(" ");
            break;
        case kLastPage:
            text.Set("%s", g_ConfigFile.m_Config.m_szDisplayName);
            break;
        default:
            // Comes after the last page: the display is left blank and the next call starts again
            // at page 0.
            BlankDisplay();
            s_byPage = 0;
            return 1;
        }
    }

    if (!bAgain)
        s_byPage++;
    BlankDisplay();
    // Empty text, such as a display name that is not set, leaves the display blank and sends
    // nothing to the console. A single space does not count as empty.
    if (text.Length() == 0)
        return 0;
    ShowPage(text.Text());
    if (s_bEcho)
    {
        s_bEcho = 0;
        // Holds the longest page exactly: 110 characters, the two of the line end and the
        // terminator make 113.
        char szLine[kPageTextSize + kLineEndLength];
        snprintf(szLine, sizeof szLine, "%s\r\n", text.Text());
        services.WriteServiceConsole(szLine);
    }
    return 0;
}

// The notice is complete after one call, so it returns 1 at once, the value the start-up sequence
// returns at its end.
int CFynDisplay::DisplayDefrag()
{
    ShowPage("Mem Check...");
    return 1;
}
