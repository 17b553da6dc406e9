// Whole files on the SD card, through the card's media of the SD-card file system object.
#include "card_files.h"

#include "Managers.h"

int card_read_file(const char* szName, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead)
{
    if (pdwRead != nullptr)
        *pdwRead = 0;
    if (szName == nullptr || pBuffer == nullptr || dwSize == 0)
        return CARD_FILE_MISSING;
    FX_FILE file;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return CARD_FILE_MISSING;
    // A file of dwSize bytes or more fills the buffer: it does not fit.
    uint32_t dwDone = 0;
    int nResult = CARD_FILE_OK;
    while (dwDone < dwSize)
    {
        ULONG dwActual = 0;
        const UINT nStatus = fx_file_read(&file, pBuffer + dwDone, dwSize - dwDone, &dwActual);
        if (nStatus == FX_END_OF_FILE)
            break;
        if (nStatus != FX_SUCCESS)
        {
            nResult = CARD_FILE_ERROR;
            break;
        }
        dwDone += dwActual;
        if (dwActual == 0)
            break;
    }
    if (nResult == CARD_FILE_OK && dwDone >= dwSize)
        nResult = CARD_FILE_TOO_LARGE;
    fx_file_close(&file);
    if (nResult == CARD_FILE_OK && pdwRead != nullptr)
        *pdwRead = dwDone;
    return nResult;
}

int card_delete_file(const char* szName)
{
    if (szName == nullptr)
        return 1;
    return fx_file_delete(&g_FileSystem_SD.m_Media, szName) == FX_SUCCESS ? 0 : 1;
}
