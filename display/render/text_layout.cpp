// Text layout of a window's lines: justification, the right-justified line's separator, wrapping.
#include "text_layout.h"

#include "Line.h"
#include "OstrelFont.h"
#include "Render.h"
#include "TextFormat.h"
#include "Window.h"

namespace
{
// The offset in a space of lSpace at which content of lSize starts: none (justification 0),
// half the room left (1) or all of it (2). Content larger than the space starts at the start and
// its justification becomes 0.
int32_t JustifiedOffset(uint8_t& byJustification, int32_t lSpace, int32_t lSize)
{
    if (lSize > lSpace)
    {
        // The justification is a reference to the caller's field, so the fallback outlasts this
        // call: later passes see 0 until it is set again.
        byJustification = 0;
        return 0;
    }
    const int32_t d = lSpace - lSize;
    // The half is rounded down: 7 pixels of room give an offset of 3.
    if (byJustification == 1)
        return d / 2;
    if (byJustification == 2)
        return d;
    return 0;
}
} // namespace

void SetVerticalJustification(CWindow* pWindow, CLine* pLines)
{
    if (pWindow == nullptr || pLines == nullptr)
        return;
    uint32_t dwCount = 0;
    int32_t lTotal = 0;
    // The count is tested before the height, so a full array is not read past its end. The total
    // includes the spacing after the last line as well.
    while (dwCount < CWindow::MAX_LINES && pLines[dwCount].m_wHeight != 0)
        lTotal += pLines[dwCount++].m_wHeight + pWindow->m_byLineSpacing;
    if (dwCount == 0)
        return;
    // The first line's own height is added because a line's y is its bottom. With y 10, height
    // 100, spacing 2 and two lines of 20, the total is 44; centred, the offset is 28 and the
    // bottoms are 58 and 80.
    int32_t lBottom = pWindow->m_wY + pLines[0].m_wHeight +
                      JustifiedOffset(pWindow->m_byVJustification, pWindow->m_wHeight, lTotal);
    pLines[0].m_wY = static_cast<uint16_t>(lBottom);
    for (uint32_t i = 1; i < dwCount; ++i)
    {
        lBottom += pLines[i].m_wHeight + pWindow->m_byLineSpacing;
        pLines[i].m_wY = static_cast<uint16_t>(lBottom);
    }
}

void SetHorizontalJustification(CWindow* pWindow, CLine* pLine)
{
    if (pWindow == nullptr || pLine == nullptr)
        return;
    pLine->m_wX = static_cast<uint16_t>(
        pWindow->m_wX + JustifiedOffset(pLine->m_byHJustification, pWindow->m_wWidth, pLine->m_wWidth));
}

void TakeBackLineSeparator(CWindow* pWindow, CLine* pLine, const COstrelFont* pFont)
{
    if (pWindow == nullptr || pLine == nullptr || pFont == nullptr)
        return;
    const uint8_t bySeparator = pFont->GetHorizontalSeparator();
    // The width must exceed the separator, so it stays above 0 and the unsigned field cannot wrap.
    // The x is computed from this width, so call this before SetHorizontalJustification.
    if (pLine->m_byHJustification == 2 && !pWindow->m_bIgnoreText && pLine->m_wWidth > bySeparator)
        pLine->m_wWidth = static_cast<uint16_t>(pLine->m_wWidth - bySeparator);
}

unsigned int WordWrap(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow, CTextFormat* pFormat,
                      CImage*, unsigned int, unsigned int, unsigned char*, COstrelFont* pFont)
{
    if (pText == nullptr || pLine == nullptr || pWindow == nullptr || pFormat == nullptr || pFont == nullptr)
        return nLength;
    // The styles add up for each character: outline with shadow widens each by 3.
    int32_t lExtra = 0;
    if (pFormat->m_byStyle & CTextFormat::STYLE_OUTLINE)
        lExtra += 2;
    if (pFormat->m_byStyle & CTextFormat::STYLE_BOLD)
        lExtra += 2;
    if (pFormat->m_byStyle & CTextFormat::STYLE_SHADOW)
        lExtra += 1;
    int32_t lSum = pLine->m_wX;
    for (unsigned int i = 0; i < nLength; ++i)
    {
        // The character is decoded from its bytes inside the run only.
        char szCharacter[7] = {};
        // At most six bytes are copied, so the seventh stays zero and ends the string.
        for (unsigned int k = 0; k < 6 && i + k < nLength; ++k)
            szCharacter[k] = pText[i + k];
        int nCode = 0;
        // A position that does not decode adds no width; the loop moves on by bytes, not by
        // characters.
        if (ConvUTF8toUCS(szCharacter, &nCode) < 0)
            continue;
        lSum += pFont->GetHorizontalSeparator() + pFont->GetFontWidth(static_cast<uint8_t>(nCode)) + lExtra;
        // A sum equal to the window's width still fits.
        if (lSum > pWindow->m_wWidth)
        {
            // The search starts at the overflowing byte, so a space there stays on this line. For
            // "ab cd" overflowing at index 4, the space at 2 gives 3. A space at index 0 is not
            // considered.
            for (unsigned int j = i; j >= 1; --j)
                if (pText[j] == ' ')
                    return j + 1;
            return i;
        }
    }
    return nLength;
}
