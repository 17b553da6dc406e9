// The memory figures that head STATUS.XML and DIRECTORY.XML.
#include "report_memory.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "card_room.h"
#include "flash_room.h"

#include <algorithm>
#include <cstring>

int report_memory_figures(REPORT_MEMORY* pMemory)
{
    if (pMemory == nullptr)
        return 0;
    memset(pMemory, 0, sizeof *pMemory);
    int nResult = 1;
    if (g_SystemManager.IsCardReady())
    {
        // What an upload finds on the card now (card_room.h): its free clusters less the room
        // the controller keeps there for its own files.
        pMemory->bCardReady = 1;
        const CARD_ROOM room = card_room_now();
        if (room.bKnown != 0)
        {
            CKestApplicationLayer::m_nFileSystemAvailableMemory = room.dwRoom;
            CKestApplicationLayer::m_nFileSystemDeadMemory = 0;
            pMemory->bMemKnown = 1;
            pMemory->dwMem = static_cast<uint32_t>(std::min<uint64_t>(room.qwTotal, UINT32_MAX));
        }
        else
            nResult = 0;
    }
    else
    {
        // What an upload finds in the flash now (flash_room.h), and of it the part that deleted
        // files' space gives, which a compaction wins back for the upload.
        const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
        CKestApplicationLayer::m_nFileSystemAvailableMemory = room.dwErased;
        CKestApplicationLayer::m_nFileSystemDeadMemory = room.dwRoom - room.dwErased;
        pMemory->bMemKnown = 1;
        pMemory->dwMem = REPORT_FLASH_MEMORY;
    }
    pMemory->dwFree =
        CKestApplicationLayer::m_nFileSystemAvailableMemory + CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->dwDead = CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->nVolatile =
        static_cast<int32_t>(std::min<uint32_t>(flash_room_now(TFS_DRIVE_STANDARD).dwRoom, INT32_MAX));
    return nResult;
}
