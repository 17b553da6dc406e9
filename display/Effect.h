// The base of the renderer: the transition effects draw only through three block operations
// (copy, fill, masked copy) that the renderer supplies, so they do not depend on pixel depth.
#pragma once

#include <cstdint>

class CDisplay;
class CImage;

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

  protected:
    CDisplay* m_pDisplay; // the owning display
};
