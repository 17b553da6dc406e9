// The memory figures that head STATUS.XML and DIRECTORY.XML.
#include "report_memory.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "fx_api.h"
#include "mon_services.h"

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
        // The flash figures are asked again only when the flash changed.
        if (mon_tfschange(2) != 0)
        {
            const long nAvailable = mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
            const long nDead = mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0);
            CKestApplicationLayer::m_nFileSystemAvailableMemory =
                nAvailable > 0 ? static_cast<uint32_t>(nAvailable) : 0;
            CKestApplicationLayer::m_nFileSystemDeadMemory = nDead > 0 ? static_cast<uint32_t>(nDead) : 0;
        }
        pMemory->bMemKnown = 1;
        pMemory->dwMem = REPORT_FLASH_MEMORY;
    }
    pMemory->dwFree =
        CKestApplicationLayer::m_nFileSystemAvailableMemory + CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->dwDead = CKestApplicationLayer::m_nFileSystemDeadMemory;
    pMemory->nVolatile = static_cast<int32_t>(mon_tfsctrl(REPORT_VOLATILE_ROOM_REQUEST, 0, 0));
    return nResult;
}
