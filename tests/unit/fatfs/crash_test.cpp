// A kill at any point: the card image after every prefix of the sectors the layer wrote,
// through a driver that holds table and root writes until its flush as the card driver does,
// must never hold cross-linked or broken chains; at worst clusters are lost, and the
// lost-cluster reclaim of the next mount frees them.
#include "fat_fixture.h"

#include <fstream>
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
    // A prefix of a multiple of repair_stride writes (0: none) that fsck.fat finds fault with is
    // also repaired. A file's change takes four writes (data, table, its copy, directory): a
    // stride of 3 meets each of them across the run.
    void check_every_prefix(ULONG memory_size, size_t repair_stride);

    // A copy of the image as a kill after k writes left it, mounted and repaired as the next
    // boot does: fsck.fat then finds nothing at all.
    void expect_repair_cleans(size_t k)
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
        EXPECT_EQ(Fsck(copy, spec.partition_start, &report, false), 0) << "after " << k << " writes:\n"
                                                                       << report;
    }
};

// A run of the firmware's kinds of changes; then the card as a kill after each sector left it.
void CrashTest::check_every_prefix(ULONG memory_size, size_t repair_stride)
{
    make(ImageSpec{16384, 0, "-F 16 -s 2"});
    const std::string before = ReadFile(image);
    ASSERT_EQ(open(memory_size), FX_SUCCESS);
    disk->hold_system_writes = true;
    disk->record_writes = true;

    std::vector<size_t> flush_points; // writes done when a flush or close returned
    auto flushed = [&] { flush_points.push_back(disk->written.size()); };
    ASSERT_EQ(fx_directory_create(&media, "FACE0"), FX_SUCCESS);
    ASSERT_EQ(put("FACE0\\INTENSITY.BIN", pattern(20000, 1), 3000), FX_SUCCESS);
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
    ASSERT_EQ(fx_file_close(&log), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    flushed();
    const auto writes = disk->written;
    ASSERT_GT(writes.size(), 20u);

    // Every prefix: the window for a wrong order can be a single sector.
    std::vector<size_t> prefixes;
    for (size_t k = 0; k <= writes.size(); ++k)
        prefixes.push_back(k);
    // Back to the image as it was, then the writes added prefix by prefix.
    WriteFile(image, before);
    std::fstream card(image, std::ios::in | std::ios::out | std::ios::binary);
    size_t applied = 0;
    for (size_t k : prefixes)
    {
        for (; applied < k; ++applied)
        {
            card.seekp(static_cast<std::streamoff>(writes[applied].first) * 512);
            card.write(reinterpret_cast<const char*>(writes[applied].second.data()), 512);
        }
        card.flush();
        std::string report;
        const int status = Fsck(image, spec.partition_start, &report, false);
        const bool at_flush = std::count(flush_points.begin(), flush_points.end(), k) != 0;
        if (at_flush)
        {
            EXPECT_EQ(status, 0) << "after " << k << " of " << writes.size() << " writes (a flush point):\n"
                                 << report;
        }
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(harmless(line))
                << "after " << k << " of " << writes.size() << " writes: " << line << "\n"
                << report;
        if (status != 0 && repair_stride != 0 && k % repair_stride == 0)
            expect_repair_cleans(k);
    }
    EXPECT_TRUE(SameBytes(mtype("/FACE0/X.FYM"), message));
    EXPECT_TRUE(SameBytes(mtype("/T.HEX"), replaced));
}

TEST_F(CrashTest, EveryPrefixOfTheWritesLeavesAConsistentVolume)
{
    check_every_prefix(kMediaMemory, 3);
}

// With room for one sector the cache must write sectors back in the middle of calls, in the
// same safe order.
TEST_F(CrashTest, EveryPrefixIsConsistentWithAOneSectorCache)
{
    check_every_prefix(512, 0);
}
