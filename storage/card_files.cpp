// Whole files on the SD card. The card's media is opened by the SD-card file system object;
// until it serves files here no file opens on the card (and the system manager reports the
// card not ready, so the readers use the monitor's flash).
#include "card_files.h"

int card_read_file(const char* szName, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead)
{
    (void)szName;
    (void)pBuffer;
    (void)dwSize;
    if (pdwRead != nullptr)
        *pdwRead = 0;
    return CARD_FILE_MISSING;
}

int card_delete_file(const char* szName)
{
    (void)szName;
    return 1;
}
