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

int card_file_exists(const char* szName)
{
    if (szName == nullptr)
        return 0;
    FX_FILE file;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return 0;
    fx_file_close(&file);
    return 1;
}

int card_write_file(const char* szName, const uint8_t* pData, uint32_t dwLength)
{
    if (szName == nullptr || (pData == nullptr && dwLength != 0))
        return 0;
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    fx_file_delete(pMedia, szName);
    fx_file_create(pMedia, szName);
    FX_FILE file;
    if (fx_file_open(pMedia, &file, szName, FX_OPEN_FOR_WRITE) != FX_SUCCESS)
        return 0;
    const bool bWritten = fx_file_write(&file, pData, dwLength) == FX_SUCCESS;
    if (fx_file_close(&file) != FX_SUCCESS || !bWritten)
    {
        fx_file_delete(pMedia, szName);
        return 0;
    }
    return 1;
}

int card_delete_file(const char* szName)
{
    if (szName == nullptr)
        return 1;
    return fx_file_delete(&g_FileSystem_SD.m_Media, szName) == FX_SUCCESS ? 0 : 1;
}
