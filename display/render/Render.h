// The display's drawing engine: the colour model that turns colour codes into pixels of each
// depth, the block operations (copy, fill, masked copy) with clipping and transparency, pixel,
// row and column setters, text drawing and measuring, and the travelling-text machinery.
#pragma once

#include "Effect.h"

#include <cstdint>

class CImage;
class CLine;
class COstrelFont;
class CTextFormat;
class CWindow;
class CWindowState;

// The pixel value that the transparent colour becomes: 0x85 in one-byte pixels, 0x0421 in two-
// and three-byte pixels, which a copy's key names as its stored bytes read first byte high.
const uint8_t TRANSPARENT_KEY_8 = 0x85;
const uint16_t TRANSPARENT_PIXEL_16 = 0x0421;
const unsigned short TRANSPARENT_KEY_16 = 0x2104;

// Style bit of a run whose bytes are characters as they are (no UTF-8 decoding).
const uint8_t STYLE_EIGHT_BIT = 0x40;

// Travelling effects.
const uint8_t EFFECT_TLR = 63; // left to right
const uint8_t EFFECT_TRL = 64; // right to left
const uint8_t EFFECT_TTB = 65; // top to bottom
const uint8_t EFFECT_TBT = 66; // bottom to top

// Decodes one character of message text at s: the entities "&amp;", "&quot;", "&lt;" and
// "&gt;", otherwise UTF-8 of up to 6 bytes. Returns the bytes used, or -1 when the first byte
// cannot start a character or the sequence is cut short by the end of the string.
int ConvUTF8toUCS(char* s, int* pnCode);

class CRender : public CEffect
{
  public:
    explicit CRender(CDisplay* pDisplay);
    ~CRender() override;

    // The display's flag that the frame's own effect is being stepped (the frame's state, after
    // its windows). Null: never.
    void SetFrameEffectPendingFlag(const uint8_t* pbPending) { m_pbFrameEffectPending = pbPending; }

    // Converts the format's colour, background colour and effect colour, in place, from colour
    // codes to pixel values of the depth; repeating it changes nothing. Returns 3.
    int GetColorValue(unsigned char byDepth, CTextFormat* pFormat);

    int BitBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource, int sx, int sy,
                 unsigned long dwColor, unsigned short wKey) override;
    int PatBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, unsigned long dwColor) override;
    int MaskBltIt(CImage* pDest, int x, int y, unsigned int w, unsigned int h, CImage* pSource, int sx,
                  int sy, CImage* pMask, unsigned int, unsigned int, unsigned long) override;

    int SetPixel(CImage* pImage, int x, int y, unsigned long dwColor);
    void SetRow(CImage* pImage, int y, unsigned long dwColor);
    void SetColumn(CImage* pImage, int x, unsigned long dwColor);
    void SetOddRows(CImage* pImage, unsigned long dwColor);
    void SetEvenRows(CImage* pImage, unsigned long dwColor);
    void SetOddColumns(CImage* pImage, unsigned long dwColor);
    void SetEvenColumns(CImage* pImage, unsigned long dwColor);

    // Byte n of the data that the base64 text encodes; the text ends at its first zero byte.
    unsigned char GetMimeDecodedByte(unsigned char* pText, int n);
    // Run-length decoding of the data that the base64 text encodes; n = 0 restarts.
    unsigned char GetUnRLE8Byte(unsigned char* pText, int n);
    unsigned short GetUnRLE16Byte(unsigned char* pText, int n);
    // The value of one base64 digit (63 for any character outside the alphabet).
    unsigned char Decode(char c);
    // Greatest common divisor; 1 when either is below 1.
    int GetLCD(int a, int b);

    int ConvertUTF8toUCS(char* s, int* pnCode) { return ConvUTF8toUCS(s, pnCode); }

    // Draws the ink of one glyph with its top-left corner at (x, y), clipped to the image and to
    // the window's right and bottom edges. Returns the height.
    int RenderChar(CImage* pImage, const unsigned char* pGlyph, int x, int y, unsigned char byWidth,
                   unsigned char byHeight, CTextFormat* pFormat, CWindow* pWindow);
    // Draws (or with a null image only measures) a text run on the line with its styles; the
    // line's width grows by the run's advance and its height to the font's. Returns 1.
    int RenderTextString(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                         CTextFormat* pFormat, CImage* pImage, unsigned int, unsigned int,
                         unsigned char* pbyFlashCounter, COstrelFont* pFont);
    // Measures (null image) or feeds one column of (image) travelling text. Returns 1.
    int RenderTravelText(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow,
                         CTextFormat* pFormat, CImage* pImage, unsigned int, unsigned int,
                         CWindowState* pState, COstrelFont* pFont);
    // Composes one step of travelling effect 63-66 in the window rectangle. Returns 1.
    int Travel(unsigned char byEffect, unsigned short x, unsigned short y, unsigned short wWidth,
               unsigned short wHeight, unsigned short wPosition, unsigned char byStep, CImage* pTarget,
               CImage* pTravelImage, CImage* pPrevious, CImage* pLayer, unsigned char);
    // Shifts the rectangle's pixels n places left (direction 2) or right (3) in place, filling
    // the freed columns with transparent. Returns 1.
    int ShiftBltIt(CImage* pImage, int x, int y, unsigned int w, unsigned int h, unsigned int n,
                   unsigned char byDirection);
    // Fills the rectangle with the colour (not with a gradient code), then copies the
    // background image over it from its top-left corner. 0 without an image, else 1.
    int RenderBackground(short x, short y, unsigned short wWidth, unsigned short wHeight,
                         unsigned long dwColor, CImage* pImage, CImage* pBackground);

    // Sets the flag that a flash hold's time ran out; the next flash hold effect consumes it.
    void HoldTimeExpired(bool bExpired);
    // One render tick of a window's (bWindow) or the frame's effect in phase 2 (entry), 3 (hold)
    // or 4 (exit): paces the rate, resolves random effects, travels text or draws the effect's
    // step into the display image and keeps the previous image in step. 1 when the effect has
    // finished (hold: nothing pending this tick), 0 when it needs more ticks.
    int RenderEffect(short x, short y, unsigned short wWidth, unsigned short wHeight, unsigned char byEffect,
                     int nRate, CWindowState* pState, unsigned char byPhase, CImage* pPrevious, CImage* pDisplay,
                     CImage* pFrame, CImage* pWork, CImage* pTravelImage, bool bWindow);
    // Bands of colour stepping from one 15-bit colour to another, across the width (bAcross) or
    // the height.
    int GradientBackground(unsigned short x, unsigned short y, unsigned short wWidth, unsigned short wHeight,
                           bool bAcross, unsigned long dwFrom, unsigned long dwTo, CImage* pImage);

  private:
    // Cuts a rectangle whose origin is not left of or above the image at the image's right and
    // bottom edges (an origin past an edge moves onto it, leaving nothing).
    static void CutToImage(const CImage* pImage, int64_t& X, int64_t& Y, int64_t& W, int64_t& H);
    uint8_t GetRenderRate() const;
    bool IsFrameEffectPending() const
    {
        return m_pbFrameEffectPending != nullptr && *m_pbFrameEffectPending != 0;
    }

    uint8_t m_bHoldExpired;   // set when a flash hold's time ran out
    uint8_t m_abyBase64[128]; // value of each base64 digit, 0 outside the alphabet
    const uint8_t* m_pbFrameEffectPending;
};
