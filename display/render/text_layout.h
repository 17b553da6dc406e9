// Text layout of a window's lines: vertical and horizontal justification from the measured line
// sizes, the separator a right-justified line gives back at its end, and word wrapping. The
// display's callbacks lay out every window's text with these.
#pragma once

#include <cstdint>

class CImage;
class CLine;
class COstrelFont;
class CTextFormat;
class CWindow;

// Sets the bottom (y) of each line, from the first down to the first line without height (at
// most 25): top, middle or bottom by the window's vertical justification; lines taller together
// than the window fall back to the top (and the window's justification becomes top).
void SetVerticalJustification(CWindow* pWindow, CLine* pLines);
// The line's x: left, centre or right in the window; a line wider than the window becomes left.
void SetHorizontalJustification(CWindow* pWindow, CLine* pLine);
// At a line break of the measuring pass: a right-justified line of a window whose text is shown
// gives back the separator after its last character.
void TakeBackLineSeparator(CWindow* pWindow, CLine* pLine, const COstrelFont* pFont);
// The number of bytes of text that fit on the line from its pen position: the cut falls after
// the last space before the overflow, or at the overflow when there is none; 0 when not even the
// first character fits.
unsigned int WordWrap(char* pText, unsigned int nLength, CLine* pLine, CWindow* pWindow, CTextFormat* pFormat,
                      CImage* pImage, unsigned int, unsigned int, unsigned char* pbyFlashCounter,
                      COstrelFont* pFont);
