// The ordered playlist in its fixed pool: insert positions, moves, a full list, removal.
#include "Playlist.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Checks the ordered playlist from two sides: the order its entries are read in, and the pool
// slots they occupy. Fill builds a list from blank-separated names, Order reads it back through
// GetEntry, and SlotsInUse counts the pool's own flags. Comparing both shows a slot leaked or lost
// even when the order reads right. Each test builds its own lists, so none depends on another
// having run.
CPlaylistEntry Named(const std::string& name)
{
    CPlaylistEntry e;
    e.SetName(name.c_str());
    return e;
}

// Walks until GetEntry returns null, so an empty list gives an empty string.
std::string Order(const CPlaylist& list)
{
    std::string s;
    for (int i = 0; list.GetEntry(i) != nullptr; i++)
        s += std::string(i ? " " : "") + list.GetEntry(i)->m_szName;
    return s;
}

int SlotsInUse(const CPlaylist& list)
{
    int n = 0;
    for (int i = 0; i < list.GetCapacity(); i++)
        n += list.m_pPool[i].m_bInUse;
    return n;
}

// Appends by inserting at the current size. For "A B C" the names start at 0, 2 and 4; the last
// search finds no blank, so end becomes 5 and start 6 ends the loop. Two blanks in a row would
// insert an empty name.
CPlaylist* Fill(CPlaylist* pList, const char* names)
{
    std::string s = names;
    size_t start = 0;
    while (start < s.size())
    {
        size_t end = s.find(' ', start);
        if (end == std::string::npos)
            end = s.size();
        pList->InsertEntry(pList->GetSize(), Named(s.substr(start, end - start)));
        start = end + 1;
    }
    return pList;
}

} // namespace

TEST(Playlist, InsertPlacesAtThePositionAndAPositionPastTheEndAppends)
{
    CPlaylist list(10);
    Fill(&list, "A B C");
    EXPECT_EQ(list.InsertEntry(200, Named("D")), 1);
    EXPECT_EQ(Order(list), "A B C D");
    EXPECT_EQ(list.InsertEntry(1, Named("E")), 1);
    EXPECT_EQ(Order(list), "A E B C D");
    EXPECT_EQ(list.InsertEntry(0, Named("F")), 1);
    EXPECT_EQ(Order(list), "F A E B C D");
    EXPECT_EQ(SlotsInUse(list), 6);
    // The copy takes the first free slot: after a removal the freed slot is reused.
    CPlaylistEntry* pB = list.GetEntry(3);
    EXPECT_EQ(list.RemoveEntry(3), 1);
    EXPECT_EQ(pB->m_bInUse, 0);
    list.InsertEntry(0, Named("G"));
    // A to F filled slots 0 to 5 in insertion order, so B held slot 1. Freed, it comes before the
    // unused slots 6 to 9, and G lands at B's old address.
    EXPECT_EQ(list.GetEntry(0), pB);
}

TEST(Playlist, MovesFollowTheInsertThenRemoveRule)
{
    struct Case
    {
        int from, to;
        const char* result;
        int ok;
    };
    // The target is the index the entry ends at: 0 to 2 turns A B C into B C A. A target past the
    // end means the last place; a move onto itself or from an index without an entry returns 0.
    const Case cases[] = {
        {0, 2, "B C A", 1}, {2, 0, "C A B", 1}, {0, 1, "B A C", 1}, {1, 0, "B A C", 1},
        {0, 9, "B C A", 1}, {1, 1, "A B C", 0}, {3, 0, "A B C", 0}, {2, 2, "A B C", 0},
    };
    for (const Case& c : cases)
    {
        CPlaylist list(10);
        Fill(&list, "A B C");
        EXPECT_EQ(list.MoveEntry(static_cast<uint8_t>(c.from), static_cast<uint8_t>(c.to)), c.ok)
            << c.from << "->" << c.to;
        EXPECT_EQ(Order(list), c.result) << c.from << "->" << c.to;
        EXPECT_EQ(SlotsInUse(list), 3);
    }
    CPlaylist one(5);
    Fill(&one, "A");
    // Past the end means the last place, where the only entry already stands, so nothing moves.
    EXPECT_EQ(one.MoveEntry(0, 1), 0);
}

TEST(Playlist, AFullListRefusesAnInsertAndStillMovesWithoutLosingTheEntry)
{
    CPlaylist list(250);
    for (int i = 0; i < 250; i++)
        ASSERT_EQ(list.InsertEntry(static_cast<uint8_t>(i), Named("M" + std::to_string(i))), 1);
    EXPECT_EQ(list.InsertEntry(0, Named("X")), 0);
    EXPECT_EQ(list.GetSize(), 250);
    EXPECT_STREQ(list.GetEntry(0)->m_szName, "M0");

    // Kept to compare addresses: with no free slot, a move cannot go through a second copy in the
    // pool.
    CPlaylistEntry* pMoved = list.GetEntry(0);
    EXPECT_EQ(list.MoveEntry(0, 249), 1);
    EXPECT_EQ(list.GetSize(), 250);
    EXPECT_EQ(list.GetEntry(249), pMoved) << "the entry keeps its slot";
    EXPECT_STREQ(list.GetEntry(249)->m_szName, "M0");
    EXPECT_STREQ(list.GetEntry(0)->m_szName, "M1");
    EXPECT_EQ(list.MoveEntry(249, 0), 1);
    EXPECT_STREQ(list.GetEntry(0)->m_szName, "M0");
    EXPECT_STREQ(list.GetEntry(249)->m_szName, "M249");
    EXPECT_EQ(SlotsInUse(list), 250);
}

TEST(Playlist, RemovalAndRemoveAllFreeTheirSlots)
{
    CPlaylist list(10);
    Fill(&list, "A B C");
    EXPECT_EQ(list.RemoveEntry(3), 0);
    EXPECT_EQ(list.RemoveEntry(1), 1);
    EXPECT_EQ(Order(list), "A C");
    // C closes the gap at index 1, and the cell it left must be null.
    EXPECT_EQ(list.m_ppOrder[2], nullptr);
    EXPECT_EQ(list.RemoveAllEntries(), 1);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(list.GetEntry(0), nullptr);
    EXPECT_EQ(SlotsInUse(list), 0);
    EXPECT_EQ(list.RemoveEntry(0), 0);
}

TEST(Playlist, EntryCopiesEveryFieldButTheInUseByteAndBoundsTheName)
{
    CPlaylistEntry a;
    a.SetName(std::string(200, 'N').c_str());
    EXPECT_EQ(strlen(a.m_szName), 110u);
    a.m_byPr = 1;
    a.m_byOwn = 1;
    a.m_byNrt = 7;
    a.m_wCtr = 65535;
    a.m_dwId = 0xDEADBEEF;
    // Set in the source so that the 0 expected in b proves the assignment skips it.
    a.m_bInUse = 1;
    a.m_byOpt = 3;
    a.m_byRot = 4;
    a.m_dwExp = 123456;
    CPlaylistEntry b;
    b = a;
    EXPECT_EQ(b.m_bInUse, 0);
    EXPECT_EQ(std::string(b.m_szName), std::string(a.m_szName));
    EXPECT_EQ(b.m_byPr, 1);
    EXPECT_EQ(b.m_byOwn, 1);
    EXPECT_EQ(b.m_byNrt, 7);
    EXPECT_EQ(b.m_wCtr, 65535);
    EXPECT_EQ(b.m_dwId, 0xDEADBEEFu);
    EXPECT_EQ(b.m_byOpt, 3);
    EXPECT_EQ(b.m_byRot, 4);
    EXPECT_EQ(b.m_dwExp, 123456u);
    const CPlaylistEntry& same = b;
    b = same; // onto itself
    EXPECT_EQ(b.m_dwId, 0xDEADBEEFu);
}
