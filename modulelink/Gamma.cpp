// Gamma tables of the module link (first form).
#include "Gamma.h"

int CGamma::SendGammaTableArray(float fGamma, unsigned char)
{
    if (!(fGamma >= 0.0f && fGamma <= 4.0f))
        return GAMMA_REFUSED;
    return 0;
}
