// Message files in the store that keeps them.
#include "message_files.h"

#include "Managers.h"
#include "card_files.h"
#include "mon_services.h"
#include "shared_buffers.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace
{

// The name begins with the folder part, its letters in either case.
bool BeginsWithFolder(const char* szName, const char* szFolder)
{
    return szName != nullptr && strncasecmp(szName, szFolder, strlen(szFolder)) == 0;
}

// The flash file's name for a name, in a buffer of its own.
struct FlashName
{
    explicit FlashName(const char* szName) { message_file_flash_name(szName, sz, sizeof sz); }
    char sz[MESSAGE_FLASH_NAME_SIZE];
};

// The card's entry of the name is a file (a folder is no message).
bool CardHasFile(const char* szName)
{
    UINT nAttributes = 0;
    return card_entry_attributes(szName, &nAttributes) == FX_SUCCESS && (nAttributes & FX_DIRECTORY) == 0;
}

// What a deletion from the flash answered.
MessageFileDeletion FlashDeletion(int nStatus, int* pnStatus)
{
    if (pnStatus != nullptr)
        *pnStatus = nStatus;
    return nStatus == TFS_OKAY || nStatus == TFS_ERR_NOFILE ? MessageFileDeletion::Gone
                                                            : MessageFileDeletion::Refused;
}

MessageFileDeletion DeleteFromFlash(const char* szName, int* pnStatus)
{
    return FlashDeletion(mon_tfsunlink(FlashName(szName).sz), pnStatus);
}

MessageFileDeletion DeleteFromCard(const char* szName, bool bWaitForReader, int* pnStatus)
{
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

// The version of the card file of the name now; false when it does not open.
bool CardVersion(const char* szName, ULONG64* pqwVersion)
{
    FX_FILE file{};
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return false;
    *pqwVersion = file.fx_file_version;
    fx_file_close(&file);
    return true;
}

} // namespace

bool message_name_flash_prefixed(const char* szName)
{
    return BeginsWithFolder(szName, MESSAGE_FLASH_PREFIX);
}

const char* message_name_after_flash_prefix(const char* szName)
{
    return message_name_flash_prefixed(szName) ? szName + MESSAGE_FLASH_PREFIX_LENGTH : szName;
}

bool message_name_volatile(const char* szName)
{
    return BeginsWithFolder(message_name_after_flash_prefix(szName), MESSAGE_VOLATILE_PREFIX);
}

bool message_name_flash_only(const char* szName)
{
    return message_name_flash_prefixed(szName) || message_name_volatile(szName);
}

bool message_file_in_flash(const char* szName)
{
    if (szName == nullptr)
        return false;
    if (message_name_flash_only(szName))
        return true;
    const char* pDot = strchr(szName, '.');
    return pDot != nullptr && strncmp(pDot, ".OMS", 4) == 0;
}

const char* message_file_flash_name(const char* szName, char* szOut, size_t nSize)
{
    if (nSize == 0)
        return szOut;
    szOut[0] = '\0';
    const char* szFlash = message_name_after_flash_prefix(szName);
    const size_t nLength = szFlash != nullptr ? strnlen(szFlash, nSize) : nSize;
    if (nLength >= nSize)
        return szOut;
    memcpy(szOut, szFlash, nLength + 1);
    if (!message_name_volatile(szFlash))
        return szOut;
    for (char* p = szOut; *p != '\0'; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    // A file an earlier build kept under the name's own case is still that name's.
    if (strcmp(szOut, szFlash) != 0 && mon_tfsstat(szOut) == nullptr && mon_tfsstat(szFlash) != nullptr)
        memcpy(szOut, szFlash, nLength + 1);
    return szOut;
}

bool message_file_on_card(const char* szName)
{
    if (message_file_in_flash(szName) || !g_SystemManager.IsCardReady())
        return false;
    return CardHasFile(szName) || mon_tfsstat(szName) == nullptr;
}

int message_file_exists(const char* szName)
{
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    if (message_name_volatile(szName))
        return 1;
    if (message_file_on_card(szName))
        return CardHasFile(szName) ? 1 : 0;
    return mon_tfsstat(FlashName(szName).sz) != nullptr ? 1 : 0;
}

bool message_file_identify(const char* szName, MESSAGE_FILE_ID* pId)
{
    *pId = MESSAGE_FILE_ID{};
    if (szName == nullptr || szName[0] == '\0')
        return false;
    pId->bOnCard = message_file_on_card(szName);
    if (pId->bOnCard)
        return CardVersion(szName, &pId->qwVersion);
    return flash_hold_take(&pId->Flash, mon_tfsstat(FlashName(szName).sz)) != nullptr;
}

MessageFileDeletion message_file_delete(const char* szName, bool bWaitForReader, int* pnStatus)
{
    if (pnStatus != nullptr)
        *pnStatus = 0;
    if (szName == nullptr || szName[0] == '\0')
        return MessageFileDeletion::Gone;
    if (!message_file_on_card(szName))
        return DeleteFromFlash(szName, pnStatus);
    return DeleteFromCard(szName, bWaitForReader, pnStatus);
}

MessageFileDeletion message_file_delete_same(const char* szName, const MESSAGE_FILE_ID& id, int* pnStatus)
{
    if (pnStatus != nullptr)
        *pnStatus = 0;
    CBuffer1Lock lock;
    if (!id.bOnCard)
    {
        // Deleted by its identity in one monitor call: a writer that holds no lock of ours (the
        // console's copy into the flash) cannot put a file under the name between a look and the
        // deletion.
        const int nStatus = flash_hold_unlink(&id.Flash);
        if (nStatus == TFS_ERR_NOFILE && mon_tfsstat(id.Flash.szName) != nullptr)
            return MessageFileDeletion::Other;
        return FlashDeletion(nStatus, pnStatus);
    }
    // A card taken out keeps its file for a later try.
    if (!g_SystemManager.IsCardReady())
        return MessageFileDeletion::Held;
    ULONG64 qwVersion = 0;
    if (!CardVersion(szName, &qwVersion))
        return MessageFileDeletion::Gone;
    if (qwVersion != id.qwVersion)
        return MessageFileDeletion::Other;
    return DeleteFromCard(szName, false, pnStatus);
}
