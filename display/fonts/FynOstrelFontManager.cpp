// The font manager's look-up: loaded fonts, built-ins asked for before, font files, built-ins.
#include "FynOstrelFontManager.h"

#include <cstring>

namespace
{
const char kSystemFont[] = "SYSTEM_FONT";

// Whole-name comparison without regard to case, as FAT names compare.
bool SameName(const char* pszA, const char* pszB)
{
    // Ends at the first difference or at a terminator both names share, so a name that is only the
    // beginning of the other does not match.
    for (;; ++pszA, ++pszB)
    {
        char a = *pszA, b = *pszB;
        if (a >= 'a' && a <= 'z')
            a = static_cast<char>(a - 'a' + 'A');
        if (b >= 'a' && b <= 'z')
            b = static_cast<char>(b - 'a' + 'A');
        if (a != b)
            return false;
        if (a == '\0')
            return true;
    }
}
} // namespace

CFynOstrelFontManager::CFynOstrelFontManager(CFontFileServices* pFiles)
    : m_dwCacheCount(0), m_dwLoadedCount(0), m_dwMissCount(0), m_bBuiltinsReady(0), m_pFiles(pFiles)
{
    memset(m_apBuiltinCache, 0, sizeof m_apBuiltinCache);
}

void CFynOstrelFontManager::SetUpBuiltins()
{
    for (uint32_t i = 0; i < BUILTIN_FONT_COUNT; ++i)
        m_BuiltinFonts[i].LoadInternalFont(g_BuiltinFonts[i].pImage, g_BuiltinFonts[i].pszName,
                                           g_BuiltinFonts[i].dwSize);
    m_bBuiltinsReady = 1;
}

COstrelFont* CFynOstrelFontManager::GetOstrelFont(const char* pszName)
{
    if (!m_bBuiltinsReady)
        SetUpBuiltins();
    // Tested before any file is tried, so a font file named SYSTEM_FONT is not loaded through
    // here.
    if (pszName == nullptr || pszName[0] == '\0' || SameName(pszName, kSystemFont))
        return &m_BuiltinFonts[0];

    // Loaded fonts stay in their slots for the manager's lifetime, so a pointer given out earlier
    // remains good.
    for (uint32_t i = 0; i < m_dwLoadedCount; ++i)
        if (SameName(m_LoadedFonts[i].GetFontName(), pszName))
            return &m_LoadedFonts[i];
    // Once a built-in has answered for a name, it is found here and the files are not tried for
    // that name again.
    for (uint32_t i = 0; i < m_dwCacheCount; ++i)
        if (SameName(m_apBuiltinCache[i]->GetFontName(), pszName))
            return m_apBuiltinCache[i];

    if (m_dwLoadedCount < MAX_LOADED_FONTS)
    {
        COstrelFont& slot = m_LoadedFonts[m_dwLoadedCount];
        // A failed load returns before it changes the slot, and the count moves only on success,
        // so the next name tried uses the same slot.
        if (slot.LoadFont(pszName, pszName, m_pFiles))
        {
            ++m_dwLoadedCount;
            return &slot;
        }
    }

    for (uint32_t i = 0; i < BUILTIN_FONT_COUNT; ++i)
    {
        if (SameName(m_BuiltinFonts[i].GetFontName(), pszName))
        {
            // A font enters the cache once, because the search above finds it on later look-ups.
            if (m_dwCacheCount < BUILTIN_FONT_COUNT)
                m_apBuiltinCache[m_dwCacheCount++] = &m_BuiltinFonts[i];
            return &m_BuiltinFonts[i];
        }
    }
    ++m_dwMissCount;
    return &m_BuiltinFonts[0];
}
