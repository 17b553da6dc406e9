// The Kest commands that control what the sign shows: adding, removing and moving playlist
// entries, running and stopping a schedule, blanking and resetting the display, dimming, the
// clock, the display mode, real-time data, showing one frame of a message, and the per-face
// calibration of the display.
#include "KestApplicationLayer.h"
#include "KestFileNames.h"

#include "Managers.h"
#include "SystemFile.h"
#include "card_files.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "own_flash_files.h"
#include "sd_card_driver.h"
#include "sd_card_format.h"
#include "shared_buffers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Statuses of the replies.
constexpr unsigned char kDone = 0;
// Also the answer when a called component reports that nothing was changed or that its work
// failed.
constexpr unsigned char kNotDone = 1;
// Shares the value 2 with kNotSaved. Only the real-time data command answers with this meaning, so
// a host has to read the status together with the command it sent.
constexpr unsigned char kOutsideBuffer = 2;
// The file that keeps the change across a restart could not be saved: a playlist change is
// taken back (PLAYLIST.XML), a SYSTEM.XML one holds until a restart; or a message file to be
// deleted is still there.
constexpr unsigned char kNotSaved = 2;
constexpr unsigned char kRefused = 3;
// Answered while the display is in mode kModeFlashCleanUp. The real-time data, frame, cursor and
// calibration commands do not test for that mode and never give this answer.
constexpr unsigned char kCleanUpScreen = 5;
constexpr unsigned char kBadOption = 6;
constexpr unsigned char kNoSuchFrame = 10;
constexpr unsigned char kClockFromGps = 11;
constexpr unsigned char kCalibrationSending = 15;
constexpr unsigned char kPlaylistRefused = 16;

constexpr uint8_t kModeFlashCleanUp = 3;
constexpr uint8_t kModeFaceCalibration = 11;
constexpr uint8_t kClockSourceGps = 4;
// Both calibrate commands set this state after handing over new values, and both answer
// kCalibrationSending instead of applying more while it stands.
constexpr uint8_t kCalStateSending = 2;
constexpr unsigned char kSourceKest = 1;

// Request offsets shared by several commands.
constexpr int kOption = 2;
// The name starts here in the add, remove, move and run-schedule requests; select frame keeps its
// name at kFrameName instead.
constexpr int kName = 3;

// Add to playlist.
constexpr int kAddRuns = 113;
constexpr int kAddDuration = 114; // most significant byte first
constexpr int kAddPriority = 118;
constexpr int kAddPosition = 119;
constexpr int kAddMode = 120;
constexpr int kAddOwner = 121;
constexpr int kAddRotation = 122;
// A single bit of the option byte. The whole byte, this bit included, is also passed on to
// InsertEntry.
constexpr uint8_t kAddAnswerExisting = 0x04;
// Three header bytes and a four-byte id take up 7 of the 16; the other 9 are sent as zero.
constexpr int kAddReplySize = 16;

// Remove and move.
constexpr int kEntryId = 113;
// The entry id fills bytes 113 to 116, so the position follows directly at 117.
constexpr int kMovePosition = 117;

// Reset.
constexpr int kResetClearSize = 2;
constexpr int kResetCleanUp = 3;
constexpr uint8_t kCleanUpContent = 0x01;
constexpr uint8_t kCleanUpFonts = 0x02;
constexpr uint32_t kSystemFileLimit = 1048576;
// Counted in ThreadX timer ticks, so the real time depends on the tick rate of the system.
constexpr ULONG kResetDelayTicks = 100;

// Real-time data.
constexpr int kRtdOffset = 11;
constexpr int kRtdLength = 13;
// The data begins at byte 25, so a request carrying 10 data bytes must be at least 35 bytes long.
constexpr int kRtdData = 25;

// Select frame.
constexpr int kFrameNumber = 4;
// The frame number takes bytes 4 and 5, which puts the name at 6.
constexpr int kFrameName = 6;

// Calibration.
constexpr int kCursorX = 3;
constexpr int kCursorY = 7;
constexpr int kCursorWidth = 11;
// The cursor fields lie without gaps: x in bytes 3 to 6, y in 7 to 10, width in 11 and 12, height
// in 13 and 14.
constexpr int kCursorHeight = 13;
constexpr int kCalFace = 3;
constexpr int kCalValues = 4;
constexpr uint8_t kCalKindMask = 0x0F;
constexpr uint8_t kCalOnlySave = 0x10;
// A mask of two bits, tested for either one. With neither bit set the values are only applied,
// 0x20 applies and then saves, and 0x10, alone or with 0x20, skips the applying and only saves.
constexpr uint8_t kCalSaveAfter = 0x30;
constexpr uint8_t kCalAdd = 0x40;

// Reads the least significant byte first, one byte at a time, so the field may start at an odd
// address. The bytes 34 12 give 0x1234.
uint16_t ReadU16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t ReadU32(const unsigned char* p)
{
    // Each byte is widened to 32 unsigned bits before it is shifted; shifting a top byte of 0x80
    // or more as a plain int would run into the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool CleanUpScreenShowing()
{
    return g_Display.m_byMode == kModeFlashCleanUp;
}

// The name and CR LF, time-stamped, into the debug log.
void LogName(const char* szName)
{
    // snprintf limits the line to 127 characters and a terminator; a name longer than 125
    // characters would lose part of its CR LF or its own end.
    char szLine[128];
    snprintf(szLine, sizeof szLine, "%s\r\n", szName);
    g_Log.m_DebugLogger.Write(szLine, true);
}

// The answer to a playlist change a host asked for.
unsigned char PlaylistAnswer(PlaylistResult eResult)
{
    // Any result that is not turned into an error here falls through to kDone, so a new
    // PlaylistResult value needs its own case if it is to be reported as a failure.
    switch (eResult)
    {
    case PlaylistResult::NotChanged:
        return kNotDone;
    case PlaylistResult::NotSaved:
        return kNotSaved; // taken back: the playlist is as it was
    case PlaylistResult::Saved:
        break;
    }
    return kDone;
}

// A playlist change a host asks for, made as a peer's change (kept whole or taken back), and its
// answer.
template <typename Change> unsigned char PlaylistChange(Change change)
{
    // Has to exist before the change runs and stay alive until EndWith has received the outcome,
    // so the change is made entirely within its lifetime.
    CPlaylistPeerChange peer(g_PlaylistManager);
    const PlaylistResult eChanged = change();
    // EndWith has the last word: the host is answered with its result, not with what the change
    // itself returned, because the change may be taken back at this point.
    const PlaylistResult eResult = peer.EndWith(eChanged);
    return PlaylistAnswer(eResult);
}

// The kind comes from the low four bits of the flags, which can hold 16 values; only an exact
// match with one of these four is accepted, and the calibrate commands refuse the rest before
// touching any state.
bool ValidCalKind(uint8_t byKind)
{
    return byKind == CAL_KIND_INTENSITY || byKind == CAL_KIND_RED || byKind == CAL_KIND_GREEN ||
           byKind == CAL_KIND_BLUE;
}

// The faces a calibration can address; a sign without a configured face count has face 0.
bool ValidCalFace(uint8_t byFace)
{
    // The limit is the fixed CAL_FACE_COUNT, whereas FynCmndSetCalibrationFaceNum compares with
    // the display's m_byFaceCount, so the commands can differ in the faces they accept.
    return byFace < CAL_FACE_COUNT;
}

// The stored content a full reset deletes from the flash.
bool IsContentFile(const char* szName)
{
    // SYSTEM.XML and TIMER.XML match none of these endings. The reset deletes TIMER.XML by name,
    // and SYSTEM.XML stays in the flash.
    static const char* const kEnds[] = {".FYM", ".FYQ", ".OGR", ".OMS", ".OSC"};
    if (strcmp(szName, "PLAYLIST.XML") == 0)
        return true;
    for (const char* szEnd : kEnds)
        if (NameEndsWith(szName, szEnd))
            return true;
    return false;
}

// SYSTEM.XML from the card into the flash; nothing is stored when the card has none.
void CopySystemFileToFlash()
{
    // The shared buffer is held from here to PutBuffer1 at the end. Once it has been obtained,
    // every path must reach that call, so an early return must not be added in between.
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return;
    FX_FILE file{};
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, "SYSTEM.XML", FX_OPEN_FOR_READ) == FX_SUCCESS)
    {
        ULONG dwRead = 0;
        const UINT nStatus = fx_file_read(&file, pBuffer, kSystemFileLimit, &dwRead);
        // Closed before the read status is examined, so a failed read does not leave the file
        // open.
        fx_file_close(&file);
        // FileX reports FX_END_OF_FILE when a read starts at the end of the file, and that is
        // accepted like a success. The length stored is the count actually read, not the limit
        // asked for.
        if (nStatus == FX_SUCCESS || nStatus == FX_END_OF_FILE)
        {
            // The calls with 0 and with 255 bracket the flash write and belong together; leaving
            // between them would skip the second one.
            mon_enawatchdog(0);
            flash_add_own(OwnFlash::SystemXml, nullptr, "", pBuffer, static_cast<uint32_t>(dwRead));
            mon_enawatchdog(255);
        }
    }
    PutBuffer1();
}

// Deletes the flash files the clean-up options name; the names are gathered first so that no
// deletion disturbs the walk.
void DeleteFlashFiles(uint8_t byCleanUp)
{
    std::vector<std::string> names;
    // A null argument starts the walk and a null result ends it; each step needs the previous
    // header, which is why nothing may be deleted inside this loop.
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
    {
        const char* szName = tfshdr_name(pHeader);
        if (szName == nullptr)
            continue;
        // The two bits are independent: 0x01 picks the content files, 0x02 the fonts and 0x03
        // both. Each header adds its name at most once. A value with neither bit, such as 0x04,
        // picks no file here, though the reset still treats it as a clean-up.
        if (((byCleanUp & kCleanUpContent) != 0 && IsContentFile(szName)) ||
            ((byCleanUp & kCleanUpFonts) != 0 && NameEndsWith(szName, ".FNT")))
            names.emplace_back(szName);
    }
    for (const std::string& name : names)
        mon_tfsunlink(name.c_str());
}

} // namespace

// Passes the data on with only the pointer type changed. FynCmndSendRTD takes a result other than
// 0 as accepted and 0 as outside the buffer.
int CKestApplicationLayer::WriteToRTDBuffer(unsigned short wOffset, char* pData, unsigned short wLength,
                                            bool bDisplay)
{
    return g_Peripheral.m_RTD.Write(wOffset, reinterpret_cast<const uint8_t*>(pData), wLength, bDisplay);
}

// Looks for an existing entry first if the host asked for that, and inserts only when none was
// found. The search comes before the clean-up screen test, so a reply with kCleanUpScreen can
// still carry the id of an entry that was found.
int CKestApplicationLayer::FynCmndAddToPlaylist(unsigned char* pRequest)
{
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kName, szName);
    LogName(szName);

    uint32_t dwId = 0;
    bool bFound = false;
    if ((pRequest[kOption] & kAddAnswerExisting) != 0)
    {
        // The whole field counts, the bytes behind the terminator too.
        g_PlaylistManager.Lock();
        // Positions are tried from 0 upwards until GetEntry returns null, which marks the end of
        // the list. The first match wins. The lock is held throughout because the loop reads
        // through pointers into the list.
        for (int nPosition = 0;; ++nPosition)
        {
            const unsigned char* pEntry = g_PlaylistManager.GetEntry(nPosition);
            if (pEntry == nullptr)
                break;
            const CPlaylistEntry* pListEntry = reinterpret_cast<const CPlaylistEntry*>(pEntry);
            if (memcmp(pListEntry->m_szName, pRequest + kName, KEST_NAME_FIELD_SIZE) == 0)
            {
                dwId = pListEntry->m_dwId;
                bFound = true;
                break;
            }
        }
        // Both ways out of the loop, a match and the end of the list, come through here, so the
        // lock is released exactly once.
        g_PlaylistManager.Unlock();
    }

    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (!bFound)
    {
        // Unlike the other numbers in these requests, the duration arrives with its most
        // significant byte first, so ReadU32 does not fit. The bytes 00 00 01 2C give 300; ReadU32
        // would make 0x2C010000 of them.
        const uint32_t dwDuration = static_cast<uint32_t>(pRequest[kAddDuration]) << 24 |
                                    static_cast<uint32_t>(pRequest[kAddDuration + 1]) << 16 |
                                    static_cast<uint32_t>(pRequest[kAddDuration + 2]) << 8 |
                                    pRequest[kAddDuration + 3];
        // Declared outside the lambda because PlaylistChange hands back only a status byte, while
        // the outcome and the id are still needed after it.
        PlaylistInsertResult inserted{};
        byStatus = PlaylistChange(
            [&]
            {
                inserted = g_PlaylistManager.InsertEntry(szName, pRequest[kOption], pRequest[kAddOwner],
                                                         pRequest[kAddPriority], pRequest[kAddMode],
                                                         pRequest[kAddPosition], pRequest[kAddRuns],
                                                         pRequest[kAddRotation], dwDuration);
                return inserted.Result();
            });
        // A full list has an answer of its own; an entry taken back has no id.
        if (inserted.eOutcome == PlaylistInsert::ListFull)
            byStatus = kPlaylistRefused;
        // The change may have been taken back after InsertEntry gave out an id, so the id is
        // passed on only with kDone; otherwise the host gets 0.
        dwId = byStatus == kDone ? inserted.dwId : 0;
    }

    unsigned char reply[kAddReplySize] = {KEST_CMND_EXTENDED, pRequest[1], byStatus};
    // The id goes out least significant byte first, in bytes 3 to 6: id 0x0102 is sent as 02 01 00
    // 00. This is the order in which the remove and move commands read it back.
    for (int i = 0; i < 4; ++i)
        reply[3 + i] = static_cast<unsigned char>(dwId >> (8 * i));
    // The reply is sent directly, since it carries an id besides the status. Without a lower layer
    // nothing is sent, and the command still returns 0.
    if (m_pLowerLayer != nullptr)
        m_pLowerLayer->SendData(reply, sizeof reply);
    return 0;
}

// Option 0 removes the entry only, option 1 also deletes the message file, and a higher option is
// refused with both left as they were.
int CKestApplicationLayer::FynCmndRemoveFromPlaylist(unsigned char* pRequest)
{
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kName, szName);
    LogName(szName);
    const uint8_t byOption = pRequest[kOption];

    unsigned char byStatus;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (byOption > 1)
        byStatus = kBadOption;
    else
        byStatus = PlaylistChange(
            [&] { return g_PlaylistManager.RemoveEntry(szName, ReadU32(pRequest + kEntryId), true); });

    // The file goes whatever was found, also on the clean-up screen, but not when the removal was
    // taken back: its entry is there again. It goes before the reply, or, while the display holds
    // it, once the display has left it. A file its store keeps (a read-only one) is answered 2. A
    // name no store should be given is left alone.
    if (byOption == 1 && KestNameIsValid(szName) && byStatus != kNotSaved)
    {
        const bool bDeleted = g_PlaylistManager.DeleteMessageFile(szName, true);
        // Only kDone and kNotDone give way to the failed deletion; kCleanUpScreen stays the answer
        // even when the file could not be deleted.
        if (!bDeleted && (byStatus == kDone || byStatus == kNotDone))
            byStatus = kNotSaved;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndMovePlaylist(unsigned char* pRequest)
{
    // The clean-up screen is tested before the option, so a request that fails on both counts is
    // answered kCleanUpScreen.
    unsigned char byStatus;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (pRequest[kOption] != 0)
        byStatus = kBadOption;
    else
    {
        char szName[KEST_NAME_SIZE];
        KestCopyNameField(pRequest + kName, szName);
        byStatus = PlaylistChange(
            [&] {
                return g_PlaylistManager.MoveEntry(szName, ReadU32(pRequest + kEntryId),
                                                   pRequest[kMovePosition]);
            });
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// Empties the playlist and then stops a running schedule. These are two separate changes with one
// status byte between them: taking back the playlist change does not keep the schedule from being
// stopped.
int CKestApplicationLayer::FynCmndBlankDisplay(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else
    {
        byStatus = PlaylistChange([] { return g_PlaylistManager.RemoveAllEntries(); });
        if (g_ScheduleManager.m_bScheduleRunning != 0)
        {
            g_ScheduleManager.StopSchedule();
            // SYSTEM.XML names the running schedule, so it is saved after the stop. A failed save
            // replaces the playlist's answer; a good one leaves that answer standing.
            const bool bSaved = SaveSystemFile();
            if (!bSaved)
                byStatus = kNotSaved;
        }
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// A clean-up byte of 0 only flushes the card and restarts. Any other value empties the playlist,
// stops the schedule, formats a card that is present and deletes flash files before the restart.
// Both ways reply first and reset last.
int CKestApplicationLayer::FynCmndResetDisplay(unsigned char* pRequest)
{
    if (CleanUpScreenShowing())
    {
        SendReply(KEST_CMND_EXTENDED, pRequest[1], kCleanUpScreen);
        return 0;
    }
    const uint8_t byCleanUp = pRequest[kResetCleanUp];
    unsigned char byStatus = kDone;
    if (byCleanUp == 0)
    {
        // What the card's caches hold goes to the card before the restart; a ready card that did
        // not take it is said (a card that is there but not mounted has nothing to flush).
        if (sd_card_is_card_present() != 0 && fx_media_flush(&g_FileSystem_SD.m_Media) != FX_SUCCESS &&
            g_SystemManager.IsCardReady())
            byStatus = kNotDone;
    }
    else
    {
        // Called directly and not through PlaylistChange: the outcome is not looked at, and the
        // status stays kDone on this path.
        g_PlaylistManager.RemoveAllEntries();
        g_ScheduleManager.StopSchedule();
        if (sd_card_is_card_present() != 0)
        {
            // Must come before the format, which wipes the card and with it the SYSTEM.XML that is
            // to be kept in the flash.
            CopySystemFileToFlash();
            sd_card_format(&g_FileSystem_SD.m_SdCardInfo);
        }
        // Goes with any clean-up value other than 0, whichever bits are set.
        mon_tfsunlink("TIMER.XML");
        DeleteFlashFiles(byCleanUp);
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    // The reply has just been handed to the lower layer; the pause gives it time to go out before
    // the reset.
    tx_thread_sleep(kResetDelayTicks);
    g_Display.Reset(pRequest[kResetClearSize]);
    return 0;
}

// A schedule is started first and SYSTEM.XML saved only if that worked. With kNotSaved the
// schedule has been started all the same, but the file does not record it.
int CKestApplicationLayer::FynCmndRunSchedule(unsigned char* pRequest)
{
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kName, szName);
    LogName(szName);
    unsigned char byStatus;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (pRequest[kOption] != 0)
        byStatus = kBadOption;
    else if (g_ScheduleManager.RunSchedule(szName) == 0)
        byStatus = kNotDone; // nothing changed: SYSTEM.XML still names the schedule that runs
    else
        byStatus = SaveSystemFile() ? kDone : kNotSaved;
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// With no schedule running there is nothing to stop or save, and the answer is kDone, so a host
// may repeat the command.
int CKestApplicationLayer::FynCmndStopSchedule(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (g_ScheduleManager.m_bScheduleRunning != 0)
    {
        if (g_ScheduleManager.StopSchedule() != 0)
        {
            const bool bSaved = SaveSystemFile();
            byStatus = bSaved ? kDone : kNotSaved;
        }
        else
            byStatus = kNotDone;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// Byte 2 is reduced to a yes or no and byte 3 is passed on as it came. SetMode decides whether the
// pair is acceptable; when it returns 0 the host gets kRefused and SYSTEM.XML is not written.
int CKestApplicationLayer::FynCmndSetDimming(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (g_Peripheral.m_Light.SetMode(pRequest[2] != 0, pRequest[3], true) != 0)
    {
        const bool bSaved = SaveSystemFile();
        byStatus = bSaved ? kDone : kNotSaved;
    }
    else
        byStatus = kRefused;
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// The four time bytes start at 3, right behind the option, with the least significant first. A
// clock that currently runs from GPS is not set by the host.
int CKestApplicationLayer::FynCmndSetTime(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else if (pRequest[kOption] != 0)
        byStatus = kBadOption;
    else if (g_Peripheral.m_Clock.m_byCurrentClockSource == kClockSourceGps)
        byStatus = kClockFromGps;
    else
        g_Peripheral.m_Clock.SetGMTime(ReadU32(pRequest + 3));
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndSetDisplayMode(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    if (CleanUpScreenShowing())
        byStatus = kCleanUpScreen;
    else
    {
        const uint8_t byMode = pRequest[2];
        // The argument is a face number plus one, as in the calibration commands: mode 11 starts
        // with 1, which is face 0, and every other mode passes 0, which names no face.
        g_Display.m_DisplayDriver.Set_2x14_Face_Cal_Enable(byMode == kModeFaceCalibration ? 1 : 0);
        g_Display.SetMode(byMode, pRequest[3], kSourceKest);
        // The clean-up mode is not followed by a save, so this command does not write SYSTEM.XML
        // on entering it, and the status stays kDone.
        if (byMode != kModeFlashCleanUp)
        {
            const bool bSaved = SaveSystemFile();
            byStatus = bSaved ? kDone : kNotSaved;
        }
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndSendRTD(unsigned char* pRequest)
{
    const uint16_t wOffset = ReadU16(pRequest + kRtdOffset);
    // The length is the host's own claim, so it is checked against the size of the received
    // request before the data is touched. The sum is formed as unsigned long, because 25 plus a
    // length near 65535 would not fit in 16 bits.
    const uint16_t wLength = ReadU16(pRequest + kRtdLength);
    // The bit is inverted: a clear bit 0 asks for the data to be shown, a set one only stores it.
    const bool bDisplay = (pRequest[kOption] & 1) == 0;
    unsigned char byStatus = kOutsideBuffer;
    // The data must lie inside the frame as well as inside the buffer.
    if (static_cast<unsigned long>(kRtdData) + wLength <= m_dwRequestLength &&
        WriteToRTDBuffer(wOffset, reinterpret_cast<char*>(pRequest + kRtdData), wLength, bDisplay) != 0)
    {
        // The display is signalled only after the write has succeeded, so a render set off by this
        // event finds the new data in the buffer.
        if (bDisplay)
            tx_event_flags_set(&g_Display.m_EventFlags, DISPLAY_EVENT_RENDER_TICK, TX_OR);
        byStatus = kDone;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndSelectFrame(unsigned char* pRequest)
{
    char szName[KEST_NAME_SIZE];
    KestCopyNameField(pRequest + kFrameName, szName);
    const int nResult = g_Display.SelectFrame(ReadU16(pRequest + kFrameNumber), pRequest[kOption], szName);
    // SelectFrame returns 0 for success and 2 for a frame that does not exist; any other result
    // becomes kNotDone.
    const unsigned char byStatus = nResult == 0 ? kDone : (nResult == 2 ? kNoSuchFrame : kNotDone);
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// The cursor fields are stored in any display mode, without a range check, and the answer is
// kDone. Only in face calibration mode is the pattern step changed as well.
int CKestApplicationLayer::FynCmndCursorControl(unsigned char* pRequest)
{
    CCalibrate& cal = g_Display.m_Calibrate;
    cal.m_dwCursorX = ReadU32(pRequest + kCursorX);
    cal.m_dwCursorY = ReadU32(pRequest + kCursorY);
    cal.m_wCursorWidth = ReadU16(pRequest + kCursorWidth);
    cal.m_wCursorHeight = ReadU16(pRequest + kCursorHeight);
    if (g_Display.m_byMode == kModeFaceCalibration)
        g_Display.m_wPatternStep = 0xFFFF;
    SendReply(KEST_CMND_EXTENDED, pRequest[1], kDone);
    return 0;
}

// Kind and face are checked before any state changes. Then the values are applied, unless
// kCalOnlySave is set, and finally saved if a save bit is set. For example, flags of 0x20 plus a
// valid kind apply the three values and then save them.
int CKestApplicationLayer::FynCmndManualCalibrate(unsigned char* pRequest)
{
    const uint8_t byFlags = pRequest[kOption];
    const uint8_t byKind = byFlags & kCalKindMask;
    const uint8_t byFace = pRequest[kCalFace];
    CCalibrate& cal = g_Display.m_Calibrate;
    if (!ValidCalKind(byKind) || !ValidCalFace(byFace))
    {
        SendReply(KEST_CMND_EXTENDED, pRequest[1], kRefused);
        return 0;
    }
    unsigned char byStatus = kDone;
    if (g_Display.m_byCalState == kCalStateSending)
        byStatus = kCalibrationSending;
    else if ((byFlags & kCalOnlySave) == 0)
    {
        cal.SetFace(byFace, true);
        g_Display.m_DisplayDriver.Mark_2x14_Face_Num_Cal_Invalid(byFace);
        // One more than the face number, since 0 is what the display mode command passes for no
        // face: face 0 is sent as 1, face 1 as 2.
        g_Display.m_DisplayDriver.Set_2x14_Face_Cal_Enable(static_cast<unsigned short>(byFace + 1));
        cal.m_byKind = byKind;
        // The last argument is true when kCalAdd is clear and false when it is set.
        g_Display.WriteManualCalData(pRequest[kCalValues], pRequest[kCalValues + 1], pRequest[kCalValues + 2],
                                     (byFlags & kCalAdd) == 0);
        g_Display.m_byCalState = kCalStateSending;
    }
    if ((byFlags & kCalSaveAfter) != 0)
    {
        // Set again here because a request that only saves has skipped the block above, and
        // SaveCalData must find the kind this request names.
        cal.m_byKind = byKind;
        const int nSaved = cal.SaveCalData();
        if (nSaved == 0)
            byStatus = kNotDone;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

int CKestApplicationLayer::FynCmndFileCalibrate(unsigned char* pRequest)
{
    const uint8_t byFlags = pRequest[kOption];
    const uint8_t byKind = byFlags & kCalKindMask;
    const uint8_t byFace = pRequest[kCalFace];
    CCalibrate& cal = g_Display.m_Calibrate;
    if (!ValidCalKind(byKind) || !ValidCalFace(byFace))
    {
        SendReply(KEST_CMND_EXTENDED, pRequest[1], kRefused);
        return 0;
    }
    unsigned char byStatus = kDone;
    if (g_Display.m_byCalState == kCalStateSending)
        byStatus = kCalibrationSending;
    else if ((byFlags & kCalOnlySave) == 0)
    {
        char szName[KEST_NAME_SIZE];
        KestCopyNameField(pRequest + kCalValues, szName);
        // Taken before the file is loaded, so it holds the mode the display was in when the
        // command arrived.
        cal.m_bySavedMode = g_Display.m_byMode;
        cal.m_byKind = byFlags;
        cal.SetFace(byFace, true);
        g_Display.m_DisplayDriver.Mark_2x14_Face_Num_Cal_Invalid(byFace);
        // Only a positive result counts as loaded and moves the state on to sending. After a
        // failed load the state is unchanged, so a later calibration is not held off by it.
        if (cal.LoadCalFile(szName, NameEndsWith(szName, "CAL"), false) > 0)
            g_Display.m_byCalState = kCalStateSending;
        else
            byStatus = kNotDone;
    }
    if ((byFlags & kCalSaveAfter) != 0)
    {
        const int nSaved = cal.SaveCalData();
        if (nSaved == 0)
            byStatus = kNotDone;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}

// Only picks the face to calibrate: no values are written, nothing is saved and the calibration
// state is not touched. With two faces, 0 and 1 are accepted and 2 is refused; a face count of 0
// refuses every number.
int CKestApplicationLayer::FynCmndSetCalibrationFaceNum(unsigned char* pRequest)
{
    const uint8_t byFace = pRequest[kCalFace];
    unsigned char byStatus = kRefused;
    if (byFace < g_Display.m_byFaceCount)
    {
        g_Display.m_DisplayDriver.Set_2x14_Face_Cal_Enable(static_cast<unsigned short>(byFace + 1));
        g_Display.m_DisplayDriver.Mark_2x14_Face_Num_Cal_Invalid(byFace);
        byStatus = kDone;
    }
    SendReply(KEST_CMND_EXTENDED, pRequest[1], byStatus);
    return 0;
}
