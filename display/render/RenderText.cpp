// The renderer's text: decoding of message text, glyph drawing, text runs with their styles
// (flash, bold, italic, shadow, outline), the travelling-text feed and travel steps, the in-place
// shift of the travelling layer, and the background fill.
#include "Render.h"

#include "Image.h"
#include "Line.h"
#include "Message.h"
#include "OstrelFont.h"
#include "TextFormat.h"
#include "Window.h"
#include "WindowState.h"

#include <cstring>

namespace
{
// The length is stored beside the text so that an entity can be compared inside a run that has no
// zero byte at its end; dwLength must equal the number of characters in pszText.
struct ENTITY
{
    const char* pszText; // after the '&'
    uint32_t dwLength;
    int nCode;
};

// The closing semicolon belongs to each text, so "&lt" without it is not an entity. No text is the
// start of another, so the order of the rows does not affect the match.
const ENTITY kEntities[] = {{"amp;", 4, '&'}, {"quot;", 5, '"'}, {"lt;", 3, '<'}, {"gt;", 3, '>'}};

// Decodes one character from at most dwAvailable bytes at s; -1 when the first byte cannot
// start a character or its UTF-8 sequence runs past the available bytes.
int DecodeCharacter(const char* s, uint32_t dwAvailable, int* pnCode)
{
    if (dwAvailable == 0)
        return -1;
    // Read as unsigned, because plain char may be signed and bytes from 0x80 up would then compare
    // as negative.
    const uint8_t b = static_cast<uint8_t>(s[0]);
    if (b < 0x80 && b != '&')
    {
        *pnCode = b;
        return 1;
    }
    if (b == '&')
    {
        for (const ENTITY& entity : kEntities)
        {
            // The '&' itself is taken off the available count, and the length is tested first so
            // that memcmp stays inside the run. "&lt;" with 4 bytes available gives 3 >= 3,
            // matches, and uses 4 bytes.
            if (dwAvailable - 1 >= entity.dwLength && memcmp(s + 1, entity.pszText, entity.dwLength) == 0)
            {
                *pnCode = entity.nCode;
                return static_cast<int>(entity.dwLength + 1);
            }
        }
        *pnCode = '&';
        // An '&' that starts no known entity stands for itself and uses one byte; what follows it
        // is then decoded as ordinary text.
        return 1;
    }
    uint32_t dwBytes;
    uint32_t dwCode;
    // The leading one bits of the first byte give the sequence length, and the bits below them
    // start the code. For 0xC3 0xA9 the start is 3, and (3 << 6) | 0x29 gives 0xE9. Bytes 0x80 to
    // 0xBF, 0xFE and 0xFF match no branch and are refused.
    if ((b & 0xE0) == 0xC0)
        dwBytes = 2, dwCode = b & 0x1Fu;
    else if ((b & 0xF0) == 0xE0)
        dwBytes = 3, dwCode = b & 0x0Fu;
    else if ((b & 0xF8) == 0xF0)
        dwBytes = 4, dwCode = b & 0x07u;
    else if ((b & 0xFC) == 0xF8)
        dwBytes = 5, dwCode = b & 0x03u;
    else if ((b & 0xFE) == 0xFC)
        dwBytes = 6, dwCode = b & 0x01u;
    else
        return -1;
    if (dwBytes > dwAvailable)
        return -1;
    // The following bytes give their low six bits; their top bits are not tested.
    for (uint32_t i = 1; i < dwBytes; ++i)
        dwCode = (dwCode << 6) | (static_cast<uint8_t>(s[i]) & 0x3Fu);
    *pnCode = static_cast<int>(dwCode);
    return static_cast<int>(dwBytes);
}

// Bytes per pixel of an image that text is drawn into: 1, 2 or 3 and matching its depth; 0 for
// an image that gets nothing.
uint32_t TextPixelBytes(const CImage* pImage)
{
    if (pImage == nullptr || pImage->m_pData == nullptr || pImage->m_wWidth == 0 || pImage->m_wHeight == 0)
        return 0;
    // The byte count must agree with the depth rounded up to whole bytes: 6 bits need 1, 15 bits
    // need 2, 24 bits need 3. The drawing loops write that many bytes per pixel, so a mismatch
    // would put pixels at wrong offsets.
    const uint32_t dwBytes = pImage->m_byBytesPerPixel;
    if (dwBytes == 0 || dwBytes > 3 || dwBytes != (pImage->m_byBitsPerPixel + 7u) / 8u)
        return 0;
    // Worked out in 64 bits so that a large image cannot wrap the product and slip under the
    // buffer size. A buffer size of 0 skips this comparison.
    const uint64_t qwNeeded = static_cast<uint64_t>(pImage->m_wWidth) * pImage->m_wHeight * dwBytes;
    if (pImage->m_dwBufferSize != 0 && qwNeeded > pImage->m_dwBufferSize)
        return 0;
    return dwBytes;
}

// The first column past the window, so callers compare with "<". The sum is an int and does not
// wrap at 16 bits.
int WindowRight(const CWindow* pWindow)
{
    return pWindow->m_wX + pWindow->m_wWidth;
}

int WindowBottom(const CWindow* pWindow)
{
    return pWindow->m_wY + pWindow->m_wHeight;
}
} // namespace

int ConvUTF8toUCS(char* s, int* pnCode)
{
    if (s == nullptr || pnCode == nullptr)
        return -1;
    // An empty string gives code 0 and still reports one byte used, so a caller that walks the
    // text by the returned count has to stop on code 0.
    if (s[0] == '\0')
    {
        *pnCode = 0;
        return 1;
    }
    // The string ends at its zero byte: a sequence cut short there cannot be decoded.
    uint32_t dwAvailable = 0;
    // Six bytes cover both the longest UTF-8 form and the longest entity, "&quot;". Counting stops
    // at the zero byte, so nothing beyond the string is read.
    while (dwAvailable < 6 && s[dwAvailable] != '\0')
        ++dwAvailable;
    return DecodeCharacter(s, dwAvailable, pnCode);
}

// The glyph is stored column by column, with the top pixel of every group of eight in the lowest
// bit. The format's colour is written as it stands, so it must already be a pixel value of the
// image's depth; RenderTextString calls GetColorValue first for that reason.
int CRender::RenderChar(CImage* pImage, const unsigned char* pGlyph, int x, int y, unsigned char byWidth,
                        unsigned char byHeight, CTextFormat* pFormat, CWindow* pWindow)
{
    const uint32_t dwBytes = TextPixelBytes(pImage);
    if (dwBytes == 0 || pGlyph == nullptr || pFormat == nullptr || pWindow == nullptr)
        return byHeight;
    const int nImageWidth = pImage->m_wWidth, nImageHeight = pImage->m_wHeight;
    const int nRight = WindowRight(pWindow), nBottom = WindowBottom(pWindow);
    // Leaving here when the origin is at or past an edge keeps the widths and heights cut below
    // above zero. A negative origin passes, and its hidden pixels are skipped one at a time in the
    // loops.
    if (x >= nImageWidth || y >= nImageHeight || x >= nRight || y >= nBottom)
        return byHeight;
    int nWidth = byWidth;
    if (nWidth > nImageWidth - x)
        nWidth = nImageWidth - x;
    if (nWidth > nRight - x)
        nWidth = nRight - x;
    int nHeight = byHeight;
    if (nHeight > nImageHeight - y)
        nHeight = nImageHeight - y;
    if (nHeight > nBottom - y)
        nHeight = nBottom - y;

    const uint32_t dwInk = pFormat->m_dwColor;
    // Each column takes whole bytes: a height of 7 uses 1 byte, a height of 12 uses 2. The full
    // height is used here, not the clipped one, because it sets the distance between columns in
    // the glyph data.
    const int nBytesHigh = (byHeight + 7) / 8;
    for (int cx = 0; cx < nWidth; ++cx)
    {
        const unsigned char* pColumn = pGlyph + cx * nBytesHigh;
        const int px = x + cx;
        if (px < 0)
            continue;
        for (int cy = 0; cy < nHeight; ++cy)
        {
            const int py = y + cy;
            // Row cy is bit cy % 8 of byte cy / 8, so row 10 is bit 2 of the column's second byte.
            // Clear bits leave the image untouched, which keeps the background behind the text.
            if (py < 0 || ((pColumn[cy / 8] >> (cy % 8)) & 1) == 0)
                continue;
            // Rows follow one another without padding, and the pixel value is stored low byte
            // first.
            uint8_t* p = pImage->m_pData + (static_cast<uint32_t>(py) * nImageWidth + px) * dwBytes;
            p[0] = static_cast<uint8_t>(dwInk);
            if (dwBytes >= 2)
                p[1] = static_cast<uint8_t>(dwInk >> 8);
            if (dwBytes >= 3)
                p[2] = static_cast<uint8_t>(dwInk >> 16);
        }
    }
    return byHeight;
}

// Measuring and drawing share one loop so that both arrive at the same advance. The line's x is
// not moved on by the run's width, so the caller places the next run. The format is changed in
// place: its colours may be converted and its flash bit rewritten.
int CRender::RenderTextString(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                              CTextFormat* pFormat, CImage* pImage, unsigned int, unsigned int,
                              unsigned char* pbyFlashCounter, COstrelFont* pFont)
{
    if (pLine == nullptr || pWindow == nullptr || pFormat == nullptr || pFont == nullptr)
        return 1;
    // An absent text counts as an empty run: nothing is drawn, but the font's height still applies
    // to the line.
    if (pText == nullptr)
        nLength = 0;
    const int h = pFont->GetFontHeight();
    const bool bControlCode = IsControlCode();

    // Outline and shadow draw in two passes: the effect colour first, then the ink over it.
    int o = 0;
    bool bTwoPass = false;
    // The outline needs a free pixel on each side of the ink, so the run starts one pixel further
    // right and one higher. The height and width added at the end account for the same ring.
    if (pFormat->m_byStyle & CTextFormat::STYLE_OUTLINE)
    {
        pLine->m_wX = static_cast<uint16_t>(pLine->m_wX + 1);
        o = -1;
        bTwoPass = true;
    }
    if (pFormat->m_byStyle & CTextFormat::STYLE_SHADOW)
    {
        o -= 1;
        bTwoPass = true;
    }

    // Flash: the render-tick counter of the text layer says whether this pass shows the text.
    if (pImage != nullptr && (pFormat->m_byStyle & CTextFormat::STYLE_FLASH))
    {
        // From here the flash bit means "hidden in this pass". It is cleared first and set again
        // only in the off part of the cycle, so the format does not keep it while the text is
        // shown.
        pFormat->m_byStyle = static_cast<uint8_t>(pFormat->m_byStyle & ~CTextFormat::STYLE_FLASH);
        const uint32_t dwRate = GetRenderRate();
        uint32_t dwOn = pFormat->m_byFlashOn, dwOff = pFormat->m_byFlashOff;
        // Below 10 render ticks the on and off times shrink in proportion: an on time of 5 at rate
        // 4 becomes 5 * 4 / 10 = 2 ticks.
        if (dwRate < 10)
        {
            dwOn = (dwOn * dwRate / 10) & 0xFF;
            dwOff = (dwOff * dwRate / 10) & 0xFF;
        }
        if (pbyFlashCounter != nullptr)
        {
            // With 5 on and 5 off, counts up to 5 show the text, 6 to 10 hide it, and 11 sets the
            // counter back to 1 and shows it again. The counter is only reset here, not advanced.
            const uint32_t dwCount = *pbyFlashCounter;
            if (dwCount > dwOn + dwOff)
                *pbyFlashCounter = 1;
            else if (dwCount > dwOn)
                pFormat->m_byStyle = static_cast<uint8_t>(pFormat->m_byStyle | CTextFormat::STYLE_FLASH);
        }
    }

    // Taken after the flash step, so flashing text in its visible part with no other style has s
    // == 0 and goes through the quick RenderChar path.
    const uint8_t s = pFormat->m_byStyle;
    const bool bHidden = (s & CTextFormat::STYLE_FLASH) != 0;
    const bool bBold = (s & CTextFormat::STYLE_BOLD) != 0;
    const int nSeparator = pFont->GetHorizontalSeparator();
    const int nLeft = pWindow->m_wX, nTop = pWindow->m_wY;
    const int nRight = WindowRight(pWindow), nBottom = WindowBottom(pWindow);
    bool bFirstPass = bTwoPass;
    int a = 0;
    uint32_t i = 0;
    for (;;)
    {
        if (i >= nLength)
        {
            // The first pass of a two-pass run is over: the second draws the ink.
            if (!bFirstPass || nLength == 0)
                break;
            // The ink pass starts again at the first character with no advance, so it lands on the
            // same positions and covers effect pixels that fell on neighbouring ink. The advance
            // left at the end is that of the last pass alone.
            bFirstPass = false;
            i = 0;
            a = 0;
            continue;
        }
        int nCode = 0;
        int nBytes = 1;
        if (bControlCode || (s & STYLE_EIGHT_BIT))
            nCode = static_cast<uint8_t>(pText[i]);
        else
        {
            nBytes = DecodeCharacter(pText + i, nLength - i, &nCode);
            // A byte that cannot be decoded is skipped alone, without taking any width, and
            // decoding tries again at the next byte.
            if (nBytes < 0)
            {
                ++i;
                continue;
            }
        }
        // The font is indexed by one byte, so only the low eight bits of the code choose the
        // glyph.
        const uint8_t c = static_cast<uint8_t>(nCode);
        const int w = pFont->GetFontWidth(c);

        if (pImage != nullptr && !bHidden)
        {
            // The line's y marks the bottom of the text, and the glyph's top is found by going up
            // from it. With y 40, a height of 7 and an outline, y0 is 40 - 1 - 7 = 32. The 16-bit
            // signed casts let a line that starts left of or above the image keep its negative
            // position.
            const int y0 = static_cast<int16_t>(pLine->m_wY) + o - (bControlCode ? pLine->m_wHeight : h);
            const int x0 = static_cast<int16_t>(pLine->m_wX) + a;
            if (s == 0)
            {
                GetColorValue(pImage->m_byBitsPerPixel, pFormat);
                RenderChar(pImage, pFont->GetFont(c), x0, y0, static_cast<unsigned char>(w),
                           static_cast<unsigned char>(h), pFormat, pWindow);
            }
            else
            {
                for (int cx = 0; cx < w; ++cx)
                {
                    for (int cy = 0; cy < h; ++cy)
                    {
                        int px = x0 + cx;
                        const int py = y0 + cy;
                        // The window test comes before GetPixel, so clipped pixels cost no glyph
                        // lookup. It uses the upright position; the slant below only moves pixels
                        // right, which is why the right edge alone is tested again there.
                        if (px < 0 || py < 0 || py < nTop || px < nLeft || px >= nRight || py >= nBottom ||
                            !pFont->GetPixel(c, cx, cy))
                            continue;
                        // For a height of 7, column 0 moves by 1 + 7 / 2 = 4 pixels in the top row
                        // and by 1 + 1 / 2 = 1 in the bottom row.
                        if (s & CTextFormat::STYLE_ITALIC)
                        {
                            // Slanted by half a pixel per row: (2cx - cy + h) / 2 is never negative.
                            px = static_cast<int16_t>(pLine->m_wX) + a + 1 + (2 * cx - cy + h) / 2;
                            if (px >= nRight)
                                continue;
                        }
                        if (bFirstPass)
                        {
                            const unsigned long dwEffect = pFormat->m_dwEffectColor;
                            if (s & CTextFormat::STYLE_SHADOW)
                            {
                                // The shadow is the ink repeated at three offsets: diagonally,
                                // straight down and straight across. Bold repeats these one column
                                // to the right, matching its doubled ink.
                                const int sx = pFormat->m_byShadowX, sy = pFormat->m_byShadowY;
                                if (px + sx + 1 <= nRight && py + sy <= nBottom)
                                {
                                    SetPixel(pImage, px + sx, py + sy, dwEffect);
                                    SetPixel(pImage, px, py + sy, dwEffect);
                                    SetPixel(pImage, px + sx, py, dwEffect);
                                    if (bBold)
                                    {
                                        SetPixel(pImage, px + sx + 1, py + sy, dwEffect);
                                        SetPixel(pImage, px + 1, py + sy, dwEffect);
                                        SetPixel(pImage, px + sx + 1, py, dwEffect);
                                    }
                                }
                            }
                            if (s & CTextFormat::STYLE_OUTLINE)
                            {
                                if (px + 2 <= nRight && py + 1 < nBottom)
                                {
                                    // All eight neighbours of the ink pixel get the effect colour,
                                    // and the later ink pass covers those that belong to the
                                    // letter. Bold ink is two pixels wide, so its second pixel
                                    // gets a ring too.
                                    for (int k = 0; k < (bBold ? 2 : 1); ++k)
                                        for (int dy = -1; dy <= 1; ++dy)
                                            for (int dx = -1; dx <= 1; ++dx)
                                                if (dx != 0 || dy != 0)
                                                    SetPixel(pImage, px + k + dx, py + dy, dwEffect);
                                }
                            }
                        }
                        else
                        {
                            SetPixel(pImage, px, py, pFormat->m_dwColor);
                            if (bBold && px + 1 < nRight)
                                SetPixel(pImage, px + 1, py, pFormat->m_dwColor);
                        }
                    }
                }
            }
        }
        // A glyph of zero width adds no separator either, so a character the font gives no width
        // leaves no gap.
        if (w != 0)
            a += w + nSeparator;
        if (bBold)
            a += 1;
        i += static_cast<uint32_t>(nBytes);
    }

    // The slant pushes the top row h / 2 pixels further right than the bottom one, and the run is
    // widened by that much once, not per character.
    if (s & CTextFormat::STYLE_ITALIC)
        a += h / 2;
    // The separator after the last glyph is dropped in control code mode: two glyphs 5 wide with a
    // separator of 1 advance 12, reduced to 11.
    if (a > 0 && bControlCode)
        a -= nSeparator;
    // Width adds up over the runs of a line, while height keeps the tallest run.
    pLine->m_wWidth = static_cast<uint16_t>(pLine->m_wWidth + a);
    if (pLine->m_wHeight < h)
        pLine->m_wHeight = static_cast<uint16_t>(h);
    // The ring needs two rows more than the font, but a line already made taller keeps its height.
    // For a height of 7 an outline gives 9, a shadow 8, and both together 9, since the shadow step
    // then no longer finds the height equal to h. This also keeps repeated calls on the same line
    // from growing it.
    if (s & CTextFormat::STYLE_OUTLINE)
    {
        if (pLine->m_wHeight == h)
            pLine->m_wHeight = static_cast<uint16_t>(pLine->m_wHeight + 2);
        else if (pLine->m_wHeight == h + 1)
            pLine->m_wHeight = static_cast<uint16_t>(pLine->m_wHeight + 1);
        pLine->m_wWidth = static_cast<uint16_t>(pLine->m_wWidth + 2);
    }
    if (s & CTextFormat::STYLE_SHADOW)
    {
        pLine->m_wWidth = static_cast<uint16_t>(pLine->m_wWidth + 1);
        if (pLine->m_wHeight == h)
            pLine->m_wHeight = static_cast<uint16_t>(pLine->m_wHeight + 1);
    }
    return 1;
}

// The window state carries the feed between ticks: m_dwCharacterIndex counts bytes over all runs
// of the text and m_byColumn is the column inside the current glyph. This method reads and resets
// the column but does not advance it, so the caller does that after a tick. Only the ink is drawn;
// outline and shadow merely shift the position.
int CRender::RenderTravelText(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                              CTextFormat* pFormat, CImage* pImage, unsigned int, unsigned int,
                              CWindowState* pState, COstrelFont* pFont)
{
    if (pLine == nullptr || pWindow == nullptr || pFormat == nullptr || pState == nullptr || pFont == nullptr)
        return 1;
    if (pText == nullptr)
        nLength = 0;
    const int h = pFont->GetFontHeight();
    const bool bControlCode = IsControlCode();
    const bool bEightBit = bControlCode || (pFormat->m_byStyle & STYLE_EIGHT_BIT) != 0;
    int o = 0;
    if (pFormat->m_byStyle & CTextFormat::STYLE_OUTLINE)
    {
        pLine->m_wX = static_cast<uint16_t>(pLine->m_wX + 1);
        o = -1;
    }
    if (pFormat->m_byStyle & CTextFormat::STYLE_SHADOW)
        o -= 1;
    pState->m_dwTravelingEffect = pWindow->m_dwEntryEffect;
    const int nSeparator = pFont->GetHorizontalSeparator();

    // Each decodable character of the run in turn: its glyph and its bytes.
    auto decodeAt = [&](uint32_t dwAt, uint8_t* pbyGlyph) -> int
    {
        if (bEightBit)
        {
            *pbyGlyph = static_cast<uint8_t>(pText[dwAt]);
            return 1;
        }
        int nCode = 0;
        const int nBytes = DecodeCharacter(pText + dwAt, nLength - dwAt, &nCode);
        *pbyGlyph = static_cast<uint8_t>(nCode);
        return nBytes;
    };
    // Measuring steps over undecodable bytes just as the feed below does, so both see the same
    // characters.
    auto forEachCharacter = [&](auto visit)
    {
        for (uint32_t i = 0; i < nLength;)
        {
            uint8_t c = 0;
            const int nBytes = decodeAt(i, &c);
            if (nBytes < 0)
            {
                ++i;
                continue;
            }
            visit(c);
            i += static_cast<uint32_t>(nBytes);
        }
    };

    switch (pWindow->m_dwEntryEffect)
    {
    case EFFECT_TRL:
        if (pImage == nullptr)
        {
            // The total distance is the window's width plus the advance of every run, enough for
            // the text to enter and leave completely: a window of 64 and three glyphs of 5 with a
            // separator of 1 give 64 + 18 = 82. It grows only at position 0, so measuring again
            // during the travel does not lengthen it.
            if (pState->m_dwTravelPosition == 0)
            {
                if (pState->m_dwTotal == 0)
                    pState->m_dwTotal = pWindow->m_wWidth;
                forEachCharacter([&](uint8_t c)
                                 { pState->m_dwTotal += pFont->GetFontWidth(c) + nSeparator; });
            }
            if (pLine->m_wHeight < h)
                pLine->m_wHeight = static_cast<uint16_t>(h);
            break;
        }
        // Find the character under the feed and draw its current column at the window's right
        // edge; a column inside the separator draws nothing.
        while (pState->m_dwCharacterIndex >= pState->m_dwTextBase &&
               pState->m_dwCharacterIndex - pState->m_dwTextBase < nLength)
        {
            uint8_t c = 0;
            const int nBytes = decodeAt(pState->m_dwCharacterIndex - pState->m_dwTextBase, &c);
            if (nBytes < 0)
            {
                pState->m_dwCharacterIndex += 1;
                pState->m_byColumn = 0;
                continue;
            }
            const int w = pFont->GetFontWidth(c);
            // With a width of 5 and a separator of 1, columns 0 to 4 draw, column 5 is the blank
            // gap, and column 6 moves on to the next character within the same call, so no extra
            // blank column appears.
            if (pState->m_byColumn >= w + nSeparator)
            {
                pState->m_dwCharacterIndex += static_cast<uint32_t>(nBytes);
                pState->m_byColumn = 0;
                continue;
            }
            if (pState->m_byColumn < w)
            {
                const int x = pWindow->m_wX + pWindow->m_wWidth - 1;
                const int y0 = static_cast<int16_t>(pLine->m_wY) + o - (bControlCode ? pLine->m_wHeight : h);
                for (int cy = 0; cy < h; ++cy)
                {
                    const int py = y0 + cy;
                    if (py >= 0 && py >= pWindow->m_wY && py < WindowBottom(pWindow) &&
                        pFont->GetPixel(c, pState->m_byColumn, cy))
                        SetPixel(pImage, x, py, pFormat->m_dwColor);
                }
            }
            break;
        }
        // The base is the byte offset of the next run. With runs of 10 and 5 bytes, index 12 is
        // passed over by the first run and found at offset 2 of the second. Nothing here sets it
        // back, so it must be 0 before the first run of a tick.
        pState->m_dwTextBase += nLength;
        break;
    // For upward travel no glyphs are drawn here: measuring sets the distance and line size, and
    // the drawing call at position 0 only clears the window area to transparent.
    case EFFECT_TBT:
        if (pImage == nullptr)
        {
            if (pState->m_dwTravelPosition == 0 && pState->m_dwTotal == 0)
                pState->m_dwTotal = pWindow->m_wHeight;
            if (pLine->m_wHeight < h)
                pLine->m_wHeight = static_cast<uint16_t>(h);
            forEachCharacter(
                [&](uint8_t c)
                { pLine->m_wWidth = static_cast<uint16_t>(pLine->m_wWidth + pFont->GetFontWidth(c)); });
        }
        else if (pState->m_dwTravelPosition == 0)
            PatBltIt(pImage, pWindow->m_wX, pWindow->m_wY, pWindow->m_wWidth, pWindow->m_wHeight,
                     COLOR_TRANSPARENT);
        break;
    default:
        break;
    }
    return 1;
}

int CRender::Travel(unsigned char byEffect, unsigned short x, unsigned short y, unsigned short wWidth,
                    unsigned short wHeight, unsigned short wPosition, unsigned char byStep, CImage* pTarget,
                    CImage* pTravelImage, CImage* pPrevious, CImage* pLayer, unsigned char)
{
    // Signed copies of the sizes, so that differences such as W - P may go below zero and be
    // dropped by the copy helper.
    const int X = x, Y = y, W = wWidth, H = wHeight, P = wPosition;
    auto clear = [&]()
    {
        RenderBackground(static_cast<short>(X), static_cast<short>(Y), wWidth, wHeight, COLOR_OFF, pTarget,
                         nullptr);
    };
    // The size test must come before the casts, because a negative size would turn into a huge
    // unsigned one.
    auto copy = [&](int dx, int dy, int w, int h, CImage* pSource, int sx, int sy)
    {
        if (w > 0 && h > 0)
            BitBltIt(pTarget, dx, dy, static_cast<unsigned int>(w), static_cast<unsigned int>(h), pSource, sx,
                     sy, 0, TRANSPARENT_KEY_16);
    };
    const bool bVertical = byEffect == EFFECT_TTB || byEffect == EFFECT_TBT;

    if (pTravelImage == nullptr)
        clear();
    else if (byEffect == EFFECT_TLR)
    {
        // P is how far the text has come in and T its length. With W 64, T 30 and P 10, the
        // previous picture moves right by 10 and columns 20 to 29 of the travel image fill the
        // gap. Horizontal travel reads the image from row Y, whereas vertical travel reads it from
        // column 0.
        const int T = pTravelImage->m_wWidth;
        if (P <= T)
        {
            const int m = P < W ? P : W;
            copy(X + P, Y, W - m, H, pPrevious, X, Y);
            copy(X, Y, m, H, pTravelImage, T - P, Y);
        }
        else if (P < W + T)
        {
            clear();
            // Once wholly inside, the image is cut only by the right edge: with W 64 and T 30, P
            // 40 shows all 30 columns at X + 10, and P 70 shows 64 + 30 - 70 = 24 at X + 40.
            const int n = T < W + T - P ? T : W + T - P;
            copy(X + P - T, Y, n, H, pTravelImage, 0, Y);
        }
        else
            clear();
    }
    else if (byEffect == EFFECT_TTB)
    {
        // The image's bottom rows come in first. With H 16 and T 24, P 4 shows rows 20 to 23 at
        // the top, P 20 fills the window with rows 4 to 19, and P 30 leaves the first 10 rows at Y
        // + 6.
        const int T = pTravelImage->m_wHeight;
        if (P <= T && P <= H)
        {
            copy(X, Y + P, W, H - P, pPrevious, X, Y);
            copy(X, Y, W, P, pTravelImage, 0, T - P);
        }
        else if (H < P && P <= T)
            copy(X, Y, W, H, pTravelImage, 0, T - P);
        else if (T < P && P < H + T)
        {
            clear();
            const int n = T < H + T - P ? T : H + T - P;
            copy(X, Y + P - T, W, n, pTravelImage, 0, 0);
        }
        else
            clear();
    }
    else if (byEffect == EFFECT_TBT)
    {
        const int T = pTravelImage->m_wHeight;
        if (P <= T && P <= H)
        {
            copy(X, Y, W, H - P, pPrevious, X, Y + P);
            copy(X, Y + H - P, W, P, pTravelImage, 0, 0);
        }
        else if (H < P && P <= T)
            copy(X, Y, W, H, pTravelImage, 0, P - H);
        else if (T < P && P < H + T)
        {
            clear();
            // An image shorter than the window is drawn whole until its top reaches the window's
            // top: H 16, T 8 and P 12 put it at Y + 4. After that it loses rows at the top, so P
            // 20 shows its last 4 rows, starting from row 4.
            if (T < H && P < H)
                copy(X, Y + H - P, W, T, pTravelImage, 0, 0);
            else
                copy(X, Y, W, H + T - P, pTravelImage, 0, P - H);
        }
        else
            clear();
    }
    else
    {
        // Right to left, and any effect not listed.
        const int T = pTravelImage->m_wWidth;
        // The same stages as upward travel, turned sideways: with W 64 and T 30, P 10 pushes the
        // previous picture left and shows columns 0 to 9 at X + 54, and P 70 shows the last 24
        // columns from column 6.
        if (P <= T && P <= W)
        {
            copy(X, Y, W - P, H, pPrevious, X + P, Y);
            copy(X + W - P, Y, P, H, pTravelImage, 0, Y);
        }
        else if (W < P && P <= T)
            copy(X, Y, W, H, pTravelImage, P - W, Y);
        else if (T < P && P < W + T)
        {
            clear();
            if (T < W && P < W)
                copy(X + W - P, Y, T, H, pTravelImage, 0, Y);
            else
                copy(X, Y, W + T - P, H, pTravelImage, P - W, Y);
        }
        else
            clear();
    }

    // Horizontal travel lays the text layer over the window and moves it on by the step.
    if (!bVertical)
    {
        // The layer is laid down before it is shifted, so the column just fed is seen at the edge.
        // For leftward travel the shift then frees the right edge, where RenderTravelText draws
        // its next column.
        BitBltIt(pTarget, X, Y, wWidth, wHeight, pLayer, X, Y, COLOR_TRANSPARENT, TRANSPARENT_KEY_16);
        ShiftBltIt(pLayer, X, Y, wWidth, wHeight, byStep, byEffect == EFFECT_TLR ? 3 : 2);
    }
    return 1;
}

int CRender::ShiftBltIt(CImage* pImage, int x, int y, unsigned int w, unsigned int h, unsigned int n,
                        unsigned char byDirection)
{
    if (byDirection != 2 && byDirection != 3)
        return 1;
    const uint32_t dwBytes = TextPixelBytes(pImage);
    const uint8_t byBits = pImage != nullptr ? pImage->m_byBitsPerPixel : 0;
    if (dwBytes == 0 ||
        !((byBits >= 1 && byBits <= 3) || byBits == 6 || byBits == 8 || byBits == 15 || byBits == 24))
        return 1;
    // A negative origin becomes 0 with the size kept, since CutToImage expects an origin inside or
    // past the image, not before it.
    int64_t X = x < 0 ? 0 : x, Y = y < 0 ? 0 : y, W = w, H = h;
    CutToImage(pImage, X, Y, W, H);
    if (W <= 0 || H <= 0)
        return 1;
    // A shift wider than the rectangle leaves it all transparent.
    const int64_t N = static_cast<int64_t>(n) > W ? W : static_cast<int64_t>(n);
    for (int64_t r = Y; r < Y + H; ++r)
    {
        // memmove is needed because source and destination overlap within the row. For a width of
        // 10 and a shift of 3 to the left, columns 3 to 9 move to 0 to 6, and columns 7 to 9 are
        // then filled below.
        uint8_t* pRow = pImage->m_pData +
                        (static_cast<uint64_t>(r) * pImage->m_wWidth + static_cast<uint64_t>(X)) * dwBytes;
        if (byDirection == 2)
            memmove(pRow, pRow + N * dwBytes, static_cast<size_t>((W - N) * dwBytes));
        else
            memmove(pRow + N * dwBytes, pRow, static_cast<size_t>((W - N) * dwBytes));
    }
    if (byDirection == 2)
        PatBltIt(pImage, static_cast<int>(X + W - N), static_cast<int>(Y), static_cast<unsigned int>(N),
                 static_cast<unsigned int>(H), COLOR_TRANSPARENT);
    else
        PatBltIt(pImage, static_cast<int>(X), static_cast<int>(Y), static_cast<unsigned int>(N),
                 static_cast<unsigned int>(H), COLOR_TRANSPARENT);
    return 1;
}

int CRender::RenderBackground(short x, short y, unsigned short wWidth, unsigned short wHeight,
                              unsigned long dwColor, CImage* pImage, CImage* pBackground)
{
    if (pImage == nullptr)
        return 0;
    // Cut to 32 bits before the comparison, since unsigned long is wider on some platforms and
    // extra high bits would hide a gradient code.
    const uint32_t dwCode = static_cast<uint32_t>(dwColor & 0xFFFFFFFFu);
    if (dwCode != COLOR_HGRADIENT && dwCode != COLOR_VGRADIENT)
        PatBltIt(pImage, x, y, wWidth, wHeight, dwColor);
    // Copied after the fill, so the colour stays visible wherever the background is transparent or
    // does not reach. The fixed source origin means a background larger than the rectangle shows
    // its top-left part.
    if (pBackground != nullptr)
        BitBltIt(pImage, x, y, wWidth, wHeight, pBackground, 0, 0, 0, TRANSPARENT_KEY_16);
    return 1;
}
