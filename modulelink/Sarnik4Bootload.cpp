// The module firmware loader: finds the image; the transfer to the modules is not built yet.
#include "Sarnik4Bootload.h"

#include "Managers.h"
#include "mon_services.h"

int CSarnik4Bootload::Bootload_Device(const char* szName, bool bKeepName)
{
    (void)bKeepName;
    if (szName == nullptr || szName[0] == '\0')
        return -1;
    bool bFound = mon_tfsstat(szName) != nullptr;
    if (!bFound && g_SystemManager.IsCardReady())
    {
        FX_FILE file;
        if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) == FX_SUCCESS)
        {
            fx_file_close(&file);
            bFound = true;
        }
    }
    return bFound ? 0 : -1;
}
