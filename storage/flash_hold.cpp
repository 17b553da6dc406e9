// A flash file held across waits, known by its name, header and sequence number.
#include "flash_hold.h"

#include "mon_services.h"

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

long flash_hold_read(const FLASH_HOLD* pHold, uint32_t dwOffset, void* pBuffer, uint32_t dwSize)
{
    if (pHold->pHeader == nullptr)
        return -1;
    // The monitor checks that the held file is still its name's live one and copies the piece in
    // one call: no other thread can replace the file between the two.
    TfsHeldRead read = {pHold->szName, pHold->dwSequence, dwOffset, pBuffer, dwSize};
    const long nCopied = mon_tfsctrl(TFS_CTRL_HELDREAD, reinterpret_cast<long>(&read), 0);
    return nCopied < 0 ? -1 : nCopied;
}

int flash_hold_live(const FLASH_HOLD* pHold)
{
    return flash_hold_read(pHold, 0, nullptr, 0) < 0 ? 0 : 1;
}

int flash_hold_unlink(const FLASH_HOLD* pHold)
{
    if (pHold->pHeader == nullptr)
        return TFS_ERR_NOFILE;
    return static_cast<int>(mon_tfsctrl(TFS_CTRL_UNLINKHELD, reinterpret_cast<long>(pHold->szName),
                                        static_cast<long>(pHold->dwSequence)));
}
