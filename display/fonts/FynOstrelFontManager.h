// The font manager: finds a font by name, loading a font file the first time its name is asked
// for (from the SD card or the flash) and falling back to the thirteen built-in fonts.
#pragma once

#include "BuiltinFonts.h"
#include "OstrelFont.h"

#include <cstdint>

class CFontFileServices;

class CFynOstrelFontManager
{
  public:
    static constexpr uint32_t MAX_LOADED_FONTS = 200;

    // pFiles: where font files come from; null for the firmware's SD card and flash.
    explicit CFynOstrelFontManager(CFontFileServices* pFiles = nullptr);
    CFynOstrelFontManager(const CFynOstrelFontManager&) = delete;
    CFynOstrelFontManager& operator=(const CFynOstrelFontManager&) = delete;

    // Always gives a font: "" and "SYSTEM_FONT" give built-in 0; a font already loaded or a
    // built-in already asked for by that name; else a font file of that name, loaded into the
    // next free slot (so a file named like a built-in takes its place); else the built-in of
    // that name; else built-in 0. Names compare whole, without regard to case.
    COstrelFont* GetOstrelFont(const char* pszName);

    uint32_t GetLoadedCount() const { return m_dwLoadedCount; }
    // Look-ups that found no font of their name and gave built-in 0 (a later one tries the files
    // again).
    uint32_t GetMissCount() const { return m_dwMissCount; }

  private:
    void SetUpBuiltins();

    COstrelFont m_LoadedFonts[MAX_LOADED_FONTS];
    COstrelFont* m_apBuiltinCache[BUILTIN_FONT_COUNT];
    COstrelFont m_BuiltinFonts[BUILTIN_FONT_COUNT];
    uint32_t m_dwCacheCount;
    uint32_t m_dwLoadedCount;
    uint32_t m_dwMissCount;
    uint8_t m_bBuiltinsReady;
    CFontFileServices* m_pFiles;
};
