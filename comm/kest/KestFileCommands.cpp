// The Kest file management commands: rename and delete a file in either store, report the
// message now showing, and start a module firmware load.
#include "KestApplicationLayer.h"
#include "KestFileNames.h"

#include "Managers.h"
#include "card_files.h"
#include "file_writers.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "shared_buffers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace
{

// Statuses of the management replies.
constexpr unsigned char kDone = 0;
constexpr unsigned char kNotFound = 1;
constexpr unsigned char kFailed = 2;
constexpr unsigned char kCleanUpScreen = 5;
constexpr unsigned char kBadOption = 6;

// The display mode of the flash clean-up screen, after which the controller restarts, and of a
// module boot-load.
constexpr uint8_t kModeFlashCleanUp = 3;
constexpr uint8_t kModeModuleBootload = 16;

// The device boot-load: its request fields and its own statuses.
constexpr int kBootloadSelector = 3;
constexpr int kBootloadName = 5;
constexpr unsigned char kBootloadRunning = 17;
constexpr unsigned char kBootloadNotStarted = 18;

constexpr int kOptionOffset = 2;
constexpr int kNameOffset = 3;
constexpr int kNewNameOffset = kNameOffset + KEST_NAME_FIELD_SIZE;

// The running-message reply.
constexpr int kRunningReplySize = 128;
constexpr int kRunningIdOffset = 113;
constexpr int kRunningFrameOffset = 117;

// Firmware images whose deletion goes into the event log, and the entry's type.
constexpr unsigned char kFirmwareDeleteLogType = 20;
const char* const kLoggedImages[] = {"KM71534.EXE", "RW7305916.EXE", "RW8140273.EXE"};

bool CleanUpScreenShowing()
{
    return g_Display.m_byMode == kModeFlashCleanUp;
}

// Removes a flash file: 1 when it is not there, flash refused, or an upload is writing it in
// place (as the card refuses to delete a file open for writing), else 0.
unsigned char UnlinkFromFlash(const char* szName)
{
    CBuffer1Lock lock;
    if (file_writer_holds(FILE_STORE_FLASH, szName) != 0)
        return kNotFound;
    return mon_tfsunlink(szName) < 0 ? kNotFound : kDone;
}

} // namespace

int CKestApplicationLayer::FynCmndRenameFile(unsigned char* pRequest)
{
    const unsigned char bySub = pRequest[1];
    if (pRequest[kOptionOffset] != 0)
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kBadOption);
        return 0;
    }
    if (CleanUpScreenShowing())
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kCleanUpScreen);
        return 0;
    }
    char szOld[KEST_NAME_SIZE];
    char szNew[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kNameOffset, szOld);
    KestCopyNameField(pRequest + kNewNameOffset, szNew);
    unsigned char byStatus = kNotFound;
    if (!KestNameIsValid(szOld) || !KestNameIsValid(szNew))
        byStatus = kFailed;
    else if (message_name_flash_only(szOld))
    {
        // A name the flash keeps whatever the card holds is renamed to another such name only.
        char szOldFlash[MESSAGE_FLASH_NAME_SIZE];
        char szNewFlash[MESSAGE_FLASH_NAME_SIZE];
        if (message_name_flash_only(szNew))
            byStatus = RenameInFlash(message_file_flash_name(szOld, szOldFlash, sizeof szOldFlash),
                                     message_file_flash_name(szNew, szNewFlash, sizeof szNewFlash));
    }
    else if (strcmp(szOld, szNew) == 0)
        byStatus = kDone;
    else if (g_SystemManager.IsCardReady())
    {
        const UINT nStatus = card_rename_file(szOld, szNew);
        if (nStatus == FX_SUCCESS)
            byStatus = kDone;
        else
            mon_printf("status = %d\n\r", static_cast<int>(nStatus));
    }
    else
        byStatus = RenameInFlash(szOld, szNew);
    SendReply(KEST_CMND_EXTENDED, bySub, byStatus);
    return 0;
}

unsigned char CKestApplicationLayer::RenameInFlash(const char* szOld, const char* szNew)
{
    // The monitor rewrites the file's header with its new name: no copy, no room taken, and a cut
    // leaves the file under one name or the other. Under the files' lock, which an upload's
    // requests hold: none of them comes between the writer check and the rename.
    CBuffer1Lock lock;
    if (file_writer_holds(FILE_STORE_FLASH, szOld) != 0 || file_writer_holds(FILE_STORE_FLASH, szNew) != 0)
        return kNotFound;
    // What the file is for follows its new name; other letters of the old file are not carried
    // over (its drive and its data length stay with it).
    const char* szLetters = NameEndsWith(szNew, "EXE") ? "bE" : NameEndsWith(szNew, "SCR") ? "be" : "";
    TfsRename rename = {szOld, szNew, szLetters};
    mon_enawatchdog(0);
    const long nStatus = mon_tfsctrl(TFS_CTRL_RENAME, reinterpret_cast<long>(&rename), 0);
    mon_enawatchdog(255);
    switch (nStatus)
    {
    case TFS_OKAY:
        return kDone;
    case TFS_ERR_NOFILE:    // no such file
    case TFS_ERR_NAMETAKEN: // a rename never overwrites another file, as on the card
    case TFS_ERR_BADARG:    // an upload's working file
        return kNotFound;
    default:
        return kFailed;
    }
}

int CKestApplicationLayer::FynCmndDeleteFile(unsigned char* pRequest)
{
    const unsigned char bySub = pRequest[1];
    if (pRequest[kOptionOffset] != 0)
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kBadOption);
        return 0;
    }
    if (CleanUpScreenShowing())
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kCleanUpScreen);
        return 0;
    }
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kNameOffset, szName);
    if (!KestNameIsValid(szName))
    {
        SendReply(KEST_CMND_EXTENDED, bySub, kFailed);
        return 0;
    }

    if (NameEndsWith(szName, ".FYQ") && g_ScheduleManager.m_bScheduleRunning != 0 &&
        strcmp(g_ScheduleManager.GetRunningSchedule(), szName) == 0)
        g_ScheduleManager.StopSchedule();
    for (const char* szImage : kLoggedImages)
        if (strncmp(szName, szImage, strlen(szImage)) == 0)
        {
            char szText[64];
            snprintf(szText, sizeof szText, "App FynCmndDeleteFile: %s", szImage);
            g_Log.AddEntry(kFirmwareDeleteLogType, szText);
        }
    if (NameEndsWith(szName, "FYM"))
        g_PlaylistManager.RemoveEntry(szName, 0, true);

    // The message showing stays until the display has moved on, and its file (as it is now, with
    // an upload of it that waits for the display) goes then; one sent later stays. A file its
    // store keeps (a read-only one) is still there.
    const char* szShowing = g_Display.GetCurrentMessageName(nullptr);
    if (szShowing != nullptr && strcmp(szShowing, szName) == 0)
    {
        const bool bDeleted = g_PlaylistManager.DeleteMessageFile(szName, false);
        g_Display.PlaylistChange();
        SendReply(KEST_CMND_EXTENDED, bySub, bDeleted ? kDone : kNotFound);
        return 0;
    }

    unsigned char byStatus = kDone;
    if (message_name_flash_only(szName))
    {
        char szFlashName[MESSAGE_FLASH_NAME_SIZE];
        byStatus = UnlinkFromFlash(message_file_flash_name(szName, szFlashName, sizeof szFlashName));
    }
    else if (g_SystemManager.IsCardReady())
    {
        if (strcmp(szName, g_Log.m_DebugLogger.m_szFileName) == 0)
            g_Log.m_DebugLogger.CloseLog();
        const UINT nStatus = card_delete_file_at_once(szName);
        if (nStatus == FX_NOT_FOUND)
            byStatus = UnlinkFromFlash(szName);
        else if (nStatus != FX_SUCCESS)
            byStatus = kNotFound; // the card refused: the file is still there
    }
    else
        byStatus = UnlinkFromFlash(szName);
    SendReply(KEST_CMND_EXTENDED, bySub, byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndGetRunningMsgName(unsigned char* pRequest)
{
    unsigned char reply[kRunningReplySize] = {KEST_CMND_EXTENDED, pRequest[1], kDone};
    unsigned long dwEntryId = 0;
    const char* szShowing = g_Display.GetCurrentMessageName(&dwEntryId);
    if (szShowing != nullptr && szShowing[0] != '\0')
    {
        strncpy(reinterpret_cast<char*>(reply + kNameOffset), szShowing, KEST_NAME_FIELD_SIZE);
        const uint32_t dwId = static_cast<uint32_t>(dwEntryId);
        const uint32_t dwFrame = g_Display.m_dwFrameIndex;
        for (int i = 0; i < 4; ++i)
            reply[kRunningIdOffset + i] = static_cast<unsigned char>(dwId >> (8 * i));
        reply[kRunningFrameOffset] = static_cast<unsigned char>(dwFrame);
        reply[kRunningFrameOffset + 1] = static_cast<unsigned char>(dwFrame >> 8);
    }
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(reply, sizeof reply);
    return 0;
}

int CKestApplicationLayer::FynCmndDeviceBootload(unsigned char* pRequest)
{
    const unsigned char bySub = pRequest[1];
    unsigned char byStatus = kDone;
    const uint16_t wSelector =
        static_cast<uint16_t>(pRequest[kBootloadSelector] | pRequest[kBootloadSelector + 1] << 8);
    if (g_Display.m_byMode == kModeModuleBootload)
        byStatus = kBootloadRunning;
    else if (wSelector != 0xFFFF)
        byStatus = kBadOption;
    else
    {
        char szName[KEST_NAME_SIZE];
        KestCopyNameField(pRequest + kBootloadName, szName);
        const int nResult = KestNameIsValid(szName)
                                ? g_Display.m_DisplayDriver.m_Sarnik4Bootload.Bootload_Device(
                                      szName, (pRequest[kOptionOffset] & 1) != 0)
                                : -1;
        byStatus = nResult < 0 ? kNotFound : (nResult == 0 ? kBootloadNotStarted : kDone);
    }
    SendReply(KEST_CMND_EXTENDED, bySub, byStatus);
    return 0;
}
