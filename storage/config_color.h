// The colour keywords of CONFIG.XML ("type" and the "ct" of "STYPE"): each names a colour type
// and a depth. The reader matches them in this order, the writer picks the one that reads back.
#pragma once

#include <cstdint>

#define CONFIG_COLOR_KEYWORDS 13

struct CONFIG_COLOR_KEYWORD
{
    const char* szKeyword;
    uint8_t byColorType;
    uint8_t byBitsPerPixel;
};

extern const CONFIG_COLOR_KEYWORD g_ConfigColorKeywords[CONFIG_COLOR_KEYWORDS];
