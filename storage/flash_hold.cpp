// A flash file held across waits, known by its name, header and sequence number.
#include "flash_hold.h"

#include "mon_services.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const tfshdr* flash_hold_take(FLASH_HOLD* pHold, const tfshdr* pHeader)
{
    flash_hold_release(pHold);
    if (pHeader == nullptr)
        return nullptr;
    pHold->pHeader = pHeader;
    pHold->dwSequence = tfshdr_sequence(pHeader);
    snprintf(pHold->szName, sizeof pHold->szName, "%s", tfshdr_name(pHeader));
    return pHeader;
}

void flash_hold_release(FLASH_HOLD* pHold)
{
    pHold->pHeader = nullptr;
    pHold->dwSequence = 0;
    pHold->szName[0] = '\0';
}

int flash_hold_live(const FLASH_HOLD* pHold)
{
    if (pHold->pHeader == nullptr)
        return 0;
    const tfshdr* pLive = mon_tfsstat(pHold->szName);
    return pLive == pHold->pHeader && tfshdr_sequence(pLive) == pHold->dwSequence ? 1 : 0;
}

long flash_hold_read(const FLASH_HOLD* pHold, uint32_t dwOffset, void* pBuffer, uint32_t dwSize)
{
    if (flash_hold_live(pHold) == 0)
        return -1;
    const int32_t nLength = tfshdr_datalen(pHold->pHeader);
    const uint32_t dwLength = nLength > 0 ? static_cast<uint32_t>(nLength) : 0;
    const uint32_t dwPiece = dwOffset < dwLength ? std::min(dwLength - dwOffset, dwSize) : 0;
    if (dwPiece > 0)
        memcpy(pBuffer, tfshdr_data(pHold->pHeader) + dwOffset, dwPiece);
    return static_cast<long>(dwPiece);
}
