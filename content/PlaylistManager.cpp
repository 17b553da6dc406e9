// The playlist manager: inserting, removing and moving entries, handing out the next message
// with the rotating message, run counts, expiry and run-time accounting, and PLAYLIST.XML.
#include "PlaylistManager.h"

#include "Managers.h"
#include "content_time.h"
#include "message_files.h"
#include "shared_buffers.h"
#include "mon_services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <variant>

namespace
{

// Names are compared over the whole name field (110 characters).
bool SameName(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && strncmp(a, b, PLAYLIST_NAME_LENGTH) == 0;
}

// Event-log type of the playlist's failures.
constexpr uint8_t kLogError = 11;
// The ticks a peer's deletion gives the display to move on from the message it shows once a
// change asked it to (it does at its next frame, within a tick or two).
constexpr int kMoveOnTicks = 10;

// An entry in the list, with what its change's save answered.
PlaylistInsertResult Added(uint32_t dwId, PlaylistResult eSaved)
{
    const PlaylistInsert eOutcome =
        eSaved == PlaylistResult::NotSaved ? PlaylistInsert::AddedNotSaved : PlaylistInsert::Added;
    return {eOutcome, dwId};
}

} // namespace

CPlaylistManager::CPlaylistManager()
    : m_PlaylistMutex{}, m_List(PLAYLIST_CAPACITY), m_byCurrentIndex(0), m_RotatingEntry(),
      m_byPlaysSinceRotation(0), m_byRegularCount(0),
      m_pCurrentEntry(nullptr), m_MessageTimer{}, m_RunTime{0, 0}, m_szEndingPlay{}, m_bPlayEnding(0),
      m_bSeeded(0)
{
    if (tx_timer_create(&m_MessageTimer, "Message Timer", MessageTimerProc, (ULONG_PTR)this,
                        PLAYLIST_MESSAGE_TIMER_TICKS, PLAYLIST_MESSAGE_TIMER_TICKS,
                        TX_NO_ACTIVATE) != TX_SUCCESS)
        g_Log.AddEntry(11, "tx_timer_create MSG ERROR");
}

CPlaylistManager::~CPlaylistManager() {}

// Timer context: only the run time is touched.
void CPlaylistManager::MessageTimerProc(ULONG_PTR input)
{
    reinterpret_cast<CPlaylistManager*>(input)->IncMsgRunTime();
}

void CPlaylistManager::IncMsgRunTime()
{
    m_RunTime.wMilliseconds = static_cast<uint16_t>(m_RunTime.wMilliseconds + 100);
    if (m_RunTime.wMilliseconds >= 1000)
    {
        m_RunTime.wMilliseconds = 0;
        m_RunTime.dwSeconds++;
    }
}

void CPlaylistManager::Lock()
{
    // Outside a thread the get fails; there no other thread runs, and the depth is kept all the
    // same so that the work is done at the outermost Unlock.
    tx_mutex_get(&m_PlaylistMutex, TX_WAIT_FOREVER);
    m_nLockDepth++;
}

int CPlaylistManager::Unlock()
{
    if (m_nLockDepth > 1)
    {
        m_nLockDepth--;
        tx_mutex_put(&m_PlaylistMutex);
        return 1;
    }
    m_nLockDepth = 0;
    if (m_Pending.empty() && m_bRewritePending == 0)
    {
        tx_mutex_put(&m_PlaylistMutex);
        return 1;
    }
    // The work leaves with this holder; a change made meanwhile leaves its own.
    std::vector<PendingWork> work;
    work.swap(m_Pending);
    const bool bRewrite = m_bRewritePending != 0;
    m_bRewritePending = 0;
    tx_mutex_put(&m_PlaylistMutex);

    // The list is saved before the files it no longer names are deleted, so that a cut between
    // leaves a file no entry names, never an entry whose file is gone; a list the card did not
    // take keeps its files for the list the card keeps (a restart brings that back). The writer
    // reads the list as it is by then, so the file holds every change made so far. A file that
    // could not be saved is in the event log ("SDCARD WRITE ERROR").
    const int nSaved = bRewrite ? WritePlaylist("PLAYLIST.XML") : 1;
    const int nDone = DoWork(work, nSaved != 0);
    return nSaved != 0 ? nDone : 0;
}

int CPlaylistManager::DoWork(std::vector<PendingWork>& work, bool bDeleteFiles)
{
    int nDone = 1;
    for (PendingWork& item : work)
    {
        if (item.byLogType == 0)
        {
            if (bDeleteFiles && !DeleteMessageFile(item.szName, item.bWaitForReader != 0))
                nDone = 0;
        }
        else
            g_Log.AddEntry(item.byLogType, item.szName, item.bRunTime != 0 ? &item.runTime : nullptr);
    }
    return nDone;
}

bool CPlaylistManager::DeleteMessageFile(const char* szName, bool bWaitForReader)
{
    if (szName == nullptr || szName[0] == '\0')
        return true;
    // A peer's change that took the message showing off the playlist makes the display move on
    // from it at its next frame: its file then goes before the answer, so that the host's next
    // request (a name added again) finds it gone whatever the timing. A display that keeps the
    // message (idle, standby) leaves the file to its leave.
    for (int i = 0; bWaitForReader && i < kMoveOnTicks && g_Display.m_bPlaylistChanged != 0 &&
                    SameName(g_Display.GetLoadedMessageName(), szName);
         i++)
        tx_thread_sleep(1);
    // The display reads a flash message in place, where a deletion would cut its play short: it
    // goes once the display has left it. A deletion of a card file the display (or another
    // reader) has open only finds it held.
    const bool bShown = SameName(g_Display.GetLoadedMessageName(), szName);
    int nStatus = 0;
    MessageFileDeletion eFound = MessageFileDeletion::Held;
    if (!bShown || message_file_on_card(szName))
        eFound = message_file_delete(szName, bWaitForReader && !bShown, &nStatus);
    switch (eFound)
    {
    case MessageFileDeletion::Gone:
    case MessageFileDeletion::Other:
        return true;
    case MessageFileDeletion::Held:
    {
        DeleteAtLeave(szName, szName, false);
        // An upload of the message showing that waits for the display (NAME.TMP, on the card) was
        // sent before this deletion: it goes with the file rather than take its name once the
        // display leaves.
        char szSwap[PLAYLIST_NAME_SIZE];
        if (bShown && CFynDisplay::UploadSwapName(szName, szSwap, sizeof szSwap))
            DeleteAtLeave(szSwap, szName, true);
        return true;
    }
    case MessageFileDeletion::Refused:
        break;
    }
    LogDeleteError(szName, nStatus);
    return false;
}

void CPlaylistManager::LogDeleteError(const char* szName, int nStatus)
{
    char szText[PLAYLIST_NAME_SIZE + 40];
    snprintf(szText, sizeof szText, "MESSAGE DELETE ERROR = %d %s", nStatus, szName);
    g_Log.AddEntry(kLogError, szText);
}

void CPlaylistManager::DeleteAtLeave(const char* szName, const char* szMessage, bool bCardOnly)
{
    // The file is known now, with the lock not held (the stores are looked at); a name without
    // a file has nothing to delete.
    DeferredDeletion deletion{szName, szMessage, {}};
    if (!message_file_identify(szName, &deletion.id) || (bCardOnly && !deletion.id.bOnCard))
        return;
    Lock();
    const bool bNoted = std::any_of(m_DeletesAtLeave.begin(), m_DeletesAtLeave.end(),
                                    [&](const DeferredDeletion& d)
                                    {
                                        return d.name == deletion.name &&
                                               d.id.bOnCard == deletion.id.bOnCard &&
                                               d.id.qwVersion == deletion.id.qwVersion &&
                                               d.id.Flash.dwSequence == deletion.id.Flash.dwSequence;
                                    });
    if (!bNoted)
        m_DeletesAtLeave.push_back(deletion);
    Unlock();
}

bool CPlaylistManager::Listed(const char* szName)
{
    Lock();
    bool bListed = m_RotatingEntry.m_bInUse != 0 && SameName(m_RotatingEntry.m_szName, szName);
    for (int i = 0; i < m_List.GetSize() && !bListed; i++)
        bListed = SameName(m_List.GetEntry(i)->m_szName, szName);
    Unlock();
    return bListed;
}

void CPlaylistManager::MessageLeft()
{
    Lock();
    std::vector<DeferredDeletion> deletions;
    deletions.swap(m_DeletesAtLeave);
    Unlock();
    for (const DeferredDeletion& deletion : deletions)
    {
        // A host's change (an add of the name) holds the files' lock from its start to its
        // save: the list is looked at and the file deleted with it held, so that no add comes
        // between. A message listed again (since the deletion was asked for, or all along under
        // another entry) keeps its file, and its waiting upload.
        CBuffer1Lock files;
        if (Listed(deletion.message.c_str()))
            continue;
        int nStatus = 0;
        switch (message_file_delete_same(deletion.name.c_str(), deletion.id, &nStatus))
        {
        case MessageFileDeletion::Gone:
        case MessageFileDeletion::Other:
            break;
        case MessageFileDeletion::Held:
            // Still open (another reader): tried again when the display next leaves a message.
            Lock();
            m_DeletesAtLeave.push_back(deletion);
            Unlock();
            break;
        case MessageFileDeletion::Refused:
            LogDeleteError(deletion.name.c_str(), nStatus);
            break;
        }
    }
}

bool CPlaylistManager::InPeerChange() const
{
    return m_pPeerThread != nullptr && m_pPeerThread == tx_thread_identify();
}

std::vector<CPlaylistManager::PendingWork>& CPlaylistManager::PendingFor()
{
    return InPeerChange() ? m_PeerPending : m_Pending;
}

void CPlaylistManager::NoteUndo(const UndoStep& step)
{
    if (!InPeerChange())
        return;
    m_Undo.push_back(step);
    if (std::holds_alternative<UndoRemoved>(step))
        m_nKeptForTakeBack++;
}

void CPlaylistManager::NoteRotating(uint32_t dwAfterId)
{
    NoteUndo(UndoRotating{m_RotatingEntry, m_RotatingEntry.m_bInUse != 0, m_byPlaysSinceRotation, dwAfterId});
}

bool CPlaylistManager::ListHasRoom() const
{
    const int nKept = InPeerChange() ? 0 : m_nKeptForTakeBack;
    return m_List.GetSize() + nKept < m_List.GetCapacity();
}

void CPlaylistManager::BeginPeerChange()
{
    // PLAYLIST.XML's lock before the playlist's, as its writer takes them.
    const bool bBuffer = GetBuffer1() != nullptr;
    Lock();
    if (InPeerChange())
    {
        // A change opened inside the thread's own is part of it: the outer one is kept or not.
        m_nPeerDepth++;
        if (bBuffer)
            PutBuffer1();
    }
    else
    {
        m_pPeerThread = tx_thread_identify();
        m_nPeerDepth = 1;
        m_bPeerBuffer = bBuffer;
        m_PeerPending.clear();
        m_bPeerRewrite = 0;
        m_Undo.clear();
        m_nKeptForTakeBack = 0;
    }
    Unlock();
}

PlaylistResult CPlaylistManager::EndPeerChange()
{
    Lock();
    if (!InPeerChange() || --m_nPeerDepth > 0)
    {
        Unlock();
        return PlaylistResult::Saved;
    }
    std::vector<PendingWork> work;
    work.swap(m_PeerPending);
    std::vector<UndoStep> steps;
    steps.swap(m_Undo);
    const bool bRewrite = m_bPeerRewrite != 0;
    m_bPeerRewrite = 0;
    const bool bBuffer = m_bPeerBuffer;
    m_bPeerBuffer = false;
    m_pPeerThread = nullptr;
    Unlock();

    // Still holding buffer 1: no other writer comes between the save and its taking back. The
    // places the change's removals left stay free until then, so the removed entries go back.
    const bool bSaved = !bRewrite || WritePlaylist("PLAYLIST.XML") != 0;
    Lock();
    if (!bSaved)
        TakeBack(steps);
    m_nKeptForTakeBack = 0;
    Unlock();
    if (bBuffer)
        PutBuffer1();
    if (!bSaved)
        return PlaylistResult::NotSaved;
    // The files and the log entries of a change that is kept; a message file it deletes that its
    // store keeps is answered as a change not kept (and logged).
    return DoWork(work, true) != 0 ? PlaylistResult::Saved : PlaylistResult::NotSaved;
}

void CPlaylistManager::TakeBack(const std::vector<UndoStep>& steps)
{
    for (auto it = steps.rbegin(); it != steps.rend(); ++it)
        std::visit([this](const auto& step) { Undo(step); }, *it);
    m_byRegularCount = 0;
    for (int i = 0; i < m_List.GetSize(); i++)
        if (m_List.GetEntry(i)->m_byPr == PLAYLIST_PR_REGULAR)
            m_byRegularCount++;
    if (m_RotatingEntry.m_bInUse != 0 && m_RotatingEntry.m_byPr == PLAYLIST_PR_REGULAR)
        m_byRegularCount++;
}

int CPlaylistManager::PositionOf(uint32_t dwId)
{
    for (int i = 0; i < m_List.GetSize(); i++)
        if (m_List.GetEntry(i)->m_dwId == dwId)
            return i;
    return -1;
}

void CPlaylistManager::Undo(const UndoAdded& step)
{
    const int nAt = PositionOf(step.dwId);
    if (nAt < 0)
        return; // removed meanwhile
    ForgetHandedOut(m_List.GetEntry(nAt));
    m_List.RemoveEntry(static_cast<uint8_t>(nAt));
}

void CPlaylistManager::Undo(const UndoRemoved& step)
{
    if (PositionOf(step.entry.m_dwId) >= 0)
        return;
    // Its place was kept free: the insert finds room. Were it refused all the same, the list
    // would lack an entry the card keeps, which the log says.
    if (m_List.InsertEntry(step.byPosition, step.entry) == 0)
    {
        char szText[PLAYLIST_NAME_SIZE + 32];
        snprintf(szText, sizeof szText, "PLAYLIST ENTRY NOT TAKEN BACK %s", step.entry.m_szName);
        LogEntry(kLogError, szText, nullptr);
        return;
    }
    if (step.bIndexShifted)
        m_byCurrentIndex++;
}

void CPlaylistManager::Undo(const UndoMoved& step)
{
    const int nAt = PositionOf(step.dwId);
    if (nAt >= 0)
        m_List.MoveEntry(static_cast<uint8_t>(nAt), step.byFrom);
}

void CPlaylistManager::Undo(const UndoRotating& step)
{
    // Only a rotating slot as the step left it goes back: a later change of it stands.
    if ((m_RotatingEntry.m_bInUse != 0 ? m_RotatingEntry.m_dwId : 0) != step.dwAfterId)
        return;
    m_RotatingEntry = step.before;
    m_RotatingEntry.m_bInUse = step.bInUse ? 1 : 0;
    m_byPlaysSinceRotation = step.byPlaysSinceRotation;
}

void CPlaylistManager::Undo(const UndoIndex& step)
{
    m_byCurrentIndex = step.byCurrentIndex;
}

PlaylistResult CPlaylistManager::UnlockChanged()
{
    const int nDone = Unlock();
    return nDone != 0 ? PlaylistResult::Saved : PlaylistResult::NotSaved;
}

void CPlaylistManager::Rewrite()
{
    if (InPeerChange())
        m_bPeerRewrite = 1;
    else
        m_bRewritePending = 1;
}

void CPlaylistManager::LogEntry(uint8_t byType, const char* szName, ExtTimer* pRunTime)
{
    PendingWork item{};
    item.byLogType = byType;
    // The name as the log takes it: cut to the length of a playlist name.
    const size_t nLength = strnlen(szName, PLAYLIST_NAME_LENGTH - 1);
    memcpy(item.szName, szName, nLength);
    item.szName[nLength] = '\0';
    if (pRunTime != nullptr)
    {
        item.bRunTime = 1;
        item.runTime = *pRunTime;
    }
    PendingFor().push_back(item);
}

CPlaylistManager::PendingWork CPlaylistManager::DeletionOf(const char* szName, bool bWaitForReader)
{
    PendingWork item{};
    memcpy(item.szName, szName, strnlen(szName, PLAYLIST_NAME_LENGTH));
    item.bWaitForReader = bWaitForReader ? 1 : 0;
    return item;
}

void CPlaylistManager::DeleteMessageFileLater(const char* szName)
{
    // A peer's change deletes its files in the peer's thread, once saved, which holds no lock:
    // it waits a little for a reader other than the display.
    PendingFor().push_back(DeletionOf(szName, InPeerChange()));
}

void CPlaylistManager::KeepEndingPlay(const char* szName)
{
    memcpy(m_szEndingPlay, szName, PLAYLIST_NAME_SIZE);
    m_szEndingPlay[PLAYLIST_NAME_LENGTH] = '\0';
    m_bPlayEnding = 1;
}

void CPlaylistManager::FinishEndingPlay()
{
    if (m_bPlayEnding == 0)
        return;
    m_bPlayEnding = 0;
    tx_timer_deactivate(&m_MessageTimer);
    LogEntry(4, m_szEndingPlay, &m_RunTime);
}

int CPlaylistManager::IdInUse(uint32_t dwId)
{
    if (m_RotatingEntry.m_bInUse != 0 && m_RotatingEntry.m_dwId == dwId)
        return 1;
    return PositionOf(dwId) >= 0 ? 1 : 0;
}

// An id of 0 reads as a failure to the callers and a repeated id breaks removal by id, so the
// draw is repeated until it gives neither.
uint32_t CPlaylistManager::NewId()
{
    for (;;)
    {
        const uint32_t dwId = static_cast<uint32_t>(rand());
        if (dwId != 0 && !IdInUse(dwId))
            return dwId;
    }
}

PlaylistInsertResult CPlaylistManager::InsertEntry(const char* szName, uint8_t byOpt, uint8_t byOwn,
                                                   uint8_t byPr, uint8_t byMode, uint8_t byPosition,
                                                   uint8_t byNrt, uint8_t byRot, uint32_t dwDuration)
{
    // A name the entry cannot hold whole would name another file.
    if (szName == nullptr || szName[0] == '\0' || strnlen(szName, PLAYLIST_NAME_SIZE) > PLAYLIST_NAME_LENGTH)
        return {PlaylistInsert::FileMissing, 0};
    // The file systems and the clock are looked at before the lock is taken. The file is looked
    // for where the display will read it.
    const bool bExists = message_file_exists(szName) != 0;
    const uint32_t dwExpiry = dwDuration != 0 ? content_gmt_seconds() + dwDuration : 0;
    const uint32_t dwSeed = m_bSeeded == 0 ? content_local_seconds() : 0;
    Lock();
    if (m_bSeeded == 0)
    {
        srand(dwSeed);
        m_bSeeded = 1;
    }
    if (!bExists)
    {
        Unlock();
        return {PlaylistInsert::FileMissing, 0};
    }

    CPlaylistEntry entry;
    entry.SetName(szName);
    entry.m_byPr = byPr;
    entry.m_byOwn = byOwn;
    entry.m_byNrt = byNrt;
    entry.m_byOpt = byOpt;
    entry.m_byRot = byRot;
    entry.m_wCtr = 0;
    entry.m_dwExp = dwExpiry;
    entry.m_dwId = NewId();

    if (byRot != 0)
    {
        NoteRotating(entry.m_dwId);
        // The rotating message is replaced; the regular count keeps counting it once.
        if (m_RotatingEntry.m_bInUse != 0 && m_RotatingEntry.m_byPr == PLAYLIST_PR_REGULAR &&
            m_byRegularCount > 0)
            m_byRegularCount--;
        m_RotatingEntry = entry;
        m_RotatingEntry.m_bInUse = 1;
        m_byPlaysSinceRotation = byRot; // due at the next GetNext
        if (byPr == PLAYLIST_PR_REGULAR)
            m_byRegularCount++;
        Rewrite();
        return Added(entry.m_dwId, UnlockChanged());
    }

    uint8_t byAt;
    switch (byMode)
    {
    case PLAYLIST_MODE_APPEND:
        byAt = m_List.GetSize();
        break;
    case PLAYLIST_MODE_CURRENT:
    case PLAYLIST_MODE_CURRENT_NOW:
        byAt = m_byCurrentIndex;
        break;
    default:
        byAt = byPosition;
        break;
    }
    if (!ListHasRoom() || !m_List.InsertEntry(byAt, entry))
    {
        Unlock();
        return {PlaylistInsert::ListFull, 0};
    }
    NoteUndo(UndoAdded{entry.m_dwId});
    if (byMode == PLAYLIST_MODE_CURRENT_NOW)
        g_Display.PlaylistChange();
    if (byPr == PLAYLIST_PR_REGULAR)
        m_byRegularCount++;
    Rewrite();
    return Added(entry.m_dwId, UnlockChanged());
}

void CPlaylistManager::RemoveRotateMessage()
{
    NoteRotating(0);
    m_RotatingEntry.m_bInUse = 0;
    if (m_RotatingEntry.m_byPr == PLAYLIST_PR_REGULAR && m_byRegularCount > 0)
        m_byRegularCount--;
    if ((m_RotatingEntry.m_byOpt & PLAYLIST_OPT_DELETE_FILE) != 0)
        DeleteMessageFileLater(m_RotatingEntry.m_szName);
    if ((m_RotatingEntry.m_byOpt & PLAYLIST_OPT_LOG) != 0)
        LogEntry(5, m_RotatingEntry.m_szName, nullptr);
}

void CPlaylistManager::RemoveListEntry(uint8_t byPosition, CPlaylistEntry* pRemoved)
{
    CPlaylistEntry* pEntry = m_List.GetEntry(byPosition);
    if (pEntry == nullptr)
        return;
    *pRemoved = *pEntry;
    ForgetHandedOut(pEntry);
    NoteUndo(UndoRemoved{*pRemoved, byPosition, byPosition < m_byCurrentIndex});
    m_List.RemoveEntry(byPosition);
    if (byPosition < m_byCurrentIndex)
        m_byCurrentIndex--;
    if (pRemoved->m_byPr == PLAYLIST_PR_REGULAR && m_byRegularCount > 0)
        m_byRegularCount--;
    if ((pRemoved->m_byOpt & PLAYLIST_OPT_LOG) != 0)
        LogEntry(5, pRemoved->m_szName, nullptr);
}

void CPlaylistManager::ForgetHandedOut(const CPlaylistEntry* pEntry)
{
    if (pEntry == nullptr || pEntry != m_pCurrentEntry)
        return;
    // The entry handed out last is gone (its slot may soon hold another entry); a logged play
    // goes on, and its record is written when it ends.
    if ((pEntry->m_byOpt & PLAYLIST_OPT_LOG) != 0)
        KeepEndingPlay(pEntry->m_szName);
    m_pCurrentEntry = nullptr;
}

PlaylistResult CPlaylistManager::RemoveEntry(const char* szName, uint32_t dwId, bool bInterruptCurrent)
{
    if (szName == nullptr)
        szName = "";
    Lock();
    int nRemoved = 0;
    unsigned long dwShownId = 0;
    const char* szShown = g_Display.GetCurrentMessageName(&dwShownId);

    if (m_RotatingEntry.m_bInUse != 0)
    {
        if (dwId != 0 && m_RotatingEntry.m_dwId == dwId)
        {
            if (dwShownId == dwId)
                g_Display.PlaylistChange();
            RemoveRotateMessage();
            nRemoved++;
        }
        else if (dwId == 0 && SameName(m_RotatingEntry.m_szName, szName))
        {
            RemoveRotateMessage();
            nRemoved++;
        }
    }

    // The removed list entries all carry one name (removal by id takes one entry).
    CPlaylistEntry removed;
    bool bDeleteFile = false;
    bool bListRemoved = false;
    for (int i = 0; i < m_List.GetSize();)
    {
        CPlaylistEntry* pEntry = m_List.GetEntry(i);
        const bool bMatch = dwId != 0 ? pEntry->m_dwId == dwId : SameName(pEntry->m_szName, szName);
        if (!bMatch)
        {
            i++;
            continue;
        }
        RemoveListEntry(static_cast<uint8_t>(i), &removed);
        bListRemoved = true;
        nRemoved++;
        if ((removed.m_byOpt & PLAYLIST_OPT_DELETE_FILE) != 0)
            bDeleteFile = true;
        if (dwId != 0)
            break;
    }

    if (nRemoved == 0)
    {
        Unlock();
        return PlaylistResult::NotChanged;
    }
    if (bListRemoved)
    {
        if (bInterruptCurrent && szShown != nullptr && SameName(szShown, removed.m_szName))
            g_Display.PlaylistChange();
        // The file goes with the lock given back (a peer's once its change is saved), or once
        // the display has left it.
        if (bDeleteFile)
            DeleteMessageFileLater(removed.m_szName);
    }
    Rewrite();
    return UnlockChanged();
}

PlaylistResult CPlaylistManager::MoveEntry(const char* szName, uint32_t dwId, uint8_t byPosition)
{
    if (szName == nullptr)
        return PlaylistResult::NotChanged;
    Lock();
    int nResult = 0;
    for (int i = 0; i < m_List.GetSize(); i++)
    {
        const CPlaylistEntry* pEntry = m_List.GetEntry(i);
        if (pEntry->m_dwId == dwId && SameName(pEntry->m_szName, szName))
        {
            nResult = m_List.MoveEntry(static_cast<uint8_t>(i), byPosition);
            if (nResult != 0)
                NoteUndo(UndoMoved{dwId, static_cast<uint8_t>(i)});
            break;
        }
    }
    if (nResult == 0)
    {
        Unlock();
        return PlaylistResult::NotChanged;
    }
    if (!message_name_volatile(szName))
        Rewrite();
    return UnlockChanged();
}

PlaylistResult CPlaylistManager::RemoveAllEntries()
{
    Lock();
    if (m_RotatingEntry.m_bInUse != 0)
        RemoveRotateMessage();
    NoteUndo(UndoIndex{m_byCurrentIndex});
    for (int i = 0; i < m_List.GetSize(); i++)
    {
        const CPlaylistEntry* pEntry = m_List.GetEntry(i);
        // Taken back as the first entry, one after the other, the last first.
        NoteUndo(UndoRemoved{*pEntry, 0, false});
        if ((pEntry->m_byOpt & PLAYLIST_OPT_DELETE_FILE) != 0)
            DeleteMessageFileLater(pEntry->m_szName);
        if ((pEntry->m_byOpt & PLAYLIST_OPT_LOG) != 0)
            LogEntry(5, pEntry->m_szName, nullptr);
    }
    ForgetHandedOut(m_pCurrentEntry);
    m_List.RemoveAllEntries();
    m_byCurrentIndex = 0;
    m_byRegularCount = 0;
    Rewrite();
    g_Display.PlaylistChange();
    for (int i = 0; i < m_List.GetCapacity(); i++)
        m_List.m_pPool[i] = CPlaylistEntry();
    return UnlockChanged();
}

unsigned char* CPlaylistManager::GetEntry(int nPosition)
{
    Lock();
    CPlaylistEntry* pEntry = nullptr;
    if (nPosition == PLAYLIST_ROTATING_INDEX)
        pEntry = m_RotatingEntry.m_bInUse != 0 ? &m_RotatingEntry : nullptr;
    else
        pEntry = m_List.GetEntry(nPosition);
    Unlock();
    return reinterpret_cast<unsigned char*>(pEntry);
}

int CPlaylistManager::InPlaylist(const char* szName, int* pnPosition)
{
    if (szName == nullptr)
        return 0;
    Lock();
    for (int i = 0;; i++)
    {
        const CPlaylistEntry* pEntry = reinterpret_cast<const CPlaylistEntry*>(GetEntry(i));
        if (pEntry == nullptr)
            break;
        if (strncmp(pEntry->m_szName, szName, PLAYLIST_NAME_SIZE) == 0)
        {
            if (pnPosition != nullptr)
                *pnPosition = i;
            Unlock();
            return 1;
        }
    }
    Unlock();
    return 0;
}

int CPlaylistManager::AddEntry(unsigned char* pRecord)
{
    if (pRecord == nullptr)
        return 0;
    const CPlaylistEntry& record = *reinterpret_cast<const CPlaylistEntry*>(pRecord);
    // An entry without a name names no file.
    if (record.m_szName[0] == '\0')
        return 0;
    const uint32_t dwSeed = m_bSeeded == 0 ? content_local_seconds() : 0;
    Lock();
    CPlaylistEntry entry = record;
    // An id of 0 or one already held (a copied line, a hand-edited file) is drawn anew, so that
    // removal by id finds exactly this entry.
    if (entry.m_dwId == 0 || IdInUse(entry.m_dwId))
    {
        if (m_bSeeded == 0)
        {
            srand(dwSeed);
            m_bSeeded = 1;
        }
        entry.m_dwId = NewId();
    }
    int nResult = 1;
    if (entry.m_byRot != 0)
    {
        if (m_RotatingEntry.m_bInUse != 0 && m_RotatingEntry.m_byPr == PLAYLIST_PR_REGULAR &&
            m_byRegularCount > 0)
            m_byRegularCount--;
        m_RotatingEntry = entry;
        m_RotatingEntry.m_bInUse = 1;
    }
    else
        nResult = ListHasRoom() ? m_List.InsertEntry(m_List.GetSize(), entry) : 0;
    if (nResult != 0 && entry.m_byPr == PLAYLIST_PR_REGULAR)
        m_byRegularCount++;
    Unlock();
    return nResult;
}

int CPlaylistManager::CheckRotatingMessage(uint32_t dwNow)
{
    CPlaylistEntry& rot = m_RotatingEntry;
    if (rot.m_bInUse == 0)
        return 0;
    if (m_byPlaysSinceRotation < rot.m_byRot && m_List.GetSize() != 0)
    {
        // Not yet due: it plays only when it is the one regular message.
        if (rot.m_byPr != PLAYLIST_PR_REGULAR || m_byRegularCount != 1)
            return 0;
        m_byPlaysSinceRotation = 0;
        if (rot.m_byNrt != 0)
        {
            rot.m_byNrt--;
            if (rot.m_byNrt == 0)
            {
                RemoveRotateMessage(); // it still plays this time
                Rewrite();
            }
        }
        if (rot.m_wCtr < 0xFFFF)
            rot.m_wCtr++;
        return 1;
    }
    m_byPlaysSinceRotation = 0;
    if (rot.m_byPr == PLAYLIST_PR_FILLER && m_byRegularCount != 0)
        return 0;
    if ((rot.m_byNrt != 0 && rot.m_wCtr >= rot.m_byNrt) || (rot.m_dwExp != 0 && rot.m_dwExp <= dwNow))
    {
        RemoveRotateMessage();
        Rewrite();
        return 0;
    }
    if (rot.m_wCtr < 0xFFFF)
        rot.m_wCtr++;
    return 1;
}

int CPlaylistManager::GetNext(char* szName, uint32_t* pdwId)
{
    if (szName != nullptr)
        memset(szName, 0, PLAYLIST_NAME_SIZE);
    if (pdwId != nullptr)
        *pdwId = 0;
    const uint32_t dwNow = content_gmt_seconds();
    Lock();
    // A logged play whose entry left the list ends here.
    FinishEndingPlay();
    if (m_byCurrentIndex >= m_List.GetSize())
        m_byCurrentIndex = 0;

    if (CheckRotatingMessage(dwNow))
    {
        if (szName != nullptr)
            memcpy(szName, m_RotatingEntry.m_szName, PLAYLIST_NAME_LENGTH);
        if (pdwId != nullptr)
            *pdwId = m_RotatingEntry.m_dwId;
        if ((m_RotatingEntry.m_byOpt & PLAYLIST_OPT_LOG) != 0)
            LogEntry(4, m_RotatingEntry.m_szName, nullptr);
        Unlock();
        return 1;
    }
    if (m_List.GetSize() == 0)
    {
        Unlock();
        return 0;
    }

    // The entry handed out last is finished: its run time logged, and removed once it has run
    // its number of plays. It is finished once only.
    if (m_pCurrentEntry != nullptr)
    {
        CPlaylistEntry* pLast = m_pCurrentEntry;
        m_pCurrentEntry = nullptr;
        if ((pLast->m_byOpt & PLAYLIST_OPT_LOG) != 0)
        {
            tx_timer_deactivate(&m_MessageTimer);
            LogEntry(4, pLast->m_szName, &m_RunTime);
        }
        if (pLast->m_byNrt != 0 && pLast->m_wCtr >= pLast->m_byNrt)
        {
            char szLast[PLAYLIST_NAME_SIZE];
            memcpy(szLast, pLast->m_szName, sizeof szLast);
            RemoveEntry(szLast, pLast->m_dwId, false);
        }
    }

    if (m_byPlaysSinceRotation < 0xFF)
        m_byPlaysSinceRotation++;

    const uint8_t bySize = m_List.GetSize();
    for (uint8_t byExamined = 0; byExamined < bySize; byExamined++)
    {
        const uint8_t byPosition = m_byCurrentIndex;
        m_byCurrentIndex++;
        CPlaylistEntry* pEntry = m_List.GetEntry(byPosition);
        if (pEntry == nullptr)
            continue; // past the end: no wrap within one call
        if (pEntry->m_byPr == PLAYLIST_PR_FILLER && m_byRegularCount != 0)
            continue;
        if (szName != nullptr)
            memcpy(szName, pEntry->m_szName, PLAYLIST_NAME_LENGTH);
        if (pdwId != nullptr)
            *pdwId = pEntry->m_dwId;
        if (pEntry->m_dwExp != 0 && pEntry->m_dwExp <= dwNow)
        {
            // Expired: handed out one last time, and gone from the list at once; a logged last
            // play is timed and recorded when it ends.
            char szExpired[PLAYLIST_NAME_SIZE];
            memcpy(szExpired, pEntry->m_szName, sizeof szExpired);
            const bool bLogged = (pEntry->m_byOpt & PLAYLIST_OPT_LOG) != 0;
            RemoveEntry(szExpired, pEntry->m_dwId, true);
            if (bLogged)
            {
                tx_timer_deactivate(&m_MessageTimer);
                m_RunTime.dwSeconds = 0;
                m_RunTime.wMilliseconds = 0;
                tx_timer_activate(&m_MessageTimer);
                KeepEndingPlay(szExpired);
            }
            Unlock();
            return 1;
        }
        if ((pEntry->m_byOpt & PLAYLIST_OPT_LOG) != 0)
        {
            tx_timer_deactivate(&m_MessageTimer);
            m_RunTime.dwSeconds = 0;
            m_RunTime.wMilliseconds = 0;
            tx_timer_activate(&m_MessageTimer);
        }
        if (pEntry->m_wCtr < 0xFFFF)
            pEntry->m_wCtr++;
        m_pCurrentEntry = pEntry;
        Unlock();
        return 1;
    }
    Unlock();
    return 0;
}

void CPlaylistManager::PrintPlaylist()
{
    // The console may be a TCP peer that stops reading: the lines go out with the lock given back.
    Lock();
    const std::vector<std::string> lines = m_List.PlaylistLines();
    Unlock();
    for (const std::string& line : lines)
        mon_printf("%s", line.c_str());
}
