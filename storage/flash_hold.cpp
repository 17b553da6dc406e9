// A flash file held across waits, known by its name, header and sequence number.
#include "flash_hold.h"

#include "mon_services.h"

#include <cstdio>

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
