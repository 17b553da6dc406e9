// The schedule list in its fixed pool: capacity, owner removal keeping the order, lookups, and
// copies of the entry.
#include "Schedule.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// Only the two fields set here tell entries apart in the tests; the others stay as the default
// constructor leaves them.
CScheduleEntry Owned(uint8_t byOwner, uint8_t byAction)
{
    CScheduleEntry e;
    e.m_byOwner = byOwner;
    e.m_byAction = byAction;
    return e;
}

// Counts by walking the pool slots, not the order list, so a slot that a removal forgot to release
// shows up even when the list itself looks right.
int SlotsInUse(const CSchedule& list)
{
    int n = 0;
    for (int i = 0; i < list.GetCapacity(); i++)
        n += list.m_pPool[i].m_bInUse;
    return n;
}

} // namespace

TEST(Schedule, RemovingAnOwnersEntriesKeepsTheOthersInOrder)
{
    struct Case
    {
        std::string owners; // one digit per entry, in order
        uint8_t removed;
        std::string kept; // the actions (positions + 1) that stay, in order
    };
    const Case cases[] = {
        {"0100", 0, "2"},      // user, system, user, user: two users in a row after a system entry
        {"0100101", 0, "257"}, // interleaved
        {"1111", 0, "1234"},   // nothing of that owner
        {"0000", 0, ""},       // everything
        {"0101", 1, "13"},     // the other owner
        {"", 0, ""},
    };
    for (const Case& c : cases)
    {
        CSchedule list(215);
        for (size_t i = 0; i < c.owners.size(); i++)
        {
            // The action is the position plus one, so what survives spells out which entries
            // stayed: with "0100" and owner 0 removed, only the entry at index 1 is left and the
            // text is "2". One digit per entry limits a case to nine entries.
            CScheduleEntry e = Owned(static_cast<uint8_t>(c.owners[i] - '0'), static_cast<uint8_t>(i + 1));
            ASSERT_EQ(list.AddEntry(reinterpret_cast<unsigned char*>(&e)), 1);
        }
        // Removal reports 1 even when no entry matches, as with "1111" or the empty list.
        EXPECT_EQ(list.RemoveAllOwnerEntries(c.removed), 1);
        std::string kept;
        for (int i = 0; list.GetScheduleEntry(i) != nullptr; i++)
            kept += static_cast<char>('0' + list.GetScheduleEntry(i)->m_byAction);
        EXPECT_EQ(kept, c.kept) << c.owners;
        EXPECT_EQ(SlotsInUse(list), static_cast<int>(c.kept.size())) << c.owners;
        // The pointer just past the last entry must be null again after the remaining ones move
        // up.
        EXPECT_EQ(list.m_ppOrder[list.GetSize()], nullptr);
    }
}

TEST(Schedule, The216thEntryIsRefusedAndLookupsEndAtTheCount)
{
    CSchedule list(215);
    for (int i = 0; i < 215; i++)
    {
        CScheduleEntry e = Owned(0, static_cast<uint8_t>(i % 27));
        // An index beyond the current size appends. The entry at 214 therefore carries action 214
        // % 27 = 25, which is checked below.
        ASSERT_EQ(list.InsertEntry(255, e), 1) << i;
    }
    CScheduleEntry extra = Owned(1, 5);
    EXPECT_EQ(list.AddEntry(reinterpret_cast<unsigned char*>(&extra)), 0);
    EXPECT_EQ(list.InsertEntry(0, extra), 0);
    EXPECT_EQ(list.GetSize(), 215);
    EXPECT_EQ(list.GetScheduleEntry(215), nullptr);
    EXPECT_EQ(list.GetEntry(215), nullptr);
    EXPECT_EQ(list.GetScheduleEntry(-1), nullptr);
    EXPECT_EQ(list.GetScheduleEntry(214)->m_byAction, 214 % 27);

    // An index equal to the size removes nothing. Removing index 0 moves the second entry, action
    // 1, to the front.
    EXPECT_EQ(list.RemoveEntry(215), 0);
    EXPECT_EQ(list.RemoveEntry(0), 1);
    EXPECT_EQ(list.GetScheduleEntry(0)->m_byAction, 1);
    EXPECT_EQ(list.InsertEntry(0, extra), 1) << "the freed slot takes the new entry";
    EXPECT_EQ(list.GetScheduleEntry(0)->m_byOwner, 1);
    EXPECT_EQ(list.RemoveAllEntries(), 1);
    EXPECT_EQ(list.GetSize(), 0);
    EXPECT_EQ(SlotsInUse(list), 0);
}

TEST(Schedule, EntryCopiesCarryEveryFieldAndATerminatedName)
{
    CScheduleEntry a;
    a.m_byAction = 1;
    a.m_byCondition = 1;
    a.m_byState = 1;
    a.m_byOwner = 1;
    // Leaves no terminator in the source name, so the copy has to cut it at 110 characters and add
    // its own zero.
    memset(a.m_Action.Message.szName, 'x', sizeof a.m_Action.Message.szName);
    a.m_Action.Message.dwDuration = 77;
    a.m_Condition.Time.wMonthMask = 0xABC;
    CScheduleEntry b(a);
    EXPECT_EQ(b.m_byAction, 1);
    EXPECT_EQ(b.m_byState, 1);
    EXPECT_EQ(b.m_byOwner, 1);
    EXPECT_EQ(strlen(b.m_Action.Message.szName), 110u);
    EXPECT_EQ(b.m_Action.Message.dwDuration, 77u);
    EXPECT_EQ(b.m_Condition.Time.wMonthMask, 0xABC);
    b.SetMessageName(std::string(300, 'y').c_str());
    EXPECT_EQ(strlen(b.m_Action.Message.szName), 110u);
    CScheduleEntry c;
    EXPECT_EQ(c.m_byAction, 0);
    EXPECT_EQ(c.m_byCondition, 0);
    EXPECT_EQ(c.m_Action.Message.szName[0], '\0');
}
