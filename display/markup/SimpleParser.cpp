// The message parser: attaching a message, frame selection, and the tag markup (elements,
// attributes, literal text, the measure and render passes of each window).
#include "SimpleParser.h"

#include "ppc405.h"
#include "effect_codes.h"
#include "parser_values.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// Turns message text into callbacks. SetBuffer attaches a card or flash file and marks where its
// text ends; ParseNextFrame or ParseCurrentFrame then walks one frame. A window with content is
// walked twice from m_pWindowStart, first with m_bRenderPass 0 to measure and then with 1 to
// render. GetElement moves m_pPosition from tag to tag and gathers literal text on the way, the
// tag handlers write attributes into m_Message, and FlushPendingText hands the gathered item to
// OnRenderText. SetBuffer has to come first, because the scans run between the text pointers it
// sets.
const uint32_t MAX_LINE_INDEX = CWindow::MAX_LINES - 1;

// Type tags of the MS tag's "type" names, matched without regard to case.
struct COLOR_TYPE_NAME
{
    const char* pszName;
    uint32_t dwType;
};
// Compared as prefixes, first hit wins. No entry is a prefix of another, so their order is free; a
// new name such as "MONO" would have to come after the longer MONO names.
const COLOR_TYPE_NAME s_ColorTypes[] = {
    {"RGB32K", COLOR_TYPE_RGB32K},   {"TRI256", COLOR_TYPE_TRI256}, {"MONO64", COLOR_TYPE_MONO64},
    {"RGB8", COLOR_TYPE_RGB8},       {"TRI3", COLOR_TYPE_TRI3},     {"MONO1", COLOR_TYPE_MONO1},
    {"MONO256", COLOR_TYPE_MONO256},
};

// Folds only the message side to upper case, so pszName must be in upper case already. A value cut
// short by the end of the text does not match.
bool BeginsNoCase(const char* p, const char* pEnd, const char* pszName)
{
    size_t n = strlen(pszName);
    if (pEnd - p < static_cast<std::ptrdiff_t>(n))
        return false;
    for (size_t i = 0; i < n; i++)
    {
        char c = p[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != pszName[i])
            return false;
    }
    return true;
}
} // namespace

// The text pointers all start at the empty buffer, so a frame parse asked for before SetBuffer
// ends at once with 0.
SimpleParser::SimpleParser()
    : m_byLineIndex(0), m_bInWindow(0), m_pTextEnd(m_szText), m_pTextStart(m_szText), m_pFrameStart(m_szText),
      m_pWindowStart(m_szText), m_pPosition(m_szText), m_pElementStart(m_szText), m_pImageRead(nullptr),
      m_pImageEnd(nullptr), m_pImageSection(nullptr), m_dwSelectedFrameOffset(0), m_bFromFile(0),
      m_bNewFrameSelected(0), m_dwImageCount(0), m_bRenderPass(0), m_bImageFailed(0), m_pImageArea(nullptr),
      m_dwImageAreaSize(0), m_dwFileLength(0), m_pFile(nullptr), m_dwImageSectionOffset(0), m_dwFileOffset(0),
      m_dwLineCounter(0), m_bRowSeen(0), m_bTextTouched(0), m_bPassVaries(0),
      m_bControlCode(0), m_FlashHold{}, m_pServices(&CParserServices::Default())
{
    m_szText[0] = 0;
}

SimpleParser::~SimpleParser() {}

// Keeps the pointer without owning it, so the services must outlive the parser. Null goes back to
// the firmware's binding.
void SimpleParser::SetServices(CParserServices* pServices)
{
    m_pServices = pServices != nullptr ? pServices : &CParserServices::Default();
}

// A null area counts as size 0 whatever dwSize says. The destructor does not free the area; it
// stays the caller's.
int SimpleParser::ParserInit(uint8_t* pArea, uint32_t dwSize)
{
    m_pImageArea = pArea;
    m_dwImageAreaSize = pArea != nullptr ? dwSize : 0;
    return 1;
}

// --- Attaching a message ----------------------------------------------------------------------

int SimpleParser::SetBuffer(FX_FILE_STRUCT* pFile, const tfshdr* pHeader)
{
    // The state of the previous message is cleared before anything can fail, so a refused attach
    // does not leave old passes, pictures or a flash hold in force.
    m_bInWindow = 0;
    m_bRenderPass = 0;
    m_bControlCode = 0;
    m_bImageFailed = 0;
    m_bRowSeen = 0;
    m_dwLineCounter = 0;
    m_dwImageCount = 0;
    // A frame chosen in the previous message means nothing in this one.
    m_dwSelectedFrameOffset = 0;
    m_bNewFrameSelected = 0;
    m_pImageRead = m_pImageEnd = m_pImageSection = nullptr;
    m_FlashHold = FLASH_HOLD{};
    // Only the pointer is dropped here. CloseFile is what closes a file, so it belongs before a
    // new SetBuffer while one is open.
    m_pFile = nullptr;
    m_dwFileOffset = 0;
    m_dwImageSectionOffset = 0;
    // Start and end together make the text empty, so a refusal before new text is read leaves
    // nothing to parse.
    m_pTextStart = m_pTextEnd = m_szText;
    m_Message.ClearField();

    int nResult = 0;
    if (pFile != nullptr)
    {
        m_dwFileLength = 0xFFFFFFFFu;
        m_bFromFile = 1;
        m_pFile = pFile;
        nResult = FindBinaryOffset();
    }
    else if (pHeader != nullptr)
    {
        m_bFromFile = 0;
        PARSER_FLASH_FILE flash;
        memset(&flash, 0, sizeof(flash));
        if (!m_pServices->FlashFile(pHeader, &flash))
            return 0;
        // The name was filled in by a replaceable service, so its end is forced before strchr and
        // the log treat it as a string.
        flash.szName[sizeof(flash.szName) - 1] = 0;
        const char* pDot = strchr(flash.szName, '.');
        // Looks at four characters from the first dot: "A.OMS" is a control-code message,
        // "A.B.OMS" is not, because its first dot starts ".B.O".
        bool bControlCode = pDot != nullptr && strncmp(pDot, ".OMS", 4) == 0;

        // Reading in place needs both flags clear and a markup message. A control-code message is
        // parsed over its whole length from m_szText, so it has to be copied.
        if ((flash.dwFlags & (PARSER_FLASH_DATALEN | PARSER_FLASH_COPYOUT)) == 0 && !bControlCode)
        {
            // Read in place: only the text is copied into the buffer.
            if (flash.lSize < 0 || flash.pData == nullptr)
                return 0;
            m_dwFileLength = static_cast<uint32_t>(flash.lSize);
            nResult = FindBinaryOffset(flash.pData, m_dwFileLength);
            // Only the text was copied. The picture pointers still point into the flash file
            // itself, so the parser needs a hold to find out later whether that file is still
            // live.
            m_pServices->FlashHold(pHeader, &m_FlashHold);
        }
        else
        {
            // With flag 0x40 set the second size is the data length: a stored size of 3000 and a
            // second size of 9000 count as 9000. The whole data, pictures included, must fit the
            // text buffer here.
            int32_t lLength = (flash.dwFlags & PARSER_FLASH_DATALEN) != 0 ? flash.lSecondSize : flash.lSize;
            if (flash.lSecondSize >= MAX_FLASH_LENGTH || lLength < 0 ||
                static_cast<uint32_t>(lLength) > TEXT_BUFFER_SIZE)
            {
                char szLog[111];
                // 18 characters of text, at most 90 of the name and the final zero make 109 bytes,
                // which fits szLog.
                snprintf(szLog, sizeof(szLog), "MESSAGE TOO LARGE %.90s", flash.szName);
                m_pServices->Log(3, szLog);
                return 0;
            }
            // The file may have changed since its header was read: the copy says its length.
            const int nCopied =
                m_pServices->FlashCopy(flash.szName, reinterpret_cast<uint8_t*>(m_szText), TEXT_BUFFER_SIZE);
            if (nCopied < 0)
                return 0;
            m_dwFileLength = static_cast<uint32_t>(nCopied);
            if (bControlCode)
            {
                m_bControlCode = 1;
                // The whole copy is text: there is no "/MS>" to look for and no picture section
                // after it, so the picture pointers stay null.
                m_pTextStart = m_szText;
                m_pTextEnd = m_szText + m_dwFileLength;
                m_pPosition = m_pFrameStart = m_pWindowStart = m_szText;
                m_Message.m_TextFormat.m_dwColor = COLOR_TYPE_RGB8 | 1;
                nResult = 1;
            }
            else
            {
                // Source and buffer are the same memory here, so the call only searches, and the
                // picture section stays in m_szText behind the text.
                nResult = FindBinaryOffset(reinterpret_cast<const uint8_t*>(m_szText), m_dwFileLength);
            }
        }
    }
    if (nResult != 0)
    {
        for (CImage& image : m_Message.m_Frame.m_Images)
            image.Reset();
    }
    return nResult;
}

// Fills the buffer with one read of the card file, acts on the OUT tags and looks for the end of
// the text. The result is 1 only when "/MS" and its ">" lie within that one read and the file
// could be moved to the byte after them.
int SimpleParser::FindBinaryOffset()
{
    m_pTextStart = m_pPosition = m_pFrameStart = m_pWindowStart = m_szText;
    m_pTextEnd = m_szText;
    uint32_t dwRead = 0;
    // The count is checked as well as the status, because m_pTextEnd is made from it and must stay
    // inside m_szText.
    if (m_pServices->FileRead(m_pFile, m_szText, TEXT_BUFFER_SIZE, &dwRead) != 0 || dwRead > TEXT_BUFFER_SIZE)
        return 0;
    m_pTextEnd = m_szText + dwRead;
    m_dwFileOffset = dwRead;

    // Output directives act when the message is opened; the text ends at the first "/MS".
    m_bInWindow = 0;
    // With m_bInWindow 0, GetElement steps over text without collecting it, so this walk causes no
    // rendering.
    while (const char* pName = GetElement())
    {
        ppcPreemptionPoint();
        if (IsElement(pName, "OUT"))
        {
            // Acting here runs a directive once per opening, however often its frame or window is
            // parsed afterwards.
            OutTagHandler(pName);
        }
        else if (IsElement(pName, "/MS"))
        {
            const char* p = pName;
            if (!FindChar(p, m_pTextEnd, '>'))
                return 0;
            // p is just past ">". With "</MS>" at bytes 100 to 104, the text is bytes 0 to 103 and
            // the picture section starts at 105. The "/MS" stays in the text so that
            // ParseMarkupFrame meets it and can close the file.
            m_pTextEnd = p - 1;
            m_dwImageSectionOffset = static_cast<uint32_t>(p - m_szText);
            m_pPosition = m_szText;
            // The read above may have gone on into the pictures, so the file is moved back to
            // their first byte.
            if (SeekFile(m_dwImageSectionOffset) != 0)
                return 0;
            return 1;
        }
    }
    m_pPosition = m_szText;
    return 0;
}

// Copies the text into m_szText while it looks for "/MS>", which must lie within the first
// TEXT_BUFFER_SIZE bytes. Otherwise the result is 0 and the text stays empty. Unlike the card-file
// form, it needs ">" directly after "/MS". No terminating zero is written, so m_pTextEnd is the
// bound for later scans.
int SimpleParser::FindBinaryOffset(const uint8_t* pSource, uint32_t dwLength)
{
    m_pTextStart = m_pPosition = m_pFrameStart = m_pWindowStart = m_szText;
    m_pTextEnd = m_szText;

    // Copy up to and including "/MS>"; a mismatch restarts the match at the next "/".
    static const char s_szClose[] = "/MS>";
    uint32_t dwMatched = 0;
    uint32_t dwLimit = dwLength < TEXT_BUFFER_SIZE ? dwLength : TEXT_BUFFER_SIZE;
    for (uint32_t i = 0; i < dwLimit; i++)
    {
        char c = static_cast<char>(pSource[i]);
        if (reinterpret_cast<const char*>(pSource) != m_szText)
            m_szText[i] = c;
        // In "//MS>" the second "/" fails against "M" but counts as a new first character, so the
        // close is still found.
        if (c == s_szClose[dwMatched])
            dwMatched++;
        else
            dwMatched = c == '/' ? 1 : 0;
        if (dwMatched == 4)
        {
            // i is the index of ">", which stays out of the text. The pictures begin one byte
            // later and run to the end of the source.
            m_pTextEnd = m_szText + i;
            m_pImageSection = m_pImageRead = pSource + i + 1;
            m_pImageEnd = pSource + dwLength;
            return 1;
        }
    }
    return 0;
}

// Does nothing for a flash message or on a second call, because the pointer is null then; clearing
// it keeps the file from being closed twice.
void SimpleParser::CloseFile()
{
    if (m_pFile != nullptr)
    {
        m_pServices->FileClose(m_pFile);
        m_pFile = nullptr;
    }
}

// --- Frames -----------------------------------------------------------------------------------

int SimpleParser::SetFrame(uint32_t dwFrame)
{
    // Frames count from 1. Number 0 drops the selection, and ParseNextFrame then goes on from
    // where it stands.
    if (dwFrame == 0)
    {
        m_dwSelectedFrameOffset = 0;
        return 1;
    }
    // A closing "</FR" does not add to the count, because the slash follows "<". A number beyond
    // the last frame gives 0 and leaves an earlier selection in force.
    uint32_t dwCount = 0;
    for (const char* p = m_pTextStart; p + 2 < m_pTextEnd; p++)
    {
        // True once in 4096 characters, so a long text does not make the call at each step.
        if (((p - m_pTextStart) & 0xFFF) == 0)
            ppcPreemptionPoint();
        if (p[0] == '<' && p[1] == 'F' && p[2] == 'R' && ++dwCount == dwFrame)
        {
            m_dwSelectedFrameOffset = static_cast<uint32_t>(p - m_pTextStart);
            m_bNewFrameSelected = 1;
            return 1;
        }
    }
    return 0;
}

// The image count goes back to 0 together with the images that Reset clears, so the two stay in
// step.
void SimpleParser::InitializeFrame()
{
    m_Message.m_Frame.Reset();
    m_dwImageCount = 0;
}

// Gives a window its frame's colours, rates, effects and font, so it must run after the frame's
// attributes are read and before the window's own. Text style and text colour are not touched and
// stay as they were.
void SimpleParser::InitializeWindow()
{
    CWindow& window = m_Message.m_Window;
    const CFrame& frame = m_Message.m_Frame;
    window.Reset();
    window.m_dwBackgroundColor = frame.m_dwBackgroundColor;
    window.m_dwEntryRate = frame.m_dwEntryRate;
    window.m_dwHoldRate = frame.m_dwHoldRate;
    window.m_dwExitRate = frame.m_dwExitRate;
    window.m_dwForegroundColor = frame.m_dwForegroundColor;
    window.m_dwEntryEffect = frame.m_dwEntryEffect;
    window.m_dwExitEffect = frame.m_dwExitEffect;
    window.m_dwHoldEffect = frame.m_dwHoldEffect;
    window.m_bWordWrap = 0;
    CTextFormat& format = m_Message.m_TextFormat;
    // Copies as many bytes as the target holds, so the frame's array must not be the smaller one.
    // The zero written next ends the name even if the copy filled the target.
    memcpy(format.m_szFontName, frame.m_szFontName, sizeof(format.m_szFontName));
    format.m_szFontName[sizeof(format.m_szFontName) - 1] = 0;
    format.m_byFontSize = frame.m_byFontSize;
}

// Parses the frame picked with SetFrame, or else the one that follows m_pPosition. A selection is
// not used up: while it stands, each call parses the same frame again. The frame goes back to its
// defaults first, so nothing carries over from the frame before.
int SimpleParser::ParseNextFrame()
{
    if (m_bControlCode)
    {
        ResetControlWindow();
        m_Message.m_Frame.Reset();
        memset(m_Message.m_Frame.m_Images[0].m_szId, 0, ID_SIZE);
        return ParseFrame(m_pPosition);
    }
    if (m_dwSelectedFrameOffset != 0 && m_pTextStart + m_dwSelectedFrameOffset < m_pTextEnd)
    {
        m_pFrameStart = m_pPosition = m_pTextStart + m_dwSelectedFrameOffset;
        if (m_bNewFrameSelected)
        {
            for (CImage& image : m_Message.m_Frame.m_Images)
                image.Reset();
            m_bNewFrameSelected = 0;
        }
    }
    InitializeFrame();
    return ParseFrame(m_pPosition);
}

// Parses the last frame again from its "<FR", which FrameTagHandler kept in m_pFrameStart. Unlike
// ParseNextFrame it does not reset the frame, so the images stay and attributes missing from the
// tag keep their values.
int SimpleParser::ParseCurrentFrame()
{
    if (m_bControlCode)
        ResetControlWindow();
    return ParseFrame(m_pFrameStart);
}

int SimpleParser::ParseFrame(const char* pStart)
{
    return m_bControlCode ? ParseControlCodeFrame(pStart) : ParseMarkupFrame(pStart);
}

// --- Scanning ---------------------------------------------------------------------------------

bool SimpleParser::FindChar(const char*& p, const char* pEnd, char c)
{
    // Moves p past the first c. On a miss p ends at pEnd, and the many callers that ignore the
    // result count on that: they simply go on from the end.
    while (p < pEnd && *p != c)
        p++;
    if (p >= pEnd)
        return false;
    p++;
    return true;
}

// Steps over a run of c, which may be empty. False means that nothing follows the run, not that c
// was missing.
bool SimpleParser::RemoveChar(const char*& p, const char* pEnd, char c)
{
    while (p < pEnd && *p == c)
        p++;
    return p < pEnd;
}

// Takes name="value" at p and moves p past the closing quote; without a match p stays and the
// result is null. The value points into the text and has no terminating zero, so readers need pEnd
// as well.
const char* SimpleParser::GetAttribute(const char*& p, const char* pEnd, const char* pszName)
{
    size_t n = strlen(pszName);
    if (pEnd - p <= static_cast<std::ptrdiff_t>(n) || memcmp(p, pszName, n) != 0)
        return nullptr;
    // Demanding a space or "=" after the name keeps "en" from matching "enr", so callers may test
    // names in any order.
    if (p[n] != ' ' && p[n] != '=')
        return nullptr;
    const char* q = p + n;
    FindChar(q, pEnd, '=');
    FindChar(q, pEnd, '"');
    // When no quote follows in the text, this is pEnd, an empty value. p then ends there too,
    // which also ends the caller's attribute loop.
    const char* pValue = q;
    FindChar(q, pEnd, '"');
    p = q;
    return pValue;
}

// Returns the name of the next tag, or null at the end of the text. m_pPosition is left on the
// name, not behind the tag, so a handler has to move it on; inside a window, whatever is not
// passed over is collected as text.
const char* SimpleParser::GetElement()
{
    while (m_pPosition < m_pTextEnd)
    {
        const char* p = m_pPosition;
        if (*p == '<')
        {
            m_pElementStart = p;
            m_pPosition = p + 1;
            if (!RemoveChar(m_pPosition, m_pTextEnd, ' '))
                return nullptr;
            return m_pPosition;
        }
        // Line ends in the message source are dropped from the text; a new line on the display
        // comes from the BR tag.
        if (m_bInWindow && *p != '\r' && *p != '\n')
            CollectText(p);
        m_pPosition = p + 1;
    }
    return nullptr;
}

// Only a prefix test: "FR" also matches "FRAME", and "B" would match "BR". Where one name begins
// with another, the longer one must be tested first.
bool SimpleParser::IsElement(const char* pName, const char* pszElement) const
{
    size_t n = strlen(pszElement);
    return m_pTextEnd - pName >= static_cast<std::ptrdiff_t>(n) && memcmp(pName, pszElement, n) == 0;
}

CLine& SimpleParser::CurrentLine()
{
    // Corrects the index itself, so text beyond the last line goes on in that line instead of
    // outside m_Lines.
    if (m_byLineIndex > MAX_LINE_INDEX)
        m_byLineIndex = MAX_LINE_INDEX;
    return m_Message.m_Window.m_Lines[m_byLineIndex];
}

// --- Literal text and fields ------------------------------------------------------------------

void SimpleParser::CollectText(const char* p)
{
    // The run is a pointer and a count, so no text is copied: for "Hi" the first call sets m_pText
    // and count 1, the second raises the count to 2.
    CMessage::FIELD_DATA& field = m_Message.m_Field;
    // A run is one stretch of the buffer: text after a line end or a comment starts a new one,
    // and a field still pending goes out first.
    if ((field.m_pText != nullptr && field.m_pText + field.m_dwTextCount != p) ||
        (field.m_pText == nullptr && m_Message.m_dwFieldKind != FIELD_TEXT))
        FlushPendingText();
    if (field.m_pText == nullptr)
    {
        field.m_pText = p;
        field.m_dwTextCount = 0;
    }
    field.m_dwTextCount++;
    m_Message.m_dwFieldKind = FIELD_TEXT;
}

// Hands the pending text or field to OnRenderText with the current pass and then clears it, so it
// does not go out twice. A window that ignores text has its items cleared without the call. A
// control-code message goes through RenderPending and returns before the clearing here.
void SimpleParser::FlushPendingText()
{
    if (m_bControlCode)
    {
        RenderPending(m_bRenderPass != 0);
        return;
    }
    if ((m_Message.m_Field.m_pText != nullptr || m_Message.m_dwFieldKind != FIELD_TEXT) &&
        m_Message.m_Window.m_bIgnoreText == 0)
    {
        RetagColors();
        OnRenderText(m_bRenderPass != 0);
    }
    m_Message.ClearField();
}

// Gives the window's and the text's five colours the type that belongs to the window's bit count,
// so they agree when the text goes out. With a bit count of 3, 0x10000005 becomes 0x40000005. A
// bit count of 0 leaves them as they are.
void SimpleParser::RetagColors()
{
    uint8_t byBits = m_Message.m_Window.m_byBitCount;
    if (byBits == 0)
        return;
    uint32_t dwTag = 0;
    switch (byBits)
    {
    case 1:
        dwTag = COLOR_TYPE_MONO1;
        break;
    case 2:
        dwTag = COLOR_TYPE_TRI3;
        break;
    case 3:
        dwTag = COLOR_TYPE_RGB8;
        break;
    case 6:
        dwTag = COLOR_TYPE_MONO64;
        break;
    case 8:
        // Two types have 8 bits, so the type from the MS tag decides; without it TRI256 is taken.
        dwTag = m_Message.m_dwColorType == COLOR_TYPE_MONO256 ? COLOR_TYPE_MONO256 : COLOR_TYPE_TRI256;
        break;
    case 15:
        dwTag = COLOR_TYPE_RGB32K;
        break;
    // Any other count, such as 4, leaves dwTag at 0, and the colours lose their type tag below.
    default:
        break;
    }
    uint32_t* colors[] = {&m_Message.m_Window.m_dwBackgroundColor, &m_Message.m_Window.m_dwForegroundColor,
                          &m_Message.m_TextFormat.m_dwColor, &m_Message.m_TextFormat.m_dwBackgroundColor,
                          &m_Message.m_TextFormat.m_dwEffectColor};
    for (uint32_t* pColor : colors)
        *pColor = (*pColor & ~COLOR_TYPE_MASK) | dwTag;
}

uint32_t SimpleParser::RandomColor(uint32_t dwCurrent) const
{
    uint32_t dwType = m_Message.m_dwColorType;
    uint32_t dwHigh = 0;
    switch (dwType)
    {
    case COLOR_TYPE_RGB32K:
        dwHigh = 32766;
        break;
    case COLOR_TYPE_TRI256:
    case COLOR_TYPE_MONO256:
        dwHigh = 254;
        break;
    case COLOR_TYPE_MONO64:
        dwHigh = 62;
        break;
    case COLOR_TYPE_RGB8:
        dwHigh = 6;
        break;
    case COLOR_TYPE_TRI3:
        dwHigh = 3;
        break;
    case COLOR_TYPE_MONO1:
        dwHigh = 1;
        break;
    default:
        // Without a type from the MS tag there is no range to draw from, so the colour in force
        // stays.
        return dwCurrent;
    }
    // The remainder is 0 to dwHigh - 1, so the number is 1 to dwHigh and never 0: for MONO64, 1 to
    // 62.
    return dwType | (1 + static_cast<uint32_t>(rand()) % dwHigh);
}

uint32_t SimpleParser::ParseColor(const char* pValue, bool bTagged, uint32_t dwCurrent)
{
    if (value_begins(pValue, m_pTextEnd, "RDM"))
    {
        // rand gives a new number each time the tag is read, so two walks over the same content
        // can differ; the flag notes that.
        m_bPassVaries = 1;
        return RandomColor(dwCurrent);
    }
    uint32_t dwNumber = static_cast<uint32_t>(value_to_int(pValue, m_pTextEnd));
    // The message's type replaces the top four bits: 5 under TRI3 becomes 0x50000005. The frame's
    // background and gradient colours come with bTagged false and keep the number as written.
    if (bTagged && m_Message.m_dwColorType != 0)
        return (dwNumber & ~COLOR_TYPE_MASK) | m_Message.m_dwColorType;
    return dwNumber;
}

// --- Element dispatch -------------------------------------------------------------------------

int SimpleParser::ParseMarkupFrame(const char* pStart)
{
    // Walks the tags from pStart. The result is 1 when a frame was completed, 0 when the text
    // ended or a picture failed. m_pPosition stays behind what was read, so the next call goes on
    // from there.
    m_byLineIndex = 0;
    m_pPosition = pStart;
    // A frame always begins outside any window, in the measure pass.
    m_bInWindow = 0;
    m_bRenderPass = 0;
    m_Message.ClearField();

    while (m_pPosition < m_pTextEnd)
    {
        // One element at a time: windows, lines and runs of text, however many the message has.
        ppcPreemptionPoint();
        const char* pName = GetElement();
        if (pName == nullptr)
            return 0;

        if (IsElement(pName, "MS"))
        {
            MessageTagHandler(pName);
            continue;
        }
        if (IsElement(pName, "/MS"))
        {
            // The ">" of "/MS" was left out of the text, so this moves m_pPosition to the end, and
            // a later ParseNextFrame without a selected frame returns 0.
            FindChar(m_pPosition, m_pTextEnd, '>');
            if (m_bFromFile)
                CloseFile();
            return 0;
        }
        if (IsElement(pName, "FR"))
        {
            // True for a self-closed "<FR ... />", which is a complete frame without windows.
            if (FrameTagHandler(pName))
            {
                OnEndFrame();
                return 1;
            }
            continue;
        }
        if (IsElement(pName, "/FR"))
        {
            FindChar(m_pPosition, m_pTextEnd, '>');
            OnEndFrame();
            return 1;
        }
        if (IsElement(pName, "WD"))
        {
            // Set ahead of the handler, which clears it again for a window that is to be left out.
            m_bInWindow = 1;
            if (WindowTagHandler(pName))
            {
                // A self-closed window has no content to walk twice, so the steps that "/WD" takes
                // at the end of the two passes run here one after the other.
                OnLineBreakFound(m_bRenderPass != 0);
                m_pPosition = m_pWindowStart;
                OnEndDimRendering();
                m_byLineIndex = 0;
                if (m_bInWindow)
                    OnEndWindow();
                m_bInWindow = 0;
                m_bRenderPass = 0;
            }
            // A failed picture ends the whole message, not just this window. The flag is cleared
            // so that it does not stop a later parse.
            if (m_bImageFailed)
            {
                m_bImageFailed = 0;
                CloseFile();
                return 0;
            }
            continue;
        }
        // Tested before the flush below, so a comment does not send out pending text by itself;
        // CollectText does that when text follows it.
        if (IsElement(pName, "!--"))
        {
            SkipComment();
            continue;
        }
        // Between windows, or in one that is left out, the remaining tags do nothing. m_pPosition
        // is still on the name, and GetElement steps over the rest.
        if (!m_bInWindow)
            continue;

        // Text gathered so far must go out before the tag changes the font, colour, style or line
        // it was written under. This also sends out the last text ahead of "/WD".
        FlushPendingText();

        if (IsElement(pName, "/WD"))
        {
            FindChar(m_pPosition, m_pTextEnd, '>');
            // The first "/WD" ends the measure pass: m_pPosition goes back behind the window's
            // tag, the line index restarts, and the same content is walked again with
            // m_bRenderPass 1. The second "/WD" ends the window.
            if (!m_bRenderPass)
            {
                OnLineBreakFound(false);
                m_bRenderPass = 1;
                m_pPosition = m_pWindowStart;
                OnEndDimRendering();
                m_byLineIndex = 0;
            }
            else
            {
                OnEndWindow();
                m_bInWindow = 0;
                m_bRenderPass = 0;
            }
        }
        else if (IsElement(pName, "FO"))
            FontTagHandler(pName);
        else if (IsElement(pName, "TIME"))
            FieldTagHandler(pName, FIELD_TIME, 4);
        else if (IsElement(pName, "CNTR"))
            FieldTagHandler(pName, FIELD_COUNTER, 4);
        else if (IsElement(pName, "TMR"))
            FieldTagHandler(pName, FIELD_TIMER, 3);
        else if (IsElement(pName, "TEMP"))
            FieldTagHandler(pName, FIELD_TEMPERATURE, 4);
        else if (IsElement(pName, "HMDTY"))
            FieldTagHandler(pName, FIELD_HUMIDITY, 5);
        else if (IsElement(pName, "RTD"))
            RtdTagHandler(pName);
        else if (IsElement(pName, "HRN"))
            SkipToTagEnd(pName);
        else if (IsElement(pName, "FL"))
            FlashTagHandler(pName);
        else if (IsElement(pName, "OUT"))
        {
            // Output directives acted when the message was opened; here the tag is only passed over.
            SkipToTagEnd(pName);
        }
        else if (IsElement(pName, "JS"))
            JustifyTagHandler(pName);
        else if (IsElement(pName, "TB"))
            TabTagHandler(pName);
        else if (IsElement(pName, "BR"))
            LineBreakHandler();
        else
        {
            struct STYLE_TAG
            {
                const char* pszName;
                uint8_t bySet;
                uint8_t byClear;
            };
            // Styles switched by a tag alone, and the closing tags of the styles that take
            // attributes.
            static const STYLE_TAG s_StyleTags[] = {
                {"B", CTextFormat::STYLE_BOLD, 0},      {"/B", 0, CTextFormat::STYLE_BOLD},
                {"I", CTextFormat::STYLE_ITALIC, 0},    {"/I", 0, CTextFormat::STYLE_ITALIC},
                {"U", CTextFormat::STYLE_UNDERLINE, 0}, {"/U", 0, CTextFormat::STYLE_UNDERLINE},
                {"/FL", 0, CTextFormat::STYLE_FLASH},   {"/S", 0, CTextFormat::STYLE_SHADOW},
                {"/O", 0, CTextFormat::STYLE_OUTLINE},
            };
            bool bFound = false;
            // Relies on BR having been tested above: "B" is a prefix test and would take it for
            // bold.
            for (const STYLE_TAG& tag : s_StyleTags)
            {
                if (IsElement(pName, tag.pszName))
                {
                    // A row has bits in one column only, so "B" adds bold and "/B" takes it away
                    // while the other styles stay.
                    m_Message.m_TextFormat.m_byStyle =
                        static_cast<uint8_t>((m_Message.m_TextFormat.m_byStyle | tag.bySet) & ~tag.byClear);
                    SkipToTagEnd(pName);
                    bFound = true;
                    break;
                }
            }
            if (bFound)
                continue;
            // One-letter prefix tests would catch any element that begins with S or O, so they
            // come last; OUT in particular has to be tested before O.
            if (IsElement(pName, "S"))
                ShadowTagHandler(pName);
            else if (IsElement(pName, "O"))
                OutlineTagHandler(pName);
            // Any other element stays where it is: its text is collected as literal text.
        }
    }
    return 0;
}

void SimpleParser::SkipComment()
{
    // Starts behind "!--", so that the dashes of "<!-->" are not taken for the end of the comment.
    const char* p = m_pPosition + 3;
    while (p + 2 < m_pTextEnd)
    {
        if (p[0] == '-' && p[1] == '-' && p[2] == '>')
        {
            m_pPosition = p + 3;
            return;
        }
        p++;
    }
    // A comment that is never closed swallows the rest of the text.
    m_pPosition = m_pTextEnd;
}

bool SimpleParser::SkipToTagEnd(const char* pName)
{
    const char* p = pName;
    FindChar(p, m_pTextEnd, '>');
    m_pPosition = p;
    // True for a tag that ends in "/>". The first test keeps both reads inside the tag, and p[-1]
    // is looked at because p is the end of the text when no ">" was found.
    return p - 2 >= pName && p[-1] == '>' && p[-2] == '/';
}

// Runs the attribute loop of a tag: pName is past the element name; each attribute the handler
// knows is taken, any other character is stepped over, up to ">". True when the tag is "/>".
#define ATTRIBUTE_LOOP(p) for (RemoveChar(p, m_pTextEnd, ' '); p < m_pTextEnd && *p != '>';)

namespace
{
// Ends the attribute loop: steps past ">" and tells whether the tag closed itself.
bool EndOfTag(const char*& p, const char* pEnd)
{
    // The handlers start p behind the element name, so p[-1] can be read even in a tag without
    // attributes.
    bool bSelfClosing = p < pEnd && *p == '>' && p[-1] == '/';
    if (p < pEnd)
        p++;
    return bSelfClosing;
}
} // namespace

void SimpleParser::MessageTagHandler(const char* pName)
{
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        if (const char* v = GetAttribute(p, m_pTextEnd, "type"))
        {
            // An optional geometry prefix such as "16x64" comes before the name.
            for (uint32_t n = 0; n < 20 && v < m_pTextEnd; n++, v++)
            {
                // Stops at the first character above "9" other than x, so "16x64RGB8" leaves
                // "RGB8". Lower characters such as a space are passed over too, up to 20
                // characters in all.
                unsigned char c = static_cast<unsigned char>(*v);
                if (c > '9' && c != 'x' && c != 'X')
                    break;
            }
            // Cleared first, so an unknown name leaves the message without a type, and ParseColor
            // then keeps numbers as written.
            m_Message.m_dwColorType = 0;
            for (const COLOR_TYPE_NAME& type : s_ColorTypes)
            {
                if (BeginsNoCase(v, m_pTextEnd, type.pszName))
                {
                    m_Message.m_dwColorType = type.dwType;
                    break;
                }
            }
        }
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
}

// Serves both frame and window tags, so T needs the three rate and three effect members under
// these names. True means an attribute was taken and p is past it; false leaves p for the caller's
// own names.
template <class T> bool SimpleParser::TransitionAttribute(const char*& p, T& target)
{
    const char* v;
    char szValue[32];
    if ((v = GetAttribute(p, m_pTextEnd, "enr")) != nullptr)
        target.m_dwEntryRate = static_cast<uint32_t>(value_to_int(v, m_pTextEnd));
    else if ((v = GetAttribute(p, m_pTextEnd, "exr")) != nullptr)
        target.m_dwExitRate = static_cast<uint32_t>(value_to_int(v, m_pTextEnd));
    else if ((v = GetAttribute(p, m_pTextEnd, "hdr")) != nullptr)
        target.m_dwHoldRate = static_cast<uint32_t>(value_to_int(v, m_pTextEnd));
    else if ((v = GetAttribute(p, m_pTextEnd, "en")) != nullptr)
    {
        // The lookup gets no end pointer, and a value in the text is not zero-terminated, so it is
        // copied out first.
        value_copy(szValue, sizeof(szValue), v, m_pTextEnd);
        target.m_dwEntryEffect = GetEntryEffectIdentifier(szValue);
    }
    else if ((v = GetAttribute(p, m_pTextEnd, "ex")) != nullptr)
    {
        value_copy(szValue, sizeof(szValue), v, m_pTextEnd);
        target.m_dwExitEffect = GetExitEffectIdentifier(szValue);
    }
    else if ((v = GetAttribute(p, m_pTextEnd, "hd")) != nullptr)
    {
        value_copy(szValue, sizeof(szValue), v, m_pTextEnd);
        target.m_dwHoldEffect = GetHoldEffectIdentifier(szValue);
    }
    else
        return false;
    return true;
}

bool SimpleParser::FrameTagHandler(const char* pName)
{
    CFrame& frame = m_Message.m_Frame;
    // Kept at the "<", so ParseCurrentFrame reads this tag and its attributes again.
    m_pFrameStart = m_pElementStart;
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        if (TransitionAttribute(p, frame))
            continue;
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "fg")) != nullptr)
            frame.m_dwForegroundColor = ParseColor(v, true, frame.m_dwForegroundColor);
        else if ((v = GetAttribute(p, m_pTextEnd, "bg")) != nullptr)
        {
            // The background holds only the direction code; the two colours of the gradient come
            // from the gto and gfr attributes.
            if (value_begins(v, m_pTextEnd, "HGRAD"))
                frame.m_dwBackgroundColor = COLOR_HGRADIENT;
            else if (value_begins(v, m_pTextEnd, "VGRAD"))
                frame.m_dwBackgroundColor = COLOR_VGRADIENT;
            else
                frame.m_dwBackgroundColor = ParseColor(v, false, frame.m_dwBackgroundColor);
        }
        else if ((v = GetAttribute(p, m_pTextEnd, "gto")) != nullptr)
            frame.m_dwGradientTo = ParseColor(v, false, frame.m_dwGradientTo);
        else if ((v = GetAttribute(p, m_pTextEnd, "gfr")) != nullptr)
            frame.m_dwGradientFrom = ParseColor(v, false, frame.m_dwGradientFrom);
        else if ((v = GetAttribute(p, m_pTextEnd, "ht")) != nullptr)
            frame.m_dwHoldTime = value_to_scaled(v, m_pTextEnd, 100);
        else if ((v = GetAttribute(p, m_pTextEnd, "im")) != nullptr)
            frame.m_pBackgroundImage = FindImage(v, m_pTextEnd);
        else
            p++;
    }
    bool bSelfClosing = EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    // Comes after the attribute loop, so the callback sees the frame with its attributes in place.
    OnFrameFound();
    return bSelfClosing;
}

bool SimpleParser::WindowTagHandler(const char* pName)
{
    // Runs before the loop, because it would wipe out what the attributes set.
    InitializeWindow();
    m_byLineIndex = 0;
    CWindow& window = m_Message.m_Window;
    // A height or width of 0 or less leaves the window out.
    auto size = [&](const char* v)
    {
        const int32_t n = value_to_int(v, m_pTextEnd);
        // Clearing the flag keeps OnWindowFound from being called below and makes ParseMarkupFrame
        // pass over the window's tags and text.
        if (n <= 0)
            m_bInWindow = 0;
        return clamp_u16(n);
    };
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        if (TransitionAttribute(p, window))
            continue;
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "bc")) != nullptr)
            window.m_byBitCount = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "fg")) != nullptr)
        {
            window.m_dwForegroundColor = ParseColor(v, true, window.m_dwForegroundColor);
            // An fg on the tag also becomes the text colour. A colour taken over from the frame
            // does not, because InitializeWindow leaves the text colour alone.
            m_Message.m_TextFormat.m_dwColor = window.m_dwForegroundColor;
        }
        else if ((v = GetAttribute(p, m_pTextEnd, "bg")) != nullptr)
            window.m_dwBackgroundColor = ParseColor(v, true, window.m_dwBackgroundColor);
        else if ((v = GetAttribute(p, m_pTextEnd, "trans")) != nullptr)
            window.m_byTransparency = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "h")) != nullptr)
            window.m_wHeight = size(v);
        else if ((v = GetAttribute(p, m_pTextEnd, "w")) != nullptr)
            window.m_wWidth = size(v);
        else if ((v = GetAttribute(p, m_pTextEnd, "x")) != nullptr)
            window.m_wX = clamp_u16(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "y")) != nullptr)
            window.m_wY = clamp_u16(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "ls")) != nullptr)
            window.m_byLineSpacing = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "ignt")) != nullptr)
            window.m_bIgnoreText = value_to_int(v, m_pTextEnd) != 0 ? 1 : 0;
        else if ((v = GetAttribute(p, m_pTextEnd, "im")) != nullptr)
            window.m_pBackgroundImage = FindImage(v, m_pTextEnd);
        else if ((v = GetAttribute(p, m_pTextEnd, "ww")) != nullptr)
            window.m_bWordWrap = value_to_int(v, m_pTextEnd) != 0 ? 1 : 0;
        else
            p++;
    }
    bool bSelfClosing = EndOfTag(p, m_pTextEnd);
    // Both passes start behind the tag, so its attributes are read once and a random colour in
    // them is the same for measuring and rendering.
    m_pPosition = m_pWindowStart = p;
    m_Message.ClearField();
    if (m_bInWindow)
        OnWindowFound();
    return bSelfClosing;
}

// Changes only what the tag names: one with sz alone keeps the font name and the colour.
void SimpleParser::FontTagHandler(const char* pName)
{
    CTextFormat& format = m_Message.m_TextFormat;
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "fc")) != nullptr)
            value_copy(format.m_szFontName, sizeof(format.m_szFontName), v, m_pTextEnd);
        else if ((v = GetAttribute(p, m_pTextEnd, "sz")) != nullptr)
            format.m_byFontSize = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "clr")) != nullptr)
            format.m_dwColor = ParseColor(v, true, format.m_dwColor);
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
}

// Serves the five field tags of this form. dwNameLength must be the length of the name in the tag,
// 3 for TMR or 5 for HMDTY, because the attributes are looked for from there. A number is read for
// counters and timers only, a zone and a language for times only.
void SimpleParser::FieldTagHandler(const char* pName, uint32_t dwKind, uint32_t dwNameLength)
{
    m_Message.ClearField();
    m_Message.m_dwFieldKind = dwKind;
    CMessage::FIELD_DATA& field = m_Message.m_Field;
    // The clock's offset is the default for each TIME tag, so a zn from an earlier tag does not
    // carry over. The language is not reset here and does carry over.
    if (dwKind == FIELD_TIME)
        m_Message.m_nTimeZoneOffset = m_pServices->ZoneOffset();
    const char* p = pName + dwNameLength;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "fmt")) != nullptr)
            value_copy(field.m_szFormat, sizeof(field.m_szFormat), v, m_pTextEnd);
        else if ((dwKind == FIELD_COUNTER || dwKind == FIELD_TIMER) &&
                 (v = GetAttribute(p, m_pTextEnd, "num")) != nullptr)
            field.m_byNumber = clamp_u8(value_to_int(v, m_pTextEnd));
        else if (dwKind == FIELD_TIME && (v = GetAttribute(p, m_pTextEnd, "zn")) != nullptr)
            m_Message.m_nTimeZoneOffset = clamp_i16(value_to_int(v, m_pTextEnd));
        else if (dwKind == FIELD_TIME && (v = GetAttribute(p, m_pTextEnd, "lang")) != nullptr)
            m_Message.m_byLanguage = clamp_u8(value_to_int(v, m_pTextEnd));
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    // The field goes out at once, which also sets the kind back to literal text before following
    // characters are collected.
    FlushPendingText();
}

void SimpleParser::RtdTagHandler(const char* pName)
{
    // Attributes missing from the tag stay 0 from this call, so nothing carries over from an
    // earlier field.
    m_Message.ClearField();
    m_Message.m_dwFieldKind = FIELD_RTD;
    CMessage::FIELD_DATA& field = m_Message.m_Field;
    field.m_byRtdJustification = 0;
    const char* p = pName + 3;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "buf")) != nullptr)
            field.m_byRtdBuffer = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "partition")) != nullptr)
            field.m_byRtdPartition = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "item")) != nullptr)
            field.m_wRtdItem = clamp_u16(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "len")) != nullptr)
            field.m_byRtdLength = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "ctrl")) != nullptr)
        {
            field.m_byRtdControl = value_begins(v, m_pTextEnd, "XTD")   ? RTD_CONTROL_XTD
                                   : value_begins(v, m_pTextEnd, "HRN") ? RTD_CONTROL_HRN
                                                                        : RTD_CONTROL_NONE;
        }
        else if ((v = GetAttribute(p, m_pTextEnd, "js")) != nullptr)
        {
            // Only the first letter counts, in upper case: "RIGHT" gives 2, "right" gives 0. The
            // numbers are not those of a line's justification, where 1 is centre and 0 is left.
            char c = v < m_pTextEnd ? *v : 0;
            field.m_byRtdJustification = c == 'L' ? 1 : c == 'R' ? 2 : c == 'C' ? 3 : 0;
        }
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    FlushPendingText();
}

void SimpleParser::FlashTagHandler(const char* pName)
{
    CTextFormat& format = m_Message.m_TextFormat;
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "on")) != nullptr)
            format.m_byFlashOn = clamp_u8(value_to_scaled(v, m_pTextEnd, 10));
        else if ((v = GetAttribute(p, m_pTextEnd, "off")) != nullptr)
            format.m_byFlashOff = clamp_u8(value_to_scaled(v, m_pTextEnd, 10));
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    // Switched on even when the tag gives no times; the earlier times then stay in force. "/FL" in
    // the style table switches it off.
    format.m_byStyle |= CTextFormat::STYLE_FLASH;
}

void SimpleParser::OutTagHandler(const char* pName)
{
    // Each tag is a directive of its own: what it leaves out is 0, not the last tag's value.
    COutputDirective& port = m_Message.m_OutputPort;
    port.Reset();
    const char* p = pName + 3;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "port")) != nullptr)
            port.m_byPortId = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "on")) != nullptr)
            port.m_dwOnTime = value_to_scaled(v, m_pTextEnd, 10);
        else if ((v = GetAttribute(p, m_pTextEnd, "off")) != nullptr)
            port.m_dwOffTime = value_to_scaled(v, m_pTextEnd, 10);
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    // The next OUT tag resets m_OutputPort, so the callback has to take the values during this
    // call.
    OnOutputFound();
}

void SimpleParser::JustifyTagHandler(const char* pName)
{
    CWindow& window = m_Message.m_Window;
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "h")) != nullptr)
        {
            char c = v < m_pTextEnd ? *v : 0;
            // Starts from the present value, so any other letter changes nothing.
            uint8_t byJustify = CurrentLine().m_byHJustification;
            if (c == 'L')
                byJustify = 0;
            else if (c == 'C')
                byJustify = 1;
            else if (c == 'R')
                byJustify = 2;
            // Later lines are set as well, so the choice holds across line breaks until another JS
            // tag; earlier lines keep theirs.
            for (uint32_t i = m_byLineIndex; i < CWindow::MAX_LINES; i++)
                window.m_Lines[i].m_byHJustification = byJustify;
        }
        else if ((v = GetAttribute(p, m_pTextEnd, "v")) != nullptr)
        {
            // Vertical justification belongs to the window as a whole, so one value is set instead
            // of one per line.
            char c = v < m_pTextEnd ? *v : 0;
            if (c == 'T')
                window.m_byVJustification = 0;
            else if (c == 'M')
                window.m_byVJustification = 1;
            else if (c == 'B')
                window.m_byVJustification = 2;
        }
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
}

void SimpleParser::TabTagHandler(const char* pName)
{
    // The step, in pixels, for a tab without a width.
    int32_t nWidth = 1;
    const char* p = pName + 2;
    ATTRIBUTE_LOOP(p)
    {
        if (const char* v = GetAttribute(p, m_pTextEnd, "w"))
            nWidth = value_to_int(v, m_pTextEnd);
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    CLine& line = CurrentLine();
    // A negative width counts as 0, so a tab cannot move the pen back.
    if (nWidth < 0)
        nWidth = 0;
    // Added in 64 bits so that a very large width cannot overflow before the clamp. Width and pen
    // move together: both at 40 with a tab of 25 gives 65 for both.
    line.m_wWidth = clamp_u16(static_cast<int64_t>(line.m_wWidth) + nWidth);
    line.m_wX = clamp_u16(static_cast<int64_t>(line.m_wX) + nWidth);
}

void SimpleParser::LineBreakHandler()
{
    // Called before the index moves on, so the callback still finds the line that is ending.
    OnLineBreakFound(m_bRenderPass != 0);
    FindChar(m_pPosition, m_pTextEnd, '>');
    CLine& line = CurrentLine();
    // Without this an empty line would have no height and take no room in the window.
    if (line.m_wHeight == 0)
        line.m_wHeight = m_Message.m_TextFormat.m_byFontSize;
    // On the last line the index stays, and text after further breaks goes on in that line.
    if (m_byLineIndex < MAX_LINE_INDEX)
        m_byLineIndex++;
}

void SimpleParser::ShadowTagHandler(const char* pName)
{
    CTextFormat& format = m_Message.m_TextFormat;
    const char* p = pName + 1;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "x")) != nullptr)
            format.m_byShadowX = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "y")) != nullptr)
            format.m_byShadowY = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "clr")) != nullptr)
            format.m_dwEffectColor = ParseColor(v, true, format.m_dwEffectColor);
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    // Switched on even without attributes, with the offsets and colour then left as they were;
    // "/S" ends it.
    format.m_byStyle |= CTextFormat::STYLE_SHADOW;
}

// The outline's colour goes into the same m_dwEffectColor as the shadow's, so with both styles on,
// the last clr given counts for both.
void SimpleParser::OutlineTagHandler(const char* pName)
{
    CTextFormat& format = m_Message.m_TextFormat;
    const char* p = pName + 1;
    ATTRIBUTE_LOOP(p)
    {
        const char* v;
        if ((v = GetAttribute(p, m_pTextEnd, "w")) != nullptr)
            format.m_byOutlineWidth = clamp_u8(value_to_int(v, m_pTextEnd));
        else if ((v = GetAttribute(p, m_pTextEnd, "clr")) != nullptr)
            format.m_dwEffectColor = ParseColor(v, true, format.m_dwEffectColor);
        else
            p++;
    }
    EndOfTag(p, m_pTextEnd);
    m_pPosition = p;
    format.m_byStyle |= CTextFormat::STYLE_OUTLINE;
}
