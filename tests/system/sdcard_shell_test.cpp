// The SD card's file-system object: shell operations, copies with the boot monitor's flash, and
// card removal and insertion.
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "card_room.h"
#include "Managers.h"
#include "flash_room.h"
#include "mon_services.h"
#include "sd_logic.h"

using namespace testsupport;

namespace
{

FX_MEDIA* Media()
{
    return &g_FileSystem_SD.m_Media;
}

UINT Put(const char* name, const std::string& data)
{
    return PutMediaFile(Media(), name, data, 0, true);
}

bool Exists(const char* name)
{
    return fx_directory_name_test(Media(), name) != FX_NOT_FOUND;
}

class SdShellTest : public CardFirmwareTest
{
  protected:
    void BootFormatted()
    {
        image_ = dir_ + "/sdcard.img";
        BootMounted(image_, 512, false);
    }
    std::string image_;
};

} // namespace

TEST_F(SdShellTest, RemoveMatchesItsPatternsAndKeepsFolders)
{
    BootFormatted();
    struct Case
    {
        const char* pattern;
        std::vector<const char*> gone;
        std::vector<const char*> kept;
        UINT result;
    };
    const std::vector<Case> cases = {
        {"*.BIN", {"A.BIN"}, {"A.BINX", "LOG.XML"}, FX_SUCCESS},
        {"LOG*", {"LOG.XML", "LOGS"}, {"A.BINX"}, FX_SUCCESS},
        {"A*B", {}, {"A.BIN", "AB", "A.BINX"}, FX_NOT_FOUND},
        {"*.NONE", {}, {"A.BIN"}, FX_NOT_FOUND},
        {"*", {"A.BIN", "A.BINX", "A", "AB"}, {"SUB"}, FX_SUCCESS},
    };
    for (const Case& c : cases)
    {
        UINT result = 99;
        std::vector<bool> gone, kept;
        ASSERT_TRUE(InThread(
            [&]
            {
                for (const char* name : {"A.BIN", "A.BINX", "LOG.XML", "LOGS", "A", "AB"})
                    Put(name, "x");
                fx_directory_create(Media(), "SUB");
                result = g_FileSystem_SD.rm("%s", c.pattern);
                for (const char* name : c.gone)
                    gone.push_back(!Exists(name));
                for (const char* name : c.kept)
                    kept.push_back(Exists(name));
            }));
        EXPECT_EQ(result, c.result) << c.pattern;
        for (size_t i = 0; i < gone.size(); ++i)
            EXPECT_TRUE(gone[i]) << c.pattern << " leaves " << c.gone[i];
        for (size_t i = 0; i < kept.size(); ++i)
            EXPECT_TRUE(kept[i]) << c.pattern << " deletes " << c.kept[i];
    }
}

TEST_F(SdShellTest, CopyCompareMoveAndChangeDirectory)
{
    BootFormatted();
    const std::string big = Pattern(51200 * 2, 21); // a whole number of copy pieces
    struct Results
    {
        UINT copy_big, compare_big, copy_empty, compare_empty, compare_longer, move, moved_gone, moved_there;
        UINT cd_up_root, cd_sub, cd_up, cd_up_again, defrag, fsck, find_missing, find_exact, find_case;
        std::string path_sub, path_up;
    } r{};
    ASSERT_TRUE(InThread(
        [&]
        {
            Put("BIG.BIN", big);
            Put("EMPTY.BIN", "");
            Put("SHORT.BIN", big.substr(0, 1000));
            r.copy_big = g_FileSystem_SD.cp("BIG.BIN", "COPY%d.BIN", 1);
            r.compare_big = g_FileSystem_SD.cmp("BIG.BIN", "COPY%d.BIN", 1);
            r.copy_empty = g_FileSystem_SD.cp("EMPTY.BIN", "EMPTY2.BIN");
            r.compare_empty = g_FileSystem_SD.cmp("EMPTY.BIN", "EMPTY2.BIN");
            r.compare_longer = g_FileSystem_SD.cmp("SHORT.BIN", "BIG.BIN");
            fx_directory_create(Media(), "DIR");
            fx_directory_create(Media(), "DIR\\SUB");
            r.move = g_FileSystem_SD.mv("SHORT.BIN", "DIR\\SUB\\%s", "MOVED.BIN");
            r.moved_gone = fx_directory_name_test(Media(), "SHORT.BIN");
            r.moved_there =
                fx_directory_information_get(Media(), "DIR\\SUB\\MOVED.BIN", nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr);
            r.cd_up_root = g_FileSystem_SD.cd("..", nullptr);
            r.cd_sub = g_FileSystem_SD.cd("\\DIR\\SUB", nullptr);
            CHAR* path = nullptr;
            fx_directory_local_path_get(Media(), &path);
            r.path_sub = path != nullptr ? path : "";
            FILESYSTEM_SD_FILE_INFO info{};
            r.find_exact = g_FileSystem_SD.find(&info, "MOVED.BIN");
            r.find_case = g_FileSystem_SD.find(&info, "moved.bin");
            r.cd_up = g_FileSystem_SD.cd("..", nullptr);
            fx_directory_local_path_get(Media(), &path);
            r.path_up = path != nullptr ? path : "";
            r.cd_up_again = g_FileSystem_SD.cd("..", nullptr);
            r.find_missing = g_FileSystem_SD.find(&info, "NOPE.BIN");
            r.defrag = g_FileSystem_SD.media_defrag();
            r.fsck = g_FileSystem_SD.media_fsck();
            fx_directory_local_path_get(Media(), &path);
            if (path != nullptr && path[0] != '\0')
                r.path_up += "|not cleared";
            fx_media_flush(Media());
        }));
    EXPECT_EQ(r.copy_big, FX_SUCCESS) << "a size that is a whole number of pieces copies";
    EXPECT_EQ(r.compare_big, FX_SUCCESS);
    EXPECT_EQ(r.copy_empty, FX_SUCCESS) << "an empty file copies";
    EXPECT_EQ(r.compare_empty, FX_SUCCESS);
    EXPECT_EQ(r.compare_longer, FS_SD_DIFFERENT);
    EXPECT_EQ(r.move, FX_SUCCESS);
    EXPECT_EQ(r.moved_gone, FX_NOT_FOUND);
    EXPECT_EQ(r.moved_there, FX_SUCCESS);
    EXPECT_EQ(r.cd_up_root, FX_SUCCESS);
    EXPECT_EQ(r.cd_sub, FX_SUCCESS);
    EXPECT_EQ(r.path_sub, "\\DIR\\SUB");
    EXPECT_EQ(r.find_exact, FX_SUCCESS);
    EXPECT_EQ(r.find_case, FX_NOT_FOUND) << "find compares the stored name exactly";
    EXPECT_EQ(r.cd_up, FX_SUCCESS);
    EXPECT_EQ(r.path_up, "\\DIR");
    EXPECT_EQ(r.cd_up_again, FX_SUCCESS);
    EXPECT_EQ(r.find_missing, FX_NOT_FOUND);
    EXPECT_EQ(r.defrag, FX_IO_ERROR);
    EXPECT_EQ(r.fsck, FX_SUCCESS);
    EXPECT_TRUE(SameBytes(Mtype(image_, "/COPY1.BIN"), big));
    EXPECT_TRUE(SameBytes(Mtype(image_, "/DIR/SUB/MOVED.BIN"), big.substr(0, 1000)));
    EXPECT_TRUE(FsckClean(image_));
}

// A flash file written in place (the event log kept in the flash, say) is copied with its data,
// the part written so far, not with the erased rest of its size.
TEST_F(SdShellTest, CopiesWithTheMonitorsFlash)
{
    BootFormatted();
    const std::string data = Pattern(120000, 22);
    const std::string log = "<LOG><E t=\"1\">written in place</E></LOG>";
    UINT to_card = 99, compare = 99, to_flash = 99, missing = 99, unknown_compare = 99, log_to_card = 99,
         log_compare = 99;
    std::string flash_copy;
    ASSERT_TRUE(InThread(
        [&]
        {
            mon_tfsadd("TEST1.BIN", nullptr, "", reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size()));
            mon_tfsadd("INPLACE.XML", nullptr, "i", nullptr, 4096);
            mon_tfsipmod("INPLACE.XML", log.data(), -1, static_cast<int>(log.size()));
            log_to_card = g_FileSystem_SD.cp("/tfs/INPLACE.XML", "INPLACE.XML");
            log_compare = g_FileSystem_SD.cmp("/tfs/INPLACE.XML", "INPLACE.XML");
            to_card = g_FileSystem_SD.cp("/tfs/TEST1.BIN", "TEST1.BIN");
            compare = g_FileSystem_SD.cmp("/tfs/TEST1.BIN", "TEST1.BIN");
            to_flash = g_FileSystem_SD.cp("TEST1.BIN", "/tfs/BACK.BIN");
            tfshdr* header = mon_tfsstat("BACK.BIN");
            if (header != nullptr)
                flash_copy.assign(reinterpret_cast<const char*>(tfshdr_data(header)),
                                  static_cast<size_t>(tfshdr_datalen(header)));
            missing = g_FileSystem_SD.cp("/tfs/NONE.BIN", "NONE.BIN");
            unknown_compare = g_FileSystem_SD.cmp("/tfs/NONE.BIN", "TEST1.BIN");
        }));
    EXPECT_EQ(to_card, FX_SUCCESS);
    EXPECT_EQ(compare, FX_SUCCESS);
    EXPECT_EQ(to_flash, FX_SUCCESS);
    EXPECT_TRUE(SameBytes(flash_copy, data));
    EXPECT_EQ(missing, FS_SD_COPY_FAILED);
    EXPECT_EQ(unknown_compare, FX_NOT_FOUND);
    EXPECT_TRUE(SameBytes(Mtype(image_, "/TEST1.BIN"), data));
    EXPECT_EQ(log_to_card, FX_SUCCESS);
    EXPECT_EQ(log_compare, FX_SUCCESS);
    EXPECT_EQ(Mtype(image_, "/INPLACE.XML"), log);
}

namespace
{

// The card's driver as the copy below finds it: the first write request that reaches it deletes
// the copy's source from the flash, as another thread may while a board's card is written.
VOID (*g_card_driver)(FX_MEDIA*) = nullptr;
int g_source_deleted = -1;

void DeletingDriver(FX_MEDIA* media)
{
    if (media->fx_media_driver_request == FX_DRIVER_WRITE && g_source_deleted < 0)
        g_source_deleted = mon_tfsunlink("GOES.BIN");
    g_card_driver(media);
}

} // namespace

// A copy from the flash to the card whose source is deleted while the card is written fails and
// leaves no part of the file on the card.
TEST_F(SdShellTest, ACopyToTheCardWhoseSourceGoesLeavesNothing)
{
    BootFormatted();
    const std::string data = Pattern(600000, 26); // twelve pieces of the copy
    UINT copied = 99;
    ASSERT_TRUE(InThread(
        [&]
        {
            ASSERT_EQ(mon_tfsadd("GOES.BIN", nullptr, "", reinterpret_cast<const unsigned char*>(data.data()),
                                 static_cast<int>(data.size())),
                      0);
            g_card_driver = Media()->fx_media_driver_entry;
            Media()->fx_media_driver_entry = DeletingDriver;
            copied = g_FileSystem_SD.cp("/tfs/GOES.BIN", "GOES.BIN");
            Media()->fx_media_driver_entry = g_card_driver;
            fx_media_flush(Media());
        }));
    ASSERT_EQ(g_source_deleted, 0) << "the copy wrote nothing to the card";
    EXPECT_EQ(copied, FS_SD_COPY_FAILED);
    EXPECT_FALSE(Exists("GOES.BIN")) << "a part of the file is left on the card";
    EXPECT_TRUE(FsckClean(image_));
}

// A copy into the flash that its room for copies cannot hold (the flash's erased and deleted
// files' space less what the controller keeps for its own files) is refused with a line that says
// so; the controller runs on (a restart to clean the flash up would win no more room), and a copy
// that fits goes through.
TEST_F(SdShellTest, CopyIntoAFullFlashIsRefusedAndTheControllerRunsOn)
{
    BootFormatted();
    long room = 0;
    UINT huge = 99, fits = 99;
    ASSERT_TRUE(InThread(
        [&]
        {
            // Most of the flash taken, some of it dead, then card files just above and at the room.
            const std::string filler(static_cast<size_t>(mon_tfsctrl(10, 0, 0)) - 300000, 'f');
            mon_tfsadd("FILLER", nullptr, "", reinterpret_cast<const unsigned char*>(filler.data()),
                       static_cast<int>(filler.size()));
            const std::string old(40000, 'o');
            mon_tfsadd("OLD", nullptr, "", reinterpret_cast<const unsigned char*>(old.data()),
                       static_cast<int>(old.size()));
            mon_tfsunlink("OLD");
            room = flash_room("HUGE.BIN");
            Put("HUGE.BIN", Pattern(static_cast<size_t>(room) + 1, 23));
            huge = g_FileSystem_SD.cp("HUGE.BIN", "/tfs/HUGE.BIN");
            Put("FITS.BIN", Pattern(static_cast<size_t>(room), 24));
            fits = g_FileSystem_SD.cp("FITS.BIN", "/tfs/FITS.BIN");
        },
        2000));
    EXPECT_EQ(huge, FS_SD_COPY_FAILED);
    EXPECT_EQ(mon_tfsstat("HUGE.BIN"), nullptr);
    EXPECT_NE(ConsoleText().find("HUGE.BIN: " + std::to_string(room + 1) + " bytes do not fit the flash"),
              std::string::npos)
        << ConsoleText();
    EXPECT_FALSE(RestartRequest().has_value());
    EXPECT_EQ(fits, FX_SUCCESS);
    ASSERT_NE(mon_tfsstat("FITS.BIN"), nullptr);
    EXPECT_EQ(tfshdr_datalen(mon_tfsstat("FITS.BIN")), room);
}

// A copy onto the card takes the room a host's file finds there, and a copy refused or failed
// leaves its destination as it was: one larger than the room (beside the old copy of its
// destination) is refused with a line that says so, as is one onto a read-only file or a folder;
// one that fits replaces the destination whole, and one whose source is missing or goes fails,
// the destination kept. No working copy is left, and no claim.
TEST_F(SdShellTest, ACopyOntoTheCardKeepsTheControllersRoomAndItsDestinationWhenRefused)
{
    image_ = dir_ + "/sdcard.img";
    BootMounted(image_, 16);
    const std::string old = "the destination's old contents";
    const std::string fits = Pattern(3000, 28);
    CARD_ROOM before{}, after{};
    uint32_t size = 0;
    UINT full = 99, read_only = 99, folder = 99, replaced = 99, missing = 99, gone = 99;
    uint64_t claimed_after_gone = 99;
    ASSERT_TRUE(InThread(
        [&]
        {
            before = card_room_now();
            // A source larger than the room it leaves.
            size = before.dwRoom / 2 + 64 * 1024;
            Put("SRC.BIN", Pattern(size, 27));
            Put("DEST.BIN", old);
            Put("RO.BIN", old);
            fx_file_attributes_set(Media(), "RO.BIN", FX_READ_ONLY);
            fx_directory_create(Media(), "FOLDER");
            Put("FITS.BIN", fits);
            full = g_FileSystem_SD.cp("SRC.BIN", "DEST.BIN");
            read_only = g_FileSystem_SD.cp("FITS.BIN", "RO.BIN");
            folder = g_FileSystem_SD.cp("FITS.BIN", "FOLDER");
            replaced = g_FileSystem_SD.cp("FITS.BIN", "DEST.BIN");
            after = card_room_now();
            missing = g_FileSystem_SD.cp("NONE.BIN", "DEST.BIN");
            // A flash source deleted once the card is written: the copy's claim goes with it.
            const std::string goes = Pattern(600000, 29);
            mon_tfsadd("GOES.BIN", nullptr, "", reinterpret_cast<const unsigned char*>(goes.data()),
                       static_cast<int>(goes.size()));
            g_source_deleted = -1;
            g_card_driver = Media()->fx_media_driver_entry;
            Media()->fx_media_driver_entry = DeletingDriver;
            gone = g_FileSystem_SD.cp("/tfs/GOES.BIN", "DEST.BIN");
            Media()->fx_media_driver_entry = g_card_driver;
            claimed_after_gone = card_room_now().qwClaimed;
            fx_media_flush(Media());
        },
        4000000));
    ASSERT_EQ(before.bKnown, 1);
    EXPECT_EQ(full, FS_SD_COPY_FAILED);
    EXPECT_NE(ConsoleText().find("DEST.BIN: " + std::to_string(size) + " bytes do not fit the card"),
              std::string::npos)
        << ConsoleText();
    EXPECT_EQ(read_only, FS_SD_COPY_FAILED);
    EXPECT_EQ(folder, FS_SD_COPY_FAILED);
    EXPECT_EQ(replaced, FX_SUCCESS);
    EXPECT_EQ(missing, FS_SD_COPY_FAILED) << "a card source that is not there";
    EXPECT_EQ(g_source_deleted, 0);
    EXPECT_EQ(gone, FS_SD_COPY_FAILED) << "a flash source that went";
    EXPECT_EQ(claimed_after_gone, 0u) << "a failed copy's claim ends with it";
    EXPECT_EQ(Mtype(image_, "/RO.BIN"), old);
    EXPECT_EQ(Mtype(image_, "/DEST.BIN"), fits);
    EXPECT_EQ(after.qwClaimed, 0u) << "a copy's claim ends with it";
    std::string listing;
    Shell("mdir -a -i " + MtoolsImage(image_, PartitionStart(image_)) + " ::/ ::/FOLDER", &listing);
    EXPECT_EQ(listing.find("$$$"), std::string::npos) << listing;
    EXPECT_TRUE(FsckClean(image_));
}

TEST_F(SdShellTest, RemovalAndInsertionAreNoticed)
{
    BootFormatted();
    const std::string data = Pattern(80000, 24);
    UINT before = 99, while_out = 99, after = 99;
    std::string back(data.size(), '\0');
    ASSERT_TRUE(InThread([&] { before = Put("KEEP.BIN", data); }));
    board::sd_logic_remove();
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_FILE file;
            // The card is gone: a write fails, it does not pretend to succeed.
            fx_file_create(Media(), "LOST.BIN");
            if (fx_file_open(Media(), &file, "LOST.BIN", FX_OPEN_FOR_WRITE) == FX_SUCCESS)
            {
                while_out = fx_file_write(&file, data.data(), static_cast<ULONG>(data.size()));
                fx_file_close(&file);
            }
            else
                while_out = FX_IO_ERROR;
            g_FileSystem_SD.EventHandler();
        }));
    EXPECT_NE(while_out, FX_SUCCESS);
    EXPECT_NE(ConsoleText().find("CFS_SD::EH closing media\r\n"), std::string::npos);
    EXPECT_NE(Media()->fx_media_id, FX_MEDIA_ID);

    ASSERT_EQ(board::sd_logic_insert(image_, 512), "");
    ASSERT_TRUE(InThread(
        [&]
        {
            g_FileSystem_SD.EventHandler();
            static FX_FILE file;
            ULONG actual = 0;
            after = fx_file_open(Media(), &file, "KEEP.BIN", FX_OPEN_FOR_READ);
            if (after == FX_SUCCESS)
            {
                after = fx_file_read(&file, back.data(), static_cast<ULONG>(back.size()), &actual);
                fx_file_close(&file);
            }
        }));
    EXPECT_EQ(before, FX_SUCCESS);
    EXPECT_NE(ConsoleText().find("CFS_SD::EH opening media\r\n"), std::string::npos);
    EXPECT_EQ(after, FX_SUCCESS);
    EXPECT_TRUE(SameBytes(back, data));
    EXPECT_TRUE(FsckClean(image_, true));
}

TEST_F(SdShellTest, WholeFilesComeFromTheCardWhileItIsReady)
{
    BootFormatted();
    const std::string card = "<SYS>card</SYS>";
    const std::string flash = "<SYS>flash</SYS>";
    g_SystemManager.m_bCardMounted = 1; // as the boot thread sets it after the mount
    uint32_t from_card = 0, too_small = 99, from_flash = 0;
    std::string card_text, flash_text;
    ASSERT_TRUE(InThread(
        [&]
        {
            Put("STATE.XML", card);
            mon_tfsadd("STATE.XML", nullptr, "", reinterpret_cast<const unsigned char*>(flash.data()),
                       static_cast<int>(flash.size()));
            static uint8_t buffer[256];
            from_card = g_SystemManager.OpenFileToBuffer("STATE.XML", buffer, sizeof buffer);
            card_text.assign(reinterpret_cast<char*>(buffer), from_card);
            // A file as large as the buffer does not fit: nothing is read.
            too_small = g_SystemManager.OpenFileToBuffer("STATE.XML", buffer, card.size());
        }));
    EXPECT_EQ(card_text, card);
    EXPECT_EQ(too_small, 0u);

    board::sd_logic_remove();
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0) << "a card taken out is not ready at once";
    ASSERT_TRUE(InThread(
        [&]
        {
            static uint8_t buffer[256];
            from_flash = g_SystemManager.OpenFileToBuffer("STATE.XML", buffer, sizeof buffer);
            flash_text.assign(reinterpret_cast<char*>(buffer), from_flash);
        }));
    EXPECT_EQ(flash_text, flash);
}
