// The playlist manager: the ordered list of message entries and the rotating message played
// between them every so many plays, with run counts, expiry and run-time accounting. The list
// is kept in PLAYLIST.XML, rewritten after every change before the change's operation returns.
#pragma once

#include "FynXMLParser.h"
#include "LogManager.h"
#include "Playlist.h"
#include "PlaylistEntry.h"
#include "message_files.h"
#include "tx_api.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#define PLAYLIST_CAPACITY 250
// Period of the "Message Timer" in ticks (100 ms).
#define PLAYLIST_MESSAGE_TIMER_TICKS 10

// Insert modes.
#define PLAYLIST_MODE_POSITION 0
#define PLAYLIST_MODE_APPEND 1
#define PLAYLIST_MODE_CURRENT 2
#define PLAYLIST_MODE_CURRENT_NOW 3 // at the current index, and the display moves on at once

// Results of the changing operations: nothing changed, or the change is made and kept
// (PLAYLIST.XML rewritten, the message files it deletes gone), or not kept. Outside a peer's
// change (BeginPeerChange) a change not saved stays in the list and on the display (the
// schedule's, the display's own); the card's (or the flash's) PLAYLIST.XML keeps the list as it
// was last saved, which a restart brings back. Inside a peer's change an operation that changed
// the list answers Saved, and EndPeerChange says whether the whole change was kept: one not saved
// is taken back from the list at once. Event-log entries do not count.
enum class PlaylistResult
{
    NotChanged,
    Saved,
    NotSaved,
};

// What InsertEntry did with a message.
enum class PlaylistInsert
{
    Added,         // in the list, and kept as a change is (see PlaylistResult)
    AddedNotSaved, // in the list, but PLAYLIST.XML could not be saved
    FileMissing,   // refused: no message file of that name, or a name no entry can hold
    ListFull,      // refused: the list holds PLAYLIST_CAPACITY entries
};

struct PlaylistInsertResult
{
    PlaylistInsert eOutcome;
    uint32_t dwId; // the new entry's id when added (saved or not); 0 when refused

    // As the other changing operations answer: a refused message changed nothing.
    PlaylistResult Result() const
    {
        switch (eOutcome)
        {
        case PlaylistInsert::Added:
            return PlaylistResult::Saved;
        case PlaylistInsert::AddedNotSaved:
            return PlaylistResult::NotSaved;
        case PlaylistInsert::FileMissing:
        case PlaylistInsert::ListFull:
            break;
        }
        return PlaylistResult::NotChanged;
    }
};

class CPlaylistManager : public CFynXMLParser
{
  public:
    CPlaylistManager();
    ~CPlaylistManager() override;

    // PLAYLIST.XML's reader hands each entry here: a rotating entry (rot non-zero) replaces the
    // rotating message, any other is appended; 0 when the list is full or the entry unusable.
    int AddEntry(unsigned char* pEntry) override;
    // Position 255 gives the rotating message (null when none); other positions the list entry.
    unsigned char* GetEntry(int nPosition) override;
    int GetFileType() override { return XML_FILE_PLAYLIST; }
    // PLAYLIST.XML's writer reads the list under the playlist's lock (taken with shared buffer
    // 1 held) and stores the file with the lock given back.
    void LockEntries() override { Lock(); }
    void UnlockEntries() override { Unlock(); }

    // Inserts a message: the new entry's id, and whether it was added (and saved) or refused. A
    // non-zero rot makes the entry the rotating message.
    PlaylistInsertResult InsertEntry(const char* szName, uint8_t byOpt, uint8_t byOwn, uint8_t byPr,
                                     uint8_t byMode, uint8_t byPosition, uint8_t byNrt, uint8_t byRot,
                                     uint32_t dwDuration);
    // Removes the entry with that id, or with id 0 every entry of that name; NotChanged when
    // nothing was removed.
    PlaylistResult RemoveEntry(const char* szName, uint32_t dwId, bool bInterruptCurrent);
    // Moves the first list entry with that name and id to the position; NotChanged when not
    // moved.
    PlaylistResult MoveEntry(const char* szName, uint32_t dwId, uint8_t byPosition);
    // Empties the list and the rotating slot: Saved or NotSaved.
    PlaylistResult RemoveAllEntries();
    // 1 (and the position) when a list entry has exactly this name.
    int InPlaylist(const char* szName, int* pnPosition);
    // The next message to show: 1 with its name (110 characters and the terminator, into a
    // field of PLAYLIST_NAME_SIZE bytes) and entry id, or 0 with an empty name and id 0.
    int GetNext(char* szName, uint32_t* pdwId);
    // Timer context: the running message's run time grows by 100 ms.
    void IncMsgRunTime();

    // "PlaylistManagerMutex" guards the list in memory and nothing else: its holder waits for no
    // shared buffer, no other lock of the firmware's and no boot-monitor call. What a change
    // leaves to do (PLAYLIST.XML rewritten, event-log entries, message files deleted) is done by
    // the Unlock that gives the lock back, in the caller's thread, before the operation returns
    // (and so before any reply to a peer); the clock and the file systems are read before the
    // lock is taken. So a thread may take it whatever it holds, and no one waits for it longer
    // than some work on the list. Unlock answers whether that work was done: 0 when PLAYLIST.XML
    // could not be saved or a message file to be deleted is still there, else 1 (also when the
    // work waits for an outer hold's Unlock).
    void Lock();
    int Unlock();
    // One console line per list entry: the lines are made under the lock and printed once it is
    // given back (the console may wait for a peer).
    void PrintPlaylist();

    // A peer's change (a Kest, legacy or ERTD command that answers it), kept whole or not at all,
    // so that a host that sends a refused change again makes it once. The operations called
    // between BeginPeerChange and EndPeerChange in the same thread take effect in the list at
    // once, and the work they leave (PLAYLIST.XML, message files, event-log entries) waits for
    // EndPeerChange, which saves PLAYLIST.XML once: Saved, and the work is done; or NotSaved,
    // and the change is taken back (the entries added leave the list, those
    // removed come back where they were, those moved go back, the rotating message is the one
    // before), its work dropped: the list is the one the card (or the flash) keeps. Until the
    // save has answered, the places of the entries the change removed stay theirs: another
    // thread's insert that would take one is refused as on a full list, so that the taking back
    // always finds room. A change that is kept but leaves a message file it deletes still there
    // (one the store refuses, logged) is NotSaved as well. Begin takes shared buffer 1,
    // PLAYLIST.XML's lock (as a lock: the writer uses its memory), so that no
    // other peer's change comes between, and End gives it back; the caller holds neither it nor
    // the playlist's lock at Begin; a change begun inside its own thread's is part of that one.
    // A message the change stopped showing stays on the display until the next load, and a
    // message file is deleted only once the change is saved.
    void BeginPeerChange();
    PlaylistResult EndPeerChange();

    // Deletes a message file that an entry's removal or a host gives up, from the store that
    // keeps it: at once, or, while the display holds it (the message it loaded last, whatever
    // it shows now) or another reader has it open, once the display leaves a message
    // (MessageLeft), however long that takes; a file still held then waits for the next time.
    // A deletion that waits is for the file the name has now (with the display's waiting upload
    // of the message showing, NAME.TMP, as it is now): a file that takes the name later (an
    // upload) stays, and so do both while an entry lists the name when the display leaves.
    // bWaitForReader waits a little for a reader other than the display first, for a caller
    // that holds no lock. false when the store keeps the file (a read-only file, a card or flash
    // that refuses), which the event log says (type 11, "MESSAGE DELETE ERROR = <status> <name>").
    bool DeleteMessageFile(const char* szName, bool bWaitForReader);
    // The display has left the message it showed (its file closed): the deletions that waited
    // for that are done, in the caller's thread, before the display's waiting upload of it takes
    // its name.
    void MessageLeft();

    static void MessageTimerProc(ULONG_PTR input);

    TX_MUTEX m_PlaylistMutex; // "PlaylistManagerMutex", created by the application set-up
    CPlaylist m_List;
    uint8_t m_byCurrentIndex;        // where the next search starts
    CPlaylistEntry m_RotatingEntry;  // in use while a rotating message exists
    uint8_t m_byPlaysSinceRotation;  // regular plays since the rotating message last played
    uint8_t m_byRegularCount;        // entries with pr 0, the rotating message included
    CPlaylistEntry* m_pCurrentEntry; // the list entry handed out last; null when none or gone
    TX_TIMER m_MessageTimer;         // "Message Timer"
    ExtTimer m_RunTime;              // run time of the logged message playing
    // A logged play whose entry left the list while it played (removed, or expired and handed
    // out one last time): its play record is written when the play ends, at the next GetNext.
    char m_szEndingPlay[PLAYLIST_NAME_SIZE];
    uint8_t m_bPlayEnding;

  private:
    // Whether the rotating message plays now (its counters move as it decides).
    int CheckRotatingMessage(uint32_t dwNow);
    // Takes the rotating message out (its file and log as for a removed entry).
    void RemoveRotateMessage();
    // Removes the list entry at a position with its bookkeeping; returns the removed entry's copy.
    void RemoveListEntry(uint8_t byPosition, CPlaylistEntry* pRemoved);
    // The entry leaves the list: when it was handed out last, its logged play goes on to its end.
    void ForgetHandedOut(const CPlaylistEntry* pEntry);
    // Whether an insert may take a place in the list: not the last free ones that the entries an
    // open peer's change removed keep for its taking back (other threads than the peer's).
    bool ListHasRoom() const;
    // A random id that is neither 0 nor in use.
    uint32_t NewId();
    int IdInUse(uint32_t dwId);
    void LogEntry(uint8_t byType, const char* szName, ExtTimer* pRunTime);
    // A logged play goes on after its entry left the list; its record waits for the play's end.
    void KeepEndingPlay(const char* szName);
    // Writes the record of a play kept by KeepEndingPlay (its run time stops here).
    void FinishEndingPlay();
    // Leave PLAYLIST.XML to be rewritten, a message file to be deleted, for when the lock is
    // given back.
    void Rewrite();
    void DeleteMessageFileLater(const char* szName);
    // The event log's entry for a message file its store keeps.
    static void LogDeleteError(const char* szName, int nStatus);
    // Gives the lock back after a change: Saved or NotSaved.
    PlaylistResult UnlockChanged();

    uint8_t m_bSeeded;

    // Work left for the Unlock that gives the lock back (the event-log entries and the file
    // deletions in the order they were left, then one rewrite), and how deep the holder has
    // taken the lock. One hold leaves at most two items per entry it removes and a play's
    // records, but the batch leaves with its holder, which does it with the lock given back
    // while other threads leave and do batches of their own: each batch has memory of its own
    // (too large for a thread's stack) rather than a place in one array of fixed size.
    struct PendingWork
    {
        uint8_t byLogType; // 0: delete the file; else an event-log entry of this type
        char szName[PLAYLIST_NAME_SIZE];
        uint8_t bRunTime;
        ExtTimer runTime;
        uint8_t bWaitForReader; // a deletion that waits a little for a reader of the file
    };
    // The work item that deletes the message file.
    static PendingWork DeletionOf(const char* szName, bool bWaitForReader);
    std::vector<PendingWork> m_Pending;
    uint8_t m_bRewritePending = 0;
    int m_nLockDepth = 0;
    // Message files whose deletion waits for the display to leave a message, each file once,
    // known by the file the name had when the deletion was asked for. Read and changed under
    // the playlist's lock.
    struct DeferredDeletion
    {
        std::string name;
        std::string message; // the message it is the file of (the name, or the one it waits for)
        MESSAGE_FILE_ID id;
    };
    std::vector<DeferredDeletion> m_DeletesAtLeave;
    // Notes the deletion of the file the name has now (bCardOnly: a card file only), the file of
    // the message szMessage, for when the display leaves a message.
    void DeleteAtLeave(const char* szName, const char* szMessage, bool bCardOnly);
    // Whether a list entry or the rotating message has the name.
    bool Listed(const char* szName);

    // The peer's change open: its thread (null when none), whether it holds buffer 1, its work,
    // and the steps that take it back, in the order they were made, one type for each kind of
    // step. Read and changed under the playlist's lock.
    struct UndoAdded // an entry added: it leaves
    {
        uint32_t dwId;
    };
    struct UndoRemoved // a list entry removed: it comes back where it was
    {
        CPlaylistEntry entry;
        uint8_t byPosition;
        bool bIndexShifted; // the removal, before the current index, moved the index back
    };
    struct UndoMoved // a list entry moved: it goes back
    {
        uint32_t dwId;
        uint8_t byFrom;
    };
    struct UndoRotating // the rotating slot changed: the message before comes back
    {
        CPlaylistEntry before;
        bool bInUse;                  // whether the slot held a message
        uint8_t byPlaysSinceRotation; // the count before
        uint32_t dwAfterId;           // the id the step left in the slot; 0 when it left none
    };
    struct UndoIndex // the current index before the list was emptied
    {
        uint8_t byCurrentIndex;
    };
    using UndoStep = std::variant<UndoAdded, UndoRemoved, UndoMoved, UndoRotating, UndoIndex>;
    bool InPeerChange() const;
    // Where the work of a change made now goes: the open peer's change's, or the lock's.
    std::vector<PendingWork>& PendingFor();
    // The rotating message's step, before it changes to the entry with that id (0: none).
    void NoteRotating(uint32_t dwAfterId);
    // Notes a step of the open peer's change (only from its thread).
    void NoteUndo(const UndoStep& step);
    // Takes the steps back, the last first, and sets the counts the list implies.
    void TakeBack(const std::vector<UndoStep>& steps);
    void Undo(const UndoAdded& step);
    void Undo(const UndoRemoved& step);
    void Undo(const UndoMoved& step);
    void Undo(const UndoRotating& step);
    void Undo(const UndoIndex& step);
    // The list position of the entry with the id; -1 when none.
    int PositionOf(uint32_t dwId);
    // The work of a change, done with the lock given back (without bDeleteFiles its event-log
    // entries alone): 0 when a message file is still there.
    int DoWork(std::vector<PendingWork>& work, bool bDeleteFiles);
    TX_THREAD* m_pPeerThread = nullptr;
    int m_nPeerDepth = 0;
    bool m_bPeerBuffer = false;
    std::vector<PendingWork> m_PeerPending;
    uint8_t m_bPeerRewrite = 0;
    std::vector<UndoStep> m_Undo;
    // The list entries the peer's change removed, whose places stay free for its taking back
    // until its save has answered.
    int m_nKeptForTakeBack = 0;
};

// A peer's change for the scope of the object: BeginPeerChange when made, EndPeerChange by End
// (Saved or NotSaved) or EndWith, or, for one not ended, when it goes out of scope.
class CPlaylistPeerChange
{
  public:
    explicit CPlaylistPeerChange(CPlaylistManager& manager) : m_Manager(manager)
    {
        m_Manager.BeginPeerChange();
    }
    ~CPlaylistPeerChange()
    {
        if (!m_bEnded)
            m_Manager.EndPeerChange();
    }
    CPlaylistPeerChange(const CPlaylistPeerChange&) = delete;
    CPlaylistPeerChange& operator=(const CPlaylistPeerChange&) = delete;
    PlaylistResult End()
    {
        m_bEnded = true;
        return m_Manager.EndPeerChange();
    }
    // Ends the change and answers for it whole, from what its operations answered: NotChanged
    // when they changed nothing, else whether it was kept (End).
    PlaylistResult EndWith(PlaylistResult eChanged)
    {
        const PlaylistResult eKept = End();
        return eChanged == PlaylistResult::NotChanged ? PlaylistResult::NotChanged : eKept;
    }

  private:
    CPlaylistManager& m_Manager;
    bool m_bEnded = false;
};
