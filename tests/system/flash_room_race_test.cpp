// Two writers racing for the flash's last room, or the card's, in the booted firmware with its monitor lock:
// a second writer is run between the first one's look at the room and its add (the look's hook in
// flash_room.h), a host's add that fits alone, as the first one's file does, though not both. One
// of the two is stored, the other refused, and the room the controller keeps for its own files is
// whole, for each writer that adds into the flash for a host: a host's add, the console's copy
// from the flash and from the card. On the card, a second upload's claim is run between the first
// writer's look at the card's room and its claim (an upload's, the console's copy onto the card).
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "card_room.h"
#include "flash_room.h"
#include "mon_services.h"
#include "tx_host.h"

#include <functional>
#include <string>

using namespace testsupport;

namespace
{

// The second writer: a thread above the first one's priority, started from the first one's
// look at the room, so that it runs as far as it can before the first one goes on.
TX_THREAD g_second;
TX_THREAD* g_pFirst = nullptr;
uint32_t g_dwSecondSize = 0;
FlashWrite g_eSecond = FlashWrite::Refused;
bool g_bSecondDone = false;

void SecondWriter(ULONG_PTR)
{
    const std::string data(g_dwSecondSize, 'b');
    g_eSecond =
        flash_add_within("SECOND.BIN", 0, "", reinterpret_cast<const uint8_t*>(data.data()), g_dwSecondSize);
    g_bSecondDone = true;
}

// Once, at the first writer's first look (at the flash's room or the card's).
void StartTheSecondWriter()
{
    if (tx_thread_identify() != g_pFirst)
        return;
    g_pfnFlashRoomLooked = nullptr;
    g_pfnCardRoomLooked = nullptr;
    tx_thread_resume(&g_second);
}

// The card's second writer: an upload's claim, started from the first writer's look.
const int g_nSecondOwner = 0;
bool g_bSecondClaimed = false;

void SecondClaim(ULONG_PTR)
{
    CARD_ROOM room{};
    g_bSecondClaimed = card_room_claim(&g_nSecondOwner, g_dwSecondSize, &room);
    g_bSecondDone = true;
}

bool RoomKept()
{
    const FLASH_ROOM room = flash_room_now(TFS_DRIVE_STANDARD);
    return room.qwErased + room.qwDead >= room.qwReserve;
}

class FlashRoomRace : public CardFirmwareTest
{
  protected:
    // The first writer's write in a thread of its own, the second writer (entry) started from its
    // first look, which calls the hook: whether the first was let write, once the second ended.
    void Race(void (*&pfnLooked)(), void (*entry)(ULONG_PTR), const std::function<bool()>& write,
              bool* pbFirst)
    {
        g_bSecondDone = false;
        ASSERT_TRUE(InThread(
            [&]
            {
                ASSERT_EQ(tx_thread_create(&g_second, "second writer", entry, 0, nullptr, 0, 5, 5,
                                           TX_NO_TIME_SLICE, TX_DONT_START),
                          TX_SUCCESS);
                g_pFirst = tx_thread_identify();
                pfnLooked = StartTheSecondWriter;
                *pbFirst = write();
                pfnLooked = nullptr;
            }));
        ASSERT_TRUE(AdvanceUntil([] { return g_bSecondDone; }, 1000)) << "the second writer never ended";
    }
};

} // namespace

TEST_F(FlashRoomRace, ASecondWriterBetweenALookAndItsAddLeavesTheControllersRoomWhole)
{
    BootMounted(dir_ + "/sdcard.img", 64, false);
    uint32_t dwSize = 0;
    uint32_t dwRoom = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            // A host's files leave some 300 KB of room: the copies' source, and two files of its
            // size in what is left, which fits one of them, not both.
            const std::string filler(flash_room(nullptr) - 300000, 'f');
            ASSERT_EQ(flash_add_within("FILLER.BIN", 0, "", reinterpret_cast<const uint8_t*>(filler.data()),
                                       static_cast<uint32_t>(filler.size())),
                      FlashWrite::Stored);
            dwSize = flash_room(nullptr) / 3;
            const std::string source(dwSize, 'a');
            ASSERT_EQ(flash_add_within("SOURCE.BIN", 0, "", reinterpret_cast<const uint8_t*>(source.data()),
                                       dwSize),
                      FlashWrite::Stored);
            ASSERT_EQ(PutMediaFile(&g_FileSystem_SD.m_Media, "SOURCE.BIN", source, 0, true), 0u);
            dwRoom = flash_room(nullptr);
        }));
    ASSERT_GE(dwRoom, dwSize);
    ASSERT_LT(dwRoom, 2 * dwSize);

    const std::string ours(dwSize, 'a');
    const struct
    {
        const char* szWhat;
        std::function<bool()> write; // the first writer: whether it stored FIRST.BIN
    } cases[] = {
        {"a host's add",
         [&]
         {
             return flash_add_within("FIRST.BIN", 0, "", reinterpret_cast<const uint8_t*>(ours.data()),
                                     dwSize) == FlashWrite::Stored;
         }},
        {"a copy within the flash",
         [] { return g_FileSystem_SD.cp("/tfs/SOURCE.BIN", "/tfs/FIRST.BIN") == 0; }},
        {"a copy from the card", [] { return g_FileSystem_SD.cp("SOURCE.BIN", "/tfs/FIRST.BIN") == 0; }},
    };
    for (const auto& race : cases)
    {
        SCOPED_TRACE(race.szWhat);
        bool bFirst = false;
        bool bKept = false;
        g_dwSecondSize = dwSize;
        Race(g_pfnFlashRoomLooked, SecondWriter, race.write, &bFirst);
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(InThread(
            [&]
            {
                bKept = RoomKept();
                tx_thread_delete(&g_second);
            }));
        const bool bSecond = g_eSecond == FlashWrite::Stored;
        EXPECT_EQ(bFirst + bSecond, 1) << "first " << bFirst << ", second " << bSecond;
        EXPECT_TRUE(bKept) << "the two writers took the room the controller keeps";
        ASSERT_TRUE(InThread(
            []
            {
                mon_tfsunlink("FIRST.BIN");
                mon_tfsunlink("SECOND.BIN");
            }));
    }
}

TEST_F(FlashRoomRace, ASecondClaimBetweenALookAtTheCardAndItsClaimLeavesTheControllersRoomWhole)
{
    BootMounted(dir_ + "/sdcard.img", 16);
    uint32_t dwSize = 0;
    uint32_t dwRoom = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            // The copy's source leaves room for one more file of its size, not two.
            dwSize = card_room_now().dwRoom / 5 * 2;
            ASSERT_EQ(PutMediaFile(&g_FileSystem_SD.m_Media, "SOURCE.BIN", std::string(dwSize, 'a'), 0, true),
                      0u);
            dwRoom = card_room_now().dwRoom;
        }));
    ASSERT_GE(dwRoom, dwSize);
    ASSERT_LT(dwRoom, 2 * dwSize);

    const int nFirstOwner = 0;
    const struct
    {
        const char* szWhat;
        std::function<bool()> write; // the first writer: whether it was let write
    } cases[] = {
        {"an upload's claim",
         [&]
         {
             CARD_ROOM room{};
             return card_room_claim(&nFirstOwner, dwSize, &room);
         }},
        {"the console's copy onto the card",
         [] { return g_FileSystem_SD.cp("SOURCE.BIN", "FIRST.BIN") == 0; }},
    };
    for (const auto& race : cases)
    {
        SCOPED_TRACE(race.szWhat);
        bool bFirst = false;
        g_dwSecondSize = dwSize;
        Race(g_pfnCardRoomLooked, SecondClaim, race.write, &bFirst);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(bFirst + g_bSecondClaimed, 1) << "first " << bFirst << ", second " << g_bSecondClaimed;
        ASSERT_TRUE(InThread(
            [&]
            {
                tx_thread_delete(&g_second);
                card_room_release(&nFirstOwner);
                card_room_release(&g_nSecondOwner);
                fx_file_delete(&g_FileSystem_SD.m_Media, "FIRST.BIN");
            }));
    }
}
