// DIRECTORY.XML of a card filled by mcopy: exactly the card's files of the root and the
// first-level folders (as mdir and mtype show them), their times to the FAT's 2 s, the free
// space mdir reports, the flash files under "_FLASH\"; the file-name cache's digests as
// hashlib gives them; and the report after files were rewritten, added and deleted.
#include "reports_support.h"
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "mon_services.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

using namespace reports_system;
using namespace testsupport;

namespace
{

class ReportsDirectoryTest : public ReportsSystemTest
{
  protected:
    // The flash's files as they are when the report is made.
    void ListFlash()
    {
        flash_.clear();
        for (tfshdr* p = mon_tfsnext(nullptr); p != nullptr; p = mon_tfsnext(p))
            flash_.emplace_back(std::string("_FLASH\\") + tfshdr_name(p), std::to_string(tfshdr_size(p)));
    }

    // Writes DIRECTORY.XML as the boot sequence does and reads it from the flash.
    std::vector<Element> Write(bool daylightSaving)
    {
        EXPECT_TRUE(InThread(
            [&]
            {
                g_Peripheral.m_Clock.EnableDaylightSavings(daylightSaving);
                ListFlash();
                EXPECT_EQ(g_DirectoryFile.ToFile(nullptr, 0), 1);
                NoteCardRoom();
                // Whatever else reached the card is on it before mtools looks.
                fx_media_flush(&g_FileSystem_SD.m_Media);
            }));
        text_ = FlashFile("DIRECTORY.XML");
        return Elements(text_);
    }

    // The listing against the card as mtools reads it: the figures, the card's files in order
    // with their sizes, then the flash's files, then the fixed entries. Returns each card file's
    // time.
    std::map<std::string, long> Check(const std::vector<Element>& elements, const std::string& image)
    {
        std::map<std::string, long> times;
        const CardReference card = ReadCard(image);
        EXPECT_FALSE(card.files.empty());
        const std::vector<std::pair<std::string, std::string>>& flash = flash_;
        if (elements.size() != 1 + card.files.size() + flash.size() + 2)
        {
            ADD_FAILURE() << "expected " << card.files.size() << " card and " << flash.size()
                          << " flash files:\n"
                          << text_;
            return times;
        }
        const Element& root = elements[0];
        EXPECT_EQ(root.tag, "DIR");
        EXPECT_EQ(root.Get("mem"), card.total);
        ExpectCardRoom(root.Get("fmem"), card);
        EXPECT_EQ(root.Get("dmem"), "0");
        EXPECT_EQ(root.Get("vmem"), "3892508");
        for (size_t i = 0; i < card.files.size(); i++)
        {
            const Element& e = elements[1 + i];
            EXPECT_EQ(e.Names(), (std::vector<std::string>{"name", "size", "sec"}));
            EXPECT_EQ(e.Get("name"), card.files[i].name);
            EXPECT_EQ(e.Get("size"), card.files[i].size) << card.files[i].name;
            times[e.Get("name")] = std::atol(e.Get("sec").c_str());
        }
        for (size_t i = 0; i < flash.size(); i++)
        {
            const Element& e = elements[1 + card.files.size() + i];
            EXPECT_EQ(e.Get("name"), flash[i].first);
            EXPECT_EQ(e.Get("size"), flash[i].second) << flash[i].first;
        }
        EXPECT_EQ(elements[elements.size() - 2].attributes,
                  (std::vector<std::pair<std::string, std::string>>{{"name", "RTD.BIN"}}));
        EXPECT_EQ(elements.back().attributes,
                  (std::vector<std::pair<std::string, std::string>>{{"name", "DIAGDB.BIN"}}));
        return times;
    }

    std::string text_;
    std::vector<std::pair<std::string, std::string>> flash_;
};

// The FAT keeps times to 2 s.
long FatTime(long seconds)
{
    return seconds - seconds % 2;
}

} // namespace

TEST_F(ReportsDirectoryTest, ListsExactlyTheCardsFilesWithTheirTimesAndDigests)
{
    const std::string image = MakeCard();
    std::string out;
    ASSERT_EQ(Shell("mmd " + Mtools(image) + " ::/IMAGES ::/IMAGES/DEEP ::/EMPTYDIR '::/Fun & Games'", &out),
              0)
        << out;
    std::map<std::string, long> utc;
    utc["A.FYM"] = PutFile(image, "A.FYM", Pattern(5000, 1), "2024-01-15T10:30:45");
    utc["IMAGES\\LOGO.OGR"] = PutFile(image, "IMAGES/LOGO.OGR", Pattern(40000, 2), "2024-07-04T18:00:01");
    utc["Fun & Games\\Rock & Roll.FYM"] =
        PutFile(image, "Fun & Games/Rock & Roll.FYM", Pattern(777, 3), "2023-12-31T23:59:58");
    utc["EMPTY.DAT"] = PutFile(image, "EMPTY.DAT", "", "2024-02-29T00:00:00");
    utc["Long File Name Message.FYM"] =
        PutFile(image, "Long File Name Message.FYM", Pattern(123456, 4), "2022-11-20T12:00:00");
    PutFile(image, "IMAGES/DEEP/HIDDEN.TXT", "deep", "2024-01-01T00:00:00");

    BootMounted(image);
    ASSERT_EQ(mon_tfsadd("A<B&C>.TXT", nullptr, "", reinterpret_cast<const unsigned char*>("flash"), 5), 0);

    // Daylight saving off: each time is the file's own, to the FAT's 2 s.
    std::vector<Element> elements = Write(false);
    std::map<std::string, long> times = Check(elements, image);
    EXPECT_EQ(times.size(), utc.size()) << text_;
    for (const auto& [name, seconds] : utc)
        EXPECT_EQ(times[name], FatTime(seconds)) << name;
    EXPECT_EQ(text_.find("HIDDEN.TXT"), std::string::npos) << "second-level folders are not visited";
    EXPECT_NE(text_.find("name=\"_FLASH\\A&lt;B&amp;C&gt;.TXT\""), std::string::npos) << text_;
    // The first-level folders' files come before the root's.
    EXPECT_LT(text_.find("IMAGES\\LOGO.OGR"), text_.find("\"A.FYM\""));

    // Daylight saving on (the March to November rule): only the July file's time moves by an hour.
    elements = Write(true);
    times = Check(elements, image);
    for (const auto& [name, seconds] : utc)
        EXPECT_EQ(times[name], FatTime(seconds) + (name == "IMAGES\\LOGO.OGR" ? 3600 : 0)) << name;

    // The cache's digest of every file with contents is the MD5 hashlib gives over mtype's bytes.
    const CardReference card = ReadCard(image);
    std::vector<int> results;
    ASSERT_TRUE(InThread(
        [&]
        {
            for (const CardFile& f : card.files)
                results.push_back(g_DirectoryFile.m_Cache.PutEntry(f.name.c_str()));
        }));
    ASSERT_EQ(results.size(), card.files.size());
    int entered = 0;
    for (size_t i = 0; i < card.files.size(); i++)
    {
        const CardFile& f = card.files[i];
        EXPECT_EQ(results[i], f.size == "0" ? 0 : 1) << f.name;
        CACHED_FILE_INFO info = {};
        snprintf(info.szName, sizeof info.szName, "%s", f.name.c_str());
        if (f.size == "0")
            continue;
        entered++;
        ASSERT_EQ(g_DirectoryFile.m_Cache.GetEntry(&info), 1) << f.name;
        EXPECT_EQ(std::string(info.szDigest), f.md5) << f.name;
    }
    EXPECT_EQ(g_DirectoryFile.m_Cache.m_nCount, entered);
}

TEST_F(ReportsDirectoryTest, AfterFilesChangeTheReportFollowsTheCard)
{
    const std::string image = MakeCard();
    std::string out;
    ASSERT_EQ(Shell("mmd " + Mtools(image) + " ::/IMAGES", &out), 0) << out;
    PutFile(image, "A.FYM", Pattern(5000, 1), "2024-01-15T10:30:45");
    PutFile(image, "IMAGES/LOGO.OGR", Pattern(40000, 2), "2024-01-16T08:00:00");
    PutFile(image, "KEEP.FYM", Pattern(100, 3), "2024-01-17T08:00:00");
    BootMounted(image);
    Check(Write(false), image);

    // Rewrite one file smaller at a known time, delete another, add one with "&" in its name.
    struct tm when = {};
    when.tm_year = 2024 - 1900;
    when.tm_mon = 4;
    when.tm_mday = 6;
    when.tm_hour = 7;
    when.tm_min = 8;
    when.tm_sec = 10;
    const long rewritten = static_cast<long>(timegm(&when));
    ASSERT_TRUE(InThread(
        [&]
        {
            FX_MEDIA* media = &g_FileSystem_SD.m_Media;
            fx_system_date_set(2024, 5, 6);
            fx_system_time_set(7, 8, 10);
            static FX_FILE file;
            const std::string data = Pattern(999, 9);
            ASSERT_EQ(fx_file_delete(media, "A.FYM"), FX_SUCCESS);
            ASSERT_EQ(fx_file_create(media, "A.FYM"), FX_SUCCESS);
            ASSERT_EQ(fx_file_open(media, &file, "A.FYM", FX_OPEN_FOR_WRITE), FX_SUCCESS);
            ASSERT_EQ(fx_file_write(&file, data.data(), static_cast<ULONG>(data.size())), FX_SUCCESS);
            ASSERT_EQ(fx_file_close(&file), FX_SUCCESS);
            ASSERT_EQ(fx_file_delete(media, "IMAGES\\LOGO.OGR"), FX_SUCCESS);
            ASSERT_EQ(fx_file_create(media, "Salt & Pepper.FYM"), FX_SUCCESS);
            ASSERT_EQ(fx_media_flush(media), FX_SUCCESS);
        }));
    const std::vector<Element> elements = Write(false);
    const std::map<std::string, long> times = Check(elements, image);
    EXPECT_EQ(times.count("IMAGES\\LOGO.OGR"), 0u);
    EXPECT_EQ(times.count("Salt & Pepper.FYM"), 1u) << text_;
    ASSERT_EQ(times.count("A.FYM"), 1u);
    EXPECT_EQ(times.at("A.FYM"), rewritten);
    EXPECT_NE(text_.find("name=\"A.FYM\" size=\"999\""), std::string::npos) << text_;
    EXPECT_TRUE(FsckClean(image));
}

TEST_F(ReportsDirectoryTest, AWriterInsideAFolderListsFromTheRootAndKeepsItsFolder)
{
    const std::string image = MakeCard();
    std::string out;
    ASSERT_EQ(Shell("mmd " + Mtools(image) + " ::/IMAGES", &out), 0) << out;
    PutFile(image, "A.FYM", Pattern(5000, 1), "2024-01-15T10:30:45");
    PutFile(image, "IMAGES/LOGO.OGR", Pattern(40000, 2), "2024-01-16T08:00:00");
    BootMounted(image);
    std::string before, after;
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_LOCAL_PATH path;
            ASSERT_EQ(g_FileSystem_SD.cd("\\IMAGES", &path), FX_SUCCESS);
            CHAR* current = nullptr;
            fx_directory_local_path_get(&g_FileSystem_SD.m_Media, &current);
            before = current != nullptr ? current : "<none>";
            ListFlash();
            EXPECT_EQ(g_DirectoryFile.ToFile(nullptr, 0), 1);
            NoteCardRoom();
            current = nullptr;
            fx_directory_local_path_get(&g_FileSystem_SD.m_Media, &current);
            after = current != nullptr ? current : "<none>";
            // A relative name still means the folder.
            ULONG size = 0;
            UINT attributes = 0, year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
            EXPECT_EQ(fx_directory_information_get(&g_FileSystem_SD.m_Media, "LOGO.OGR", &attributes, &size,
                                                   &year, &month, &day, &hour, &minute, &second),
                      FX_SUCCESS);
        }));
    EXPECT_EQ(before, "\\IMAGES");
    EXPECT_EQ(after, before);
    text_ = FlashFile("DIRECTORY.XML");
    Check(Elements(text_), image);
}
