// A power cut at any point: the layer writes through a driver that holds table and root writes
// until its flush as the card driver does, onto a card whose write cache keeps the commands since
// the last flush in any combination. At every flush the card as a cut just before it leaves it
// (the commands before the previous flush, and of those since none, all, each prefix, each but
// one and each alone) must never hold cross-linked or broken chains; at worst clusters are lost,
// and the lost-cluster reclaim of the next mount frees them.
#include "fat_fixture.h"

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

using namespace fattest;

namespace
{

// fsck.fat lines that only say clusters were lost: they are reclaimed, and files whose entry
// was not yet updated keep their old size.
bool harmless(const std::string& line)
{
    static const std::regex allowed[] = {
        std::regex(R"(fsck\.fat .*)"),
        std::regex(R"(Leaving filesystem unchanged\.)"),
        std::regex(R"(.*: \d+ files, \d+/\d+ clusters)"),
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.)"),
        std::regex(R"(/.*)"),
        std::regex(R"(\s+File size is \d+ bytes, cluster chain length is > \d+ bytes\.)"),
        std::regex(R"(\s+Truncating file to \d+ bytes\.)"),
        // The driver writes the first table, then its copy: a kill in between.
        std::regex(R"(FATs differ but appear to be intact\.)"),
        std::regex(R"(\s+Using first FAT\.)"),
        std::regex(R"()"),
    };
    for (const std::regex& r : allowed)
        if (std::regex_match(line, r))
            return true;
    return false;
}

} // namespace

class CrashTest : public FatTest
{
  public:
    // Every repair_stride-th card (0: none) that fsck.fat finds fault with is also repaired: a
    // stride of 3 meets the kinds of cut across the run.
    void check_every_cut(ULONG memory_size, size_t repair_stride);

    // The image as it was before the recorded commands, then as a cut at each flush leaves it:
    // the commands before the flush before, and of the commands since each choice cut_choices
    // gives. check(what, whole, until) looks at each card (whole: every command before the flush
    // at until kept); the image is left as the last flush leaves it. The cards looked at.
    size_t for_each_cut(const std::string& before,
                        const std::function<void(const std::string& what, bool whole, size_t until)>& check);

    // A copy of the image as the cut named left it, mounted and repaired as the next boot does:
    // fsck.fat then finds nothing at all.
    void expect_repair_cleans(const std::string& k)
    {
        const std::string copy = dir.path + "/after-cut.img";
        WriteFile(copy, ReadFile(image));
        ImageDisk next(copy);
        std::vector<uint8_t> buffer(kMediaMemory);
        FX_MEDIA mounted{};
        ASSERT_EQ(fx_media_open(&mounted, "SD CARD", image_driver, &next, buffer.data(), kMediaMemory),
                  FX_SUCCESS);
        ULONG reclaimed = 0;
        EXPECT_EQ(fx_media_power_loss_repair(&mounted, &reclaimed), FX_SUCCESS);
        EXPECT_EQ(fx_media_close(&mounted), FX_SUCCESS);
        std::string report;
        EXPECT_EQ(Fsck(copy, spec.partition_start, &report, false), 0) << k << ":\n" << report;
    }
};

// The choices of n commands a cut may keep: none, all, each prefix, each but one, each alone.
std::vector<std::vector<bool>> cut_choices(size_t n)
{
    std::set<std::vector<bool>> choices = {std::vector<bool>(n, false), std::vector<bool>(n, true)};
    for (size_t i = 0; i < n; ++i)
    {
        std::vector<bool> prefix(n, false), but_one(n, true), alone(n, false);
        std::fill(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(i), true);
        but_one[i] = false;
        alone[i] = true;
        choices.insert({prefix, but_one, alone});
    }
    return {choices.begin(), choices.end()};
}

size_t
CrashTest::for_each_cut(const std::string& before,
                        const std::function<void(const std::string& what, bool whole, size_t until)>& check)
{
    const std::vector<Command>& commands = disk->commands;
    const std::vector<size_t>& flushes = disk->flushes;
    EXPECT_EQ(flushes.back(), commands.size()) << "the last command is flushed";
    // The commands before each flush are added to the image flush by flush, and the cuts' choices
    // of the commands since are put on it and taken off again.
    WriteFile(image, before);
    std::string lasting = before;
    std::fstream card(image, std::ios::in | std::ios::out | std::ios::binary);
    const auto put = [&](const Command& c, const char* bytes)
    {
        card.seekp(static_cast<std::streamoff>(c.sector) * 512);
        card.write(bytes, static_cast<std::streamsize>(c.bytes.size()));
    };
    size_t done = 0, checked = 0;
    for (size_t f = 0; f < flushes.size(); ++f)
    {
        const size_t since = done, until = flushes[f];
        for (const std::vector<bool>& keep : cut_choices(until - since))
        {
            std::string what = "at flush " + std::to_string(f) + ", commands " + std::to_string(since) +
                               ".." + std::to_string(until) + " kept:";
            for (size_t i = 0; i < keep.size(); ++i)
                if (keep[i])
                {
                    what += " " + std::to_string(since + i);
                    put(commands[since + i], reinterpret_cast<const char*>(commands[since + i].bytes.data()));
                }
            card.flush();
            ++checked;
            check(what, std::find(keep.begin(), keep.end(), false) == keep.end(), until);
            for (size_t i = 0; i < keep.size(); ++i)
                if (keep[i])
                    put(commands[since + i],
                        lasting.data() + static_cast<size_t>(commands[since + i].sector) * 512);
            if (::testing::Test::HasFailure())
                return checked; // the first cut that fails tells it
        }
        for (size_t i = since; i < until; ++i)
        {
            put(commands[i], reinterpret_cast<const char*>(commands[i].bytes.data()));
            std::copy(commands[i].bytes.begin(), commands[i].bytes.end(),
                      lasting.begin() + static_cast<std::ptrdiff_t>(commands[i].sector) * 512);
        }
        done = until;
    }
    card.flush();
    return checked;
}

// A run of the firmware's kinds of changes; then the card as a cut at each flush left it.
void CrashTest::check_every_cut(ULONG memory_size, size_t repair_stride)
{
    make(ImageSpec{16384, 0, "-F 16 -s 2"});
    const std::string before = ReadFile(image);
    ASSERT_EQ(open(memory_size), FX_SUCCESS);
    disk->hold_system_writes = true;
    disk->record_writes = true;

    std::vector<size_t> flush_points; // commands made when a flush or close returned
    auto flushed = [&] { flush_points.push_back(disk->commands.size()); };
    ASSERT_EQ(fx_directory_create(&media, "FACE0"), FX_SUCCESS);
    ASSERT_EQ(put("FACE0\\INTENSITY.BIN", pattern(20000, 1), 3000), FX_SUCCESS);
    // A long name across the first two sectors of the folder's cluster (with room in the cache).
    for (int i = 1; i <= 12; ++i)
        ASSERT_EQ(fx_file_create(&media, ("FACE0\\F" + std::to_string(i) + ".TXT").c_str()), FX_SUCCESS);
    ASSERT_EQ(put("FACE0\\A LONGER NAME.TXT", pattern(3000, 3), 1000), FX_SUCCESS);
    flushed();
    ASSERT_EQ(fx_file_create(&media, "Debug.log"), FX_SUCCESS);
    FX_FILE log{};
    ASSERT_EQ(fx_file_open(&media, &log, "Debug.log", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    for (int line = 0; line < 6; ++line)
    {
        const std::string text = pattern(700, line);
        ASSERT_EQ(fx_file_write(&log, text.data(), static_cast<ULONG>(text.size())), FX_SUCCESS);
        ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
        flushed();
    }
    ASSERT_EQ(put("TRANSLATIONTABLE.HEX", pattern(50000, 9), 777), FX_SUCCESS);
    flushed();
    ASSERT_EQ(fx_file_delete(&media, "FACE0\\INTENSITY.BIN"), FX_SUCCESS);
    ASSERT_EQ(fx_file_rename(&media, "TRANSLATIONTABLE.HEX", "T.HEX"), FX_SUCCESS);
    ASSERT_EQ(put("FACE0\\X.TMP", pattern(30000, 4), 4096), FX_SUCCESS);
    ASSERT_EQ(fx_file_rename(&media, "FACE0\\X.TMP", "FACE0\\X.FYM"), FX_SUCCESS);
    const std::string table = pattern(9000, 6);
    ASSERT_EQ(fx_file_contents_replace(&media, "T.HEX", table.data(), static_cast<ULONG>(table.size())),
              FX_SUCCESS);
    flushed();
    // Replaces: the source's entries and the target's in one root sector; then a source in the
    // root for a target in a folder, whose sectors reach the card apart.
    const std::string replaced = pattern(7000, 8);
    ASSERT_EQ(put("T.NEW", replaced, 1000), FX_SUCCESS);
    ASSERT_EQ(fx_file_replace(&media, "T.NEW", "T.HEX"), FX_SUCCESS);
    flushed();
    const std::string message = pattern(5000, 2);
    ASSERT_EQ(put("X.NEW", message, 1000), FX_SUCCESS);
    ASSERT_EQ(fx_file_replace(&media, "X.NEW", "FACE0\\X.FYM"), FX_SUCCESS);
    flushed();
    // A long name renamed where it lies, across two sectors that follow one another.
    ASSERT_EQ(fx_file_rename(&media, "FACE0\\A LONGER NAME.TXT", "FACE0\\ANOTHER LONG NAME.TXT"), FX_SUCCESS);
    flushed();
    ASSERT_EQ(fx_file_close(&log), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    flushed();
    ASSERT_GT(disk->commands.size(), 20u);

    size_t cards = 0;
    const size_t checked =
        for_each_cut(before,
                     [&](const std::string& what, bool whole, size_t until)
                     {
                         std::string report;
                         const int status = Fsck(image, spec.partition_start, &report, false);
                         if (whole && std::count(flush_points.begin(), flush_points.end(), until) != 0)
                         {
                             EXPECT_EQ(status, 0) << what << " (a flush point):\n" << report;
                         }
                         std::istringstream lines(report);
                         for (std::string line; std::getline(lines, line);)
                             EXPECT_TRUE(harmless(line)) << what << ": " << line << "\n" << report;
                         if (status != 0 && repair_stride != 0 && ++cards % repair_stride == 0)
                             expect_repair_cleans(what);
                     });
    std::printf("%zu cards cut at %zu flushes of %zu commands\n", checked, disk->flushes.size(),
                disk->commands.size());
    EXPECT_TRUE(SameBytes(mtype("/FACE0/X.FYM"), message));
    EXPECT_TRUE(SameBytes(mtype("/FACE0/ANOTHER LONG NAME.TXT"), pattern(3000, 3)));
    EXPECT_TRUE(SameBytes(mtype("/T.HEX"), replaced));
}

TEST_F(CrashTest, EveryCutLeavesAConsistentVolume)
{
    check_every_cut(kMediaMemory, 3);
}

// With room for one sector the cache must write sectors back in the middle of calls, in the
// same safe order.
TEST_F(CrashTest, EveryCutIsConsistentWithAOneSectorCache)
{
    check_every_cut(512, 0);
}

// A long name renamed where it lies across two sectors of a folder's cluster, to a name of as
// many entries or fewer: at every cut the folder lists the file under its old name or its new
// one, whole, and fsck.fat finds nothing but what a cut may leave.
TEST_F(CrashTest, ALongNameRenamedAcrossTwoSectorsKeepsOneOfItsNamesAtEveryCut)
{
    const std::string data = pattern(3000, 7);
    for (const char* renamed : {"ANOTHER LONG NAME.TXT", "SHORT.TXT"})
    {
        SCOPED_TRACE(renamed);
        make(ImageSpec{16384, 0, "-F 16 -s 2"});
        ASSERT_EQ(open(), FX_SUCCESS);
        disk->hold_system_writes = true;
        // "." and "..", then thirteen names: the long name's three entries lie across sectors.
        ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
        for (int i = 1; i <= 13; ++i)
            ASSERT_EQ(fx_file_create(&media, ("DIR\\F" + std::to_string(i) + ".TXT").c_str()), FX_SUCCESS);
        ASSERT_EQ(put("DIR\\A LONGER NAME.TXT", data), FX_SUCCESS);
        ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
        const std::string before = ReadFile(image);
        disk->record_writes = true;
        ASSERT_EQ(fx_file_rename(&media, "DIR\\A LONGER NAME.TXT", (std::string("DIR\\") + renamed).c_str()),
                  FX_SUCCESS);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        for_each_cut(
            before,
            [&](const std::string& what, bool, size_t)
            {
                std::string report;
                Fsck(image, spec.partition_start, &report, false);
                std::istringstream lines(report);
                for (std::string line; std::getline(lines, line);)
                    EXPECT_TRUE(harmless(line)) << what << ": " << line << "\n" << report;
                const std::vector<std::string> paths = mdir_paths();
                const bool old_name = std::count(paths.begin(), paths.end(), "/DIR/A LONGER NAME.TXT") != 0;
                const bool new_name =
                    std::count(paths.begin(), paths.end(), std::string("/DIR/") + renamed) != 0;
                EXPECT_NE(old_name, new_name) << what;
                EXPECT_TRUE(SameBytes(
                    mtype(old_name ? "/DIR/A LONGER NAME.TXT" : std::string("/DIR/") + renamed), data))
                    << what;
            });
    }
}

namespace
{

// A folder whose second cluster does not follow its first on the card (a file took the cluster
// between), made by mtools, as a host's computer leaves a card: the long name of WORK (three
// entries) lies across the two clusters, its last entry beside TARGET's in the second.
constexpr const char* kWork = "A LONG WORKING NAME.UPL";
constexpr const char* kTarget = "TARGET.BIN";

// A cut may leave a long-name part whose entry went (fsck.fat deletes it, as the mount ignores
// it), with the clusters it named lost: the layer's removal of a set across two clusters that
// do not follow one another is two write commands.
bool orphan(const std::string& line)
{
    return std::regex_match(line, std::regex(R"(Orphaned long file name part ".*")")) ||
           std::regex_match(line, std::regex(R"(\s+Auto-deleting\.)"));
}

} // namespace

class SplitFolderCut : public CrashTest
{
  public:
    // The folder DIR, its entries ".", "..", F1.TXT .. F12.TXT, WORK and TARGET: in clusters of
    // one sector, apart on the card, or else in one cluster of two sectors (WORK across them).
    void make_split_folder(const std::string& work, const std::string& target, bool apart = true)
    {
        make(ImageSpec{16384, 0, apart ? "-F 16 -s 1" : "-F 16 -s 2"});
        std::string out;
        ASSERT_EQ(Shell("mmd -i " + mimage() + " ::/DIR", &out), 0) << out;
        if (apart)
            mcopy_in(pattern(512, 1), "/BETWEEN.BIN"); // the cluster after the folder's first
        for (int i = 1; i <= 12; ++i)
            mcopy_in("", "/DIR/F" + std::to_string(i) + ".TXT");
        mcopy_in(work, std::string("/DIR/") + kWork);
        mcopy_in(target, std::string("/DIR/") + kTarget);
        // The folder's clusters as mtools reads them: two runs, the first one cluster long.
        std::string clusters;
        ASSERT_EQ(Shell("mshowfat -i " + mimage() + " ::/DIR", &clusters), 0) << clusters;
        ASSERT_NE(clusters.find(apart ? "::/DIR <2> <" : "::/DIR <2>\n"), std::string::npos) << clusters;
    }

    // Each cut of what the layer wrote since before: fsck.fat finds nothing but what a cut may
    // leave (with orphans, also a long-name part whose entry went), and check(what, paths,
    // report) looks at the folder's listing.
    void each_cut(const std::string& before, bool orphans,
                  const std::function<void(const std::string&, const std::vector<std::string>&,
                                           const std::string&)>& check)
    {
        for_each_cut(before,
                     [&](const std::string& what, bool, size_t)
                     {
                         std::string report;
                         Fsck(image, spec.partition_start, &report, false);
                         std::istringstream lines(report);
                         for (std::string line; std::getline(lines, line);)
                             EXPECT_TRUE(harmless(line) || (orphans && orphan(line)))
                                 << what << ": " << line << "\n"
                                 << report;
                         check(what, mdir_paths(), report);
                     });
    }
};

// The long name renamed within its folder where it cannot be rewritten where it lies, its two
// sectors going to the card in two commands (clusters apart; or adjacent sectors, by a mount
// whose cache holds one sector): it leaves before its new set appears, its short entry first. At
// every cut the folder holds the file whole under its old long name or its new one, or not at
// all (between the removal and the add); never under its short name with its long name gone,
// nor under a long name that another entry's short name carries.
TEST_F(SplitFolderCut, ALongNameWhoseSectorsGoApartKeepsItsLongNameAtEveryCut)
{
    const std::string data = pattern(3000, 7);
    for (const bool apart : {true, false})
    {
        SCOPED_TRACE(apart ? "clusters apart" : "a cache of one sector");
        make_split_folder(data, pattern(100, 2), apart);
        const std::string before = ReadFile(image);
        ASSERT_EQ(open(apart ? kMediaMemory : 512), FX_SUCCESS);
        disk->hold_system_writes = true;
        disk->record_writes = true;
        ASSERT_EQ(
            fx_file_rename(&media, (std::string("DIR\\") + kWork).c_str(), "DIR\\ANOTHER LONG NAME.UPL"),
            FX_SUCCESS);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        const std::string old_path = std::string("/DIR/") + kWork, new_path = "/DIR/ANOTHER LONG NAME.UPL";
        each_cut(
            before, true,
            [&](const std::string& what, const std::vector<std::string>& paths, const std::string& report)
            {
                EXPECT_EQ(report.find("checksum"), std::string::npos) << what << ":\n" << report;
                for (const std::string& path : paths)
                {
                    if (path.rfind("/DIR/F", 0) == 0 || path.back() == '/' || path == "/BETWEEN.BIN" ||
                        path == std::string("/DIR/") + kTarget)
                        continue;
                    EXPECT_TRUE(path == old_path || path == new_path) << what << ": " << path;
                    EXPECT_TRUE(SameBytes(mtype(path), data)) << what << ": " << path;
                }
            });
        EXPECT_TRUE(SameBytes(mtype(new_path), data));
    }
}

// A replace whose source's long name starts in the cluster before the target's sector: the
// source leaves the card before the target's entry takes its contents. At every cut TARGET holds
// its old contents or the source's, whole, and once it holds the source's nothing of the
// source's entries is left.
TEST_F(SplitFolderCut, AReplaceFromALongNameAcrossClustersApartLeavesNothingOfTheSource)
{
    const std::string work = pattern(1500, 3), target = pattern(100, 2);
    make_split_folder(work, target);
    const std::string before = ReadFile(image);
    ASSERT_EQ(open(), FX_SUCCESS);
    disk->hold_system_writes = true;
    disk->record_writes = true;
    ASSERT_EQ(fx_file_replace(&media, (std::string("DIR\\") + kWork).c_str(),
                              (std::string("DIR\\") + kTarget).c_str()),
              FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    const std::string target_path = std::string("/DIR/") + kTarget;
    each_cut(before, true,
             [&](const std::string& what, const std::vector<std::string>& paths, const std::string& report)
             {
                 const std::string now = mtype(target_path);
                 EXPECT_TRUE(SameBytes(now, target) || SameBytes(now, work)) << what;
                 if (now == work)
                 {
                     EXPECT_EQ(report.find("Orphaned"), std::string::npos) << what << ":\n" << report;
                     EXPECT_EQ(std::count(paths.begin(), paths.end(), std::string("/DIR/") + kWork), 0)
                         << what;
                 }
             });
    EXPECT_TRUE(SameBytes(mtype(target_path), work));
}

// A long name deleted whose entries go to the card in one command (two sectors of a cluster,
// with a cache that holds them together): at every cut the file is there whole under its name,
// or gone with every entry of its set; no long-name part is left without its entry.
TEST_F(SplitFolderCut, ALongNameInOneCommandIsDeletedWhole)
{
    const std::string data = pattern(3000, 7);
    make_split_folder(data, pattern(100, 2), false);
    const std::string before = ReadFile(image);
    ASSERT_EQ(open(), FX_SUCCESS);
    disk->hold_system_writes = true;
    disk->record_writes = true;
    ASSERT_EQ(fx_file_delete(&media, (std::string("DIR\\") + kWork).c_str()), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    const std::string path = std::string("/DIR/") + kWork;
    each_cut(before, false,
             [&](const std::string& what, const std::vector<std::string>& paths, const std::string&)
             {
                 if (std::count(paths.begin(), paths.end(), path) != 0)
                     EXPECT_TRUE(SameBytes(mtype(path), data)) << what;
             });
    const std::vector<std::string> paths = mdir_paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 0);
}
