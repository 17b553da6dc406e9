// The renderer's colour model and block operations: colour codes to pixels, copies between
// depths with transparency, fills and inversion, masked copies, the pixel, row and column
// setters, and the small decoders (base64, run-length) and the greatest common divisor.
#include "Render.h"

#include "Display.h"
#include "Image.h"
#include "Message.h"

#include <cstring>

namespace
{
// Pixel depth classes of the blocks.
enum Depth
{
    DEPTH_PLANES, // 1, 2 or 3 bits: colour planes
    DEPTH_6,
    DEPTH_8,
    DEPTH_15,
    DEPTH_24,
    DEPTH_OTHER,
};

Depth ClassOf(uint8_t byBits)
{
    switch (byBits)
    {
    case 1:
    case 2:
    case 3:
        return DEPTH_PLANES;
    case 6:
        return DEPTH_6;
    case 8:
        return DEPTH_8;
    case 15:
        return DEPTH_15;
    case 24:
        return DEPTH_24;
    default:
        return DEPTH_OTHER;
    }
}

// Bytes per pixel as the blocks address them: one up to 8 bits, two at 15, three at 24,
// otherwise what the image says.
uint32_t PixelBytes(const CImage* pImage)
{
    const uint8_t byBits = pImage->m_byBitsPerPixel;
    if (byBits >= 1 && byBits <= 8)
        return 1;
    if (byBits == 15)
        return 2;
    if (byBits == 24)
        return 3;
    return pImage->m_byBytesPerPixel;
}

// An image the blocks may touch: pixel data that holds its whole rectangle.
bool Usable(const CImage* pImage)
{
    if (pImage == nullptr || pImage->m_pData == nullptr || pImage->m_wWidth == 0 || pImage->m_wHeight == 0)
        return false;
    const uint32_t dwBytes = PixelBytes(pImage);
    if (dwBytes == 0 || dwBytes > 4)
        return false;
    const uint64_t qwNeeded = static_cast<uint64_t>(pImage->m_wWidth) * pImage->m_wHeight * dwBytes;
    return pImage->m_dwBufferSize == 0 || qwNeeded <= pImage->m_dwBufferSize;
}

uint8_t* PixelAt(const CImage* pImage, int64_t x, int64_t y)
{
    return pImage->m_pData +
           (static_cast<uint64_t>(y) * pImage->m_wWidth + static_cast<uint64_t>(x)) * PixelBytes(pImage);
}

void PutPixel(uint8_t* p, uint32_t dwBytes, uint32_t dwValue)
{
    p[0] = static_cast<uint8_t>(dwValue);
    if (dwBytes >= 2)
        p[1] = static_cast<uint8_t>(dwValue >> 8);
    if (dwBytes >= 3)
        p[2] = static_cast<uint8_t>(dwValue >> 16);
}

// Plane bits (bit 0 red, 1 green, 2 blue) as a pixel of another depth.
uint32_t PlanesTo(Depth depth, uint32_t dwBits)
{
    uint32_t v = 0;
    switch (depth)
    {
    case DEPTH_6:
        return (dwBits & 1) != 0 ? 0x3F : 0;
    case DEPTH_8:
        if (dwBits & 1)
            v |= 0xF0;
        if (dwBits & 2)
            v |= 0x0F;
        return v;
    case DEPTH_15:
        if (dwBits & 1)
            v |= 0xFC00;
        if (dwBits & 2)
            v |= 0x03E0;
        if (dwBits & 4)
            v |= 0x001F;
        return v;
    case DEPTH_24:
        if (dwBits & 1)
            v |= 0xFF0000;
        if (dwBits & 2)
            v |= 0x00FF00;
        if (dwBits & 4)
            v |= 0x0000FF;
        return v;
    default:
        return dwBits;
    }
}

// A colour code as a pixel value of the depth. Special codes first; then by the code's type
// tag. At depths without a conversion only the special codes change.
uint32_t ColorToPixel(uint8_t byDepth, uint32_t c)
{
    const Depth depth = ClassOf(byDepth);
    if (c == COLOR_OFF)
        return 0;
    if (c == COLOR_FULL_ON)
    {
        switch (depth)
        {
        case DEPTH_6:
            return 0x3F;
        case DEPTH_8:
            return 0xFF;
        case DEPTH_15:
            return 0xFFFF;
        case DEPTH_24:
            return 0xFFFFFF;
        default:
            return 7;
        }
    }
    if (c == COLOR_TRANSPARENT)
        return depth == DEPTH_15 || depth == DEPTH_24 ? TRANSPARENT_PIXEL_16 : TRANSPARENT_KEY_8;
    if (depth == DEPTH_PLANES || depth == DEPTH_OTHER)
        return c;

    switch (c & COLOR_TYPE_MASK)
    {
    case COLOR_TYPE_RGB32K:
        switch (depth)
        {
        case DEPTH_6:
            return (c >> 9) & 0xFE;
        case DEPTH_8:
            return ((c >> 7) & 0xF0) | ((c >> 6) & 0x0F);
        case DEPTH_15:
            return c;
        default:
            return ((c & 0x7C00) << 9) | ((c & 0x03E0) << 6) | ((c & 0x001F) << 3);
        }
    case COLOR_TYPE_TRI256:
        switch (depth)
        {
        case DEPTH_6:
            return (c >> 2) & 0x3C;
        case DEPTH_8:
            return c & 0xFF;
        case DEPTH_15:
            return ((c & 0xF0) << 7) | ((c & 0x0F) << 6);
        default:
            return ((c & 0xF0) << 16) | ((c & 0x0F) << 12);
        }
    case COLOR_TYPE_MONO64:
        switch (depth)
        {
        case DEPTH_6:
            return c & 0xFF;
        case DEPTH_8:
            return (c & 0x3F) << 2;
        case DEPTH_15:
            return (c << 9) & 0xFC00;
        default:
            return (c & 0x3F) << 18;
        }
    case COLOR_TYPE_RGB8:
    case COLOR_TYPE_TRI3:
    case COLOR_TYPE_MONO1:
        return PlanesTo(depth, c & 7);
    case COLOR_TYPE_MONO256:
        switch (depth)
        {
        case DEPTH_6:
            return (c >> 2) & 0x3F;
        case DEPTH_8:
            return c & 0xFF;
        case DEPTH_15:
            return (c << 7) & 0xFC00;
        default:
            return (c & 0xFF) << 16;
        }
    default:
        return depth == DEPTH_6 || depth == DEPTH_8 ? c & 0xFF : c;
    }
}

// Converts one source pixel into a destination pixel; false when the pair of depths draws
// nothing.
[[gnu::always_inline]] inline bool ConvertPixel(Depth dst, Depth src, const uint8_t* s, uint8_t* d)
{
    const uint32_t p = static_cast<uint32_t>(s[0]) | (src == DEPTH_15 ? static_cast<uint32_t>(s[1]) << 8 : 0);
    switch (dst)
    {
    case DEPTH_PLANES:
        if (src != DEPTH_PLANES)
            return false;
        d[0] = s[0];
        return true;
    case DEPTH_6:
        switch (src)
        {
        case DEPTH_PLANES:
            d[0] = static_cast<uint8_t>(PlanesTo(DEPTH_6, s[0]));
            return true;
        case DEPTH_6:
            d[0] = s[0];
            return true;
        case DEPTH_8:
            d[0] = static_cast<uint8_t>(s[0] >> 2);
            return true;
        case DEPTH_15:
            d[0] = static_cast<uint8_t>(((p >> 9) & 0x3E) | (p >> 15));
            return true;
        case DEPTH_24:
            // The level a monochrome 64-level colour has in the red byte.
            d[0] = static_cast<uint8_t>(s[2] >> 2);
            return true;
        default:
            return false;
        }
    case DEPTH_8:
        switch (src)
        {
        case DEPTH_PLANES:
            d[0] = static_cast<uint8_t>(PlanesTo(DEPTH_8, s[0]));
            return true;
        case DEPTH_6:
            d[0] = static_cast<uint8_t>(s[0] * 4);
            return true;
        case DEPTH_8:
            d[0] = s[0];
            return true;
        case DEPTH_15:
            d[0] = static_cast<uint8_t>(((p >> 7) & 0xF0) | ((p >> 6) & 0x0F));
            return true;
        default:
            return false;
        }
    case DEPTH_15:
    {
        uint32_t v;
        switch (src)
        {
        case DEPTH_PLANES:
            v = PlanesTo(DEPTH_15, s[0]);
            break;
        case DEPTH_6:
            v = ((s[0] & 0x3Eu) << 9) | ((s[0] & 1u) << 15);
            break;
        case DEPTH_8:
            v = ((s[0] & 0xF0u) << 7) | ((s[0] & 0x0Fu) << 6);
            break;
        case DEPTH_15:
            v = p;
            break;
        default:
            return false;
        }
        PutPixel(d, 2, v);
        return true;
    }
    case DEPTH_24:
        switch (src)
        {
        case DEPTH_PLANES:
            d[0] = (s[0] & 4) != 0 ? 0xFF : 0; // blue
            d[1] = (s[0] & 2) != 0 ? 0xFF : 0; // green
            d[2] = (s[0] & 1) != 0 ? 0xFF : 0; // red
            return true;
        case DEPTH_15:
            d[0] = static_cast<uint8_t>((p << 3) & 0xF8);
            d[1] = static_cast<uint8_t>((p >> 2) & 0xF8);
            d[2] = static_cast<uint8_t>((p >> 7) & 0xF8);
            return true;
        case DEPTH_24:
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

constexpr uint32_t BytesOf(Depth depth)
{
    return depth == DEPTH_15 ? 2 : depth == DEPTH_24 ? 3 : 1;
}

// A block copy between two depth classes, one loop per pair so that each pixel's conversion is
// known where it is compiled.
struct BlitRect
{
    CImage* pDest;
    const CImage* pSource;
    int64_t X, Y, SX, SY, W, H;
    unsigned short wKey;
};

// Source pixels are looked at in groups of 16: a group that is transparent throughout (a text
// layer is mostly) is passed over with a few word comparisons.
constexpr int64_t kGroup = 16;

template <Depth Dst, Depth Src, bool Transparent> void BlitRows(const BlitRect& b)
{
    constexpr uint32_t kDst = BytesOf(Dst);
    constexpr uint32_t kSrc = BytesOf(Src);
    constexpr size_t kWords = kGroup * kSrc / 8;
    // The bytes a transparent group has, and which of them the test looks at.
    uint64_t aPattern[kWords] = {};
    uint64_t aMask[kWords] = {};
    if constexpr (Transparent)
    {
        uint8_t abyPattern[kGroup * kSrc] = {};
        uint8_t abyMask[kGroup * kSrc] = {};
        for (int64_t i = 0; i < kGroup; ++i)
        {
            uint8_t* p = abyPattern + i * kSrc;
            uint8_t* m = abyMask + i * kSrc;
            if (kSrc == 1)
                p[0] = TRANSPARENT_KEY_8;
            else
            {
                p[0] = static_cast<uint8_t>(b.wKey >> 8);
                p[1] = static_cast<uint8_t>(b.wKey);
            }
            m[0] = 0xFF;
            if (kSrc > 1)
                m[1] = 0xFF;
        }
        memcpy(aPattern, abyPattern, sizeof aPattern);
        memcpy(aMask, abyMask, sizeof aMask);
    }
    for (int64_t r = 0; r < b.H; ++r)
    {
        const uint8_t* s = PixelAt(b.pSource, b.SX, b.SY + r);
        uint8_t* d = PixelAt(b.pDest, b.X, b.Y + r);
        int64_t c = 0;
        while (c < b.W)
        {
            if constexpr (Transparent)
            {
                if (c + kGroup <= b.W)
                {
                    uint64_t qwDiffer = 0;
                    for (size_t i = 0; i < kWords; ++i)
                    {
                        uint64_t qw;
                        memcpy(&qw, s + 8 * i, 8);
                        qwDiffer |= (qw ^ aPattern[i]) & aMask[i];
                    }
                    if (qwDiffer == 0)
                    {
                        c += kGroup;
                        s += kGroup * kSrc;
                        d += kGroup * kDst;
                        continue;
                    }
                }
            }
            const int64_t end = c + kGroup < b.W ? c + kGroup : b.W;
            for (; c < end; ++c, s += kSrc, d += kDst)
            {
                if constexpr (Transparent)
                {
                    // One-byte pixels are compared with 0x85, wider ones by their first two
                    // stored bytes read first byte high.
                    if (kSrc == 1 ? s[0] == TRANSPARENT_KEY_8 : ((s[0] << 8) | s[1]) == b.wKey)
                        continue;
                }
                if (!ConvertPixel(Dst, Src, s, d))
                    return;
            }
        }
    }
}

using BlitFn = void (*)(const BlitRect&);

template <Depth Dst> BlitFn BlitFor(Depth src, bool bTransparent)
{
    switch (src)
    {
    case DEPTH_PLANES:
        return bTransparent ? BlitRows<Dst, DEPTH_PLANES, true> : BlitRows<Dst, DEPTH_PLANES, false>;
    case DEPTH_6:
        return bTransparent ? BlitRows<Dst, DEPTH_6, true> : BlitRows<Dst, DEPTH_6, false>;
    case DEPTH_8:
        return bTransparent ? BlitRows<Dst, DEPTH_8, true> : BlitRows<Dst, DEPTH_8, false>;
    case DEPTH_15:
        return bTransparent ? BlitRows<Dst, DEPTH_15, true> : BlitRows<Dst, DEPTH_15, false>;
    case DEPTH_24:
        return bTransparent ? BlitRows<Dst, DEPTH_24, true> : BlitRows<Dst, DEPTH_24, false>;
    default:
        return nullptr;
    }
}

BlitFn BlitFor(Depth dst, Depth src, bool bTransparent)
{
    switch (dst)
    {
    case DEPTH_PLANES:
        return BlitFor<DEPTH_PLANES>(src, bTransparent);
    case DEPTH_6:
        return BlitFor<DEPTH_6>(src, bTransparent);
    case DEPTH_8:
        return BlitFor<DEPTH_8>(src, bTransparent);
    case DEPTH_15:
        return BlitFor<DEPTH_15>(src, bTransparent);
    case DEPTH_24:
        return BlitFor<DEPTH_24>(src, bTransparent);
    default:
        return nullptr;
    }
}

// Fills n bytes with a pattern whose first period bytes are already in place, doubling what
// is done with each copy.
void RepeatPattern(uint8_t* p, size_t period, size_t n)
{
    size_t done = period;
    while (done < n)
    {
        const size_t chunk = done < n - done ? done : n - done;
        memcpy(p + done, p, chunk);
        done += chunk;
    }
}

// The shared state of the run-length decoders.
struct RLE_STATE
{
    int32_t lReadPosition; // next byte of the encoded stream
    uint32_t dwRemaining;  // values left in the current run or literal block
    uint8_t bRun;          // the block is a run of one value
    uint16_t wRunValue;
    int32_t lLastIndex; // 16-bit decoder: the last index asked
    uint16_t wValue;    // 16-bit decoder: the value at that index
};

RLE_STATE s_Rle8;
RLE_STATE s_Rle16;
} // namespace

CRender::CRender(CDisplay* pDisplay)
    : CEffect(pDisplay), m_bHoldExpired(0), m_pbFrameEffectPending(nullptr)
{
    memset(m_abyBase64, 0, sizeof m_abyBase64);
    for (int i = 0; i < 26; ++i)
    {
        m_abyBase64['A' + i] = static_cast<uint8_t>(i);
        m_abyBase64['a' + i] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        m_abyBase64['0' + i] = static_cast<uint8_t>(52 + i);
    m_abyBase64[static_cast<uint8_t>('+')] = 62;
    m_abyBase64[static_cast<uint8_t>('/')] = 63;
}

CRender::~CRender() {}

void CRender::CutToImage(const CImage* pImage, int64_t& X, int64_t& Y, int64_t& W, int64_t& H)
{
    const int64_t DW = pImage->m_wWidth, DH = pImage->m_wHeight;
    if (X > DW)
        X = DW;
    if (Y > DH)
        Y = DH;
    if (Y + H > DH)
        H = DH - Y;
    if (X + W > DW)
        W = DW - X;
}

uint8_t CRender::GetRenderRate() const
{
    return m_pDisplay != nullptr ? m_pDisplay->m_byFrameRate : 120;
}

int CRender::GetColorValue(unsigned char byDepth, CTextFormat* pFormat)
{
    if (pFormat == nullptr)
        return 3;
    pFormat->m_dwColor = ColorToPixel(byDepth, pFormat->m_dwColor);
    pFormat->m_dwBackgroundColor = ColorToPixel(byDepth, pFormat->m_dwBackgroundColor);
    pFormat->m_dwEffectColor = ColorToPixel(byDepth, pFormat->m_dwEffectColor);
    return 3;
}

int CRender::BitBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource, int sx,
                      int sy, unsigned long dwColor, unsigned short wKey)
{
    if (!Usable(pDest) || !Usable(pSource))
        return 1;
    int64_t X = x, Y = y, SX = sx, SY = sy, W = w, H = h;
    const int64_t SW = pSource->m_wWidth, SH = pSource->m_wHeight;
    // A negative position moves the source origin; the size is not reduced by that.
    if (X < 0)
    {
        SX -= X;
        X = 0;
    }
    if (Y < 0)
    {
        SY -= Y;
        Y = 0;
    }
    CutToImage(pDest, X, Y, W, H);
    // The source origin must lie inside the source: otherwise nothing is copied.
    if (SX < 0 || SY < 0 || SX >= SW || SY >= SH)
        return 1;
    if (W > SW - SX)
        W = SW - SX;
    if (H > SH - SY)
        H = SH - SY;
    if (W <= 0 || H <= 0)
        return 1;

    const Depth dst = ClassOf(pDest->m_byBitsPerPixel);
    const Depth src = ClassOf(pSource->m_byBitsPerPixel);
    const uint32_t dwDstBytes = PixelBytes(pDest);
    const bool bTransparent = (dwColor & 0xFFFFFFFFu) == COLOR_TRANSPARENT;

    if (dst == src && dst != DEPTH_OTHER && !bTransparent)
    {
        for (int64_t r = 0; r < H; ++r)
            memmove(PixelAt(pDest, X, Y + r), PixelAt(pSource, SX, SY + r),
                    static_cast<size_t>(W) * dwDstBytes);
        return 1;
    }
    if (dst == DEPTH_OTHER || src == DEPTH_OTHER)
        return 1;

    if (const BlitFn blit = BlitFor(dst, src, bTransparent))
        blit(BlitRect{pDest, pSource, X, Y, SX, SY, W, H, wKey});
    return 1;
}

int CRender::PatBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, unsigned long dwColor)
{
    if (!Usable(pDest))
        return 1;
    int64_t X = x, Y = y, W = w, H = h;
    if (X < 0)
    {
        W = -X > W ? 0 : W + X;
        X = 0;
    }
    if (Y < 0)
    {
        H = -Y > H ? 0 : H + Y;
        Y = 0;
    }
    CutToImage(pDest, X, Y, W, H);
    if (W <= 0 || H <= 0)
        return 1;

    const uint32_t dwCode = static_cast<uint32_t>(dwColor & 0xFFFFFFFFu);
    const uint32_t dwBytes = PixelBytes(pDest);
    if (dwCode == COLOR_INVERT)
    {
        for (int64_t r = 0; r < H; ++r)
        {
            uint8_t* d = PixelAt(pDest, X, Y + r);
            for (int64_t i = 0; i < W * dwBytes; ++i)
                d[i] = static_cast<uint8_t>(~d[i]);
        }
        return 1;
    }
    const Depth depth = ClassOf(pDest->m_byBitsPerPixel);
    const uint32_t dwValue = ColorToPixel(pDest->m_byBitsPerPixel, dwCode);
    // One byte per pixel at every depth but 15 and 24.
    const uint32_t dwWrite = depth == DEPTH_15 ? 2 : depth == DEPTH_24 ? 3 : 1;
    if (dwBytes == dwWrite && dwBytes > 1)
    {
        // Every byte of the rectangle is written: one pixel is repeated along the first row
        // (over the whole block when its rows are whole image rows, which lie end to end), and
        // that row is copied to the others.
        const size_t row = static_cast<size_t>(W) * dwBytes;
        uint8_t* first = PixelAt(pDest, X, Y);
        PutPixel(first, dwWrite, dwValue);
        if (X == 0 && W == pDest->m_wWidth)
        {
            RepeatPattern(first, dwBytes, row * static_cast<size_t>(H));
            return 1;
        }
        RepeatPattern(first, dwBytes, row);
        for (int64_t r = 1; r < H; ++r)
            memcpy(PixelAt(pDest, X, Y + r), first, row);
        return 1;
    }
    for (int64_t r = 0; r < H; ++r)
    {
        uint8_t* d = PixelAt(pDest, X, Y + r);
        if (dwBytes == 1)
        {
            memset(d, static_cast<uint8_t>(dwValue), static_cast<size_t>(W));
            continue;
        }
        for (int64_t c = 0; c < W; ++c, d += dwBytes)
            PutPixel(d, dwWrite, dwValue);
    }
    return 1;
}

int CRender::MaskBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource, int sx,
                       int sy, CImage* pMask, unsigned int, unsigned int, unsigned long)
{
    (void)sx;
    if (!Usable(pDest) || !Usable(pSource) || pMask == nullptr || pMask->m_pData == nullptr ||
        pMask->m_wHeight == 0)
        return 1;
    // Source and destination pixels must be alike.
    if (pSource->m_byBitsPerPixel != pDest->m_byBitsPerPixel ||
        ClassOf(pDest->m_byBitsPerPixel) == DEPTH_OTHER)
        return 1;
    if (pMask->m_dwBufferSize != 0 && pMask->m_dwBufferSize < pMask->m_wHeight * 2u)
        return 1;
    int64_t X = x, Y = y, SY = sy, W = w, H = h;
    if (X < 0)
        X = 0;
    if (Y < 0)
    {
        SY -= Y;
        Y = 0;
    }
    CutToImage(pDest, X, Y, W, H);
    if (W <= 0 || H <= 0)
        return 1;

    const bool bWide = pMask->m_wWidth == 2; // a 16-column pattern, else 8 columns
    const uint32_t dwBytes = PixelBytes(pDest);
    for (int64_t r = Y; r < Y + H; ++r)
    {
        const int64_t lSourceRow = SY + r - Y;
        if (lSourceRow >= pSource->m_wHeight)
            break;
        if (lSourceRow < 0)
            continue;
        const uint8_t* pWord = pMask->m_pData + (r % pMask->m_wHeight) * 2;
        const uint16_t wWord = static_cast<uint16_t>((pWord[0] << 8) | pWord[1]);
        for (int64_t c = X; c < X + W; ++c)
        {
            const bool bSet = bWide ? ((wWord >> (c % 16)) & 1) != 0 : ((wWord >> (c % 8)) & 1) != 0;
            if (!bSet || c >= pSource->m_wWidth)
                continue;
            memcpy(PixelAt(pDest, c, r), PixelAt(pSource, c, lSourceRow), dwBytes);
        }
    }
    return 1;
}

int CRender::SetPixel(CImage* pImage, int x, int y, unsigned long dwColor)
{
    return PatBltIt(pImage, x, y, 1, 1, dwColor);
}

void CRender::SetRow(CImage* pImage, int y, unsigned long dwColor)
{
    if (pImage == nullptr)
        return;
    for (int x = 0; x < pImage->m_wWidth; ++x)
        SetPixel(pImage, x, y, dwColor);
}

void CRender::SetColumn(CImage* pImage, int x, unsigned long dwColor)
{
    if (pImage == nullptr)
        return;
    for (int y = 0; y < pImage->m_wHeight; ++y)
        SetPixel(pImage, x, y, dwColor);
}

void CRender::SetOddRows(CImage* pImage, unsigned long dwColor)
{
    for (int y = 1; pImage != nullptr && y < pImage->m_wHeight; y += 2)
        SetRow(pImage, y, dwColor);
}

void CRender::SetEvenRows(CImage* pImage, unsigned long dwColor)
{
    for (int y = 0; pImage != nullptr && y < pImage->m_wHeight; y += 2)
        SetRow(pImage, y, dwColor);
}

void CRender::SetOddColumns(CImage* pImage, unsigned long dwColor)
{
    for (int x = 1; pImage != nullptr && x < pImage->m_wWidth; x += 2)
        SetColumn(pImage, x, dwColor);
}

void CRender::SetEvenColumns(CImage* pImage, unsigned long dwColor)
{
    for (int x = 0; pImage != nullptr && x < pImage->m_wWidth; x += 2)
        SetColumn(pImage, x, dwColor);
}

unsigned char CRender::GetMimeDecodedByte(unsigned char* pText, int n)
{
    if (pText == nullptr || n < 0)
        return 0;
    const uint32_t g = static_cast<uint32_t>(n) / 3, k = static_cast<uint32_t>(n) % 3;
    // Characters at or after the text's end, and bytes outside the 7-bit alphabet, count as 0.
    uint32_t dwLength = 0;
    while (dwLength < 4 * g + 4 && pText[dwLength] != 0)
        ++dwLength;
    uint32_t t[4];
    for (uint32_t i = 0; i < 4; ++i)
    {
        const uint32_t dwAt = 4 * g + i;
        const unsigned char c = dwAt < dwLength ? pText[dwAt] : 0;
        t[i] = c < 128 ? m_abyBase64[c] : 0;
    }
    switch (k)
    {
    case 0:
        return static_cast<unsigned char>(((t[0] << 2) | (t[1] >> 4)) & 0xFF);
    case 1:
        return static_cast<unsigned char>(((t[1] & 0x0F) << 4) | ((t[2] >> 2) & 0x0F));
    default:
        return static_cast<unsigned char>((((t[2] & 3) << 6) + t[3]) & 0xFF);
    }
}

unsigned char CRender::Decode(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(26 + c - 'a');
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(52 + c - '0');
    if (c == '+')
        return 62;
    return 63;
}

namespace
{
// The next value of a run-length stream whose bytes come from byte(i); bWide reads values of two
// bytes, the first the high byte. A control byte with bit 7 set starts a run of (c & 0x7F)
// values (128 for 0) of the value that follows; 1-0x7F announces that many literal values; a
// control byte of 0 stands for one value 0.
template <typename ByteAt> uint16_t NextRleValue(RLE_STATE& state, bool bWide, ByteAt byteAt)
{
    auto read = [&]() -> uint16_t
    {
        uint16_t v = byteAt(state.lReadPosition++);
        if (bWide)
            v = static_cast<uint16_t>((v << 8) | byteAt(state.lReadPosition++));
        return v;
    };
    if (state.dwRemaining == 0)
    {
        const uint8_t byControl = byteAt(state.lReadPosition++);
        if (byControl == 0)
            return 0;
        if (byControl & 0x80)
        {
            state.bRun = 1;
            state.dwRemaining = (byControl & 0x7F) != 0 ? (byControl & 0x7F) : 128;
            state.wRunValue = read();
        }
        else
        {
            state.bRun = 0;
            state.dwRemaining = byControl;
        }
    }
    --state.dwRemaining;
    return state.bRun ? state.wRunValue : read();
}
} // namespace

unsigned char CRender::GetUnRLE8Byte(unsigned char* pText, int n)
{
    if (n == 0)
        s_Rle8 = RLE_STATE{};
    return static_cast<unsigned char>(
        NextRleValue(s_Rle8, false, [&](int32_t i) { return GetMimeDecodedByte(pText, i); }));
}

unsigned short CRender::GetUnRLE16Byte(unsigned char* pText, int n)
{
    auto byteAt = [&](int32_t i) { return GetMimeDecodedByte(pText, i); };
    if (n == 0)
    {
        s_Rle16 = RLE_STATE{};
        s_Rle16.wValue = NextRleValue(s_Rle16, true, byteAt);
        return s_Rle16.wValue;
    }
    while (s_Rle16.lLastIndex + 2 <= n)
    {
        s_Rle16.wValue = NextRleValue(s_Rle16, true, byteAt);
        s_Rle16.lLastIndex += 2;
    }
    return s_Rle16.wValue;
}

int CRender::GetLCD(int a, int b)
{
    if (a < 1 || b < 1)
        return 1;
    while (b != 0)
    {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}
