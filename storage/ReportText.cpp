// Text of a report file built piece by piece in a borrowed buffer, with escaped attribute text.
#include "ReportText.h"

#include "Managers.h"
#include "mon_services.h"
#include "xml_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// A null buffer or a zero size starts the text as overflowed, so Append, both stores and CopyTo
// return early and the pointer is not written through.
CReportText::CReportText(uint8_t* pData, uint32_t dwSize)
    : m_pData(pData), m_dwSize(dwSize), m_dwLength(0), m_bOverflow(pData == nullptr || dwSize == 0 ? 1 : 0)
{
    if (m_bOverflow == 0)
        m_pData[0] = 0;
}

void CReportText::Append(const char* szFormat, ...)
{
    if (m_bOverflow != 0)
        return;
    // The room counts the byte for the terminator, which the next piece overwrites because
    // m_dwLength leaves it out.
    const uint32_t dwRoom = m_dwSize - m_dwLength;
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(reinterpret_cast<char*>(m_pData) + m_dwLength, dwRoom, szFormat, args);
    va_end(args);
    // vsnprintf returns the length the whole piece needs, even when it cut it. With a room of 10,
    // a piece of 9 characters fits, while one of 10 leaves no byte for the terminator and is
    // refused.
    if (n < 0 || static_cast<uint32_t>(n) >= dwRoom)
    {
        // The piece is taken back, so the text ends after the last whole piece.
        m_pData[m_dwLength] = 0;
        // The mark stays set, so a shorter piece that follows cannot land after the gap.
        m_bOverflow = 1;
        return;
    }
    m_dwLength += static_cast<uint32_t>(n);
}

FlashWrite CReportText::StoreInFlash(OwnFlash eKind, const char* szName, const char* szFlags) const
{
    if (m_bOverflow != 0)
        return FlashWrite::RoomShort;
    return flash_add_own(eKind, szName, szFlags, m_pData, m_dwLength);
}

int CReportText::StoreInFlashLogged(OwnFlash eKind, const char* szName, const char* szFlags) const
{
    if (m_bOverflow != 0)
        return 0;
    int nStatus = TFS_OKAY;
    if (flash_add_own(eKind, szName, szFlags, m_pData, m_dwLength, &nStatus) == FlashWrite::Stored)
        return 1;
    own_flash_log_refused(szName, nStatus);
    return 0;
}

int CReportText::CopyTo(std::vector<uint8_t>& copy) const
{
    copy.clear();
    if (m_bOverflow != 0)
        return 0;
    // The copy holds the characters alone, without the terminator.
    copy.assign(m_pData, m_pData + m_dwLength);
    return 1;
}

uint32_t CReportText::EscapeField(const char* pField, size_t nSize, char* pOut, uint32_t nOutSize)
{
    char szText[256];
    // A field of 256 bytes or more is read up to 255, which keeps the last byte of szText for the
    // terminator.
    const size_t nCopy =
        pField != nullptr ? strnlen(pField, nSize < sizeof szText ? nSize : sizeof szText - 1) : 0;
    if (nCopy > 0)
        memcpy(szText, pField, nCopy);
    szText[nCopy] = 0;
    return Escape(szText, pOut, nOutSize);
}

uint32_t CReportText::Escape(const char* szText, char* pOut, uint32_t nSize)
{
    if (pOut == nullptr || nSize == 0)
        return 0;
    uint32_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(szText); p != nullptr && *p != 0;
         p++)
    {
        // The longest pieces, such as "&quot;" and "&#233;", take six characters and a terminator.
        char szPiece[8];
        switch (*p)
        {
        case '&':
            memcpy(szPiece, "&amp;", 6);
            break;
        case '<':
            memcpy(szPiece, "&lt;", 5);
            break;
        case '>':
            memcpy(szPiece, "&gt;", 5);
            break;
        case '"':
            memcpy(szPiece, "&quot;", 7);
            break;
        default:
            if (const uint32_t nUtf8 = *p >= 0x80 ? xml_utf8_length(reinterpret_cast<const char*>(p)) : 0)
            {
                // A UTF-8 character (a name from the card) stays as it is.
                memcpy(szPiece, p, nUtf8);
                szPiece[nUtf8] = 0;
                // The loop's own p++ steps over the character's last byte.
                p += nUtf8 - 1;
            }
            else if (*p >= 0x80)
                snprintf(szPiece, sizeof szPiece, "&#%u;", static_cast<unsigned>(*p));
            else
            {
                // Tabs and line breaks are below 0x20 too, so they also become "?".
                szPiece[0] = *p < 0x20 ? '?' : static_cast<char>(*p);
                szPiece[1] = 0;
            }
            break;
        }
        const uint32_t nPiece = static_cast<uint32_t>(strlen(szPiece));
        // Equality stops as well, to keep the terminator's byte: with nSize 8, "&quot;" fits after
        // one character (7) but not after two (8).
        if (n + nPiece >= nSize)
            break;
        memcpy(pOut + n, szPiece, nPiece);
        n += nPiece;
    }
    pOut[n] = 0;
    return n;
}
