// The memory figures that head STATUS.XML and DIRECTORY.XML.
#include "report_memory.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "flash_room.h"
#include "fx_api.h"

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
        pMemory->bCardReady = 1;
        ULONG dwAvailable = 0;
        if (fx_media_space_available(&g_FileSystem_SD.m_Media, &dwAvailable) == FX_SUCCESS)
        {
            CKestApplicationLayer::m_nFileSystemAvailableMemory = dwAvailable;
            CKestApplicationLayer::m_nFileSystemDeadMemory = 0;
            pMemory->bMemKnown = 1;
            pMemory->dwMem = g_FileSystem_SD.m_Media.fx_media_total_sectors * 512u;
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
