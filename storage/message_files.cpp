// Message files in the store that keeps them.
#include "message_files.h"

#include "Managers.h"
#include "card_files.h"
#include "flash_files.h"
#include "mon_services.h"

#include <cstring>

bool message_file_in_flash(const char* szName)
{
    if (szName == nullptr)
        return false;
    const char* pDot = strchr(szName, '.');
    if (pDot != nullptr && strncmp(pDot, ".OMS", 4) == 0)
        return true;
    return flash_volatile_name(szName);
}

bool message_file_delete(const char* szName, bool bWaitForReader)
{
    if (szName == nullptr || szName[0] == '\0')
        return true;
    if (!message_file_in_flash(szName) && g_SystemManager.IsCardReady())
    {
        FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
        const UINT nStatus =
            bWaitForReader ? card_delete_file_waiting(szName) : fx_file_delete(pMedia, szName);
        if (nStatus == FX_SUCCESS)
            fx_media_flush(pMedia);
        return nStatus == FX_SUCCESS || nStatus == FX_NOT_FOUND;
    }
    const int nStatus = mon_tfsunlink(szName);
    return nStatus == TFS_OKAY || nStatus == TFS_ERR_NOFILE;
}
