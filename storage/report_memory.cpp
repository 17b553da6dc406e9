// The memory figures that head STATUS.XML and DIRECTORY.XML.
#include "report_memory.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "flash_room.h"
#include "fx_api.h"
#include "mon_services.h"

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
        // The flash figures are asked again only when the flash changed: what an upload finds
        // (flash_room), of it the part that deleted files' space gives (which a compaction
        // wins back for the upload), and the rest as available.
        if (mon_tfschange(2) != 0)
        {
            const uint32_t dwRoom = flash_room(nullptr);
            const long nErased = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
            const uint64_t qwReserve = flash_reserve();
            const uint64_t qwErased = nErased > 0 && static_cast<uint64_t>(nErased) > qwReserve
                                          ? static_cast<uint64_t>(nErased) - qwReserve
                                          : 0;
            const uint32_t dwAvailable = static_cast<uint32_t>(std::min<uint64_t>(qwErased, dwRoom));
            CKestApplicationLayer::m_nFileSystemAvailableMemory = dwAvailable;
            CKestApplicationLayer::m_nFileSystemDeadMemory = dwRoom - dwAvailable;
        }
        pMemory->bMemKnown = 1;
        pMemory->dwMem = REPORT_FLASH_MEMORY;
    }
    pMemory->dwFree =
        CKestApplicationLayer::m_nFileSystemAvailableMemory + CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->dwDead = CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->nVolatile = static_cast<int32_t>(std::min<uint32_t>(flash_room(nullptr), INT32_MAX));
    return nResult;
}
