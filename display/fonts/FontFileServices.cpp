// The firmware's binding of font loading to the SD card: the system manager says whether the
// card is ready, and the card's media is that of the SD-card file-system object.
#include "FontFileServices.h"

#include "Managers.h"

namespace
{
class CFirmwareFontFileServices : public CFontFileServices
{
  public:
    int CardReady() override { return g_SystemManager.IsCardReady() != 0 && CardMedia() != nullptr ? 1 : 0; }

    // The media of the SD-card file-system object, while the card is ready.
    FX_MEDIA* CardMedia() override
    {
        return g_SystemManager.IsCardReady() != 0 ? &g_FileSystem_SD.m_Media : nullptr;
    }
};
} // namespace

CFontFileServices& CFontFileServices::Default()
{
    static CFirmwareFontFileServices s_Services;
    return s_Services;
}
