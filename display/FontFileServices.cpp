// The firmware's binding of font loading to the SD card: the system manager says whether the
// card is ready, and the card's media is that of the SD-card file-system object.
#include "FontFileServices.h"

#include "SystemManager.h"

extern CSystemManager g_SystemManager;

namespace
{
class CFirmwareFontFileServices : public CFontFileServices
{
  public:
    int CardReady() override { return g_SystemManager.IsCardReady() != 0 && CardMedia() != nullptr ? 1 : 0; }

    // The SD-card file-system object does not expose its media yet; until it does the card
    // serves no fonts and they come from the flash.
    FX_MEDIA* CardMedia() override { return nullptr; }
};
} // namespace

CFontFileServices& CFontFileServices::Default()
{
    static CFirmwareFontFileServices s_Services;
    return s_Services;
}
