// The effect table (step counts, slow effects, dispatch) and the effects that slide, push, wipe,
// blink and frame a window. The pattern, geometric, rotation and blending effects are in
// EffectPattern.cpp.
#include "Effect.h"

#include "Message.h"
#include "effect_draw.h"

using namespace effect_draw;

namespace
{

// Step classes of the ids: how the step count follows from the window's size.
enum StepClass : int8_t
{
    STEPS_ONE = -1,
    STEPS_EIGHT = 0,
    STEPS_HEIGHT = 1,
    STEPS_WIDTH = 2,
    STEPS_HALF_HEIGHT = 3,
    STEPS_HALF_WIDTH = 4,
    STEPS_EIGHTHS = 5,
    STEPS_PAGE = 6,
    STEPS_EVEN_HEIGHT = 7,
    STEPS_24 = 8,
    STEPS_7 = 9,
    STEPS_16 = 10,
    STEPS_HALF_PERIMETER = 11,
    STEPS_62 = 12,
    STEPS_4 = 13,
    STEPS_36 = 14,
    STEPS_18 = 15,
    STEPS_PERIMETER = 16,
};

const int8_t s_abyStepClass[EFFECT_ID_COUNT] = {
    STEPS_ONE,
    STEPS_ONE,
    STEPS_16,
    STEPS_EIGHT,
    STEPS_EIGHT,
    STEPS_EIGHT,
    STEPS_EIGHT,
    STEPS_WIDTH,
    STEPS_WIDTH,
    STEPS_HEIGHT, // 0-9
    STEPS_HEIGHT,
    STEPS_WIDTH,
    STEPS_WIDTH,
    STEPS_HEIGHT,
    STEPS_HEIGHT,
    STEPS_WIDTH,
    STEPS_WIDTH,
    STEPS_HEIGHT,
    STEPS_HEIGHT,
    STEPS_HALF_WIDTH, // 10-19
    STEPS_HALF_WIDTH,
    STEPS_HALF_HEIGHT,
    STEPS_HALF_HEIGHT,
    STEPS_WIDTH,
    STEPS_WIDTH,
    STEPS_HEIGHT,
    STEPS_HEIGHT,
    STEPS_HALF_WIDTH,
    STEPS_HALF_WIDTH,
    STEPS_HALF_HEIGHT, // 20-29
    STEPS_HALF_HEIGHT,
    STEPS_EIGHTHS,
    STEPS_EIGHTHS,
    STEPS_EIGHTHS,
    STEPS_EIGHTHS,
    STEPS_EIGHTHS,
    STEPS_EIGHTHS,
    STEPS_PAGE,
    STEPS_PAGE,
    STEPS_PAGE, // 30-39
    STEPS_PAGE,
    STEPS_HEIGHT,
    STEPS_HEIGHT,
    STEPS_EVEN_HEIGHT,
    STEPS_24,
    STEPS_16,
    STEPS_EIGHT,
    STEPS_16,
    STEPS_16,
    STEPS_EIGHT, // 40-49
    STEPS_HALF_PERIMETER,
    STEPS_HALF_PERIMETER,
    STEPS_HEIGHT,
    STEPS_62,
    STEPS_WIDTH,
    STEPS_WIDTH,
    STEPS_36,
    STEPS_36,
    STEPS_18,
    STEPS_18, // 50-59
    STEPS_18,
    STEPS_18,
    STEPS_ONE,
    STEPS_ONE,
    STEPS_ONE,
    STEPS_ONE,
    STEPS_ONE,
    STEPS_HEIGHT,
    STEPS_WIDTH,
    STEPS_WIDTH, // 60-69
    STEPS_PERIMETER,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4,
    STEPS_4, // 70-79
    STEPS_4,
    STEPS_ONE, // 80-81
};

// Moves C into a window (or a band of it) from one edge. The axis is the window's width or, when
// bVertical, its height. bToStart: the content moves towards the left or top edge, so C enters at
// the right or bottom; otherwise the reverse. bPushOld: the old content (A) moves by the step
// size d; otherwise it stays where it is, covered. bSlideNew: C slides in, its leading s lines
// first; otherwise C appears in place.
void SlideEdge(CEffect& effect, const SWindow& win, bool bVertical, bool bToStart, bool bPushOld,
               bool bSlideNew, int64_t s, int64_t d, CImage* A, CImage* B, CImage* C)
{
    const int64_t n = bVertical ? win.h : win.w;
    const int64_t base = bVertical ? win.y : win.x;
    s = Min(Max(s, 0), n);
    d = Min(Max(d, 0), s);
    // Copies the lines [dst, dst + len) of the axis from the lines starting at src of the image.
    auto lines = [&](int64_t dst, int64_t len, CImage* pSource, int64_t src)
    {
        if (bVertical)
            Copy(effect, win, B, win.x, dst, win.w, len, pSource, win.x, src);
        else
            Copy(effect, win, B, dst, win.y, len, win.h, pSource, src, win.y);
    };
    if (bToStart)
    {
        if (bPushOld)
            lines(base, n - s, A, base + d);
        lines(base + n - s, s, C, bSlideNew ? base : base + n - s);
    }
    else
    {
        if (bPushOld)
            lines(base + s, n - s, A, base + s - d);
        lines(base, s, C, bSlideNew ? base + n - s : base);
    }
}

// The two-sided members. bOut: C shows in the central 2s lines and A's halves move outwards;
// otherwise C shows in the outer s lines at each side and A's halves move towards the centre.
void SlideTwoSided(CEffect& effect, const SWindow& win, bool bVertical, bool bOut, bool bPushOld, int64_t s,
                   int64_t d, CImage* A, CImage* B, CImage* C)
{
    const int64_t n = bVertical ? win.h : win.w;
    const int64_t base = bVertical ? win.y : win.x;
    const int64_t centre = base + n / 2;
    // The step that is drawn four lines further when eight steps are made at a time.
    if (bVertical && d == 8 && s == n / 2 - 1)
        s += 4;
    s = Max(s, 0);
    d = Min(Max(d, 0), s);
    auto lines = [&](CImage* pSource, int64_t dst, int64_t len, int64_t src)
    {
        if (bVertical)
            Copy(effect, win, B, win.x, dst, win.w, len, pSource, win.x, src);
        else
            Copy(effect, win, B, dst, win.y, len, win.h, pSource, src, win.y);
    };
    if (bOut)
    {
        if (bPushOld)
        {
            lines(A, base, centre - s - base, base + d);
            lines(A, centre + s, base + n - centre - s, centre + s - d);
        }
        lines(C, centre - s, 2 * s, centre - s);
    }
    else
    {
        if (bPushOld)
        {
            lines(A, base + s, centre - base - s, base + s - d);
            lines(A, centre, base + n - s - centre, centre + d);
        }
        lines(C, base, s, base);
        lines(C, base + n - s, s, base + n - s);
    }
}

// The splice family: bands of the given size across the window (rows of bands when bVertical is
// clear, columns of bands otherwise); C enters the even bands from the left or top and the odd
// ones from the right or bottom, pushing A.
void Splice(CEffect& effect, const SWindow& win, bool bVertical, int64_t band, int64_t s, int64_t d,
            CImage* A, CImage* B, CImage* C)
{
    CopyWindow(effect, win, B, A);
    const int64_t extent = bVertical ? win.w : win.h;
    // A window too small for the band size is one band.
    if (band <= 0)
        band = extent;
    for (int64_t k = 0; band > 0 && k * band < extent; ++k)
    {
        const int64_t start = k * band, len = Min(band, extent - start);
        const SWindow part =
            bVertical ? SWindow{win.x + start, win.y, len, win.h} : SWindow{win.x, win.y + start, win.w, len};
        const bool bOdd = (k & 1) != 0;
        SlideEdge(effect, part, bVertical, bOdd, true, true, s, d, A, B, C);
    }
}

// The venetian family: bands of 8 lines from the window's top (or left) edge, each showing s
// lines of the same band of C.
void Venetian(CEffect& effect, const SWindow& win, bool bVertical, bool bToStart, int64_t s, CImage* A,
              CImage* B, CImage* C, bool bBlankFirst)
{
    if (bBlankFirst)
        FillWindow(effect, win, B, COLOR_OFF);
    else
        CopyWindow(effect, win, B, A);
    const int64_t extent = bVertical ? win.h : win.w;
    for (int64_t start = 0; start < extent; start += 8)
    {
        const int64_t len = Min(8, extent - start);
        const SWindow part =
            bVertical ? SWindow{win.x, win.y + start, win.w, len} : SWindow{win.x + start, win.y, len, win.h};
        SlideEdge(effect, part, bVertical, bToStart, false, true, s, 0, A, B, C);
    }
}

// The zooms out from the top or the bottom edge over (w + 7) / 8 steps: two corners of C, qx x
// qy, grow on each side of the centre column along the edge (the top edge shows C's bottom
// corners, the bottom edge (bBottom) its top corners). The last step shows the window of C.
int ZoomEdgeOut(CEffect& effect, const SWindow& win, bool bBottom, int64_t s, CImage* A, CImage* B, CImage* C)
{
    const int64_t N = (win.w + 7) / 8;
    if (s >= N)
        return CopyWindow(effect, win, B, C);
    CopyWindow(effect, win, B, A);
    const int64_t cx = win.x + win.w / 2;
    const int64_t qx = (s * (win.w / 2)) / N, qy = (s * win.h) / N;
    const int64_t dy = bBottom ? win.y + win.h - qy : win.y;
    const int64_t srcY = bBottom ? win.y : win.y + win.h - qy;
    Copy(effect, win, B, cx - qx, dy, qx, qy, C, win.x, srcY);
    return Copy(effect, win, B, cx, dy, qx, qy, C, win.x + win.w - qx, srcY);
}

// The zooms in at the top or the bottom edge (bBottom) over (w + 7) / 8 steps: C with A's two
// halves, qw x qh, over it; they shrink towards the centre column and towards that edge.
int ZoomEdgeIn(CEffect& effect, const SWindow& win, bool bBottom, int64_t s, CImage* A, CImage* B, CImage* C)
{
    const int64_t N = (win.w + 7) / 8;
    CopyWindow(effect, win, B, C);
    if (s >= N)
        return 1;
    const int64_t cx = win.x + win.w / 2;
    const int64_t kx = (win.w / 2) / N, ky = (win.h & ~static_cast<int64_t>(1)) / N;
    const int64_t sx = s * kx, sy = s * ky;
    const int64_t qw = win.w / 2 - sx, qh = win.h - sy;
    const int64_t dy = bBottom ? win.y + sy : win.y;
    const int64_t srcY = bBottom ? win.y + sy - ky : win.y + ky;
    Copy(effect, win, B, win.x + sx, dy, qw, qh, A, win.x + sx - kx, srcY);
    return Copy(effect, win, B, cx, dy, qw, qh, A, cx + kx, srcY);
}

// The lit squares of a marquee border, t x t, inside the window.
void Square(CEffect& effect, const SWindow& win, CImage* B, int64_t sx, int64_t sy, int64_t t)
{
    Fill(effect, win, B, sx, sy, t, t, COLOR_FULL_ON);
}

// The four border strips of a marquee, t thick, filled with off.
void BorderStrips(CEffect& effect, const SWindow& win, CImage* B, int64_t t)
{
    Fill(effect, win, B, win.x, win.y, win.w, t, COLOR_OFF);
    Fill(effect, win, B, win.x, win.y, t, win.h, COLOR_OFF);
    Fill(effect, win, B, win.x + win.w - t, win.y, t, win.h, COLOR_OFF);
    Fill(effect, win, B, win.x, win.y + win.h - t, win.w, t, COLOR_OFF);
}

} // namespace

CEffect::CEffect(CDisplay* pDisplay) : m_pDisplay(pDisplay), m_pbControlCode(nullptr) {}

CEffect::~CEffect() {}

unsigned int CEffect::GetEffectSteps(unsigned int id, unsigned int h, unsigned int w)
{
    if (id >= EFFECT_ID_COUNT)
        id = 0;
    switch (s_abyStepClass[id])
    {
    case STEPS_EIGHT:
        return 8;
    case STEPS_HEIGHT:
        return h;
    case STEPS_WIDTH:
        return w;
    case STEPS_HALF_HEIGHT:
        return (h + 1) / 2;
    case STEPS_HALF_WIDTH:
        return (w + 1) / 2;
    case STEPS_EIGHTHS:
        return (w + 7) / 8;
    case STEPS_PAGE:
        return (h + w + 7) / 8;
    case STEPS_EVEN_HEIGHT:
        return (h + 1) & ~1u;
    case STEPS_24:
        return 24;
    case STEPS_7:
        return 7;
    case STEPS_16:
        return 16;
    case STEPS_HALF_PERIMETER:
        return (h + w) / 2;
    case STEPS_62:
        return 62;
    case STEPS_4:
        return 4;
    case STEPS_36:
        return 36;
    case STEPS_18:
        return 18;
    case STEPS_PERIMETER:
        return h + w;
    default:
        return 1;
    }
}

int CEffect::IsSlowEffect(unsigned char id)
{
    if (id >= 2 && id <= 6)
        return 1;
    if (id >= 31 && id <= 40)
        return 1;
    if (id >= 43 && id <= 49)
        return 1;
    if (id >= 72 && id <= 80)
        return 1;
    return 0;
}

int CEffect::DoEffect(unsigned int id, unsigned int x, unsigned int y, unsigned int h, unsigned int w,
                      unsigned int s, unsigned int d, CImage* A, CImage* B, CImage* C, CImage* D)
{
    switch (id)
    {
    case 1:
        return Blank(x, y, h, w, s, d, A, B, C);
    case 2:
        return Coalesce(x, y, h, w, s, d, A, B, C);
    case 3:
        return VenetianLeft(x, y, h, w, s, d, A, B, C);
    case 4:
        return VenetianRight(x, y, h, w, s, d, A, B, C);
    case 5:
        return VenetianUp(x, y, h, w, s, d, A, B, C);
    case 6:
        return VenetianDown(x, y, h, w, s, d, A, B, C);
    case 7:
        return RollLeft(x, y, h, w, s, d, A, B, C);
    case 8:
        return RollRight(x, y, h, w, s, d, A, B, C);
    case 9:
        return RollUp(x, y, h, w, s, d, A, B, C);
    case 10:
        return RollDown(x, y, h, w, s, d, A, B, C);
    case 11:
        return ScrollLeft(x, y, h, w, s, d, A, B, C);
    case 12:
        return ScrollRight(x, y, h, w, s, d, A, B, C);
    case 13:
        return ScrollUp(x, y, h, w, s, d, A, B, C);
    case 14:
        return ScrollDown(x, y, h, w, s, d, A, B, C);
    case 15:
        return WandLeft(x, y, h, w, s, d, A, B, C);
    case 16:
        return WandRight(x, y, h, w, s, d, A, B, C);
    case 17:
        return WandUp(x, y, h, w, s, d, A, B, C);
    case 18:
        return WandDown(x, y, h, w, s, d, A, B, C);
    case 19:
        return WandIn(x, y, h, w, s, d, A, B, C);
    case 20:
        return WandOut(x, y, h, w, s, d, A, B, C);
    case 21:
        return WandClose(x, y, h, w, s, d, A, B, C);
    case 22:
        return WandOpen(x, y, h, w, s, d, A, B, C);
    case 23:
        return UnveilLeft(x, y, h, w, s, d, A, B, C);
    case 24:
        return UnveilRight(x, y, h, w, s, d, A, B, C);
    case 25:
        return UnveilUp(x, y, h, w, s, d, A, B, C);
    case 26:
        return UnveilDown(x, y, h, w, s, d, A, B, C);
    case 27:
        return UnveilIn(x, y, h, w, s, d, A, B, C);
    case 28:
        return UnveilOut(x, y, h, w, s, d, A, B, C);
    case 29:
        return UnveilClose(x, y, h, w, s, d, A, B, C);
    case 30:
        return UnveilOpen(x, y, h, w, s, d, A, B, C);
    case 31:
        return ZoomTopOut(x, y, h, w, s, d, A, B, C);
    case 32:
        return ZoomCenterOut(x, y, h, w, s, d, A, B, C);
    case 33:
        return ZoomBottomOut(x, y, h, w, s, d, A, B, C);
    case 34:
        return ZoomTopIn(x, y, h, w, s, d, A, B, C);
    case 35:
        return ZoomCenterIn(x, y, h, w, s, d, A, B, C);
    case 36:
        return ZoomBottomIn(x, y, h, w, s, d, A, B, C);
    case 37:
        return PageTurnBottomLeft(x, y, h, w, s, d, A, B, C);
    case 38:
        return PageTurnBottomRight(x, y, h, w, s, d, A, B, C);
    case 39:
        return PageTurnTopLeft(x, y, h, w, s, d, A, B, C);
    case 40:
        return PageTurnTopRight(x, y, h, w, s, d, A, B, C);
    case 41:
        return SpliceVerticalNarrow(x, y, h, w, s, d, A, B, C);
    case 42:
        return SpliceVerticalWide(x, y, h, w, s, d, A, B, C);
    case 43:
        return SlotMachine(x, y, h, w, s, d, A, B, C, D);
    case 44:
        return Radar(x, y, h, w, s, d, A, B, C);
    case 45:
        return KalLargeDiamond(x, y, h, w, s, d, A, B, C);
    case 46:
        return KalSmallDiamond(x, y, h, w, s, d, A, B, C);
    case 47:
        return KalSpiral(x, y, h, w, s, d, A, B, C);
    case 48:
        return KalZigZag(x, y, h, w, s, d, A, B, C);
    case 49:
        return KalDiagonal(x, y, h, w, s, d, A, B, C);
    case 50:
        return WandDiamondOut(x, y, h, w, s, d, A, B, C);
    case 51:
        return WandDiamondIn(x, y, h, w, s, d, A, B, C);
    case 52:
        return GradientUpTransition(x, y, h, w, s, d, A, B, C);
    case 53:
        return Fade(x, y, h, w, s, d, A, B, C);
    case 54:
        return SpliceHorizontalNarrow(x, y, h, w, s, d, A, B, C);
    case 55:
        return SpliceHorizontalWide(x, y, h, w, s, d, A, B, C);
    case 56:
        return RotateCenterCW(x, y, h, w, s, d, A, B, C, D);
    case 57:
        return RotateCenterCCW(x, y, h, w, s, d, A, B, C, D);
    case 58:
        return RotateLeftCW(x, y, h, w, s, d, A, B, C);
    case 59:
        return RotateLeftCCW(x, y, h, w, s, d, A, B, C);
    case 60:
        return RotateRightCCW(x, y, h, w, s, d, A, B, C);
    case 61:
        return RotateRightCW(x, y, h, w, s, d, A, B, C);
    case 67:
        return GradientDownTransition(x, y, h, w, s, d, A, B, C);
    case 68:
        return GradientLeftTransition(x, y, h, w, s, d, A, B, C);
    case 69:
        return GradientRightTransition(x, y, h, w, s, d, A, B, C);
    case 70:
        return Wave(x, y, h, w, s, d, A, B, C);
    case 72:
        return Twinkle(x, y, h, w, s, d, A, B, C);
    case 73:
        return FlashOff(x, y, h, w, s, d, A, B, C);
    case 74:
        return FlashOn(x, y, h, w, s, d, A, B, C);
    case 75:
        return FlashInvert(x, y, h, w, s, d, A, B, C);
    case 76:
        return BijouSCW(x, y, h, w, s, d, A, B, C);
    case 77:
        return BijouSCCW(x, y, h, w, s, d, A, B, C);
    case 78:
        return BijouDCW(x, y, h, w, s, d, A, B, C);
    case 79:
        return BijouDCCW(x, y, h, w, s, d, A, B, C);
    case 80:
        return Quake(x, y, h, w, s, d, A, B, C);
    default:
        // 0, the random and travelling ids, hold still (71) and anything unknown.
        return Change(x, y, h, w, s, d, A, B, C);
    }
}

// Single-step and whole-window effects.

int CEffect::Change(EFFECT_PARAMS)
{
    return CopyWindow(*this, MakeWindow(x, y, h, w), B, C);
}

int CEffect::Blank(EFFECT_PARAMS)
{
    return FillWindow(*this, MakeWindow(x, y, h, w), B, COLOR_OFF);
}

int CEffect::FlashOff(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    return (s & 1) == 0 ? CopyWindow(*this, win, B, C) : FillWindow(*this, win, B, COLOR_OFF);
}

int CEffect::FlashOn(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    return (s & 1) == 0 ? CopyWindow(*this, win, B, C) : FillWindow(*this, win, B, COLOR_FULL_ON);
}

int CEffect::FlashInvert(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    int nResult = CopyWindow(*this, win, B, C);
    if ((s & 1) != 0)
        nResult = FillWindow(*this, win, B, COLOR_INVERT);
    return nResult;
}

int CEffect::Quake(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t k = s % 3;
    FillWindow(*this, win, B, COLOR_OFF);
    return Copy(*this, win, B, win.x, win.y, win.w - k, win.h - k, C, win.x + k, win.y + k);
}

// Covering and pushing from one edge: (vertical, towards start, push old, slide new).

int CEffect::ScrollLeft(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, true, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::ScrollRight(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, false, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::ScrollUp(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, true, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::ScrollDown(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, false, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::RollLeft(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, true, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::RollRight(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, false, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::RollUp(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, true, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::RollDown(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, false, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilLeft(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, true, true, false, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilRight(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, false, true, false, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilUp(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, true, true, false, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilDown(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, false, true, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandLeft(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, true, false, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandRight(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), false, false, false, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandUp(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, true, false, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandDown(EFFECT_PARAMS)
{
    SlideEdge(*this, MakeWindow(x, y, h, w), true, false, false, false, s, d, A, B, C);
    return 1;
}

// Two-sided members: (vertical, out, push old).

int CEffect::UnveilIn(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), false, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilOut(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), false, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilClose(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), true, false, true, s, d, A, B, C);
    return 1;
}

int CEffect::UnveilOpen(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), true, true, true, s, d, A, B, C);
    return 1;
}

int CEffect::WandIn(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), false, false, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandOut(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), false, true, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandClose(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), true, false, false, s, d, A, B, C);
    return 1;
}

int CEffect::WandOpen(EFFECT_PARAMS)
{
    SlideTwoSided(*this, MakeWindow(x, y, h, w), true, true, false, s, d, A, B, C);
    return 1;
}

// Splices: horizontal bands of a quarter or an eighth of the height, vertical bands of an eighth
// or a sixteenth of the width.

int CEffect::SpliceHorizontalWide(EFFECT_PARAMS)
{
    Splice(*this, MakeWindow(x, y, h, w), false, h / 4, s, d, A, B, C);
    return 1;
}

int CEffect::SpliceHorizontalNarrow(EFFECT_PARAMS)
{
    Splice(*this, MakeWindow(x, y, h, w), false, h / 8, s, d, A, B, C);
    return 1;
}

int CEffect::SpliceVerticalWide(EFFECT_PARAMS)
{
    Splice(*this, MakeWindow(x, y, h, w), true, w / 8, s, d, A, B, C);
    return 1;
}

int CEffect::SpliceVerticalNarrow(EFFECT_PARAMS)
{
    Splice(*this, MakeWindow(x, y, h, w), true, w / 16, s, d, A, B, C);
    return 1;
}

// Venetian blinds. The horizontal ones start from a blank window for messages in the control-code
// form.

int CEffect::VenetianLeft(EFFECT_PARAMS)
{
    Venetian(*this, MakeWindow(x, y, h, w), false, true, s, A, B, C, IsControlCode());
    return 1;
}

int CEffect::VenetianRight(EFFECT_PARAMS)
{
    Venetian(*this, MakeWindow(x, y, h, w), false, false, s, A, B, C, IsControlCode());
    return 1;
}

int CEffect::VenetianUp(EFFECT_PARAMS)
{
    Venetian(*this, MakeWindow(x, y, h, w), true, true, s, A, B, C, false);
    return 1;
}

int CEffect::VenetianDown(EFFECT_PARAMS)
{
    Venetian(*this, MakeWindow(x, y, h, w), true, false, s, A, B, C, false);
    return 1;
}

// Zooms over (w + 7) / 8 steps. The last step shows the whole window of C: the quarter and half
// sizes lose a line at odd sizes and the shrinking steps need not reach the centre exactly.

int CEffect::ZoomCenterOut(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t N = (win.w + 7) / 8;
    if (static_cast<int64_t>(s) >= N)
        return CopyWindow(*this, win, B, C);
    CopyWindow(*this, win, B, A);
    const int64_t cx = win.x + win.w / 2, cy = win.y + win.h / 2;
    const int64_t qx = (s * (win.w / 2)) / N, qy = (s * (win.h / 2)) / N;
    Copy(*this, win, B, cx - qx, cy - qy, qx, qy, C, win.x, win.y);
    Copy(*this, win, B, cx - qx, cy, qx, qy, C, win.x, win.y + win.h - qy);
    Copy(*this, win, B, cx, cy - qy, qx, qy, C, win.x + win.w - qx, win.y);
    return Copy(*this, win, B, cx, cy, qx, qy, C, win.x + win.w - qx, win.y + win.h - qy);
}

int CEffect::ZoomTopOut(EFFECT_PARAMS)
{
    return ZoomEdgeOut(*this, MakeWindow(x, y, h, w), false, s, A, B, C);
}

int CEffect::ZoomBottomOut(EFFECT_PARAMS)
{
    return ZoomEdgeOut(*this, MakeWindow(x, y, h, w), true, s, A, B, C);
}

int CEffect::ZoomCenterIn(EFFECT_PARAMS)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t N = (win.w + 7) / 8;
    CopyWindow(*this, win, B, C);
    if (static_cast<int64_t>(s) >= N)
        return 1;
    const int64_t cx = win.x + win.w / 2, cy = win.y + win.h / 2;
    const int64_t kx = (win.w / 2) / N, ky = (win.h / 2) / N;
    const int64_t sx = s * kx, sy = s * ky;
    const int64_t qw = win.w / 2 - sx, qh = win.h / 2 - sy;
    Copy(*this, win, B, win.x + sx, win.y + sy, qw, qh, A, win.x + sx - kx, win.y + sy - ky);
    Copy(*this, win, B, win.x + sx, cy, qw, qh, A, win.x + sx - kx, cy + ky);
    Copy(*this, win, B, cx, win.y + sy, qw, qh, A, cx + kx, win.y + sy - ky);
    return Copy(*this, win, B, cx, cy, qw, qh, A, cx + kx, cy + ky);
}

int CEffect::ZoomTopIn(EFFECT_PARAMS)
{
    return ZoomEdgeIn(*this, MakeWindow(x, y, h, w), false, s, A, B, C);
}

int CEffect::ZoomBottomIn(EFFECT_PARAMS)
{
    return ZoomEdgeIn(*this, MakeWindow(x, y, h, w), true, s, A, B, C);
}

// Marquee borders: C with a border of lit squares that run around the window by t pixels a step.

int CEffect::BijouSCW(EFFECT_PARAMS)
{
    Change(x, y, h, w, s, d, A, B, C);
    return BijouCW(x, y, h, w, s, B, false);
}

int CEffect::BijouSCCW(EFFECT_PARAMS)
{
    Change(x, y, h, w, s, d, A, B, C);
    return BijouCCW(x, y, h, w, s, B, false);
}

int CEffect::BijouDCW(EFFECT_PARAMS)
{
    Change(x, y, h, w, s, d, A, B, C);
    return BijouCW(x, y, h, w, s, B, true);
}

int CEffect::BijouDCCW(EFFECT_PARAMS)
{
    Change(x, y, h, w, s, d, A, B, C);
    return BijouCCW(x, y, h, w, s, B, true);
}

int CEffect::BijouCW(unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s,
                     CImage* B, bool bDouble)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t t = bDouble ? 2 : 1, p = 4 * t;
    const int64_t st = static_cast<int64_t>(s) * t;
    const int64_t o = st % p, oRight = (st + t) % p, oBottom = (st + 3 * t) % p;
    BorderStrips(*this, win, B, t);
    for (int64_t k = 0; k * p < win.w - o; ++k)
        Square(*this, win, B, win.x + o + k * p, win.y, t);
    for (int64_t k = 0; k * p < win.h - oRight; ++k)
        Square(*this, win, B, win.x + win.w - t, win.y + oRight + k * p, t);
    for (int64_t k = 0; win.w - t - k * p > p; ++k)
        Square(*this, win, B, win.x + win.w - t - oBottom - k * p, win.y + win.h - t, t);
    for (int64_t k = 0; win.h - t - k * p > p; ++k)
        Square(*this, win, B, win.x, win.y + win.h - t - o - k * p, t);
    return 1;
}

int CEffect::BijouCCW(unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s,
                      CImage* B, bool bDouble)
{
    const SWindow win = MakeWindow(x, y, h, w);
    const int64_t t = bDouble ? 2 : 1, p = 4 * t;
    const int64_t st = static_cast<int64_t>(s) * t;
    const int64_t o = st % p, o1 = (st + t) % p, o2 = (st + 2 * t) % p;
    BorderStrips(*this, win, B, t);
    for (int64_t k = 0; win.w - t - k * p > p; ++k)
        Square(*this, win, B, win.x + win.w - t - o1 - k * p, win.y, t);
    for (int64_t k = 0; k * p < win.h - o1; ++k)
        Square(*this, win, B, win.x, win.y + o1 + k * p, t);
    for (int64_t k = 0; win.h - t - k * p > p; ++k)
        Square(*this, win, B, win.x + win.w - t, win.y + win.h - t - o - k * p, t);
    for (int64_t k = 0; k * p < win.w - o2; ++k)
        Square(*this, win, B, win.x + o2 + k * p, win.y + win.h - t, t);
    return 1;
}
