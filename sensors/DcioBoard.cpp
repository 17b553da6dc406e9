// The DCIO board's enclosure input.
#include "DcioBoard.h"

#include "Managers.h"

namespace
{
// Turns an enabled input bit of a frame into a display mode change that is saved at once.
constexpr uint8_t kSourceEnclosure = 3;
} // namespace

void CDcioBoard::Set(const uint8_t* pPayload)
{
    if ((pPayload[0] & 1u) == 0 || m_bEnclosureInput == 0)
        return;
    g_Display.SetMode(0, 0, kSourceEnclosure);
    SaveSystemFile();
}
