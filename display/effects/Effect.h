// The transition effects with which a window enters, holds and leaves the display. They draw only
// through three block operations (copy, fill, masked copy) that the renderer supplies, so they do
// not depend on pixel depth (fade and gradient excepted, which blend pixel values).
#pragma once

#include <cstdint>

class CDisplay;
class CImage;

// Number of effect ids; an id at or above it counts as id 0.
const uint32_t EFFECT_ID_COUNT = 82;

class CEffect
{
  public:
    explicit CEffect(CDisplay* pDisplay);
    virtual ~CEffect();

    // Copies a rectangle of pSource at (sx, sy) to (x, y) of pDest.
    virtual int BitBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource, int sx,
                         int sy, unsigned long dwColor, unsigned short wKey) = 0;
    // Fills a rectangle with a colour code.
    virtual int PatBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h,
                         unsigned long dwColor) = 0;
    // Copies the pixels of a rectangle that a repeating mask pattern selects.
    virtual int MaskBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource,
                          int sx, int sy, CImage* pMask, unsigned int, unsigned int, unsigned long) = 0;

    // The display's flag that the running message is in the control-code form. Null: never.
    void SetControlCodeFlag(const uint8_t* pbControlCode) { m_pbControlCode = pbControlCode; }

    // Draws step s (position) of effect id into the display image. Every effect takes the window
    // (x, y, height h, width w), the position s (steps done, counting this tick's), the step
    // size d (steps made at this tick) and the images: A the previous picture, B the display
    // image drawn into, C the frame image that enters, D the work image.
    int DoEffect(unsigned int id, unsigned int x, unsigned int y, unsigned int h, unsigned int w,
                 unsigned int s, unsigned int d, CImage* A, CImage* B, CImage* C, CImage* D);
    // The number of steps of an effect on a window of the size.
    unsigned int GetEffectSteps(unsigned int id, unsigned int h, unsigned int w);
    // 1 for the effects that the window stepping paces more slowly.
    int IsSlowEffect(unsigned char id);

#define EFFECT_ARGS                                                                                          \
    unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s, unsigned int d,          \
        CImage *A, CImage *B, CImage *C

    // Single-step and whole-window effects.
    int Change(EFFECT_ARGS);
    int Blank(EFFECT_ARGS);
    int FlashOff(EFFECT_ARGS);
    int FlashOn(EFFECT_ARGS);
    int FlashInvert(EFFECT_ARGS);
    int Quake(EFFECT_ARGS);

    // Covering and pushing from one edge.
    int ScrollLeft(EFFECT_ARGS);
    int ScrollRight(EFFECT_ARGS);
    int ScrollUp(EFFECT_ARGS);
    int ScrollDown(EFFECT_ARGS);
    int RollLeft(EFFECT_ARGS);
    int RollRight(EFFECT_ARGS);
    int RollUp(EFFECT_ARGS);
    int RollDown(EFFECT_ARGS);
    int UnveilLeft(EFFECT_ARGS);
    int UnveilRight(EFFECT_ARGS);
    int UnveilUp(EFFECT_ARGS);
    int UnveilDown(EFFECT_ARGS);
    int WandLeft(EFFECT_ARGS);
    int WandRight(EFFECT_ARGS);
    int WandUp(EFFECT_ARGS);
    int WandDown(EFFECT_ARGS);

    // Two-sided members.
    int UnveilIn(EFFECT_ARGS);
    int UnveilOut(EFFECT_ARGS);
    int UnveilClose(EFFECT_ARGS);
    int UnveilOpen(EFFECT_ARGS);
    int WandIn(EFFECT_ARGS);
    int WandOut(EFFECT_ARGS);
    int WandClose(EFFECT_ARGS);
    int WandOpen(EFFECT_ARGS);

    // Bands that alternate direction.
    int SpliceHorizontalWide(EFFECT_ARGS);
    int SpliceHorizontalNarrow(EFFECT_ARGS);
    int SpliceVerticalWide(EFFECT_ARGS);
    int SpliceVerticalNarrow(EFFECT_ARGS);

    // Blinds of 8 lines.
    int VenetianLeft(EFFECT_ARGS);
    int VenetianRight(EFFECT_ARGS);
    int VenetianUp(EFFECT_ARGS);
    int VenetianDown(EFFECT_ARGS);

    // Zooms.
    int ZoomCenterOut(EFFECT_ARGS);
    int ZoomTopOut(EFFECT_ARGS);
    int ZoomBottomOut(EFFECT_ARGS);
    int ZoomCenterIn(EFFECT_ARGS);
    int ZoomTopIn(EFFECT_ARGS);
    int ZoomBottomIn(EFFECT_ARGS);

    // Marquee borders (hold effects).
    int BijouSCW(EFFECT_ARGS);
    int BijouSCCW(EFFECT_ARGS);
    int BijouDCW(EFFECT_ARGS);
    int BijouDCCW(EFFECT_ARGS);
    int BijouCW(unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s, CImage* B,
                bool bDouble);
    int BijouCCW(unsigned int x, unsigned int y, unsigned int h, unsigned int w, unsigned int s, CImage* B,
                 bool bDouble);

    // Mask patterns.
    int Coalesce(EFFECT_ARGS);
    int KalSmallDiamond(EFFECT_ARGS);
    int KalLargeDiamond(EFFECT_ARGS);
    int KalDiagonal(EFFECT_ARGS);
    int KalSpiral(EFFECT_ARGS);
    int KalZigZag(EFFECT_ARGS);
    int Twinkle(EFFECT_ARGS);

    // Geometry.
    int Radar(EFFECT_ARGS);
    int PageTurnTopLeft(EFFECT_ARGS);
    int PageTurnTopRight(EFFECT_ARGS);
    int PageTurnBottomLeft(EFFECT_ARGS);
    int PageTurnBottomRight(EFFECT_ARGS);
    int WandDiamondOut(EFFECT_ARGS);
    int WandDiamondIn(EFFECT_ARGS);
    int Wave(EFFECT_ARGS);
    int SlotMachine(EFFECT_ARGS, CImage* D);

    // Rotations; mode 1-6 as the methods below pass it.
    int RotateCenterCW(EFFECT_ARGS, CImage* D);
    int RotateCenterCCW(EFFECT_ARGS, CImage* D);
    int RotateLeftCW(EFFECT_ARGS);
    int RotateLeftCCW(EFFECT_ARGS);
    int RotateRightCW(EFFECT_ARGS);
    int RotateRightCCW(EFFECT_ARGS);
    int Rotate(EFFECT_ARGS, CImage* D, unsigned char byMode);

    // Colour blending.
    int Fade(EFFECT_ARGS);
    int GradientTransition(unsigned char byDirection, EFFECT_ARGS);
    int GradientUpTransition(EFFECT_ARGS);
    int GradientDownTransition(EFFECT_ARGS);
    int GradientLeftTransition(EFFECT_ARGS);
    int GradientRightTransition(EFFECT_ARGS);

#undef EFFECT_ARGS

  protected:
    bool IsControlCode() const
    {
        return m_pbControlCode != nullptr && *m_pbControlCode != 0;
    }

    CDisplay* m_pDisplay; // the owning display

  private:
    const uint8_t* m_pbControlCode; // the display's control-code flag
};
