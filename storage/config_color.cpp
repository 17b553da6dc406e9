// The colour keywords of CONFIG.XML, in the order the reader matches them.
#include "config_color.h"

const CONFIG_COLOR_KEYWORD g_ConfigColorKeywords[CONFIG_COLOR_KEYWORDS] = {
    {"RGB16M", 7, 24}, {"RGB64K", 7, 16}, {"RGB32K", 7, 15}, {"RGB256", 7, 8},  {"TRI256", 3, 8},
    {"TRI64", 3, 4},   {"TRI16", 3, 2},   {"MONO64", 1, 6},  {"MONO256", 1, 8}, {"RGB8", 7, 3},
    {"TRI3", 3, 2},    {"MONO16", 1, 4},  {"MONO1", 1, 1},
};
