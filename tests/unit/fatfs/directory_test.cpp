// Folders, names and paths through the FAT layer: create and delete, the entry walk, local
// and default paths, long names and their aliases, and folders that grow.
#include "fat_fixture.h"

#include <set>
#include <sstream>

using namespace fattest;

namespace
{

struct WalkEntry
{
    std::string name;
    UINT attributes;
    ULONG size;
    bool operator==(const WalkEntry&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WalkEntry& e)
{
    return os << "{" << e.name << ", 0x" << std::hex << e.attributes << std::dec << ", " << e.size << "}";
}

std::vector<WalkEntry> walk(FX_MEDIA* media)
{
    std::vector<WalkEntry> entries;
    CHAR name[FX_MAX_LONG_NAME_LEN];
    UINT attributes = 0, year, month, day, hour, minute, second;
    ULONG size = 0;
    for (UINT s = fx_directory_first_full_entry_find(media, name, &attributes, &size, &year, &month, &day,
                                                     &hour, &minute, &second);
         s == FX_SUCCESS; s = fx_directory_next_full_entry_find(media, name, &attributes, &size, &year,
                                                                &month, &day, &hour, &minute, &second))
        entries.push_back({name, attributes, size});
    return entries;
}

// A FAT16 volume at sector 0 of an image, read from its bytes.
struct Fat16Image
{
    explicit Fat16Image(const std::string& image) : card(ReadFile(image)) {}

    uint32_t le16(size_t at) const
    {
        return static_cast<uint32_t>(static_cast<uint8_t>(card[at]) |
                                     (static_cast<uint8_t>(card[at + 1]) << 8));
    }
    uint32_t root() const
    {
        return le16(14) + static_cast<uint32_t>(static_cast<uint8_t>(card[16])) * le16(22);
    }
    uint32_t root_sectors() const { return le16(17) * 32 / 512; }
    uint32_t data() const { return root() + root_sectors(); }
    // The sectors of the root, or of the folder whose chain begins at cluster, in order.
    std::vector<uint32_t> folder_sectors(uint32_t cluster = 0) const
    {
        std::vector<uint32_t> sectors;
        if (cluster == 0)
        {
            for (uint32_t i = 0; i < root_sectors(); ++i)
                sectors.push_back(root() + i);
            return sectors;
        }
        const uint32_t per_cluster = static_cast<uint8_t>(card[13]);
        for (; cluster >= 2 && cluster < 0xFFF8; cluster = le16(le16(14) * 512 + cluster * 2))
            for (uint32_t i = 0; i < per_cluster; ++i)
                sectors.push_back(data() + (cluster - 2) * per_cluster + i);
        return sectors;
    }

    std::string card;
};

// An entry set in a folder: its first slot (its first long-name part, else the entry itself) and
// the slot of its short entry, and the sectors they lie in.
struct EntrySet
{
    uint32_t first, slot;
    uint32_t first_sector, sector;
};

std::vector<EntrySet> entry_sets(const Fat16Image& volume, const std::vector<uint32_t>& sectors)
{
    std::vector<EntrySet> sets;
    uint32_t first = UINT32_MAX;
    for (uint32_t slot = 0; slot < sectors.size() * 16; ++slot)
    {
        const char* e = volume.card.data() + static_cast<size_t>(sectors[slot / 16]) * 512 + slot % 16 * 32;
        if (e[0] == 0)
            break;
        const bool deleted = static_cast<uint8_t>(e[0]) == 0xE5;
        if (!deleted && (e[11] & 0x3F) == 0x0F)
        {
            if (first == UINT32_MAX)
                first = slot;
            continue;
        }
        if (!deleted && e[0] != '.')
        {
            const uint32_t from = first == UINT32_MAX ? slot : first;
            sets.push_back({from, slot, sectors[from / 16], sectors[slot / 16]});
        }
        first = UINT32_MAX;
    }
    return sets;
}

// The first cluster of the root's folder of the 8.3 name (as stored: "DIR        ").
uint32_t folder_cluster(const Fat16Image& volume, const std::string& stored)
{
    for (const EntrySet& e : entry_sets(volume, volume.folder_sectors()))
    {
        const size_t at = static_cast<size_t>(e.sector) * 512 + e.slot % 16 * 32;
        if (volume.card.compare(at, 11, stored) == 0)
            return volume.le16(at + 26);
    }
    return 0;
}

std::string local_path(FX_MEDIA* media)
{
    CHAR* path = reinterpret_cast<CHAR*>(1);
    EXPECT_EQ(fx_directory_local_path_get(media, &path), FX_SUCCESS);
    return path == nullptr ? "(none)" : path;
}

} // namespace

TEST_F(FatTest, FoldersAreCreatedTestedAndDeleted)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_directory_create(&media, "TEST1"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "TEST1\\Inner"), FX_SUCCESS);
    ASSERT_EQ(put("TEST1\\1.BIN", "1"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "EMPTY"), FX_SUCCESS);
    struct Case
    {
        const char* what;
        UINT status;
        UINT expected;
    };
    const Case cases[] = {
        {"create existing", fx_directory_create(&media, "test1"), FX_ALREADY_CREATED},
        {"create over a file", fx_directory_create(&media, "TEST1\\1.BIN"), FX_ALREADY_CREATED},
        {"create in missing folder", fx_directory_create(&media, "NONE\\SUB"), FX_NOT_FOUND},
        {"create bad name", fx_directory_create(&media, "A<B"), FX_INVALID_NAME},
        {"test folder", fx_directory_name_test(&media, "TEST1"), FX_SUCCESS},
        {"test nested folder", fx_directory_name_test(&media, "/test1/INNER"), FX_SUCCESS},
        {"test root", fx_directory_name_test(&media, "\\"), FX_SUCCESS},
        {"test file", fx_directory_name_test(&media, "TEST1\\1.BIN"), FX_NOT_DIRECTORY},
        {"test missing", fx_directory_name_test(&media, "FACE0"), FX_NOT_FOUND},
        {"delete not empty", fx_directory_delete(&media, "TEST1"), FX_DIR_NOT_EMPTY},
        {"delete a file", fx_directory_delete(&media, "TEST1\\1.BIN"), FX_NOT_DIRECTORY},
        {"delete missing", fx_directory_delete(&media, "NONE"), FX_NOT_FOUND},
        {"delete empty", fx_directory_delete(&media, "EMPTY"), FX_SUCCESS},
        {"delete nested", fx_directory_delete(&media, "TEST1/Inner"), FX_SUCCESS},
        {"information of a file",
         fx_directory_information_get(&media, "TEST1\\1.BIN", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
         FX_SUCCESS},
        {"information of missing",
         fx_directory_information_get(&media, "TEST1\\2.BIN", nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
         FX_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, c.expected) << c.what;
    ASSERT_EQ(fx_file_delete(&media, "TEST1\\1.BIN"), FX_SUCCESS);
    EXPECT_EQ(fx_directory_delete(&media, "TEST1"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "LAST"), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    EXPECT_EQ(mdir_paths(), std::vector<std::string>{"/LAST/"});
}

TEST_F(FatTest, EntryWalkGivesDotsLongNamesAndAttributes)
{
    make(ImageSpec{32768, 0, "-F 16 -s 4 -n CARDLABEL"});
    Shell("mmd -i " + mimage() + " ::/IMAGES");
    mcopy_in(pattern(1234, 1), "/IMAGES/Logo of the day.ogr");
    mcopy_in("", "/IMAGES/EMPTY.TXT");
    ASSERT_EQ(open(), FX_SUCCESS);
    ASSERT_EQ(put("A.FYM", "abc"), FX_SUCCESS);
    ASSERT_EQ(put("IMAGES\\gone.txt", "x"), FX_SUCCESS);
    ASSERT_EQ(fx_file_delete(&media, "IMAGES\\gone.txt"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "IMAGES\\Sub Folder"), FX_SUCCESS);

    // The root: no volume label, no dots.
    EXPECT_EQ(walk(&media), (std::vector<WalkEntry>{{"IMAGES", FX_DIRECTORY, 0}, {"A.FYM", FX_ARCHIVE, 3}}));
    FX_LOCAL_PATH path{};
    ASSERT_EQ(fx_directory_local_path_set(&media, &path, "IMAGES"), FX_SUCCESS);
    EXPECT_EQ(walk(&media), (std::vector<WalkEntry>{{".", FX_DIRECTORY, 0},
                                                    {"..", FX_DIRECTORY, 0},
                                                    {"Logo of the day.ogr", FX_ARCHIVE, 1234},
                                                    {"EMPTY.TXT", FX_ARCHIVE, 0},
                                                    {"Sub Folder", FX_DIRECTORY, 0}}));
    // After the end the walk stays ended until it starts again.
    CHAR name[FX_MAX_LONG_NAME_LEN];
    EXPECT_EQ(fx_directory_next_entry_find(&media, name), FX_NO_MORE_ENTRIES);
    EXPECT_EQ(fx_directory_first_entry_find(&media, name), FX_SUCCESS);
    EXPECT_STREQ(name, ".");
    // Deleting during a walk (as "rm *" does) neither skips nor repeats entries.
    std::vector<std::string> seen;
    for (UINT s = fx_directory_first_entry_find(&media, name); s == FX_SUCCESS;
         s = fx_directory_next_entry_find(&media, name))
    {
        seen.push_back(name);
        if (std::string(name) != "." && std::string(name) != "..")
            fx_file_delete(&media, name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "Logo of the day.ogr", "EMPTY.TXT", "Sub Folder"}));
    EXPECT_EQ(walk(&media).size(), 3u); // the folder stays
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
}

TEST_F(FatTest, NamesBeyondAsciiAreUtf16OnTheCardAndUtf8InTheLayer)
{
    ::setenv("LC_ALL", "C.UTF-8", 1); // mtools converts names through the locale's character set
    make(ImageSpec{32768, 0, "-F 16 -s 4"});
    // Written by mtools, found and listed by the layer under their UTF-8 names.
    const std::vector<std::string> from_pc = {
        "\xC3\x84\xC3\x96\xC3\x9C \xC3\xA9.FYM",                               // ÄÖÜ é.FYM
        "\xE6\x97\xA5\xE6\x9C\xAC.txt",                                        // 日本.txt
        "\xCE\xA9mega, a name long enough for several slots \xE2\x82\xAC.txt", // Ωmega … €
    };
    for (size_t i = 0; i < from_pc.size(); ++i)
        mcopy_in(pattern(100 + i, 1), "/" + from_pc[i]);
    ASSERT_EQ(open(), FX_SUCCESS);
    std::vector<std::string> walked;
    for (const WalkEntry& e : walk(&media))
        walked.push_back(e.name);
    EXPECT_EQ(walked, from_pc);
    for (size_t i = 0; i < from_pc.size(); ++i)
        EXPECT_EQ(get(from_pc[i].c_str()), pattern(100 + i, 1)) << from_pc[i];

    // Written by the layer, listed and read by mtools under the same names; a character beyond
    // U+FFFF (a surrogate pair on the card, which mtools does not show) checked by the listing.
    const std::string cafe = "Caf\xC3\xA9 cr\xC3\xA8me.TXT"; // Café crème
    const std::string smile = "Gr\xC3\xBC\xC3\x9F"
                              "e \xF0\x9F\x98\x80.TXT"; // Grüße 😀
    ASSERT_EQ(put(cafe.c_str(), "made here"), FX_SUCCESS);
    ASSERT_EQ(put(smile.c_str(), "smile"), FX_SUCCESS);
    EXPECT_EQ(get(smile.c_str()), "smile");
    // Not well-formed UTF-8 (a cut sequence, an overlong form, a surrogate) is no name.
    for (const char* bad : {"cut\xC3.TXT", "over\xC0\xAF.TXT", "sur\xED\xA0\x80.TXT", "lone\x80.TXT"})
        EXPECT_EQ(put(bad, "x"), FX_INVALID_NAME) << bad;
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    EXPECT_EQ(mtype("/" + cafe), "made here");
    bool listed = false;
    for (const std::string& line : listing(image, spec.partition_start))
        listed = listed || line.rfind("/" + smile + "|5|", 0) == 0;
    EXPECT_TRUE(listed) << "no /" << smile << " in the listing";
}

TEST_F(FatTest, NestedWalksUnderAnotherLocalPathGoOn)
{
    // The folder report walks the root and, for each folder, walks that folder under a local
    // path of its own, then restores the saved one and goes on.
    make_and_open(fat16_spec());
    for (const char* folder : {"IMAGES", "FACE0"})
        ASSERT_EQ(fx_directory_create(&media, folder), FX_SUCCESS);
    ASSERT_EQ(put("IMAGES\\LOGO.OGR", "logo"), FX_SUCCESS);
    ASSERT_EQ(put("FACE0\\INTENSITY.BIN", "i"), FX_SUCCESS);
    ASSERT_EQ(put("A.FYM", "a"), FX_SUCCESS);
    for (bool saved_record : {false, true})
    {
        SCOPED_TRACE(saved_record ? "with a saved local path" : "without a local path");
        FX_LOCAL_PATH saved{}, inner{};
        if (saved_record)
        {
            ASSERT_EQ(fx_directory_local_path_set(&media, &saved, "\\"), FX_SUCCESS);
        }
        std::vector<std::string> report;
        CHAR name[FX_MAX_LONG_NAME_LEN];
        UINT attributes = 0;
        for (UINT s = fx_directory_first_full_entry_find(&media, name, &attributes, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr);
             s == FX_SUCCESS;
             s = fx_directory_next_full_entry_find(&media, name, &attributes, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr))
        {
            if ((attributes & FX_DIRECTORY) == 0)
                continue;
            const std::string folder = name;
            ASSERT_EQ(fx_directory_local_path_set(&media, &inner, folder.c_str()), FX_SUCCESS);
            for (const WalkEntry& e : walk(&media))
                if ((e.attributes & FX_DIRECTORY) == 0)
                    report.push_back(folder + "\\" + e.name);
            if (saved_record)
            {
                ASSERT_EQ(fx_directory_local_path_restore(&media, &saved), FX_SUCCESS);
            }
            else
            {
                ASSERT_EQ(fx_directory_local_path_clear(&media), FX_SUCCESS);
            }
        }
        EXPECT_EQ(report, (std::vector<std::string>{"IMAGES\\LOGO.OGR", "FACE0\\INTENSITY.BIN"}));
        ASSERT_EQ(fx_directory_local_path_clear(&media), FX_SUCCESS);
    }
}

TEST_F(FatTest, LocalAndDefaultPaths)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_create(&media, "DIR\\SUB"), FX_SUCCESS);
    ASSERT_EQ(put("TOP.TXT", "top"), FX_SUCCESS);

    EXPECT_EQ(local_path(&media), "(none)");
    FX_LOCAL_PATH saved{}, other{};
    ASSERT_EQ(fx_directory_local_path_set(&media, &saved, "dir"), FX_SUCCESS);
    EXPECT_EQ(local_path(&media), "\\DIR");
    // Relative to the local path, with either separator; ".." climbs; a leading one is the root.
    ASSERT_EQ(fx_directory_local_path_set(&media, &other, "sub/../SUB"), FX_SUCCESS);
    EXPECT_EQ(local_path(&media), "\\DIR\\SUB");
    ASSERT_EQ(put("HERE.TXT", "here"), FX_SUCCESS);
    EXPECT_EQ(get("\\TOP.TXT"), "top");
    EXPECT_EQ(get("..\\..\\TOP.TXT"), "top");
    EXPECT_EQ(fx_directory_local_path_set(&media, &other, "MISSING"), FX_INVALID_PATH);
    EXPECT_EQ(fx_directory_local_path_set(&media, &other, "\\TOP.TXT"), FX_INVALID_PATH);
    EXPECT_EQ(local_path(&media), "\\DIR\\SUB");
    // The text given for a path is the record's own: it stays while another record is set.
    EXPECT_STREQ(saved.fx_path_string, "\\DIR");
    // Restoring a saved record brings its path back.
    ASSERT_EQ(fx_directory_local_path_restore(&media, &saved), FX_SUCCESS);
    EXPECT_EQ(local_path(&media), "\\DIR");
    EXPECT_EQ(get("SUB\\HERE.TXT"), "here");
    ASSERT_EQ(fx_directory_local_path_clear(&media), FX_SUCCESS);
    EXPECT_EQ(local_path(&media), "(none)");

    // A local path whose folder was deleted fails relative names; names from the root work.
    ASSERT_EQ(fx_directory_create(&media, "GONE"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_local_path_set(&media, &other, "GONE"), FX_SUCCESS);
    ASSERT_EQ(fx_directory_delete(&media, "\\GONE"), FX_SUCCESS);
    EXPECT_EQ(fx_file_create(&media, "X.TXT"), FX_INVALID_PATH);
    EXPECT_EQ(get("\\TOP.TXT"), "top");
    ASSERT_EQ(fx_directory_local_path_clear(&media), FX_SUCCESS);

    // Without a local path the media's default path applies.
    ASSERT_EQ(fx_directory_default_set(&media, "\\DIR\\SUB"), FX_SUCCESS);
    EXPECT_EQ(get("HERE.TXT"), "here");
    EXPECT_EQ(fx_directory_default_set(&media, "NOPE"), FX_INVALID_PATH);
    ASSERT_EQ(fx_directory_default_set(&media, ".."), FX_SUCCESS);
    EXPECT_EQ(walk(&media), (std::vector<WalkEntry>{
                                {".", FX_DIRECTORY, 0}, {"..", FX_DIRECTORY, 0}, {"SUB", FX_DIRECTORY, 0}}));
    ASSERT_EQ(fx_directory_default_set(&media, "\\"), FX_SUCCESS);
    EXPECT_EQ(get("TOP.TXT"), "top");
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
}

TEST_F(FatTest, LongNamesAndAliasesAreAcceptedByOtherSystems)
{
    make_and_open(fat16_spec());
    // The stored long name keeps its case; short names that fit 8.3 stay plain.
    const std::vector<std::string> names = {
        "CONFIG.XML",
        "TRANSLATIONTABLE.HEX",
        "TRANSLATIONTABLE2.HEX",
        "translationtable3.hex",
        "TRANSLATIONTABLE4.HEX",
        "TRANSLATIONTABLE5.HEX",
        "TRANSLATIONTABLE6.HEX",
        "TRANSLATIONTABLE7.HEX",
        "TRANSLATIONTABLE8.HEX",
        "TRANSLATIONTABLE9.HEX",
        "TRANSLATIONTABLE10.HEX",
        "TRANSLATIONTABLE11.HEX",
        "Debug.log",
        "Debug.log.previous",
        "a+b,c;d=e.txt",
        " leading blank",
        "multi.dot.name.tar.gz",
        ".hidden",
        "lower.txt",
        "NoExtension",
        "RW7305916.EXE",
        std::string(255, 'L'),
    };
    int seed = 1;
    for (const std::string& n : names)
        ASSERT_EQ(put(n.c_str(), pattern(100, seed++)), FX_SUCCESS) << n;
    // Trailing dots and blanks are dropped, as other systems do.
    ASSERT_EQ(put("trailing dot. ", "t"), FX_SUCCESS);
    EXPECT_EQ(fx_file_create(&media, "TRAILING DOT"), FX_ALREADY_CREATED);
    // Names that differ only in case are the same name, and aliases find their file.
    EXPECT_EQ(fx_file_create(&media, "debug.LOG"), FX_ALREADY_CREATED);
    EXPECT_EQ(get("TRANSL~1.HEX"), pattern(100, 2));
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

    expect_clean();
    std::vector<std::string> expected;
    for (const std::string& n : names)
        expected.push_back("/" + n);
    expected.push_back("/trailing dot");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(mdir_paths(), expected);
    seed = 1;
    for (const std::string& n : names)
        EXPECT_TRUE(SameBytes(mtype("/" + n), pattern(100, seed++))) << n;

    // Every short name in the folder is unique, and plain 8.3 names carry no long name.
    std::string out;
    Shell("mdir -a -i " + mimage() + " ::/", &out);
    std::set<std::string> shorts;
    size_t lines = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
    {
        if (line.size() < 12 || line[8] != ' ' || line.find("bytes") != std::string::npos || line[0] == ' ')
            continue;
        ++lines;
        shorts.insert(line.substr(0, 12));
        if (line.rfind("CONFIG   XML", 0) == 0)
        {
            EXPECT_EQ(line.find("CONFIG.XML"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(lines, names.size() + 1);
    EXPECT_EQ(shorts.size(), lines);
}

TEST_F(FatTest, FoldersGrowAndReuseFreedEntries)
{
    for (const ImageSpec& s : {fat16_spec(), fat32_spec()})
    {
        SCOPED_TRACE(s.mkfs_options);
        make_and_open(s);
        // FAT32 keeps its root in a chain that grows like any folder.
        const std::string folder = s.mkfs_options.find("32") != std::string::npos ? "" : "MANY\\";
        if (!folder.empty())
        {
            ASSERT_EQ(fx_directory_create(&media, "MANY"), FX_SUCCESS);
        }
        std::set<std::string> expected;
        for (int i = 0; i < 150; ++i)
        {
            const std::string name = "message number " + std::to_string(i) + ".fym";
            ASSERT_EQ(put((folder + name).c_str(), std::to_string(i)), FX_SUCCESS) << name;
            expected.insert(name);
        }
        for (int i = 0; i < 150; i += 2)
        {
            const std::string name = "message number " + std::to_string(i) + ".fym";
            ASSERT_EQ(fx_file_delete(&media, (folder + name).c_str()), FX_SUCCESS);
            expected.erase(name);
        }
        const ULONG before = media.fx_media_available_clusters;
        for (int i = 0; i < 50; ++i)
        {
            const std::string name = "N" + std::to_string(i) + ".TXT";
            ASSERT_EQ(put((folder + name).c_str(), "n"), FX_SUCCESS);
            expected.insert(name);
        }
        // The new entries went into freed slots: only their data took clusters.
        EXPECT_EQ(before - media.fx_media_available_clusters, 50u);
        EXPECT_EQ(get((folder + "message number 149.fym").c_str()), "149");
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        expect_clean();
        std::vector<std::string> paths;
        for (const std::string& name : expected)
            paths.push_back((folder.empty() ? "/" : "/MANY/") + name);
        if (!folder.empty())
            paths.push_back("/MANY/");
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(mdir_paths(), paths);
    }
}

// An entry set the layer adds takes the first run of free entries whose sectors follow one
// another on the card, and reaches the card in one write command, also across two sectors: the
// root takes as many names as it has entries for. In a folder whose next cluster does not follow
// its last one on the card, a set goes past the gap, and the never-used entries passed over are
// marked free so that readers go on to it.
TEST_F(FatTest, NewEntrySetsTakeTheFirstFreeRunAndReachTheCardInOneCommand)
{
    struct Case
    {
        const char* what;
        const char* mkfs;
        std::string folder;               // "" for the root
        std::vector<std::string> made;    // in this order ("*": short names until the folder is full)
        std::vector<std::string> deleted; // then these
        std::vector<std::string> added;   // then these, each flushed
        std::vector<uint32_t> slots;      // where the added ones' sets begin
    };
    std::vector<std::string> fourteen;
    for (int i = 0; i < 14; ++i)
        fourteen.push_back("F" + std::to_string(i) + ".TXT");
    std::vector<std::string> thirteen(fourteen.begin(), fourteen.end() - 1);
    std::vector<std::string> twelve(fourteen.begin(), fourteen.end() - 2);
    const Case cases[] = {
        {"three entries after fourteen",
         "-F 16 -s 4 -r 48",
         "",
         fourteen,
         {},
         {"A LONGER NAME.TXT", "second longer name.txt", "F20.TXT", "fourth name!.txt"},
         {14, 17, 20, 21}},
        {"a free run across sectors in a full root",
         "-F 16 -s 4 -r 32",
         "",
         {"*"},
         {"F14.TXT", "F15.TXT", "F16.TXT"},
         {"A LONGER NAME.TXT"},
         {14}},
        // "." and ".." and twelve names before it: a set across the first two sectors of the
        // folder's cluster, which the layer writes to the card itself.
        {"a set across two sectors of a folder's cluster",
         "-F 16 -s 4",
         "DIR",
         twelve,
         {},
         {"A LONGER NAME.TXT"},
         {14}},
        // A folder of one-sector clusters: its first cluster holds "." and ".." and thirteen names,
        // a file's cluster follows it, so the folder's second cluster lies apart.
        {"a folder's cluster that does not follow",
         "-F 16 -s 1",
         "DIR",
         thirteen,
         {},
         {"A LONGER NAME.TXT", "B.TXT"},
         {16, 15}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        make_and_open(ImageSpec{32768, 0, c.mkfs});
        disk->hold_system_writes = true;
        disk->record_writes = true;
        const std::string prefix = c.folder.empty() ? "" : c.folder + "\\";
        if (!c.folder.empty())
        {
            ASSERT_EQ(fx_directory_create(&media, c.folder.c_str()), FX_SUCCESS);
        }
        std::set<std::string> names;
        for (const std::string& name : c.made)
        {
            if (name == "*")
                for (int i = 0; fx_file_create(&media, (prefix + "F" + std::to_string(i) + ".TXT").c_str()) ==
                                FX_SUCCESS;
                     ++i)
                    names.insert("F" + std::to_string(i) + ".TXT");
            else
            {
                ASSERT_EQ(fx_file_create(&media, (prefix + name).c_str()), FX_SUCCESS) << name;
                names.insert(name);
            }
        }
        if (!c.folder.empty())
        {
            ASSERT_EQ(put("AFTER.BIN", "a cluster right after the folder's"), FX_SUCCESS);
        }
        for (const std::string& name : c.deleted)
        {
            ASSERT_EQ(fx_file_delete(&media, (prefix + name).c_str()), FX_SUCCESS) << name;
            names.erase(name);
        }
        ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
        for (size_t i = 0; i < c.added.size(); ++i)
        {
            const std::string& name = c.added[i];
            const size_t before = disk->commands.size();
            ASSERT_EQ(fx_file_create(&media, (prefix + name).c_str()), FX_SUCCESS) << name;
            ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
            names.insert(name);
            const Fat16Image volume(image);
            const uint32_t cluster =
                c.folder.empty() ? 0 : folder_cluster(volume, (c.folder + "           ").substr(0, 11));
            const auto sets = entry_sets(volume, volume.folder_sectors(cluster));
            const auto set = std::find_if(sets.begin(), sets.end(),
                                          [&](const EntrySet& e) { return e.first == c.slots[i]; });
            ASSERT_NE(set, sets.end()) << name << " does not begin at entry " << c.slots[i];
            // One command since the create wrote both of the set's sectors.
            bool whole = false;
            for (size_t k = before; k < disk->commands.size(); ++k)
            {
                const Command& command = disk->commands[k];
                const uint32_t end = command.sector + static_cast<uint32_t>(command.bytes.size() / 512);
                whole = whole || (command.sector <= set->first_sector && set->sector < end);
            }
            EXPECT_TRUE(whole) << name << ": sectors " << set->first_sector << ".." << set->sector
                               << " went to the card in separate commands";
        }
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        expect_clean();
        std::vector<std::string> paths;
        for (const std::string& name : names)
            paths.push_back("/" + prefix.substr(0, prefix.empty() ? 0 : prefix.size() - 1) +
                            (prefix.empty() ? "" : "/") + name);
        if (!c.folder.empty())
        {
            paths.push_back("/" + c.folder + "/");
            paths.push_back("/AFTER.BIN");
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(mdir_paths(), paths);
    }
}

TEST_F(FatTest, FixedRootRefusesEntriesWhenFull)
{
    make_and_open(ImageSpec{32768, 0, "-F 16 -s 4 -r 16"});
    const std::string boot = ReadFile(image).substr(0, 512);
    const int root_entries = static_cast<uint8_t>(boot[17]) | (static_cast<uint8_t>(boot[18]) << 8);
    int made = 0;
    UINT s = FX_SUCCESS;
    for (; s == FX_SUCCESS && made < 100; ++made)
        s = fx_file_create(&media, ("F" + std::to_string(made) + ".TXT").c_str());
    EXPECT_EQ(s, FX_NO_MORE_SPACE);
    EXPECT_EQ(made, root_entries + 1); // every entry, then the refusal
    // A long name needs several entries: after freeing one short entry it still does not fit.
    ASSERT_EQ(fx_file_delete(&media, "F3.TXT"), FX_SUCCESS);
    EXPECT_EQ(fx_file_create(&media, "A LONG NAME.TXT"), FX_NO_MORE_SPACE);
    EXPECT_EQ(fx_file_create(&media, "SHORT.TXT"), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
}
