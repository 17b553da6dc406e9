// Message loading: the next playlist entry's file is opened on the SD card (or found in the
// boot monitor's flash) and attached to the parser, under "LoadNextMutex"; frames shown on
// request of the protocols; the fonts.
#include "FynDisplay.h"

#include "DisplayServices.h"
#include "Managers.h"
#include "message_files.h"
#include "mon_services.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr uint32_t kLogType = 3; // a message that cannot be shown
constexpr size_t kExtensionLength = 4;

// The playlist entries other than the one with the id (the rotating message included).
struct OTHER_ENTRY
{
    char szName[PLAYLIST_NAME_SIZE];
    uint32_t dwId;
};
} // namespace

CFynDisplay::CFynDisplay() : CDisplay(64, 256), m_FontManager(), m_dwSelectedEntryId(0), m_MessageFile{}
{
    memset(m_szTransferName, 0, sizeof m_szTransferName);
    memset(m_szUnopenedName, 0, sizeof m_szUnopenedName);
    memset(m_szSwapPending, 0, sizeof m_szSwapPending);
}

CFynDisplay::~CFynDisplay() {}

COstrelFont* CFynDisplay::GetOstrelFont(const char* pszName)
{
    const uint32_t dwMisses = m_FontManager.GetMissCount();
    COstrelFont* pFont = m_FontManager.GetOstrelFont(pszName);
    // Text drawn with a stand-in may read otherwise once the font's file is there.
    if (m_FontManager.GetMissCount() != dwMisses)
        m_bTextVaries = 1;
    return pFont;
}

void CFynDisplay::CloseMessageFile()
{
    // A file the parser closed already only answers with an error.
    fx_file_close(&m_MessageFile);
}

bool CFynDisplay::UploadSwapName(const char* pszMessage, char* pszSwap, size_t nSize)
{
    const char* pPart = strrchr(pszMessage, '\\');
    pPart = pPart != nullptr ? pPart + 1 : pszMessage;
    const char* pDot = strrchr(pPart, '.');
    if (pDot == nullptr)
        return false;
    const size_t nStem = static_cast<size_t>(pDot - pszMessage);
    if (nStem + kExtensionLength + 1 > nSize)
        return false;
    memcpy(pszSwap, pszMessage, nStem);
    memcpy(pszSwap + nStem, ".TMP", kExtensionLength + 1);
    // A message already named ".TMP" has no swap name of its own.
    return strcmp(pszSwap, pszMessage) != 0;
}

bool CFynDisplay::SwapInUpload(const char* pszMessage)
{
    if (pszMessage[0] == '\0' || !g_SystemManager.IsCardReady())
        return true;
    char szTemporary[DISPLAY_NAME_SIZE];
    if (!UploadSwapName(pszMessage, szTemporary, sizeof szTemporary))
        return true;
    FX_FILE probe{};
    if (fx_file_open(&g_FileSystem_SD.m_Media, &probe, szTemporary, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return true;
    fx_file_close(&probe);
    if (strcmp(pszMessage, m_szMessageName) == 0)
        CloseMessageFile();
    // The uploaded copy takes the message's own name in one switch, so a cut leaves the old
    // file or the new one; a message file that is not there any more (deleted as the display
    // left it) does not stop it. The card has the switch before the display goes on.
    UINT nStatus = fx_file_replace(&g_FileSystem_SD.m_Media, szTemporary, pszMessage);
    if (nStatus == FX_NOT_FOUND)
        nStatus = fx_file_rename(&g_FileSystem_SD.m_Media, szTemporary, pszMessage);
    if (nStatus != FX_SUCCESS)
        return false;
    return fx_media_flush(&g_FileSystem_SD.m_Media) == FX_SUCCESS;
}

void CFynDisplay::SwapInWaitingUploads()
{
    g_PlaylistManager.Lock();
    for (int i = 0;; i++)
    {
        const CPlaylistEntry* pEntry = reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(i));
        if (pEntry == nullptr)
            break;
        SwapInUpload(pEntry->m_szName);
    }
    const CPlaylistEntry* pRotating =
        reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(PLAYLIST_ROTATING_INDEX));
    if (pRotating != nullptr)
        SwapInUpload(pRotating->m_szName);
    g_PlaylistManager.Unlock();
}

bool CFynDisplay::OpenCardMessage(bool* pbAttached)
{
    CloseMessageFile();
    *pbAttached = false;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &m_MessageFile, m_szMessageName, FX_OPEN_FOR_READ) !=
        FX_SUCCESS)
    {
        // The entry stays: the file may come. The first failure of a name is logged.
        if (strcmp(m_szUnopenedName, m_szMessageName) != 0)
        {
            snprintf(m_szUnopenedName, sizeof m_szUnopenedName, "%s", m_szMessageName);
            g_Log.AddEntry(kLogType, m_szMessageName);
        }
        return false;
    }
    if (strcmp(m_szUnopenedName, m_szMessageName) == 0)
        m_szUnopenedName[0] = '\0';
    *pbAttached = SetBuffer(&m_MessageFile, nullptr) != 0;
    if (!*pbAttached)
        CloseMessageFile();
    return true;
}

int CFynDisplay::LoadNextMessage()
{
    if (tx_mutex_get(&m_LoadNextMutex, DISPLAY_LOAD_WAIT_TICKS) != TX_SUCCESS)
        return 0;
    m_bFrameSelected = 0;
    Services().ClearPorts();

    // The display leaves the message it showed: its file is closed, and the deletions that
    // waited for that (a removal's, a host's delete of the message showing) are done now, each
    // of the file it was asked for.
    CloseMessageFile();
    char szLeft[DISPLAY_NAME_SIZE];
    memcpy(szLeft, m_szMessageName, sizeof szLeft);
    memset(m_szMessageName, 0, sizeof m_szMessageName);
    g_PlaylistManager.MessageLeft();

    // An upload of the message that waited (one sent after any deletion of it) takes the
    // message's name now (its entry may have left the playlist, and no later load of it would
    // come). A swap that a reader of the file held up is tried again at the following loads.
    if (m_szSwapPending[0] != '\0' && SwapInUpload(m_szSwapPending))
        m_szSwapPending[0] = '\0';
    if (!SwapInUpload(szLeft))
        snprintf(m_szSwapPending, sizeof m_szSwapPending, "%s", szLeft);

    uint32_t dwId = 0;
    if (!g_PlaylistManager.GetNext(m_szMessageName, &dwId))
    {
        m_dwEntryId = 0;
        CloseMessageFile();
        tx_mutex_put(&m_LoadNextMutex);
        return 0;
    }
    m_dwEntryId = dwId;

    SwapInUpload(m_szMessageName);

    bool bAttached = false;
    if (message_file_on_card(m_szMessageName))
    {
        if (!OpenCardMessage(&bAttached))
        {
            tx_mutex_put(&m_LoadNextMutex);
            return 0;
        }
    }
    else
    {
        // From the flash, unless a protocol transfer is writing that file now.
        // The transfer's name fills its field, with no terminator when it is that long.
        char szFlashName[MESSAGE_FLASH_NAME_SIZE];
        message_file_flash_name(m_szMessageName, szFlashName, sizeof szFlashName);
        char szTransfer[sizeof m_szTransferName + 1];
        memcpy(szTransfer, m_szTransferName, sizeof m_szTransferName);
        szTransfer[sizeof m_szTransferName] = '\0';
        char szTransferFlashName[MESSAGE_FLASH_NAME_SIZE];
        message_file_flash_name(szTransfer, szTransferFlashName, sizeof szTransferFlashName);
        if (szTransfer[0] != '\0' && strcmp(szFlashName, szTransferFlashName) == 0)
        {
            tx_mutex_put(&m_LoadNextMutex);
            return 0;
        }
        const tfshdr* pHeader = mon_tfsstat(szFlashName);
        bAttached = pHeader != nullptr && SetBuffer(nullptr, pHeader) != 0;
    }

    if (!bAttached)
    {
        char szName[DISPLAY_NAME_SIZE];
        snprintf(szName, sizeof szName, "%s", m_szMessageName);
        g_PlaylistManager.RemoveEntry(szName, dwId, true);
        g_Log.AddEntry(kLogType, szName);
        tx_mutex_put(&m_LoadNextMutex);
        return 0;
    }
    tx_mutex_put(&m_LoadNextMutex);
    return 1;
}

int CFynDisplay::SelectFrame(uint32_t dwFrame, uint8_t byMode, const char* pszName)
{
    if (tx_mutex_get(&m_LoadNextMutex, DISPLAY_LOAD_WAIT_TICKS) != TX_SUCCESS)
        return 1;
    int nResult = 0;
    if (pszName == nullptr || pszName[0] == '\0')
    {
        // The message now showing.
        if (m_szMessageName[0] == '\0')
            nResult = 1;
        else if (!SetFrame(dwFrame))
            nResult = 2;
        else
        {
            if (byMode == 1)
            {
                static OTHER_ENTRY s_aOthers[PLAYLIST_CAPACITY + 1];
                int nOthers = 0;
                g_PlaylistManager.Lock();
                for (int i = 0; i < g_PlaylistManager.m_List.GetSize() && nOthers < PLAYLIST_CAPACITY; i++)
                {
                    const CPlaylistEntry* pEntry = g_PlaylistManager.m_List.GetEntry(i);
                    if (pEntry != nullptr && pEntry->m_dwId != m_dwEntryId)
                    {
                        memcpy(s_aOthers[nOthers].szName, pEntry->m_szName, PLAYLIST_NAME_SIZE);
                        s_aOthers[nOthers++].dwId = pEntry->m_dwId;
                    }
                }
                const CPlaylistEntry& rotating = g_PlaylistManager.m_RotatingEntry;
                if (rotating.m_bInUse != 0 && rotating.m_dwId != m_dwEntryId)
                {
                    memcpy(s_aOthers[nOthers].szName, rotating.m_szName, PLAYLIST_NAME_SIZE);
                    s_aOthers[nOthers++].dwId = rotating.m_dwId;
                }
                g_PlaylistManager.Unlock();
                for (int i = 0; i < nOthers; i++)
                    g_PlaylistManager.RemoveEntry(s_aOthers[i].szName, s_aOthers[i].dwId, true);
                g_ScheduleManager.StopSchedule();
            }
            m_dwFrameIndex = dwFrame;
            m_bSelectFramePending = 1;
        }
        tx_mutex_put(&m_LoadNextMutex);
        return nResult;
    }

    // A named message takes the place of the one showing.
    if (byMode == 1)
    {
        g_PlaylistManager.RemoveAllEntries();
        g_ScheduleManager.StopSchedule();
    }
    else if (m_dwSelectedEntryId != 0)
        g_PlaylistManager.RemoveEntry(pszName, m_dwSelectedEntryId, true);
    m_dwSelectedEntryId =
        g_PlaylistManager.InsertEntry(pszName, 0, 0, 1, PLAYLIST_MODE_CURRENT_NOW, 0, 1, 0, 0).dwId;
    if (m_dwSelectedEntryId == 0)
    {
        tx_mutex_put(&m_LoadNextMutex);
        return 1;
    }
    if (!LoadNextMessage())
    {
        tx_mutex_put(&m_LoadNextMutex);
        mon_printf("Loading Err\n\r"); // with the lock given back: the console may wait for a peer
        return 1;
    }
    if (!SetFrame(dwFrame))
    {
        g_PlaylistManager.RemoveEntry(pszName, m_dwSelectedEntryId, true);
        tx_mutex_put(&m_LoadNextMutex);
        return 2;
    }
    // The insertion asked for a change, but the message is loaded already.
    m_bPlaylistChanged = 0;
    m_dwFrameIndex = dwFrame;
    m_bSelectFramePending = 1;
    tx_mutex_put(&m_LoadNextMutex);
    return 0;
}
