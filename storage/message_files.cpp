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

bool message_file_on_card(const char* szName)
{
    return !message_file_in_flash(szName) && g_SystemManager.IsCardReady();
}

MessageFileDeletion message_file_delete(const char* szName, bool bWaitForReader, int* pnStatus)
{
    if (pnStatus != nullptr)
        *pnStatus = 0;
    if (szName == nullptr || szName[0] == '\0')
        return MessageFileDeletion::Gone;
    if (!message_file_on_card(szName))
    {
        const int nStatus = mon_tfsunlink(szName);
        if (pnStatus != nullptr)
            *pnStatus = nStatus;
        return nStatus == TFS_OKAY || nStatus == TFS_ERR_NOFILE ? MessageFileDeletion::Gone
                                                                : MessageFileDeletion::Refused;
    }
    const UINT nStatus = bWaitForReader ? card_delete_file_waiting(szName) : card_delete_file_at_once(szName);
    if (pnStatus != nullptr)
        *pnStatus = static_cast<int>(nStatus);
    switch (nStatus)
    {
    case FX_SUCCESS:
    case FX_NOT_FOUND:
        return MessageFileDeletion::Gone;
    case FX_ACCESS_ERROR:
        return MessageFileDeletion::Held;
    default:
        return MessageFileDeletion::Refused;
    }
}
