// Control-code messages (".OMS"): frames of full-width text lines or one ".OGR" graphic, read
// into the same message model and reported through the same callbacks as the tag markup.
// Every fixed-length sequence is checked against the end of the text.
#include "SimpleParser.h"

#include "hex_digit.h"
#include "ppc405.h"
#include "effect_codes.h"
#include "parser_values.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace
{
const char CC_FRAME = 0x0C;
const char CC_ROW_START = 0x02;
const char CC_ROW_END = 0x03;
const char CC_ESCAPE = 0x1B;

const uint32_t GRAPHIC_ENTRY_RATE = 30;
const uint32_t LINE_EXIT_EFFECT = EFFECT_BLA;

// Arguments that follow each escape letter.
uint32_t EscapeArguments(char cLetter)
{
    // The counts serve twice: ControlEscape first checks that this many characters remain before a
    // case reads them, and then moves past them. A letter that takes none, like F, and an unknown
    // letter both give 0, so a new escape needs an entry here as well as its case.
    switch (cLetter)
    {
    case 'C':
    case 'S':
        return 2;
    case 'D':
    case 'T':
    case 't':
    case 'N':
    case 'J':
        return 1;
    case 'r':
        return 10;
    case 'R':
        return 4;
    case 'c':
    case 'h':
        return 3;
    case 'H':
        return 5;
    default:
        return 0;
    }
}

int HexDigit(char c)
{
    // A character that is no hex digit counts as 0, so the colour "G5" is read as 05.
    const int n = HexDigitValue(static_cast<unsigned char>(c));
    return n < 0 ? 0 : n;
}

// Frame entry effects of the codes 20-29.
uint32_t FrameEffect(uint32_t dwCode)
{
    // Code 20 gives 11 and code 29 gives 8; the range test keeps the index within the ten entries.
    static const uint32_t s_Effects[] = {11, 12, 13, 14, 5, 6, 4, 3, 7, 8};
    return dwCode >= 20 && dwCode <= 29 ? s_Effects[dwCode - 20] : EFFECT_INS;
}
} // namespace

const char* SimpleParser::GetFontByCode(uint8_t byCode, int nHeight)
{
    // Columns: height up to 7, height 8, 9-16, above 16.
    static const char* const s_Fonts[9][4] = {
        {"07X04_1.FNT", "08X04_1.FNT", "07X04_1.FNT", "07X04_1.FNT"},
        {"07X06_2.FNT", "08X06_2.FNT", "07X06_2.FNT", "07X06_2.FNT"},
        {"FW07X5_1.FNT", "FW08X5_1.FNT", "FW07X5_1.FNT", "FW07X5_1.FNT"},
        {"07GRAPH.FNT", "07GRAPH.FNT", "07GRAPH.FNT", "07GRAPH.FNT"},
        {nullptr, nullptr, "16X08_2.FNT", "15X08_2.FNT"},
        {nullptr, nullptr, "15GRAPH.FNT", "15GRAPH.FNT"},
        {nullptr, nullptr, "FUJ23X15.FNT", "FUJ23X15.FNT"},
        {nullptr, nullptr, "FUJ31X13.FNT", "FUJ31X13.FNT"},
        {nullptr, nullptr, "FW15X9_2.FNT", "FW15X9_2.FNT"},
    };
    int nColumn = nHeight <= 7 ? 0 : nHeight == 8 ? 1 : nHeight <= 16 ? 2 : 3;
    // Codes above 8 and empty cells fall back to the font of code 0 in the same column: code 4 at
    // height 8 gives 08X04_1.FNT. Row 0 has no empty cell, so the result is never null and callers
    // may take its length at once.
    const char* pszFont = byCode < 9 ? s_Fonts[byCode][nColumn] : nullptr;
    return pszFont != nullptr ? pszFont : s_Fonts[0][nColumn];
}

void SimpleParser::ResetControlWindow()
{
    m_Message.m_Window.Reset();
    m_dwLineCounter = 0;
    m_byLineIndex = 0;
}

bool SimpleParser::IsFieldPending() const
{
    // A time, temperature or RTD field is pending through its kind alone, without a text pointer.
    return m_Message.m_Field.m_pText != nullptr || m_Message.m_dwFieldKind != FIELD_TEXT;
}

void SimpleParser::RenderPending(bool bRender)
{
    if (IsFieldPending())
    {
        // Whatever a line shows is measured inside its window, fields and segments included.
        if (!bRender && !m_bInWindow)
            OpenLineWindow();
        OnRenderText(bRender);
    }
    // Clearing after the callback keeps the same text from being shown again by the next escape or
    // row end.
    m_Message.ClearField();
}

void SimpleParser::ControlLineFormat(bool bSetFont)
{
    int nHeight = GetHeight();
    if (bSetFont)
    {
        // A line starts in the font of code 0.
        const char* pszFont = GetFontByCode(0, nHeight);
        value_copy(m_Message.m_TextFormat.m_szFontName, sizeof(m_Message.m_TextFormat.m_szFontName), pszFont,
                   pszFont + strlen(pszFont));
    }
    // The window height set here is also what OpenLineWindow adds to the line counter, so it
    // decides where the next row goes. Displays higher than 8 still get rows of 8.
    uint16_t wLine = nHeight == 7 ? 7 : 8;
    m_Message.m_Window.m_wHeight = wLine;
    CurrentLine().m_wHeight = wLine;
}

void SimpleParser::OpenLineWindow()
{
    CWindow& window = m_Message.m_Window;
    window.m_wWidth = clamp_u16(GetWidth());
    window.m_wX = 0;
    // The window takes the counter as it stands, and only then is it advanced: two rows of height
    // 8 lie at 0 and 8. Callers come here only while measuring and with no window open, so a row
    // moves the counter once although it is read twice.
    window.m_wY = clamp_u16(m_dwLineCounter);
    m_dwLineCounter += window.m_wHeight;
    m_bInWindow = 1;
    OnWindowFound();
}

int SimpleParser::ParseControlCodeFrame(const char* pStart)
{
    CONTROL_STATE state = {true, false, 0, false, false};
    m_bRenderPass = 0;
    m_bInWindow = 0;
    m_Message.ClearField();

    const char* p = pStart;
    while (p < m_pTextEnd && *p != CC_FRAME)
        p++;
    // A frame needs its 0x0C and three digits of hold time; with fewer characters left there is no
    // further frame.
    if (m_pTextEnd - p < 4)
    {
        m_pPosition = m_pTextEnd;
        return 0;
    }
    m_pFrameStart = p;
    // The digits "020" give a hold time of 200.
    m_Message.m_Frame.m_dwHoldTime = digits_value(p + 1, 3) * 10;
    m_pPosition = m_pWindowStart = p + 4;

    while (m_pPosition < m_pTextEnd)
    {
        if (((m_pPosition - m_pWindowStart) & 0xFF) == 0)
            ppcPreemptionPoint();
        char c = *m_pPosition;
        int nResult = -1; // -1 goes on, 0 and 1 end the frame
        // G stands for a graphic only until the first row has started; after that it is ordinary
        // text.
        if (c == 'G' && state.bFirstRow)
            nResult = ControlGraphic();
        else if (c == CC_ROW_START)
            nResult = ControlRowStart(state);
        else if (c == CC_ROW_END)
            nResult = ControlRowEnd(state);
        else if (c == CC_ESCAPE)
            nResult = ControlEscape(state);
        else
        {
            CollectText(m_pPosition);
            m_pPosition++;
        }
        if (nResult >= 0)
            return nResult;
    }
    return 0;
}

int SimpleParser::ControlGraphic()
{
    // "G", two digits of frame effect, the graphic's id.
    if (m_pTextEnd - m_pPosition < static_cast<std::ptrdiff_t>(3 + GRAPHIC_ID_LENGTH))
    {
        m_pPosition = m_pTextEnd;
        return 0;
    }
    // The flag outlives the frame that set it, so the rows of an earlier frame are cleared once,
    // and a graphic that follows a graphic clears nothing here.
    if (m_bRowSeen)
    {
        ClearPrevious();
        m_bRowSeen = 0;
    }
    CFrame& frame = m_Message.m_Frame;
    frame.m_dwEntryEffect = FrameEffect(digits_value(m_pPosition + 1, 2));
    frame.m_dwEntryRate = GRAPHIC_ENTRY_RATE;
    char szId[GRAPHIC_ID_LENGTH + 1];
    memcpy(szId, m_pPosition + 3, GRAPHIC_ID_LENGTH);
    szId[GRAPHIC_ID_LENGTH] = 0;
    // Ids shorter than the field are padded with blanks.
    for (int i = static_cast<int>(GRAPHIC_ID_LENGTH) - 1; i >= 0 && (szId[i] == ' ' || szId[i] == 0); i--)
        szId[i] = 0;
    m_pPosition += 3 + GRAPHIC_ID_LENGTH;
    // The image and the effects are put into the frame before OnFrameFound, so the display finds
    // them there. A graphic is a whole frame, so its end is reported straight away.
    frame.m_pBackgroundImage = FindImage(szId);
    OnFrameFound();
    OnEndFrame();
    return 1;
}

// Runs twice for a row, because ControlRowEnd goes back to the 0x02 after measuring. Only the
// measuring pass may note the row's start and move the line counter; the font was already reset by
// ControlRowEnd before the second pass.
int SimpleParser::ControlRowStart(CONTROL_STATE& state)
{
    // 0x02, two digits of row number, two digits of effect code.
    if (m_pTextEnd - m_pPosition < 5)
    {
        m_pPosition = m_pTextEnd;
        return 0;
    }
    m_bRowSeen = 1;
    ClearPrevious();
    ControlLineFormat(!state.bRender);
    if (!state.bRender)
    {
        m_pWindowStart = m_pPosition;
        uint32_t dwRow = digits_value(m_pPosition + 1, 2);
        // Skipped row numbers leave a gap of 8 each: row 4 after row 1 adds 8 * (4 - 1 - 1) = 16.
        // A number that repeats or goes back adds nothing, so that row still goes below the one
        // before.
        if (dwRow > state.dwPreviousRow + 1)
            m_dwLineCounter += 8 * (dwRow - state.dwPreviousRow - 1);
        state.dwPreviousRow = dwRow;
    }
    CFrame& frame = m_Message.m_Frame;
    CWindow& window = m_Message.m_Window;
    frame.m_dwExitEffect = EFFECT_INS;
    window.m_dwExitEffect = EFFECT_INS;
    uint32_t dwCode = digits_value(m_pPosition + 3, 2);
    switch (dwCode)
    {
    case 2:
    case 3:
    case 4:
    case 5:
        // Codes 2 to 5 give the effects 11 to 14, so code 4 gives 13.
        window.m_dwEntryEffect = 11 + (dwCode - 2);
        break;
    case 6:
    case 7:
        window.m_dwEntryEffect = 9 + (dwCode - 6);
        break;
    case 8:
        window.m_dwEntryEffect = 4;
        break;
    case 9:
        window.m_dwEntryEffect = 3;
        break;
    case 10:
        // Holds for this row only, as ControlRowEnd puts EFFECT_HST back once the row is drawn.
        window.m_dwHoldEffect = EFFECT_TRL;
        break;
    default:
        if (dwCode >= 20 && dwCode <= 29)
            frame.m_dwEntryEffect = FrameEffect(dwCode);
        else
            window.m_dwEntryEffect = EFFECT_INS;
        break;
    }
    m_pPosition += 5;
    // The frame is reported at its first row, after the row's code has had its chance to set the
    // frame's entry effect.
    if (state.bFirstRow)
    {
        state.bFirstRow = false;
        OnFrameFound();
    }
    return -1;
}

// The 0x03 is met twice. The first time it ends the measuring pass and sends the parser back to
// the row's start; the second time it ends the drawing pass, closes the window and moves on.
int SimpleParser::ControlRowEnd(CONTROL_STATE& state)
{
    CLine& line = CurrentLine();
    if (!state.bRender)
    {
        if (IsFieldPending())
        {
            if (!m_bInWindow)
                OpenLineWindow();
            if (state.bJustified)
                line.m_byHJustification = 0;
            OnRenderText(false);
            m_Message.ClearField();
        }
        m_pPosition = m_pWindowStart;
        OnEndDimRendering();
        state.bRender = true;
        m_bRenderPass = 1;
        state.bPositioned = false;
        state.bJustified = false;
        // F toggles the flash style, so a row with a single F would be drawn with flashing
        // reversed if the style from the measuring pass stayed set. Justification, font and colour
        // are reset for the same reason: the second pass must start as the first did.
        m_Message.m_TextFormat.m_byStyle &= static_cast<uint8_t>(~CTextFormat::STYLE_FLASH);
        line.m_byHJustification = 0;
        ControlLineFormat(true);
        m_Message.m_TextFormat.m_dwColor = COLOR_TYPE_MONO1 | 1;
        return -1;
    }

    if (IsFieldPending())
    {
        if (state.bJustified)
        {
            // The last segment is measured again on its own, from zero, so that
            // OnHorizontalJustification places just this part and not the whole line.
            line.m_wWidth = 0;
            line.m_wX = 0;
            OnRenderText(false);
            OnHorizontalJustification();
            line.m_byHJustification = 0;
        }
        OnRenderText(true);
        m_Message.ClearField();
    }
    // Lets the next row open a window of its own.
    m_bInWindow = 0;
    line.m_wWidth = 0;
    OnEndWindow();
    m_pPosition++;
    m_pWindowStart = m_pPosition;
    m_Message.m_Window.m_dwHoldEffect = EFFECT_HST;
    m_Message.m_Window.m_dwExitEffect = LINE_EXIT_EFFECT;
    state.bRender = false;
    m_bRenderPass = 0;
    state.bPositioned = false;
    state.bJustified = false;
    // A second 0x03 or a 0x0C right after the row ends the frame. The character is not consumed,
    // so a 0x0C is still there to start the next frame.
    if (m_pPosition < m_pTextEnd && (*m_pPosition == CC_ROW_END || *m_pPosition == CC_FRAME))
    {
        OnEndFrame();
        return 1;
    }
    return -1;
}

int SimpleParser::ControlEscape(CONTROL_STATE& state)
{
    if (m_pTextEnd - m_pPosition < 2)
    {
        m_pPosition = m_pTextEnd;
        return 0;
    }
    char cLetter = m_pPosition[1];
    uint32_t dwArguments = EscapeArguments(cLetter);
    // The check above guarantees two characters, so the difference cannot go negative before the
    // cast.
    if (static_cast<uint32_t>(m_pTextEnd - m_pPosition - 2) < dwArguments)
    {
        m_pPosition = m_pTextEnd;
        return 0;
    }
    const char* a = m_pPosition + 2; // the arguments

    bool bWasPositioned = state.bPositioned;
    // Text before an escape is shown with the settings it was collected under, before the escape
    // changes them. A J outside a positioned segment is left out, since its case has to justify
    // that text first.
    if (!(cLetter == 'J' && !bWasPositioned))
        RenderPending(state.bRender);
    // The next escape closes the segment that "c" opened, and what follows counts as justified.
    // Another "c" opens a new segment below.
    if (bWasPositioned)
    {
        state.bPositioned = false;
        state.bJustified = true;
    }

    CMessage::FIELD_DATA& field = m_Message.m_Field;
    CTextFormat& format = m_Message.m_TextFormat;
    CWindow& window = m_Message.m_Window;
    CLine& line = CurrentLine();
    switch (cLetter)
    {
    case 'C':
    {
        // Each of the three bit groups is reduced to on or off: "FC" has bits in 0xE0 and 0x1C but
        // none in 0x03, which gives 1 | 2 = 3.
        int nColor = HexDigit(a[0]) * 16 + HexDigit(a[1]);
        uint32_t dwColor = 0;
        if (nColor & 0xE0)
            dwColor |= 1;
        if (nColor & 0x1C)
            dwColor |= 2;
        if (nColor & 0x03)
            dwColor |= 4;
        format.m_dwColor = COLOR_TYPE_RGB8 | dwColor;
        break;
    }
    case 'D':
    case 'T':
    {
        const char* pszFormat;
        if (cLetter == 'D')
            pszFormat = a[0] == 'B' ? "%B %d,%Y" : a[0] == 'C' ? "%b %d,%Y" : "%m/%d/%y";
        else
            pszFormat = a[0] == 'B'   ? "%H:%M"
                        : a[0] == 'C' ? "%#I:%M:%S"
                        : a[0] == 'D' ? "%#I:%M"
                        : a[0] == 'E' ? "%#I:%M:%S %p"
                        : a[0] == 'F' ? "%#I:%M %p"
                                      : "%H:%M:%S";
        // The field is emptied before it is filled, and shown at once, so text after the escape
        // starts a field of its own. An unlisted format letter takes the last format of its list.
        m_Message.ClearField();
        m_Message.m_dwFieldKind = FIELD_TIME;
        m_Message.m_nTimeZoneOffset = m_pServices->ZoneOffset();
        value_copy(field.m_szFormat, sizeof(field.m_szFormat), pszFormat, pszFormat + strlen(pszFormat));
        RenderPending(state.bRender);
        break;
    }
    // The literals are split after \xF8 because a hex escape takes in every hex digit that
    // follows, and C and F are hex digits.
    case 't':
    {
        // Temperature formats; "\xF8" is the degree sign.
        const char* pszFormat = a[0] == 'B'   ? "%F\xF8"
                                : a[0] == 'C' ? "%C\xF8"
                                                "C"
                                : a[0] == 'D' ? "%C\xF8"
                                : a[0] == 'E' ? "%FF"
                                : a[0] == 'F' ? "%F"
                                : a[0] == 'G' ? "%CC"
                                : a[0] == 'H' ? "%C"
                                              : "%F\xF8"
                                                "F";
        m_Message.ClearField();
        m_Message.m_dwFieldKind = FIELD_TEMPERATURE;
        value_copy(field.m_szFormat, sizeof(field.m_szFormat), pszFormat, pszFormat + strlen(pszFormat));
        RenderPending(state.bRender);
        break;
    }
    case 'r':
    {
        m_Message.ClearField();
        // "10023012x0" gives buffer 1, item 23, length 12 and the XTD control; the tenth character
        // is skipped unread.
        m_Message.m_dwFieldKind = FIELD_RTD;
        field.m_byRtdBuffer = static_cast<uint8_t>(digits_value(a, 1));
        field.m_wRtdItem = clamp_u16(digits_value(a + 1, 4));
        field.m_byRtdLength = clamp_u8(digits_value(a + 5, 3));
        field.m_byRtdControl = (a[8] == 'x' || a[8] == 'X') ? RTD_CONTROL_XTD : RTD_CONTROL_NONE;
        // Travelling windows show the data at once; others keep it pending like text.
        if (window.m_dwHoldEffect >= EFFECT_TRL && window.m_dwHoldEffect <= EFFECT_TBT)
            RenderPending(state.bRender);
        break;
    }
    case 'R':
        format.m_byFlashOn = static_cast<uint8_t>(digits_value(a, 2));
        format.m_byFlashOff = static_cast<uint8_t>(digits_value(a + 2, 2));
        break;
    case 'F':
        format.m_byStyle ^= CTextFormat::STYLE_FLASH;
        break;
    case 'N':
    {
        // Anything but a digit selects code 0, and so in effect does 9, which GetFontByCode does
        // not list.
        uint8_t byCode = (a[0] >= '0' && a[0] <= '9') ? static_cast<uint8_t>(a[0] - '0') : 0;
        const char* pszFont = GetFontByCode(byCode, GetHeight());
        value_copy(format.m_szFontName, sizeof(format.m_szFontName), pszFont, pszFont + strlen(pszFont));
        break;
    }
    case 'J':
        // Pending text still belongs to the justification in force so far, so it is measured,
        // placed and shown before the line takes the new value.
        if (!bWasPositioned && IsFieldPending())
        {
            if (!state.bRender && !m_bInWindow)
                OpenLineWindow();
            line.m_wWidth = 0;
            line.m_wX = 0;
            OnRenderText(false);
            OnHorizontalJustification();
            line.m_byHJustification = 0;
            OnRenderText(state.bRender);
            m_Message.ClearField();
            if (state.bRender)
                state.bJustified = true;
        }
        line.m_byHJustification = a[0] == 'C' ? 1 : a[0] == 'R' ? 2 : 0;
        window.m_byVJustification = 0;
        break;
    case 'c':
        line.m_wX = static_cast<uint16_t>(digits_value(a, 3));
        state.bPositioned = true;
        break;
    case 'h':
    {
        // The height counts towards the next row's position only if no window is open yet; text
        // earlier in the row has already opened one and moved the counter by the old height.
        uint16_t wHeight = static_cast<uint16_t>(digits_value(a, 3));
        window.m_wWidth = clamp_u16(GetWidth());
        window.m_wX = 0;
        window.m_wHeight = wHeight;
        line.m_wHeight = wHeight;
        if (!state.bRender && !m_bInWindow)
            OpenLineWindow();
        break;
    }
    // Its five arguments are skipped and set nothing.
    case 'H':
        break;
    case 'S':
    {
        uint32_t dwCode = digits_value(a, 2);
        // Code 48 gives 120 and code 52 gives 8; codes not listed give 30. The hold rate follows
        // only when the row's code, read earlier, chose EFFECT_TRL.
        uint32_t dwRate = dwCode == 48 ? 120 : dwCode == 49 ? 60 : dwCode == 51 ? 15 : dwCode == 52 ? 8 : 30;
        window.m_dwEntryRate = dwRate;
        if (window.m_dwHoldEffect == EFFECT_TRL)
            window.m_dwHoldRate = dwRate;
        break;
    }
    default:
        // Not an escape: the letter is read as text.
        m_pPosition += 1;
        return -1;
    }
    m_pPosition = a + dwArguments;
    return -1;
}
