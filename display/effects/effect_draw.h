// Drawing helpers of the transition effects: block copies and fills cut to the effect's window,
// so that no effect draws outside its window whatever its geometry gives at small sizes.
#pragma once

#include "Effect.h"

#include <cstdint>

// The common arguments of the effect methods (see CEffect::DoEffect).
#define EFFECT_PARAMS                                                                                        \
    unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s, unsigned int d,          \
        CImage *A, CImage *B, CImage *C

namespace effect_draw
{

// Key passed with copies that use no transparency.
const unsigned short COPY_KEY = 0x2104;

// The effect's window, in image coordinates, wide enough for any sum of coordinates.
struct SWindow
{
    int64_t x;
    int64_t y;
    int64_t w;
    int64_t h;
};

inline SWindow MakeWindow(unsigned int x, unsigned int y, unsigned int h, unsigned int w)
{
    return SWindow{static_cast<int64_t>(x), static_cast<int64_t>(y), static_cast<int64_t>(w),
                   static_cast<int64_t>(h)};
}

inline int64_t Min(int64_t a, int64_t b)
{
    return a < b ? a : b;
}
inline int64_t Max(int64_t a, int64_t b)
{
    return a > b ? a : b;
}

// Cuts the rectangle (dx, dy, w, h) to the window and the source origin (sx, sy) with it; false
// when nothing is left.
inline bool CutToWindow(const SWindow& win, int64_t& dx, int64_t& dy, int64_t& w, int64_t& h, int64_t& sx,
                        int64_t& sy)
{
    if (dx < win.x)
    {
        w -= win.x - dx;
        sx += win.x - dx;
        dx = win.x;
    }
    if (dy < win.y)
    {
        h -= win.y - dy;
        sy += win.y - dy;
        dy = win.y;
    }
    if (dx + w > win.x + win.w)
        w = win.x + win.w - dx;
    if (dy + h > win.y + win.h)
        h = win.y + win.h - dy;
    // A source origin before the image start moves the rectangle, as the copy cannot read there.
    if (sx < 0)
    {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0)
    {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    return w > 0 && h > 0 && dx <= INT32_MAX && dy <= INT32_MAX && sx <= INT32_MAX && sy <= INT32_MAX;
}

// Copies a w x h rectangle of pSource at (sx, sy) to (dx, dy) of pDest, inside the window only.
inline int Copy(CEffect& effect, const SWindow& win, CImage* pDest, int64_t dx, int64_t dy, int64_t w,
                int64_t h, CImage* pSource, int64_t sx, int64_t sy)
{
    if (!CutToWindow(win, dx, dy, w, h, sx, sy))
        return 1;
    return effect.BitBltIt(pDest, static_cast<int>(dx), static_cast<int>(dy), static_cast<unsigned int>(w),
                           static_cast<unsigned int>(h), pSource, static_cast<int>(sx), static_cast<int>(sy),
                           0, COPY_KEY);
}

// Copies the rectangle from the same place of pSource.
inline int CopyInPlace(CEffect& effect, const SWindow& win, CImage* pDest, int64_t dx, int64_t dy, int64_t w,
                       int64_t h, CImage* pSource)
{
    return Copy(effect, win, pDest, dx, dy, w, h, pSource, dx, dy);
}

// Copies the whole window from the same place of pSource.
inline int CopyWindow(CEffect& effect, const SWindow& win, CImage* pDest, CImage* pSource)
{
    return CopyInPlace(effect, win, pDest, win.x, win.y, win.w, win.h, pSource);
}

// Fills the rectangle, inside the window only, with a colour code.
inline int Fill(CEffect& effect, const SWindow& win, CImage* pDest, int64_t dx, int64_t dy, int64_t w,
                int64_t h, unsigned long dwColor)
{
    int64_t sx = 0, sy = 0;
    if (!CutToWindow(win, dx, dy, w, h, sx, sy))
        return 1;
    return effect.PatBltIt(pDest, static_cast<int>(dx), static_cast<int>(dy), static_cast<unsigned int>(w),
                           static_cast<unsigned int>(h), dwColor);
}

inline int FillWindow(CEffect& effect, const SWindow& win, CImage* pDest, unsigned long dwColor)
{
    return Fill(effect, win, pDest, win.x, win.y, win.w, win.h, dwColor);
}

} // namespace effect_draw
