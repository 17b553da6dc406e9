// The playlist manager: hand-out orders (rotation, priorities, run counts, expiry at an instant
// of virtual time), insert modes, removal and the entry handed out last, run-time logging and
// ids. Expected orders are written from the rules of the rotating message and the search.
#include "Managers.h"
#include "PlaylistManager.h"
#include "content_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace content_test;

namespace
{

struct Ent
{
    const char* name;
    uint8_t pr = 0;
    uint8_t nrt = 0;
    uint8_t rot = 0;
    uint32_t duration = 0;
    uint8_t opt = 0;
};

class PlaylistManagerTest : public ContentTest
{
  protected:
    void SetUp() override
    {
        ContentTest::SetUp();
        for (const char* name : {"A", "B", "C", "F1", "F2", "R", "X"})
            PutFlashFile(name, "<MS/>");
    }

    // The names GetNext hands out ("-" for none), blank-separated.
    static std::string HandOut(CPlaylistManager& pl, int calls)
    {
        std::string s;
        for (int i = 0; i < calls; i++)
        {
            char name[PLAYLIST_NAME_SIZE];
            uint32_t id = 0;
            const int got = pl.GetNext(name, &id);
            if (got != 0)
                EXPECT_NE(id, 0u);
            else
                EXPECT_EQ(id, 0u);
            s += std::string(i ? " " : "") + (got ? name : "-");
        }
        return s;
    }

    static uint32_t Insert(CPlaylistManager& pl, const Ent& e, uint8_t mode = PLAYLIST_MODE_APPEND,
                           uint8_t position = 0)
    {
        return pl.InsertEntry(e.name, e.opt, 0, e.pr, mode, position, e.nrt, e.rot, e.duration).dwId;
    }

    static std::string Names(CPlaylistManager& pl)
    {
        std::string s;
        for (int i = 0; pl.GetEntry(i) != nullptr; i++)
            s += std::string(i ? " " : "") + reinterpret_cast<CPlaylistEntry*>(pl.GetEntry(i))->m_szName;
        return s;
    }

    // Without a card PLAYLIST.XML lives in the flash: a file FILLER takes its room, and every
    // save fails until FILLER goes.
    static void FillFlash()
    {
        const long free = mon_tfsctrl(TFS_CTRL_NEWFILEROOM, TFS_DRIVE_STANDARD, 0);
        for (long margin = 64; PutFlashFile("FILLER", std::string(free - margin, 'f')) != TFS_OKAY;)
            margin *= 2;
    }
};

// Another kernel thread that adds entries until the list refuses one: as the schedule inserts
// them, or as PLAYLIST.XML's reader hands them over (bReader).
struct OtherInserts
{
    CPlaylistManager* pl = nullptr;
    bool bReader = false;
    int added = 0;
    bool done = false;
    TX_THREAD thread{};

    bool AddOne()
    {
        if (!bReader)
            return pl->InsertEntry("C", 0, 1, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0).dwId != 0;
        CPlaylistEntry entry;
        entry.SetName("C");
        return pl->AddEntry(reinterpret_cast<unsigned char*>(&entry)) != 0;
    }
    static void Entry(ULONG_PTR input)
    {
        OtherInserts* self = reinterpret_cast<OtherInserts*>(input);
        while (self->AddOne())
            self->added++;
        self->done = true;
    }
    // Started from a kernel thread of lower priority: it runs at once, until it has to wait.
    void Start(CPlaylistManager& manager)
    {
        pl = &manager;
        tx_thread_create(&thread, "other inserts", Entry, reinterpret_cast<ULONG_PTR>(this), nullptr, 0, 10,
                         10, TX_NO_TIME_SLICE, TX_AUTO_START);
    }
};

} // namespace

TEST_F(PlaylistManagerTest, HandOutOrdersFollowRotationPrioritiesAndRunCounts)
{
    struct Case
    {
        const char* what;
        std::vector<Ent> entries;
        int calls;
        const char* expected;
    };
    const Case cases[] = {
        {"rotating every third play, due at once",
         {{"A"}, {"B"}, {"C"}, {"R", 0, 0, 3}},
         9,
         "R A B C R A B C R"},
        {"the only regular message is the rotating one",
         {{"F1", 1}, {"F2", 1}, {"R", 0, 0, 3}},
         4,
         "R R R R"},
        {"fillers in turn while nothing else exists", {{"F1", 1}, {"F2", 1}}, 5, "F1 F2 F1 F2 F1"},
        {"no filler while a regular entry exists; no wrap within a call",
         {{"A"}, {"F1", 1}, {"F2", 1}},
         5,
         "A - A - A"},
        {"removed on the call after its second play", {{"A", 0, 2}, {"B"}}, 7, "A B A B B B B"},
        {"rotating message with a run count", {{"A"}, {"B"}, {"R", 0, 2, 1}}, 7, "R A R B A B A"},
        {"a filler rotating message waits while regular entries exist", {{"A"}, {"R", 1, 0, 1}}, 3, "A A A"},
        {"a filler rotating message between fillers", {{"F1", 1}, {"R", 1, 0, 1}}, 4, "R F1 R F1"},
        {"a rotating message with an empty list", {{"R", 0, 0, 5}}, 3, "R R R"},
        {"an empty playlist", {}, 2, "- -"},
    };
    for (const Case& c : cases)
    {
        auto pl = std::make_unique<CPlaylistManager>();
        std::string got;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                for (const Ent& e : c.entries)
                    ASSERT_NE(Insert(*pl, e), 0u) << c.what << ": " << e.name;
                got = HandOut(*pl, c.calls);
            }))
            << c.what;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST_F(PlaylistManagerTest, AnExpiredEntryIsHandedOutOnceMoreAndIsGoneAtTheSameCall)
{
    auto pl = std::make_unique<CPlaylistManager>();
    // A expires 60 s after its insertion at 12:00:00; B never.
    ASSERT_TRUE(RunInThread(
        [&]
        {
            ASSERT_NE(Insert(*pl, {"A", 0, 0, 0, 60}), 0u);
            ASSERT_NE(Insert(*pl, {"B"}), 0u);
        }));
    const CPlaylistEntry* pA = reinterpret_cast<CPlaylistEntry*>(pl->GetEntry(0));
    ASSERT_NE(pA, nullptr);
    EXPECT_EQ(pA->m_dwExp, static_cast<uint32_t>(kEpoch) + 60);
    std::string got;
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 2); }));
    EXPECT_EQ(got, "A B");
    // One second before the instant: still there.
    Advance(5900);
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 2); }));
    EXPECT_EQ(got, "A B");
    EXPECT_EQ(Names(*pl), "A B");
    // At the instant: handed out one last time, and gone at that call.
    Advance(100);
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 1); }));
    EXPECT_EQ(got, "A");
    EXPECT_EQ(Names(*pl), "B");
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 3); }));
    EXPECT_EQ(got, "B B B");

    // An expired rotating message does not play again and is removed.
    ASSERT_TRUE(RunInThread([&] { ASSERT_NE(Insert(*pl, {"R", 0, 0, 1, 30}), 0u); }));
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 2); }));
    EXPECT_EQ(got, "R B");
    Advance(3000);
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 2); }));
    EXPECT_EQ(got, "B B");
    EXPECT_EQ(pl->GetEntry(PLAYLIST_ROTATING_INDEX), nullptr);
}

TEST_F(PlaylistManagerTest, InsertModesPlaceTheEntryAndRefuseMissingFilesAndAFullList)
{
    auto pl = std::make_unique<CPlaylistManager>();
    g_Display.m_bPlaylistChanged = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            Insert(*pl, {"A"});
            Insert(*pl, {"B"});
            Insert(*pl, {"C"});
            HandOut(*pl, 1); // current index 1
            Insert(*pl, {"X"}, PLAYLIST_MODE_CURRENT);
            EXPECT_EQ(g_Display.m_bPlaylistChanged, 0);
            Insert(*pl, {"F1"}, PLAYLIST_MODE_POSITION, 0);
            Insert(*pl, {"F2"}, 7, 200); // other modes: at the position, past the end appends
        }));
    EXPECT_EQ(Names(*pl), "F1 A X B C F2");
    ASSERT_TRUE(RunInThread([&] { Insert(*pl, {"R"}, PLAYLIST_MODE_CURRENT_NOW); }));
    EXPECT_EQ(g_Display.m_bPlaylistChanged, 1) << "mode 3 changes the message now showing";

    PlaylistInsertResult failed{PlaylistInsert::Added, 1};
    uint32_t id = 1;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            failed = pl->InsertEntry("NOFILE", 0, 0, 0, 1, 0, 0, 0, 0);
            id = failed.dwId;
        }));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(failed.eOutcome, PlaylistInsert::FileMissing);
    // A file matches by its whole name, "_FLASH\" names the flash's, "VOLATILE\" needs none.
    const std::pair<const char*, PlaylistInsert> named[] = {
        {"F", PlaylistInsert::FileMissing},         {"F1", PlaylistInsert::Added},
        {"F1 ", PlaylistInsert::FileMissing},       {"_FLASH\\F1", PlaylistInsert::Added},
        {"_FLASH\\F", PlaylistInsert::FileMissing}, {"_FLASH\\", PlaylistInsert::FileMissing},
        {"VOLATILE\\Q", PlaylistInsert::Added},
    };
    for (const auto& [name, outcome] : named)
    {
        const char* asked = name;
        ASSERT_TRUE(RunInThread([&] { failed = pl->InsertEntry(asked, 0, 0, 0, 1, 0, 0, 0, 0); }));
        EXPECT_EQ(failed.eOutcome, outcome) << asked;
        EXPECT_EQ(failed.dwId != 0, outcome == PlaylistInsert::Added) << asked;
    }
    // Empty and over-long names name no file that can be held.
    ASSERT_TRUE(RunInThread([&] { id = pl->InsertEntry("", 0, 0, 0, 1, 0, 0, 0, 0).dwId; }));
    EXPECT_EQ(id, 0u);
    const std::string longName(111, 'A');
    ASSERT_TRUE(RunInThread([&] { id = pl->InsertEntry(longName.c_str(), 0, 0, 0, 1, 0, 0, 0, 0).dwId; }));
    EXPECT_EQ(id, 0u);

    // Full: the 251st entry is refused with failed = 1.
    ASSERT_TRUE(RunInThread(
        [&]
        {
            while (pl->m_List.GetSize() < PLAYLIST_CAPACITY)
                ASSERT_NE(Insert(*pl, {"A"}), 0u);
            failed = {PlaylistInsert::FileMissing, 0};
            failed = pl->InsertEntry("B", 0, 0, 0, 1, 0, 0, 0, 0);
            id = failed.dwId;
        }));
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(failed.eOutcome, PlaylistInsert::ListFull);
    // Ids are non-zero and unique.
    std::set<uint32_t> ids;
    for (int i = 0; pl->GetEntry(i) != nullptr; i++)
        ids.insert(reinterpret_cast<CPlaylistEntry*>(pl->GetEntry(i))->m_dwId);
    EXPECT_EQ(ids.size(), 250u);
    EXPECT_EQ(ids.count(0), 0u);
}

TEST_F(PlaylistManagerTest, MovingOnAFullPlaylistKeepsEveryEntry)
{
    auto pl = std::make_unique<CPlaylistManager>();
    uint32_t firstId = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            firstId = Insert(*pl, {"X"});
            while (pl->m_List.GetSize() < PLAYLIST_CAPACITY)
                Insert(*pl, {"A"});
        }));
    PlaylistResult moved = PlaylistResult::NotChanged;
    ASSERT_TRUE(RunInThread([&] { moved = pl->MoveEntry("X", firstId, 100); }));
    EXPECT_EQ(moved, PlaylistResult::Saved);
    EXPECT_EQ(pl->m_List.GetSize(), PLAYLIST_CAPACITY);
    int position = -1;
    EXPECT_EQ(pl->InPlaylist("X", &position), 1);
    EXPECT_EQ(position, 100);
    // A wrong id or name moves nothing.
    ASSERT_TRUE(RunInThread([&] { moved = pl->MoveEntry("X", firstId + 1, 0); }));
    EXPECT_EQ(moved, PlaylistResult::NotChanged);
    ASSERT_TRUE(RunInThread([&] { moved = pl->MoveEntry("A", firstId, 0); }));
    EXPECT_EQ(moved, PlaylistResult::NotChanged);
    // The file follows the move.
    const std::string file = FlashFile("PLAYLIST.XML");
    EXPECT_NE(file.find("name=\"X\""), std::string::npos);
    size_t at = 0;
    for (int i = 0; i < 101; i++)
        at = file.find("<ENT ", at + 1);
    EXPECT_EQ(file.compare(at, 14, "<ENT name=\"X\" "), 0);
}

TEST_F(PlaylistManagerTest, TheEntryHandedOutLastNeverOutlivesItsRemoval)
{
    auto pl = std::make_unique<CPlaylistManager>();
    // A logs its plays and may run twice; it is removed while showing, and its slot is taken by
    // a new entry. The next hand-out ends A's play (its record, once) and must not finish (log or
    // remove) the newcomer in its place.
    uint32_t idA = 0;
    std::string got;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            idA = Insert(*pl, {"A", 0, 2, 0, 0, PLAYLIST_OPT_LOG});
            Insert(*pl, {"B"});
            got = HandOut(*pl, 1);
        }));
    EXPECT_EQ(got, "A");
    EXPECT_EQ(pl->m_pCurrentEntry, pl->m_List.GetEntry(0));
    CPlaylistEntry* pSlotA = pl->m_List.GetEntry(0);
    const int removedBefore = LogCount(5, "A");
    const int finishedC = LogCount(4, "C");
    ASSERT_TRUE(RunInThread([&] { EXPECT_EQ(pl->RemoveEntry("A", idA, false), PlaylistResult::Saved); }));
    EXPECT_EQ(pl->m_pCurrentEntry, nullptr);
    EXPECT_EQ(LogCount(5, "A"), removedBefore + 1);
    ASSERT_TRUE(RunInThread([&] { Insert(*pl, {"C", 0, 1}); }));
    ASSERT_EQ(pl->m_List.GetEntry(1), pSlotA) << "the freed slot is reused";
    const int logged = LogCount(4, "A");
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 4); }));
    EXPECT_EQ(LogCount(4, "A"), logged + 1) << "the removed entry's play is recorded once";
    EXPECT_EQ(LogCount(4, "C"), finishedC);
    EXPECT_EQ(got, "B C B B") << "C runs its one play";

    // The same through RemoveAllEntries and a move.
    ASSERT_TRUE(RunInThread(
        [&]
        {
            Insert(*pl, {"X"});
            got = HandOut(*pl, 1);
            pl->RemoveAllEntries();
        }));
    EXPECT_EQ(pl->m_pCurrentEntry, nullptr);
    uint32_t idX = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            idX = Insert(*pl, {"X", 0, 1});
            Insert(*pl, {"A"});
            got = HandOut(*pl, 1);
            pl->MoveEntry("X", idX, 1);
            got += " " + HandOut(*pl, 3);
        }));
    // The moved entry is still the one finished: it ran its one play and goes (that call then
    // finds nothing past the current index).
    EXPECT_EQ(got, "X - A A");
    EXPECT_EQ(Names(*pl), "A");

    // The same through a peer's change that PLAYLIST.XML cannot keep: the entry it added, handed
    // out meanwhile, leaves the list with the change taken back, and the next entry in its slot
    // (C, logged, one play) is not finished in its place: C's play is recorded once, at its end.
    FillFlash();
    PlaylistResult result = PlaylistResult::Saved;
    CPlaylistEntry* pSlotF = nullptr;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            pl->BeginPeerChange();
            Insert(*pl, {"F1"});
            got = HandOut(*pl, 1);
            if (got != "F1")
                got = HandOut(*pl, 1);
            pSlotF = pl->m_pCurrentEntry;
            result = pl->EndPeerChange();
        }));
    ASSERT_EQ(got, "F1");
    EXPECT_EQ(result, PlaylistResult::NotSaved);
    EXPECT_EQ(Names(*pl), "A");
    mon_tfsunlink("FILLER");
    const int playedC = LogCount(4, "C");
    ASSERT_TRUE(RunInThread([&] { Insert(*pl, {"C", 0, 1, 0, 0, PLAYLIST_OPT_LOG}); }));
    ASSERT_EQ(pl->m_List.GetEntry(1), pSlotF) << "the freed slot is reused";
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 3); }));
    EXPECT_EQ(LogCount(4, "C"), playedC + 1) << got;
    EXPECT_EQ(Names(*pl), "A");
}

TEST_F(PlaylistManagerTest, RemovalByIdOrNameAndTheFilesThatGoWithIt)
{
    auto pl = std::make_unique<CPlaylistManager>();
    PutFlashFile("DEL", "x");
    uint32_t idA1 = 0, idDel = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            idA1 = Insert(*pl, {"A"});
            Insert(*pl, {"B"});
            Insert(*pl, {"A"});
            idDel = Insert(*pl, {"DEL", 0, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE});
            Insert(*pl, {"R", 0, 0, 2});
        }));
    PlaylistResult removed = PlaylistResult::NotChanged;
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("A", idA1, false); }));
    EXPECT_EQ(removed, PlaylistResult::Saved);
    EXPECT_EQ(Names(*pl), "B A DEL");
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("A", 0, false); }));
    EXPECT_EQ(Names(*pl), "B DEL");
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("NONE", 0, false); }));
    EXPECT_EQ(removed, PlaylistResult::NotChanged);
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("R", 0, false); }));
    EXPECT_EQ(removed, PlaylistResult::Saved);
    EXPECT_EQ(pl->GetEntry(PLAYLIST_ROTATING_INDEX), nullptr);
    EXPECT_EQ(pl->m_byRegularCount, 2);

    // The message showing: the display moves on and deletes the file at its next load.
    strcpy(g_Display.m_szMessageName, "DEL");
    g_Display.m_dwEntryId = idDel;
    g_Display.m_bPlaylistChanged = 0;
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("DEL", 0, true); }));
    EXPECT_EQ(g_Display.m_bPlaylistChanged, 1);
    EXPECT_TRUE(FlashHas("DEL")) << "the display deletes it";
    // The display leaves it, however much later: the file goes then.
    Advance(6000);
    EXPECT_TRUE(FlashHas("DEL"));
    g_Display.m_szMessageName[0] = '\0';
    ASSERT_TRUE(RunInThread([&] { pl->MessageLeft(); }));
    EXPECT_FALSE(FlashHas("DEL"));
    // Shown again, and listed under another entry too when the display leaves: the file stays
    // for that entry.
    PutFlashFile("DEL", "x");
    ASSERT_TRUE(RunInThread(
        [&]
        {
            idDel = Insert(*pl, {"DEL", 0, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE});
            Insert(*pl, {"DEL"});
        }));
    strcpy(g_Display.m_szMessageName, "DEL");
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("DEL", idDel, true); }));
    g_Display.m_szMessageName[0] = '\0';
    ASSERT_TRUE(RunInThread([&] { pl->MessageLeft(); }));
    EXPECT_TRUE(FlashHas("DEL")) << "deleted while an entry lists it";
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("DEL", 0, true); }));
    // Not showing: the file goes at once (no card: from the flash).
    PutFlashFile("DEL", "x");
    ASSERT_TRUE(RunInThread([&] { Insert(*pl, {"DEL", 0, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE}); }));
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("DEL", 0, true); }));
    EXPECT_FALSE(FlashHas("DEL"));
    EXPECT_EQ(Names(*pl), "B");
}

// A change of the schedule's or the display's own (no host's) stays in memory when PLAYLIST.XML
// cannot be saved, while the saved list still names the entry it removed: the entry's file stays
// for that list, which a restart brings back. The list is saved before a file goes, so a cut
// between never leaves an entry without its file either. Before, the file went first.
TEST_F(PlaylistManagerTest, AFileGoesOnlyOnceTheListThatNoLongerNamesItIsSaved)
{
    auto pl = std::make_unique<CPlaylistManager>();
    PutFlashFile("DEL", "x");
    uint32_t id = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            Insert(*pl, {"A"});
            id = Insert(*pl, {"DEL", 0, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE | PLAYLIST_OPT_LOG});
        }));
    const std::string saved = FlashFile("PLAYLIST.XML");
    const int removals = LogCount(5, "DEL");
    FillFlash();
    PlaylistResult removed = PlaylistResult::NotChanged;
    ASSERT_TRUE(RunInThread([&] { removed = pl->RemoveEntry("DEL", id, false); }));
    EXPECT_EQ(removed, PlaylistResult::NotSaved);
    EXPECT_EQ(Names(*pl), "A") << "the change stays in memory";
    EXPECT_EQ(FlashFile("PLAYLIST.XML"), saved);
    EXPECT_TRUE(FlashHas("DEL")) << "deleted while the saved list names it";
    EXPECT_EQ(LogCount(5, "DEL"), removals + 1) << "the removal is logged all the same";

    // Saved, the next removal takes its file.
    mon_tfsunlink("FILLER");
    ASSERT_TRUE(RunInThread(
        [&]
        {
            id = Insert(*pl, {"DEL", 0, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE});
            removed = pl->RemoveEntry("DEL", id, false);
        }));
    EXPECT_EQ(removed, PlaylistResult::Saved);
    EXPECT_FALSE(FlashHas("DEL"));
    EXPECT_EQ(FlashFile("PLAYLIST.XML").find("DEL"), std::string::npos);
}

TEST_F(PlaylistManagerTest, ALoggedEntryRecordsItsRunTimeInTenthsOfASecond)
{
    auto pl = std::make_unique<CPlaylistManager>();
    std::string got;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            Insert(*pl, {"A", 0, 0, 0, 0, PLAYLIST_OPT_LOG});
            Insert(*pl, {"B"});
            got = HandOut(*pl, 1);
        }));
    Advance(1234); // 12.34 s
    ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 1); }));
    EXPECT_EQ(got, "B");
    // The newest such entry is this play's (the event log lives as long as the program, so
    // earlier cases' entries lie behind it).
    const CLogEntry* pEntry = nullptr;
    for (int i = 0; pEntry == nullptr && g_Log.GetRecent(i) != nullptr; i++)
        if (g_Log.GetRecent(i)->m_byType == 4 && std::string(g_Log.GetRecent(i)->m_szText) == "A")
            pEntry = g_Log.GetRecent(i);
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->m_dwRunSeconds, 12u);
    EXPECT_EQ(pEntry->m_wRunMilliseconds, 300);
    // The timer stopped with the finish.
    Advance(500);
    EXPECT_EQ(pl->m_RunTime.dwSeconds, 12u);
}

// A logged play whose entry leaves the list while it plays (removed by id or name, all entries
// removed, or expired and handed out one last time) is recorded with its name and run time when
// the play ends, at the next hand-out, once; a play that is not logged leaves no record.
TEST_F(PlaylistManagerTest, ALoggedPlayWhoseEntryLeftTheListIsRecordedWhenItEnds)
{
    struct Case
    {
        const char* what;
        uint8_t opt;
        uint32_t duration; // A expires this long after its insertion (0: never)
        std::function<void(CPlaylistManager&, uint32_t)> remove;
        uint32_t seconds; // the run time recorded
    };
    const Case cases[] = {
        {"removed by id", PLAYLIST_OPT_LOG, 0, [](CPlaylistManager& pl, uint32_t id) { pl.RemoveEntry("A", id, true); },
         3},
        {"removed by name", PLAYLIST_OPT_LOG, 0, [](CPlaylistManager& pl, uint32_t) { pl.RemoveEntry("A", 0, true); },
         3},
        {"all removed", PLAYLIST_OPT_LOG, 0, [](CPlaylistManager& pl, uint32_t) { pl.RemoveAllEntries(); }, 3},
        {"expired", PLAYLIST_OPT_LOG, 1, nullptr, 3},
        {"not logged", 0, 0, [](CPlaylistManager& pl, uint32_t id) { pl.RemoveEntry("A", id, true); }, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto pl = std::make_unique<CPlaylistManager>();
        uint32_t id = 0;
        std::string got;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                id = Insert(*pl, {"A", 0, 0, 0, c.duration, c.opt});
                Insert(*pl, {"B"});
            }));
        if (c.duration != 0)
            Advance(100 * c.duration); // at the instant of expiry
        const int before = LogCount(4, "A");
        ASSERT_TRUE(RunInThread([&] { got = HandOut(*pl, 1); }));
        EXPECT_EQ(got, "A");
        Advance(340); // 3.4 s of play
        if (c.remove)
        {
            ASSERT_TRUE(RunInThread([&] { c.remove(*pl, id); }));
        }
        EXPECT_EQ(LogCount(4, "A"), before) << "not before the play ends";
        Advance(20);
        ASSERT_TRUE(RunInThread([&] { HandOut(*pl, 1); }));
        const int expected = c.opt != 0 ? 1 : 0;
        EXPECT_EQ(LogCount(4, "A"), before + expected);
        if (expected != 0)
        {
            const CLogEntry* pEntry = nullptr;
            for (int i = 0; g_Log.GetRecent(i) != nullptr && pEntry == nullptr; i++)
                if (g_Log.GetRecent(i)->m_byType == 4 && std::string(g_Log.GetRecent(i)->m_szText) == "A")
                    pEntry = g_Log.GetRecent(i);
            ASSERT_NE(pEntry, nullptr);
            EXPECT_EQ(pEntry->m_dwRunSeconds, c.seconds);
            EXPECT_EQ(pEntry->m_wRunMilliseconds, 600);
        }
        ASSERT_TRUE(RunInThread([&] { HandOut(*pl, 3); }));
        EXPECT_EQ(LogCount(4, "A"), before + expected) << "recorded once";
    }
}

TEST_F(PlaylistManagerTest, RemoveAllEmptiesTheListAndTheRotatingSlot)
{
    auto pl = std::make_unique<CPlaylistManager>();
    PutFlashFile("DEL", "x");
    ASSERT_TRUE(RunInThread(
        [&]
        {
            Insert(*pl, {"A", 0, 0, 0, 0, PLAYLIST_OPT_LOG});
            Insert(*pl, {"DEL", 1, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE});
            Insert(*pl, {"R", 0, 0, 4});
            HandOut(*pl, 2);
        }));
    g_Display.m_bPlaylistChanged = 0;
    const int removedBefore = LogCount(5, "A");
    ASSERT_TRUE(RunInThread([&] { EXPECT_EQ(pl->RemoveAllEntries(), PlaylistResult::Saved); }));
    EXPECT_EQ(pl->m_List.GetSize(), 0);
    EXPECT_EQ(pl->GetEntry(PLAYLIST_ROTATING_INDEX), nullptr);
    EXPECT_EQ(pl->m_byRegularCount, 0);
    EXPECT_EQ(pl->m_byCurrentIndex, 0);
    EXPECT_EQ(g_Display.m_bPlaylistChanged, 1);
    EXPECT_FALSE(FlashHas("DEL"));
    EXPECT_EQ(LogCount(5, "A"), removedBefore + 1);
    for (int i = 0; i < PLAYLIST_CAPACITY; i++)
        EXPECT_EQ(pl->m_List.m_pPool[i].m_szName[0], '\0');
    EXPECT_EQ(FlashFile("PLAYLIST.XML"), "<PL>\r\n</PL>");
}

// A peer's change that PLAYLIST.XML cannot keep (the flash, which holds it without a card, is
// full) is taken back whole: the list, its order, the rotating message, the counts and the
// current index are as before, no file it asked to delete is gone and no removal is logged;
// with room it is kept, saved once, and its file deleted.
TEST_F(PlaylistManagerTest, APeersChangeThePlaylistCannotKeepIsTakenBackWhole)
{
    struct Case
    {
        const char* what;
        std::function<void(CPlaylistManager&, uint32_t idB, uint32_t idR)> change;
        const char* kept; // the list when the change is saved, and its rotating message
        const char* rotating;
    };
    const Case cases[] = {
        {"insert at a position", [](CPlaylistManager& pl, uint32_t, uint32_t) { Insert(pl, {"X"}, 0, 1); },
         "A X B DEL", "R"},
        {"a new rotating message",
         [](CPlaylistManager& pl, uint32_t, uint32_t) {
             Insert(pl, {"X", 1, 0, 3});
         },
         "A B DEL", "X"},
        {"remove by id", [](CPlaylistManager& pl, uint32_t idB, uint32_t) { pl.RemoveEntry("B", idB, true); },
         "A DEL", "R"},
        {"remove the rotating message",
         [](CPlaylistManager& pl, uint32_t, uint32_t idR) { pl.RemoveEntry("R", idR, true); }, "A B DEL",
         "-"},
        {"remove by name with its file",
         [](CPlaylistManager& pl, uint32_t, uint32_t) { pl.RemoveEntry("DEL", 0, true); }, "A B", "R"},
        {"move", [](CPlaylistManager& pl, uint32_t idB, uint32_t) { pl.MoveEntry("B", idB, 0); }, "B A DEL",
         "R"},
        {"blank, then one entry",
         [](CPlaylistManager& pl, uint32_t, uint32_t)
         {
             pl.RemoveAllEntries();
             Insert(pl, {"X", 1});
         },
         "X", "-"},
    };
    auto rotating = [](CPlaylistManager& pl)
    {
        const auto* entry = reinterpret_cast<const CPlaylistEntry*>(pl.GetEntry(PLAYLIST_ROTATING_INDEX));
        return std::string(entry != nullptr ? entry->m_szName : "-");
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (bool room : {false, true})
        {
            auto pl = std::make_unique<CPlaylistManager>();
            PutFlashFile("DEL", "x");
            uint32_t idB = 0, idR = 0;
            ASSERT_TRUE(RunInThread(
                [&]
                {
                    Insert(*pl, {"A"});
                    idB = Insert(*pl, {"B", 0, 0, 0, 0, PLAYLIST_OPT_LOG});
                    Insert(*pl, {"DEL", 1, 0, 0, 0, PLAYLIST_OPT_DELETE_FILE | PLAYLIST_OPT_LOG});
                    idR = Insert(*pl, {"R", 0, 0, 4});
                    HandOut(*pl, 3);
                }));
            const std::string names = Names(*pl);
            const std::string saved = FlashFile("PLAYLIST.XML");
            const uint8_t index = pl->m_byCurrentIndex, regular = pl->m_byRegularCount;
            ASSERT_GT(index, 0);
            const int removals = LogCount(5, "B") + LogCount(5, "DEL");
            // Without room the flash takes no new PLAYLIST.XML.
            if (!room)
                FillFlash();
            PlaylistResult result = PlaylistResult::NotChanged;
            ASSERT_TRUE(RunInThread(
                [&]
                {
                    pl->BeginPeerChange();
                    c.change(*pl, idB, idR);
                    result = pl->EndPeerChange();
                }));
            if (!room)
            {
                EXPECT_EQ(result, PlaylistResult::NotSaved);
                EXPECT_EQ(Names(*pl), names);
                EXPECT_EQ(rotating(*pl), "R");
                EXPECT_EQ(pl->m_byCurrentIndex, index);
                EXPECT_EQ(pl->m_byRegularCount, regular);
                EXPECT_TRUE(FlashHas("DEL"));
                EXPECT_EQ(FlashFile("PLAYLIST.XML"), saved);
                EXPECT_EQ(LogCount(5, "B") + LogCount(5, "DEL"), removals)
                    << "a removal taken back is not logged";
                mon_tfsunlink("FILLER");
                continue;
            }
            EXPECT_EQ(result, PlaylistResult::Saved);
            EXPECT_EQ(Names(*pl), c.kept);
            EXPECT_EQ(rotating(*pl), c.rotating);
            EXPECT_NE(FlashFile("PLAYLIST.XML"), saved);
            EXPECT_EQ(FlashHas("DEL"), std::string(c.kept).find("DEL") != std::string::npos);
        }
    }
}

// A host's removal from a full list while another thread inserts entries (the schedule, say)
// before the change's save has answered: PLAYLIST.XML cannot keep the removal (the flash is
// full), and the answer "not saved" says the playlist is as it was, so the removed entry must be
// back where it was. Its place stays its own until the save has answered: the other thread's
// insert is refused as on a full list. Before, it took the place, the entry could not be put
// back, and the host was told nothing changed with the entry gone.
TEST_F(PlaylistManagerTest, AHostsRemovalIsNeverAnsweredUnchangedWithTheEntryGone)
{
    // The other thread inserts as the schedule does, or reads PLAYLIST.XML.
    for (bool reader : {false, true})
    {
        SCOPED_TRACE(reader ? "PLAYLIST.XML's reader" : "the schedule's insert");
        auto pl = std::make_unique<CPlaylistManager>();
        uint32_t idB = 0;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                Insert(*pl, {"A"});
                idB = Insert(*pl, {"B"});
                while (pl->m_List.GetSize() < PLAYLIST_CAPACITY)
                    Insert(*pl, {"X"});
            }));
        FillFlash();
        OtherInserts other;
        other.bReader = reader;
        PlaylistResult result = PlaylistResult::Saved;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                pl->BeginPeerChange();
                ASSERT_EQ(pl->RemoveEntry("B", idB, true), PlaylistResult::Saved);
                other.Start(*pl);
                result = pl->EndPeerChange();
            }));
        EXPECT_TRUE(other.done);
        EXPECT_EQ(other.added, 0) << "a place the host's removal keeps was taken";
        EXPECT_EQ(result, PlaylistResult::NotSaved);
        int position = -1;
        EXPECT_EQ(pl->InPlaylist("B", &position), 1) << "answered as not saved with B gone";
        EXPECT_EQ(position, 1);
        EXPECT_EQ(pl->m_List.GetSize(), PLAYLIST_CAPACITY);

        // Once the save has answered, the list takes the other thread's entries where it has room.
        mon_tfsunlink("FILLER");
        ASSERT_TRUE(RunInThread(
            [&]
            {
                ASSERT_EQ(pl->RemoveEntry("B", idB, true), PlaylistResult::Saved);
                EXPECT_NE(Insert(*pl, {"C"}), 0u);
            }));
        EXPECT_EQ(pl->InPlaylist("B", nullptr), 0);
    }
}

// The places a host's removals keep are the host's own: its change that removes an entry from a
// full list and inserts another (an ERTD run, a blank and one message) takes one of them.
TEST_F(PlaylistManagerTest, AHostsChangeOnAFullListInsertsWhereItsOwnRemovalMadeRoom)
{
    auto pl = std::make_unique<CPlaylistManager>();
    uint32_t idB = 0;
    ASSERT_TRUE(RunInThread(
        [&]
        {
            idB = Insert(*pl, {"B"});
            while (pl->m_List.GetSize() < PLAYLIST_CAPACITY)
                Insert(*pl, {"X"});
        }));
    struct Change
    {
        const char* what;
        std::function<void(CPlaylistManager&)> remove;
    };
    const Change changes[] = {
        {"one entry removed", [&](CPlaylistManager& list) { list.RemoveEntry("B", idB, true); }},
        {"the list emptied", [](CPlaylistManager& list) { list.RemoveAllEntries(); }},
    };
    for (const Change& change : changes)
    {
        SCOPED_TRACE(change.what);
        PlaylistInsertResult inserted{};
        PlaylistResult result = PlaylistResult::NotChanged;
        ASSERT_TRUE(RunInThread(
            [&]
            {
                pl->BeginPeerChange();
                change.remove(*pl);
                inserted = pl->InsertEntry("C", 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0);
                result = pl->EndPeerChange();
            }));
        EXPECT_EQ(inserted.eOutcome, PlaylistInsert::Added);
        EXPECT_EQ(result, PlaylistResult::Saved);
        EXPECT_EQ(pl->InPlaylist("C", nullptr), 1);
    }
}
