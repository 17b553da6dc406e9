// What font loading uses of the SD card: whether it is ready and its FAT media. The firmware's
// binding (FontFileServices.cpp) is the default; tests hand the font manager their own.
#pragma once

#include "fx_api.h"

class CFontFileServices
{
  public:
    virtual ~CFontFileServices() {}

    // 1 when the SD card is ready for files; fonts are then read from it and never from the
    // flash.
    virtual int CardReady() = 0;
    // The card's FAT media; asked only while the card is ready.
    virtual FX_MEDIA* CardMedia() = 0;

    // The firmware's binding.
    static CFontFileServices& Default();
};
