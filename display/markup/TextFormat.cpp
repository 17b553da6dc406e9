// The text attributes in force while a message is parsed.
#include "TextFormat.h"

#include <cstring>

void CTextFormat::Reset()
{
    memset(m_szFontName, 0, sizeof(m_szFontName));
    m_byFontSize = 7;
    m_dwColor = 255;
    m_dwBackgroundColor = 0;
    m_byStyle = 0;
    m_byFlashOn = 3;
    m_byFlashOff = 3;
    m_dwEffectColor = 0;
    m_byShadowX = 1;
    m_byShadowY = 1;
    m_byOutlineWidth = 1;
}
