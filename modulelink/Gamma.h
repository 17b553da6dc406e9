// Gamma tables of the module link. This first form checks the gamma it is given; the table
// itself comes with the module-link loaders.
#pragma once

#include <cstdint>

#define GAMMA_REFUSED 4

class CGamma
{
  public:
    CGamma() {}
    virtual ~CGamma() {}

    // 0 when taken; GAMMA_REFUSED for a gamma outside 0 to 4.0.
    int SendGammaTableArray(float fGamma, unsigned char byFlag);
    // Sends a gamma table from an Intel HEX file of the flash: 0 loaded, 1 file not found
    // (least form: nothing is loaded yet).
    int SendGammaTableFile(const char*, unsigned char) { return 1; }
};
