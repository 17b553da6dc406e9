// Attribute text of the settings the controller writes and reads back itself.
#include "xml_text.h"

#include <cstdio>
#include <cstring>

namespace
{

// Escapes setting text for XML piece by piece, a piece being an entity, a reference, a plain
// character or a whole UTF-8 sequence. The escaper asks for the sequence length at each byte from
// 0x80; an answer of 0 turns that single byte into a reference.
bool IsContinuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

} // namespace

uint32_t xml_utf8_length(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char c = p[0];
    // C0 and C1 could only start overlong forms. A terminator is no continuation byte, so the
    // checks stop there and never read past the text.
    if (c >= 0xC2 && c <= 0xDF)
        return IsContinuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF)
    {
        // No overlong forms (E0 needs A0-BF next) and no surrogates (ED needs 80-9F next).
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && IsContinuation(p[2])) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4)
    {
        // F0 with less than 90 would be overlong; F4 8F BF BF is U+10FFFF, the last code point.
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return (p[1] >= lo && p[1] <= hi && IsContinuation(p[2]) && IsContinuation(p[3])) ? 4 : 0;
    }
    return 0;
}

uint32_t xml_escape_setting(const char* szText, char* pOut, uint32_t nSize)
{
    if (pOut == nullptr || nSize == 0)
        return 0;
    uint32_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(szText);
    while (p != nullptr && *p != 0)
    {
        char szPiece[8];
        uint32_t nPiece = 1;
        uint32_t nTaken = 1;
        switch (*p)
        {
        case '&':
            memcpy(szPiece, "&amp;", nPiece = 5);
            break;
        case '<':
            memcpy(szPiece, "&lt;", nPiece = 4);
            break;
        case '>':
            memcpy(szPiece, "&gt;", nPiece = 4);
            break;
        case '"':
            memcpy(szPiece, "&quot;", nPiece = 6);
            break;
        default:
            if (*p < 0x20 || *p == 0x7F)
                szPiece[0] = '?';
            else if (*p < 0x80)
                szPiece[0] = static_cast<char>(*p);
            else if ((nTaken = xml_utf8_length(reinterpret_cast<const char*>(p))) != 0)
            {
                memcpy(szPiece, p, nTaken);
                nPiece = nTaken;
            }
            else
            {
                nTaken = 1;
                // The longest reference, "&#255;", takes 7 of the 8 bytes with its terminator.
                nPiece = static_cast<uint32_t>(
                    snprintf(szPiece, sizeof szPiece, "&#%u;", static_cast<unsigned>(*p)));
            }
            break;
        }
        // Equality also stops, keeping a byte for the terminator: "&quot;" at n = 0 needs nSize 7.
        if (n + nPiece >= nSize)
            break;
        memcpy(pOut + n, szPiece, nPiece);
        n += nPiece;
        p += nTaken;
    }
    pOut[n] = 0;
    return n;
}
