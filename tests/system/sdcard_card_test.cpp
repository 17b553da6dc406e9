// The SD card end to end: the firmware formats a fresh card, writes files that fsck.fat and
// mtools accept, reads files mtools put there, and refuses cards it cannot serve.
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "card_files.h"
#include "actor.h"
#include "kest_app_stack.h"
#include "sd_card_driver.h"
#include "sd_card_format.h"
#include "sd_logic.h"

using namespace testsupport;

namespace
{

const uint8_t* Bytes(const std::string& data)
{
    return reinterpret_cast<const uint8_t*>(data.data());
}

class SdCardTest : public CardFirmwareTest
{
  protected:
    // Files ("NAME" or "FOLDER/NAME": the folders there) put on the image with mcopy.
    void PutWithMcopy(const std::string& image, const std::vector<std::pair<std::string, std::string>>& files)
    {
        std::string out;
        for (const auto& [name, data] : files)
        {
            const std::string local = dir_ + "/put";
            WriteFile(local, data);
            ASSERT_EQ(Shell("mcopy " + Mtools(image) + " " + Quote(local) + " " + Quote("::/" + name), &out),
                      0)
                << out;
        }
    }

    // Writes a whole file through the file system's calls, in pieces.
    static UINT PutFile(const char* name, const std::string& data, size_t piece)
    {
        return PutMediaFile(&g_FileSystem_SD.m_Media, name, data, piece);
    }

    // Reads a whole file through the file system's calls; "<status N>" when it fails.
    static std::string GetFile(const char* name, size_t piece)
    {
        static FX_FILE file;
        UINT status = fx_file_open(&g_FileSystem_SD.m_Media, &file, name, FX_OPEN_FOR_READ);
        if (status != FX_SUCCESS)
            return "<status " + std::to_string(status) + ">";
        std::string data;
        std::vector<char> buffer(piece);
        for (;;)
        {
            ULONG actual = 0;
            status = fx_file_read(&file, buffer.data(), static_cast<ULONG>(piece), &actual);
            if (status == FX_END_OF_FILE)
                break;
            if (status != FX_SUCCESS)
            {
                fx_file_close(&file);
                return "<status " + std::to_string(status) + ">";
            }
            data.append(buffer.data(), actual);
        }
        fx_file_close(&file);
        return data;
    }
};

} // namespace

TEST_F(SdCardTest, FreshCardIsFormattedAndFilesItWritesReadBackWithMtools)
{
    const std::string image = dir_ + "/sdcard.img";
    BootWithCard(image);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    EXPECT_NE(ConsoleText().find("SUCCESSFUL RE-FORMAT!"), std::string::npos) << ConsoleText();

    const std::vector<std::pair<std::string, std::string>> files = {
        {"TRANSLATIONTABLE.HEX", Pattern(70000, 1)},         // long name, several clusters
        {"FACE0\\INTENSITY.BIN", Pattern(16384 * 3 + 1, 2)}, // sub-folder, a cluster and a byte past
        {"Debug.log.previous", Pattern(1000, 3)},            // mixed case, two dots
        {"FACE0\\DEEP\\A.TXT", "short"},
        {"EMPTY.DAT", ""},
    };
    ASSERT_TRUE(InThread(
        [&]
        {
            ASSERT_EQ(fx_directory_create(&g_FileSystem_SD.m_Media, "FACE0"), FX_SUCCESS);
            ASSERT_EQ(fx_directory_create(&g_FileSystem_SD.m_Media, "FACE0\\DEEP"), FX_SUCCESS);
            for (const auto& [name, data] : files)
                ASSERT_EQ(PutFile(name.c_str(), data, 5000), FX_SUCCESS) << name;
            ASSERT_EQ(fx_media_flush(&g_FileSystem_SD.m_Media), FX_SUCCESS);
        }));

    EXPECT_EQ(PartitionStart(image), 233u);
    EXPECT_TRUE(FsckClean(image));
    std::string report;
    Fsck(image, &report);
    EXPECT_NE(report.find("31312 data clusters"), std::string::npos) << report;
    EXPECT_NE(report.find("(= 123 sectors)"), std::string::npos) << report;

    std::string info;
    ASSERT_EQ(Shell("minfo " + Mtools(image) + " ::", &info), 0) << info;
    EXPECT_NE(info.find("MRV"), std::string::npos) << info;
    EXPECT_NE(info.find("cluster size: 32 sectors"), std::string::npos) << info;
    EXPECT_NE(info.find("hidden sectors: 233"), std::string::npos) << info;
    std::string listing;
    ASSERT_EQ(Shell("mdir -/ -a " + Mtools(image) + " ::", &listing), 0) << listing;
    EXPECT_NE(listing.find("TRANSLATIONTABLE.HEX"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Debug.log.previous"), std::string::npos) << listing;
    for (const auto& [name, data] : files)
    {
        std::string path = name;
        for (char& c : path)
            if (c == '\\')
                c = '/';
        EXPECT_TRUE(SameBytes(Mtype(image, "/" + path), data)) << name;
    }
}

TEST_F(SdCardTest, FilesPutThereWithMcopyAreReadByteExact)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 600000, 233, "-F 16 -s 16");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"PLAYLIST.XML", Pattern(900, 4)},
        {"A Long Message Name.FYM", Pattern(40000, 5)},
        {"FACE0/INTENSITY.BIN", Pattern(12345, 6)},
        {"FACE0/Nested Folder/deep file.bin", Pattern(200000, 7)},
    };
    std::string out;
    ASSERT_EQ(Shell("mmd " + Mtools(image) + " ::/FACE0 '::/FACE0/Nested Folder'", &out), 0) << out;
    PutWithMcopy(image, files);

    BootWithCard(image);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    EXPECT_EQ(ConsoleText().find("RE-FORMAT"), std::string::npos)
        << "a card with a file system is not formatted";
    std::vector<std::string> read(files.size());
    ASSERT_TRUE(InThread(
        [&]
        {
            for (size_t i = 0; i < files.size(); ++i)
            {
                std::string name = files[i].first;
                for (char& c : name)
                    if (c == '/')
                        c = '\\';
                // Odd piece sizes cross sector and cluster bounds.
                read[i] = GetFile(name.c_str(), 3000 + 1000 * i);
            }
        }));
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(SameBytes(read[i], files[i].second)) << files[i].first;
    EXPECT_TRUE(FsckClean(image));
}

TEST_F(SdCardTest, Fat12CardIsRefused)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 40000, 63, "-F 12");
    BootWithCard(image);
    const std::string before = ReadFile(image);
    EXPECT_EQ(Mount(), 1u);
    EXPECT_NE(ConsoleText().find("Unsupported FAT, FAT12\r\n"), std::string::npos) << ConsoleText();
    EXPECT_TRUE(ReadFile(image) == before) << "a refused card is left as it was";
}

TEST_F(SdCardTest, TwoGigabyteCardGetsTheTwoGigabyteLayout)
{
    const std::string image = dir_ + "/sdcard.img";
    BootWithCard(image, 2000);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    EXPECT_NE(ConsoleText().find("2GB CARD"), std::string::npos) << ConsoleText();
    ASSERT_TRUE(InThread([&] { ASSERT_EQ(PutFile("X.BIN", Pattern(100000, 9), 4096), FX_SUCCESS); }));
    EXPECT_EQ(PartitionStart(image), 243u);
    std::string report;
    Fsck(image, &report);
    EXPECT_NE(report.find("62788 data clusters"), std::string::npos) << report;
    EXPECT_NE(report.find("(= 246 sectors)"), std::string::npos) << report;
    EXPECT_NE(report.find("Data area starts at byte 268800 (sector 525)"), std::string::npos) << report;
    EXPECT_TRUE(FsckClean(image));
    EXPECT_TRUE(SameBytes(Mtype(image, "/X.BIN"), Pattern(100000, 9)));
}

// A card that takes no write: every helper that changes a card file answers the change as not
// done, and the card keeps every file as it was (read by mtools while the card still refuses).
// Once the card takes writes again, a later change goes in alone: the changes answered as not
// done stay undone, on the card and in the firmware's view of it.
TEST_F(SdCardTest, CardHelpersAnswerAChangeTheCardDidNotTakeAsNotDone)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 60000, 233, "-F 16 -s 4");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"WAITING.BIN", Pattern(3000, 1)}, {"ATONCE.BIN", Pattern(200, 2)}, {"MOVE.BIN", Pattern(5000, 3)},
        {"OLD.BIN", Pattern(4000, 4)},     {"SOURCE.BIN", Pattern(700, 5)},
    };
    PutWithMcopy(image, files);
    BootMounted(image);
    const std::string small = Pattern(300, 6); // less than a sector: it waits in the caches
    const std::string large = Pattern(9000, 7);
    // The changes that write data first; then those that change only the tables and the root,
    // which wait in the caches for the flush that the card refuses.
    const std::vector<std::pair<std::string, std::function<UINT()>>> changes = {
        {"a rewrite of a file", [&] { return card_rewrite_file("OLD.BIN", Bytes(large), 9000); }},
        {"a rewrite of a new file", [&] { return card_rewrite_file("NEW.BIN", Bytes(large), 9000); }},
        {"a rewrite of a new file of less than a sector",
         [&] { return card_rewrite_file("SMALL.BIN", Bytes(small), 300); }},
        {"a rewrite said in the event log when it fails", [&]
         { return card_rewrite_file_logged("OLD.BIN", Bytes(small), 300) == 1 ? FX_SUCCESS : FX_IO_ERROR; }},
        {"a rewrite said in the event log, of a new file",
         [&] {
             return card_rewrite_file_logged("LOGGED.BIN", Bytes(small), 300) == 1 ? FX_SUCCESS : FX_IO_ERROR;
         }},
        {"a deletion waiting for readers", [] { return card_delete_file_waiting("WAITING.BIN"); }},
        {"a deletion at once", [] { return card_delete_file_at_once("ATONCE.BIN"); }},
        {"a rename", [] { return card_rename_file("MOVE.BIN", "MOVED.BIN"); }},
        {"a replace", [] { return card_replace_file("SOURCE.BIN", "OLD.BIN"); }},
    };
    std::vector<UINT> statuses(changes.size(), FX_SUCCESS);
    ASSERT_TRUE(InThread(
        [&]
        {
            board::sd_logic_fail_writes(0xFFFFFFFFu);
            for (size_t i = 0; i < changes.size(); ++i)
                statuses[i] = changes[i].second();
        }));
    for (size_t i = 0; i < changes.size(); ++i)
        EXPECT_NE(statuses[i], FX_SUCCESS) << changes[i].first << " was answered done";
    for (const auto& [name, data] : files)
        EXPECT_TRUE(SameBytes(Mtype(image, "/" + name), data)) << name;
    for (const char* name : {"/MOVED.BIN", "/NEW.BIN", "/SMALL.BIN", "/LOGGED.BIN"})
        EXPECT_EQ(Mtype(image, name).rfind("<mtype failed", 0), 0u) << name << " is on the card";
    EXPECT_TRUE(FsckClean(image));

    board::sd_logic_fail_writes(0);
    UINT later = FX_IO_ERROR;
    std::vector<int> held(files.size(), 0);
    ASSERT_TRUE(InThread(
        [&]
        {
            later = card_rewrite_file("LATER.BIN", Bytes(small), 300);
            for (size_t i = 0; i < files.size(); ++i)
                held[i] = card_file_holds(files[i].first.c_str(), Bytes(files[i].second),
                                          static_cast<uint32_t>(files[i].second.size()));
        }));
    EXPECT_EQ(later, FX_SUCCESS);
    for (size_t i = 0; i < files.size(); ++i)
    {
        EXPECT_EQ(held[i], 1) << files[i].first << " as the firmware sees it";
        EXPECT_TRUE(SameBytes(Mtype(image, "/" + files[i].first), files[i].second)) << files[i].first;
    }
    for (const char* name : {"/MOVED.BIN", "/NEW.BIN", "/SMALL.BIN", "/LOGGED.BIN"})
        EXPECT_EQ(Mtype(image, name).rfind("<mtype failed", 0), 0u) << name << " is on the card";
    EXPECT_TRUE(SameBytes(Mtype(image, "/LATER.BIN"), small));
    EXPECT_TRUE(FsckClean(image));
}

// An upload of less than a sector whose working file's entry reached the card empty (a flush of
// another save while the upload was open) and whose close the card then refused: the upload is
// answered as failed, and no file of its name appears, empty or not, once the card takes writes.
TEST_F(SdCardTest, AnUploadWhoseCloseTheCardRefusedFails)
{
    const std::string image = dir_ + "/card.img";
    MakeImage(image, 60000, 233, "-F 16 -s 4");
    BootMounted(image);
    system_test::HoldTheDisplay();
    static kesttest::Stack s_Uploader;
    s_Uploader.app.m_bAuthenticated = 1;
    const std::string data = Pattern(300, 8);
    uint8_t opened = 0xFF, first = 0xFF, last = 0xFF;
    ASSERT_TRUE(InThread(
        [&]
        {
            opened = s_Uploader.Answer(kesttest::UploadOpenRequest("SMALL.BIN", 300, 246));
            first = s_Uploader.Answer(kesttest::UploadBlockRequest(1, data.substr(0, 246)));
            fx_media_flush(&g_FileSystem_SD.m_Media);
            // The five tries of the close's one data sector fail; the card then takes writes.
            board::sd_logic_fail_writes(SD_DRIVER_TRIES);
            last = s_Uploader.Answer(kesttest::UploadBlockRequest(2, data.substr(246)));
        }));
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(first, 0);
    EXPECT_NE(last, 0) << "the upload was answered done";
    int exists = 1;
    ASSERT_TRUE(InThread([&] { exists = card_file_exists("SMALL.BIN"); }));
    EXPECT_EQ(exists, 0);
    EXPECT_EQ(Mtype(image, "/SMALL.BIN").rfind("<mtype failed", 0), 0u) << "SMALL.BIN is on the card";
    EXPECT_TRUE(FsckClean(image));
}
