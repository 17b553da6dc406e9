// The effects beyond sliding rectangles: mask patterns (kaleidoscope, coalesce, twinkle), radar,
// page turns, diamond wipes, wave, slot machine, rotations, and the fade and gradient blends.
#include "Effect.h"

#include "Image.h"
#include "Message.h"
#include "effect_draw.h"

#include <array>
#include <cmath>
#include <cstdlib>

using namespace effect_draw;

namespace
{

// A set of mask patterns: up to 16 patterns of up to 16 rows; bit c of a row lets column c
// through.
struct SMaskSet
{
    uint16_t awRows[16][16];
};

constexpr int64_t Abs(int64_t v)
{
    return v < 0 ? -v : v;
}

// Diamonds around the cell's centre: |c - m| + |r - m| <= k + 1, with m the centre (size - 1) / 2,
// counted in half pixels. The small diamond's last pattern is empty.
constexpr SMaskSet MakeDiamonds(int64_t nSize, int64_t nPatterns, bool bLastEmpty)
{
    SMaskSet set{};
    for (int64_t k = 0; k < nPatterns; ++k)
    {
        if (bLastEmpty && k == nPatterns - 1)
            continue;
        for (int64_t r = 0; r < nSize; ++r)
            for (int64_t c = 0; c < nSize; ++c)
                if (Abs(2 * c - (nSize - 1)) + Abs(2 * r - (nSize - 1)) <= 2 * k + 2)
                    set.awRows[k][r] = static_cast<uint16_t>(set.awRows[k][r] | (1u << c));
    }
    return set;
}

// Diagonals: (c - r) mod 8 <= k over 16 columns and 8 rows.
constexpr SMaskSet MakeDiagonals()
{
    SMaskSet set{};
    for (int64_t k = 0; k < 8; ++k)
        for (int64_t r = 0; r < 8; ++r)
            for (int64_t c = 0; c < 16; ++c)
                if (((c - r) % 8 + 8) % 8 <= k)
                    set.awRows[k][r] = static_cast<uint16_t>(set.awRows[k][r] | (1u << c));
    return set;
}

// Blocks of 2 x 2 pixels of an 8 x 8 cell switched on in the given order (block column, block
// row); pattern k holds the first k + 1.
constexpr SMaskSet MakeBlocks(const int (&aOrder)[16][2])
{
    SMaskSet set{};
    for (int64_t k = 0; k < 16; ++k)
        for (int64_t b = 0; b <= k; ++b)
            for (int64_t r = 0; r < 2; ++r)
                for (int64_t c = 0; c < 2; ++c)
                {
                    const int64_t row = 2 * aOrder[b][1] + r, col = 2 * aOrder[b][0] + c;
                    set.awRows[k][row] = static_cast<uint16_t>(set.awRows[k][row] | (1u << col));
                }
    return set;
}

constexpr int s_aSpiralOrder[16][2] = {{2, 2}, {1, 2}, {1, 1}, {2, 1}, {3, 1}, {3, 2}, {3, 3}, {2, 3},
                                       {1, 3}, {0, 3}, {0, 2}, {0, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 0}};
constexpr int s_aZigZagOrder[16][2] = {{3, 3}, {2, 3}, {1, 3}, {0, 3}, {0, 2}, {1, 2}, {2, 2}, {3, 2},
                                       {3, 1}, {2, 1}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {2, 0}, {3, 0}};

// Coalesce: one lit column per row; over the first eight patterns every row lights each column
// once.
constexpr uint8_t s_abyCoalesceColumns[16][8] = {
    {1, 4, 3, 6, 0, 2, 7, 5}, {0, 1, 7, 5, 3, 4, 6, 2}, {5, 2, 0, 7, 5, 7, 3, 6}, {7, 3, 6, 0, 2, 3, 0, 4},
    {2, 5, 2, 3, 7, 5, 2, 7}, {3, 0, 4, 2, 1, 6, 4, 1}, {6, 7, 1, 4, 6, 1, 5, 3}, {4, 6, 5, 1, 4, 0, 1, 0},
    {0, 1, 7, 5, 3, 4, 6, 2}, {7, 3, 6, 0, 2, 3, 0, 4}, {3, 0, 4, 2, 1, 6, 4, 1}, {4, 6, 5, 1, 4, 0, 1, 0},
    {1, 4, 3, 6, 0, 2, 7, 5}, {5, 2, 0, 7, 5, 7, 3, 6}, {2, 5, 2, 3, 7, 5, 2, 7}, {6, 7, 1, 4, 6, 1, 5, 1},
};

constexpr SMaskSet MakeCoalesce()
{
    SMaskSet set{};
    for (int k = 0; k < 16; ++k)
        for (int r = 0; r < 8; ++r)
            set.awRows[k][r] = static_cast<uint16_t>(1u << s_abyCoalesceColumns[k][r]);
    return set;
}

// The twinkle rows: 256 rows of 16 pixels, each with two dark pixels at scattered places.
constexpr std::array<uint16_t, 256> MakeTwinkle()
{
    std::array<uint16_t, 256> rows{};
    uint32_t seed = 0x2545F491u;
    for (size_t i = 0; i < rows.size(); ++i)
    {
        seed = seed * 1103515245u + 12345u;
        const uint32_t a = (seed >> 16) & 15;
        seed = seed * 1103515245u + 12345u;
        const uint32_t b = (a + 1 + ((seed >> 16) % 15)) & 15; // never a
        rows[i] = static_cast<uint16_t>(0xFFFFu & ~(1u << a) & ~(1u << b));
    }
    return rows;
}

constexpr SMaskSet s_KalSmallDiamond = MakeDiamonds(8, 8, true);
constexpr SMaskSet s_KalLargeDiamond = MakeDiamonds(16, 16, false);
constexpr SMaskSet s_KalDiagonal = MakeDiagonals();
constexpr SMaskSet s_KalSpiral = MakeBlocks(s_aSpiralOrder);
constexpr SMaskSet s_KalZigZag = MakeBlocks(s_aZigZagOrder);
constexpr SMaskSet s_Coalesce = MakeCoalesce();
constexpr std::array<uint16_t, 256> s_awTwinkle = MakeTwinkle();

// A mask image over rows of 16-bit words, stored first byte high as the masked copy reads them.
struct SMaskImage
{
    SMaskImage(const uint16_t* pwRows, unsigned int nRows, bool bWide)
    {
        for (unsigned int r = 0; r < nRows && r < 16; ++r)
        {
            abyData[2 * r] = static_cast<uint8_t>(pwRows[r] >> 8);
            abyData[2 * r + 1] = static_cast<uint8_t>(pwRows[r]);
        }
        image.m_wWidth = bWide ? 2 : 1;
        image.m_wHeight = static_cast<uint16_t>(nRows < 16 ? nRows : 16);
        image.AttachBuffer(abyData, sizeof abyData);
    }
    uint8_t abyData[32] = {};
    CImage image;
};

// Pixels the blends may touch directly: an image whose buffer holds its whole rectangle at one,
// two or three bytes per pixel.
uint32_t BlendBytes(const CImage* pImage)
{
    if (pImage == nullptr || pImage->m_pData == nullptr)
        return 0;
    const uint8_t byBits = pImage->m_byBitsPerPixel;
    const uint32_t dwBytes = byBits == 24 ? 3 : byBits == 15 ? 2 : (byBits >= 1 && byBits <= 8) ? 1 : 0;
    if (dwBytes == 0)
        return 0;
    const uint64_t qwNeeded = static_cast<uint64_t>(pImage->m_wWidth) * pImage->m_wHeight * dwBytes;
    if (pImage->m_dwBufferSize != 0 && qwNeeded > pImage->m_dwBufferSize)
        return 0;
    return dwBytes;
}

uint8_t* PixelOf(CImage* pImage, int64_t px, int64_t py, uint32_t dwBytes)
{
    return pImage->m_pData +
           (static_cast<uint64_t>(py) * pImage->m_wWidth + static_cast<uint64_t>(px)) * dwBytes;
}

// a moved towards c by (c - a) x num / k, truncated toward zero and never past c.
int32_t Toward(int32_t a, int32_t c, int32_t num, int32_t k)
{
    int32_t delta = ((c - a) * num) / k;
    if ((c - a >= 0 && delta > c - a) || (c - a < 0 && delta < c - a))
        delta = c - a;
    return a + delta;
}

// One pixel of B becomes A's pixel moved towards C's, by the depth. bFade selects the fade's
// rules at 8 and 6 bits (half the distance, twice the distance); the gradients use the step size
// at every depth.
void BlendPixel(uint8_t byBits, const uint8_t* a, const uint8_t* c, uint8_t* b, int32_t d, int32_t k,
                bool bFade)
{
    switch (byBits)
    {
    case 24:
        for (int i = 0; i < 3; ++i)
            b[i] = static_cast<uint8_t>(Toward(a[i], c[i], d, k));
        break;
    case 15:
    {
        const uint32_t va = a[0] | (a[1] << 8), vc = c[0] | (c[1] << 8);
        uint32_t v = va & 0x8000;
        for (int shift = 0; shift <= 10; shift += 5)
        {
            const int32_t ca = static_cast<int32_t>((va >> shift) & 0x1F);
            const int32_t cc = static_cast<int32_t>((vc >> shift) & 0x1F);
            v |= static_cast<uint32_t>(Toward(ca, cc, d, k) & 0x1F) << shift;
        }
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
        break;
    }
    case 8:
    {
        uint8_t v = 0;
        for (int shift = 0; shift <= 4; shift += 4)
        {
            const int32_t ha = (a[0] >> shift) & 0x0F, hc = (c[0] >> shift) & 0x0F;
            const int32_t moved = bFade ? ha + ((hc - ha) / 2) / k : Toward(ha, hc, d, k);
            v = static_cast<uint8_t>(v | ((moved & 0x0F) << shift));
        }
        b[0] = v;
        break;
    }
    case 6:
        b[0] = static_cast<uint8_t>(Toward(a[0] & 0x3F, c[0] & 0x3F, bFade ? 2 : d, k) & 0x3F);
        break;
    default:
        b[0] = c[0];
        break;
    }
}

// Blends the rectangle of B from A towards C; false when the three images do not share a depth
// the blends know or do not hold the rectangle.
bool BlendRect(CImage* A, CImage* B, CImage* C, int64_t rx, int64_t ry, int64_t rw, int64_t rh, int32_t d,
               int32_t k, bool bFade)
{
    const uint8_t byBits = B != nullptr ? B->m_byBitsPerPixel : 0;
    if (byBits != 6 && byBits != 8 && byBits != 15 && byBits != 24)
        return false;
    const uint32_t dwBytes = BlendBytes(B);
    if (dwBytes == 0 || BlendBytes(A) != dwBytes || BlendBytes(C) != dwBytes ||
        A->m_byBitsPerPixel != B->m_byBitsPerPixel || C->m_byBitsPerPixel != B->m_byBitsPerPixel)
        return false;
    const int64_t maxX = Min(Min(A->m_wWidth, B->m_wWidth), C->m_wWidth);
    const int64_t maxY = Min(Min(A->m_wHeight, B->m_wHeight), C->m_wHeight);
    const int64_t x0 = Max(rx, 0), y0 = Max(ry, 0);
    const int64_t x1 = Min(rx + rw, maxX), y1 = Min(ry + rh, maxY);
    for (int64_t py = y0; py < y1; ++py)
        for (int64_t px = x0; px < x1; ++px)
            BlendPixel(B->m_byBitsPerPixel, PixelOf(A, px, py, dwBytes), PixelOf(C, px, py, dwBytes),
                       PixelOf(B, px, py, dwBytes), d, k, bFade);
    return true;
}

// The radar's wedge lines, as columns moved per row: 4, 2, 5 per 4, 1, 1 per 2.
int64_t RadarRun(int64_t nLine, int64_t i)
{
    switch (nLine)
    {
    case 0:
        return 4 * i;
    case 1:
        return 2 * i;
    case 2:
        return i + i / 4;
    case 3:
        return i;
    default:
        return i / 2;
    }
}

// The last step drawn by the twinkle; one for all windows, so a repeated step draws nothing new.
int64_t s_lTwinkleLastStep = -1;

// Copies the window of C into B through the pattern of each step of this tick ((position - 1)
// mod the number of patterns); every step adds its pattern, so faster rates skip none.
int MaskSteps(CEffect& effect, unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s,
              unsigned int d, CImage* B, CImage* C, const SMaskSet& set, unsigned int nPatterns,
              unsigned int nRows, bool bWide)
{
    const int64_t first =
        Max(Max(1, static_cast<int64_t>(s) - Max(d, 1) + 1), static_cast<int64_t>(s) - nPatterns + 1);
    for (int64_t t = first; t <= static_cast<int64_t>(s); ++t)
    {
        SMaskImage mask(set.awRows[(t - 1) % nPatterns], nRows, bWide);
        effect.MaskBltIt(B, static_cast<int>(x), static_cast<int>(y), w, h, C, static_cast<int>(x),
                         static_cast<int>(y), &mask.image, 0, 0, 0);
    }
    return 1;
}

} // namespace

// Kaleidoscopes and coalesce: each step lets more of C through its pattern.

int CEffect::Coalesce(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_Coalesce, 16, 8, false);
}

int CEffect::KalSmallDiamond(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_KalSmallDiamond, 8, 8, false);
}

int CEffect::KalLargeDiamond(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_KalLargeDiamond, 16, 16, true);
}

int CEffect::KalDiagonal(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_KalDiagonal, 8, 8, true);
}

int CEffect::KalSpiral(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_KalSpiral, 16, 8, false);
}

int CEffect::KalZigZag(EFFECT_PARAMS)
{
    return MaskSteps(*this, x, y, h, w, s, d, B, C, s_KalZigZag, 16, 8, false);
}

// Twinkle (hold): C with two of every sixteen pixels dark at random places, drawn anew only when
// the step changes. Tiles of 16 x 16 from the window's corner, cut to the window.
int CEffect::Twinkle(EFFECT_PARAMS)
{
    if (static_cast<int64_t>(s) == s_lTwinkleLastStep)
        return 1;
    const SWindow win = MakeWindow(x, y, h, w);
    FillWindow(*this, win, B, COLOR_OFF);
    const int64_t nRows = (win.h - 1) / 16 + 1, nColumns = (win.w - 1) / 16 + 1;
    for (int64_t tr = 0; tr < nRows; ++tr)
        for (int64_t tc = 0; tc < nColumns; ++tc)
        {
            // 16 rows of the table from a random start; rows past its end come from its start.
            const uint32_t dwStart = static_cast<uint32_t>(rand() % 16) * 16 + x % 16;
            uint16_t awRows[16];
            for (uint32_t r = 0; r < 16; ++r)
                awRows[r] = s_awTwinkle[(dwStart + r) % s_awTwinkle.size()];
            SMaskImage mask(awRows, 16, true);
            int64_t tx = win.x + 16 * tc, ty = win.y + 16 * tr, tw = 16, th = 16, sx = 0, sy = 0;
            if (!CutToWindow(win, tx, ty, tw, th, sx, sy))
                continue;
            MaskBltIt(B, static_cast<int>(tx), static_cast<int>(ty), static_cast<unsigned int>(tw),
                      static_cast<unsigned int>(th), C, static_cast<int>(tx), static_cast<int>(ty),
                      &mask.image, 0, 0, 0);
        }
    s_lTwinkleLastStep = s;
    return 1;
}

// Radar: a sweep clockwise from the ray to the right of the centre, six wedges per quadrant; the
// quadrants split the window at its centre (cx, cy).
int CEffect::Radar(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    CopyWindow(*this, win, B, A);
    const int64_t cx = win.x + win.w / 2, cy = win.y + win.h / 2;
    // Every wedge of this tick's steps, so that faster rates skip none.
    const int64_t last = Min(static_cast<int64_t>(s), 23);
    for (int64_t t = Max(0, static_cast<int64_t>(s) - Max(d, 1) + 1); t <= last; ++t)
    {
        const int64_t q = t / 6, k = t % 6;
        const bool bLeft = q == 1 || q == 2, bUpper = q >= 2;
        const SWindow quad{bLeft ? win.x : cx, bUpper ? win.y : cy, bLeft ? cx - win.x : win.x + win.w - cx,
                           bUpper ? cy - win.y : win.y + win.h - cy};
        if (k == 5)
        {
            CopyWindow(*this, quad, B, C);
            continue;
        }
        // Lower right and upper left take the lines from the flattest; the others the reverse.
        const int64_t nLine = (q == 0 || q == 2) ? k : 4 - k;
        for (int64_t i = 0; i < quad.h; ++i)
        {
            const int64_t row = bUpper ? cy - 1 - i : cy + i, run = RadarRun(nLine, i);
            switch (q)
            {
            case 0: // from the line to the right edge
                CopyInPlace(*this, quad, B, cx + run, row, win.x + win.w - cx - run, 1, C);
                break;
            case 1: // from the line to the column left of the centre
                CopyInPlace(*this, quad, B, cx - 1 - run, row, run + 1, 1, C);
                break;
            case 2: // from the left edge to the line
                CopyInPlace(*this, quad, B, win.x, row, cx - run - win.x, 1, C);
                break;
            default: // from the centre column to the line
                CopyInPlace(*this, quad, B, cx, row, run + 1, 1, C);
                break;
            }
        }
    }
    return 1;
}

namespace
{

// Page turn from the top-left corner, mirrored for the other corners: C shows in the corner and
// the back of the page, lit, lies along the fold.
int PageTurn(CEffect& effect, unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s,
             unsigned int d, CImage* A, CImage* B, CImage* C, bool bRight, bool bBottom)
{
    const SWindow win = MakeWindow(x, y, h, w);
    CopyWindow(effect, win, B, A);
    // Past h + w the picture no longer changes.
    const uint64_t qwTurn = 8ull * Min(s, 0xFFFFFF) * Min(d, 0xFFFFFF);
    const int64_t p =
        Min(static_cast<int64_t>(qwTurn < 0x7FFFFFFFull ? qwTurn : 0x7FFFFFFFull), win.h + win.w);
    // Window-relative rectangles of the top-left form, placed in the mirrored corner.
    auto place = [&](int64_t u, int64_t v, int64_t len, int64_t rows, int64_t& dx, int64_t& dy)
    {
        dx = win.x + (bRight ? win.w - u - len : u);
        dy = win.y + (bBottom ? win.h - v - rows : v);
    };
    int64_t c, L, rowBase, dx, dy;
    if (p > win.h)
    {
        c = Min(win.w, p);
        place(0, 0, c, win.h, dx, dy);
        CopyInPlace(effect, win, B, dx, dy, c, win.h, C);
        L = win.h + c - p;
        rowBase = p - c;
    }
    else
    {
        c = p;
        place(0, 0, p, p, dx, dy);
        CopyInPlace(effect, win, B, dx, dy, p, p, C);
        L = p;
        rowBase = 0;
    }
    for (int64_t i = 1; i <= L; ++i)
    {
        place(c - i, rowBase + i - 1, i, 1, dx, dy);
        Fill(effect, win, B, dx, dy, i, 1, COLOR_FULL_ON);
    }
    return 1;
}

// One of the two rows of a diamond of the given radius: rows h / 2 - 1 - j and h / 2 + j of the
// window, from column w / 2 - 1 - radius + j (held at the window's edge), 2 (radius + 1 - j) wide.
void DiamondRows(CEffect& effect, const SWindow& win, int64_t radius, CImage* B, CImage* pSource)
{
    for (int64_t j = 0; j <= radius && j <= win.h; ++j)
    {
        const int64_t start = win.x + Max(0, win.w / 2 - 1 - radius + j), width = 2 * (radius + 1 - j);
        CopyInPlace(effect, win, B, start, win.y + win.h / 2 - 1 - j, width, 1, pSource);
        CopyInPlace(effect, win, B, start, win.y + win.h / 2 + j, width, 1, pSource);
    }
}

} // namespace

int CEffect::PageTurnTopLeft(EFFECT_PARAMS)
{
    return PageTurn(*this, x, y, h, w, s, d, A, B, C, false, false);
}

int CEffect::PageTurnTopRight(EFFECT_PARAMS)
{
    return PageTurn(*this, x, y, h, w, s, d, A, B, C, true, false);
}

int CEffect::PageTurnBottomLeft(EFFECT_PARAMS)
{
    return PageTurn(*this, x, y, h, w, s, d, A, B, C, false, true);
}

int CEffect::PageTurnBottomRight(EFFECT_PARAMS)
{
    return PageTurn(*this, x, y, h, w, s, d, A, B, C, true, true);
}

// Diamond wipes over (h + w) / 2 steps: a diamond of C grows from the centre, or the old content
// shrinks into it.
int CEffect::WandDiamondOut(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t N = (win.h + win.w) / 2;
    if (static_cast<int64_t>(s) == N - 1 && (d == 8 || d == 4))
        return CopyWindow(*this, win, B, C);
    CopyWindow(*this, win, B, A);
    DiamondRows(*this, win, Min(s, win.h + win.w), B, C);
    return 1;
}

int CEffect::WandDiamondIn(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t N = (win.h + win.w) / 2;
    CopyWindow(*this, win, B, C);
    // From the step before the last the old content is gone.
    if (static_cast<int64_t>(s) >= N - 1)
        return 1;
    DiamondRows(*this, win, N - s, B, A);
    return 1;
}

// Wave over h + w steps: C rises from the bottom behind a diagonal front.
int CEffect::Wave(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t pos = Min(s, win.h + win.w);
    int64_t start = win.x, n = pos;
    if (pos > win.h)
    {
        CopyInPlace(*this, win, B, win.x, win.y, pos - win.h, win.h, C);
        start = win.x + pos - win.h;
        n = win.h;
    }
    for (int64_t i = 0; i < n && start + i < win.x + win.w; ++i)
        Copy(*this, win, B, start + i, win.y + win.h - (n - i), 1, n - i, C, start + i, win.y);
    return 1;
}

// Slot machine: three reels that run the new content (C) and the saved old content (D) down by 8
// pixels per unit of time at speeds 1, 2 and 3 until each stops on C.
int CEffect::SlotMachine(EFFECT_PARAMS, CImage* D)
{
    if (D == nullptr)
        return 1;
    const SWindow win = MakeWindow(x, y, h, w);
    if (s == d)
        CopyWindow(*this, win, D, A);
    const int64_t H = win.h + (win.h & 1), n = (H + 1) / 8;
    const int64_t t = static_cast<int64_t>(Min(s, 0xFFFF)) * Min(d, 0xFFFF);
    // Reels too low to spin, or all stopped: the window of C, the columns between reels too.
    if (n == 0 || t >= H)
        return CopyWindow(*this, win, B, C);
    const int64_t q = (win.w / 8) / 3, r = (win.w / 8) % 3;
    const int64_t aWidth[3] = {r == 2 ? 8 * q + 8 : 8 * q, r == 1 ? 8 * q + 8 : 8 * q,
                               r == 2 ? 8 * q + 8 : 8 * q};
    const int64_t aStart[3] = {win.x, win.x + win.w - aWidth[2] - aWidth[1], win.x + win.w - aWidth[2]};
    const bool abStopped[3] = {t >= H / 4 + H / 8, t >= H - H / 4, t >= H};
    for (int k = 0; k < 3; ++k)
    {
        const SWindow reel{aStart[k], win.y, aWidth[k], win.h};
        if (abStopped[k])
        {
            CopyWindow(*this, reel, B, C);
            continue;
        }
        const int64_t tk = (k + 1) * t;
        const int64_t off = 8 * (n - tk % n) - 8;
        bool bUpperNew = tk % (2 * n) < n;
        if ((k == 1 && d % 2 == 0) || (k == 2 && (2 * d + 1) % 3 != 0))
            bUpperNew = !bUpperNew;
        CImage* pUpper = bUpperNew ? C : D;
        CImage* pLower = bUpperNew ? D : C;
        Copy(*this, reel, B, reel.x, reel.y, reel.w, reel.h - off, pUpper, reel.x, reel.y + off);
        Copy(*this, reel, B, reel.x, reel.y + reel.h - off, reel.w, off, pLower, reel.x, reel.y);
    }
    return 1;
}

// Rotations: C turned about a pivot, 5 degrees a step; the last step shows C.

namespace
{

// A rotation of nSteps steps in mode byMode: the old content with C turned over it, and from the
// last step C itself.
int RotateSteps(CEffect& effect, EFFECT_PARAMS, CImage* D, unsigned int nSteps, unsigned char byMode)
{
    if (s >= nSteps)
        return effect.Change(x, y, h, w, s, d, A, B, C);
    CopyWindow(effect, MakeWindow(x, y, h, w), B, A);
    return effect.Rotate(x, y, h, w, s, d, A, B, C, D, byMode);
}

} // namespace

int CEffect::RotateCenterCW(EFFECT_PARAMS, CImage* D)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, D, 36, 1);
}

int CEffect::RotateCenterCCW(EFFECT_PARAMS, CImage* D)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, D, 36, 2);
}

int CEffect::RotateLeftCW(EFFECT_PARAMS)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, nullptr, 18, 3);
}

int CEffect::RotateLeftCCW(EFFECT_PARAMS)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, nullptr, 18, 4);
}

int CEffect::RotateRightCW(EFFECT_PARAMS)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, nullptr, 18, 5);
}

int CEffect::RotateRightCCW(EFFECT_PARAMS)
{
    return RotateSteps(*this, x, y, h, w, s, d, A, B, C, nullptr, 18, 6);
}

int CEffect::Rotate(EFFECT_PARAMS, CImage* D, unsigned char byMode)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t step = Min(s, 36);
    int64_t angle, px, py;
    switch (byMode)
    {
    case 1:
        angle = 5 * step + 175;
        break;
    case 2:
        angle = 185 - 5 * step;
        break;
    case 3:
        angle = 5 * step + 270;
        break;
    case 4:
        angle = -5 * step;
        break;
    case 5:
        angle = 90 - 5 * step;
        break;
    default:
        angle = 5 * step;
        break;
    }
    if (byMode <= 2)
    {
        px = win.x + win.w / 2;
        py = win.y + win.h / 2;
    }
    else
    {
        px = byMode <= 4 ? win.x : win.x + win.w;
        py = win.y + win.h;
    }
    // The centre modes take the background from the work image, the edge modes from A.
    CImage* pBackground = byMode <= 2 ? D : A;
    const float fRadians = static_cast<float>(static_cast<double>(angle) * 3.141592 / 180.0);
    const float fSin = sinf(fRadians), fCos = cosf(fRadians);
    for (int64_t r = win.y; r < win.y + win.h; ++r)
        for (int64_t c = win.x; c < win.x + win.w; ++c)
        {
            const float fdx = static_cast<float>(c - px - 1), fdy = static_cast<float>(r - py - 1);
            const int64_t sx =
                px + static_cast<int64_t>(fdx * fCos + static_cast<float>(static_cast<int64_t>(fdy * fSin)));
            const int64_t sy =
                py + static_cast<int64_t>(-fdx * fSin + static_cast<float>(static_cast<int64_t>(fdy * fCos)));
            if (sx >= win.x && sx < win.x + win.w && sy >= win.y && sy < win.y + win.h)
                Copy(*this, win, B, c, r, 1, 1, C, sx, sy);
            else
                Copy(*this, win, B, c, r, 1, 1, pBackground, c, r);
        }
    return 1;
}

// Fade over 62 steps, over the whole images: odd steps show A, even steps move every pixel a
// share 1 / k of the way towards C, k = (31 - s) / 2, until C is reached.
int CEffect::Fade(EFFECT_PARAMS)
{
    if (A == nullptr || B == nullptr || C == nullptr)
        return 1;
    const int64_t step = Min(s, 64);
    const int32_t k = static_cast<int32_t>((31 - step) / 2);
    // Odd steps show A; so does a redraw without a step (a waiting tick of a window).
    if ((step & 1) != 0 || d == 0)
        return BitBltIt(B, 0, 0, A->m_wWidth, A->m_wHeight, A, 0, 0, 0, COPY_KEY);
    if (k < 1)
        return BitBltIt(B, 0, 0, C->m_wWidth, C->m_wHeight, C, 0, 0, 0, COPY_KEY);
    if (!BlendRect(A, B, C, 0, 0, B->m_wWidth, B->m_wHeight, static_cast<int32_t>(Min(d, 255)), k, true))
        return Change(x, y, h, w, s, d, A, B, C);
    return 1;
}

// Gradient transitions: a region growing from one edge (0 bottom rows, 1 top rows, 2 right
// columns, 3 left columns) whose pixels keep moving towards C.
int CEffect::GradientTransition(unsigned char byDirection, EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    if (A == nullptr || A->m_byBitsPerPixel < 6)
        return CopyWindow(*this, win, B, C);
    const bool bRows = byDirection <= 1;
    const int64_t extent = bRows ? A->m_wHeight : A->m_wWidth;
    const int64_t span = bRows ? win.h : win.w;
    const int64_t step = Min(s, span);
    const int64_t k = (extent - step) / 2;
    // The last step shows C also where the window is smaller than the image.
    if (k < 1 || step >= span)
        return CopyWindow(*this, win, B, C);
    SWindow region = win;
    switch (byDirection)
    {
    case 0:
        region = SWindow{win.x, win.y + win.h - step, win.w, step};
        break;
    case 1:
        region = SWindow{win.x, win.y, win.w, step};
        break;
    case 2:
        region = SWindow{win.x + win.w - step, win.y, step, win.h};
        break;
    default:
        region = SWindow{win.x, win.y, step, win.h};
        break;
    }
    if (!BlendRect(A, B, C, region.x, region.y, region.w, region.h, static_cast<int32_t>(Min(d, 255)),
                   static_cast<int32_t>(Min(k, 0x7FFFFFFF)), false))
        CopyWindow(*this, region, B, C);
    return 1;
}

int CEffect::GradientUpTransition(EFFECT_PARAMS)
{
    return GradientTransition(0, x, y, h, w, s, d, A, B, C);
}

int CEffect::GradientDownTransition(EFFECT_PARAMS)
{
    return GradientTransition(1, x, y, h, w, s, d, A, B, C);
}

int CEffect::GradientLeftTransition(EFFECT_PARAMS)
{
    return GradientTransition(2, x, y, h, w, s, d, A, B, C);
}

int CEffect::GradientRightTransition(EFFECT_PARAMS)
{
    return GradientTransition(3, x, y, h, w, s, d, A, B, C);
}
