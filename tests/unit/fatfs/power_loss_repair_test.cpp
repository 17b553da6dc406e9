// The repair after a power cut: table copies that differ take the first table, a file's chain
// that runs on past its size ends there, and clusters that the table gives out but no file or
// folder holds are freed, while every file, folder and bad-cluster mark stays. Nothing changes
// while a file is open or when a folder cannot be read or chains are cross-linked.
#include "fat_fixture.h"

#include <fstream>

using namespace fattest;

namespace
{

// The allocation tables of an image, found from its boot record (16- and 32-bit tables).
struct Tables
{
    std::string path;
    uint64_t first = 0; // byte offset of the first table
    uint64_t bytes = 0; // of one table
    uint32_t count = 0;
    uint32_t width = 0; // bytes per entry

    Tables(const std::string& image, uint32_t partition_start) : path(image)
    {
        const std::string boot = bytes_at(static_cast<uint64_t>(partition_start) * 512, 512);
        auto u16 = [&](size_t at) {
            return static_cast<uint32_t>(static_cast<uint8_t>(boot[at]) | static_cast<uint8_t>(boot[at + 1])
                                                                              << 8);
        };
        const uint32_t per_table = u16(22) != 0 ? u16(22) : u16(36) | u16(38) << 16;
        width = u16(22) != 0 ? 2 : 4;
        first = (static_cast<uint64_t>(partition_start) + u16(14)) * 512;
        bytes = static_cast<uint64_t>(per_table) * 512;
        count = static_cast<uint8_t>(boot[16]);
    }

    // Sets an entry in every table, or in one.
    void set(uint32_t cluster, uint32_t value, int only = -1) const
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        for (uint32_t copy = 0; copy < count; ++copy)
        {
            if (only >= 0 && copy != static_cast<uint32_t>(only))
                continue;
            f.seekp(
                static_cast<std::streamoff>(first + copy * bytes + static_cast<uint64_t>(cluster) * width));
            for (uint32_t i = 0; i < width; ++i)
                f.put(static_cast<char>(value >> (8 * i)));
        }
    }

    uint32_t get(uint32_t cluster, uint32_t copy = 0) const
    {
        const std::string data =
            bytes_at(first + copy * bytes + static_cast<uint64_t>(cluster) * width, width);
        uint32_t value = 0;
        for (uint32_t i = 0; i < width; ++i)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << (8 * i);
        return width == 4 ? value & 0x0FFFFFFF : value;
    }

    uint32_t last_of_chain(uint32_t c) const
    {
        while (get(c) < end_mark() - 0x0F)
            c = get(c);
        return c;
    }

    // The first cluster of a root entry by its 8.3 name as stored (16-bit tables: a fixed root).
    uint32_t root_entry_cluster(const std::string& name) const
    {
        const std::string root = bytes_at(first + count * bytes, 512 * 32);
        for (size_t e = 0; e < root.size(); e += 32)
            if (root.compare(e, 11, name) == 0)
                return static_cast<uint8_t>(root[e + 26]) | static_cast<uint8_t>(root[e + 27]) << 8;
        return 0;
    }

    std::string bytes_at(uint64_t offset, size_t size) const
    {
        std::ifstream f(path, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(offset));
        std::string data(size, '\0');
        f.read(data.data(), static_cast<std::streamsize>(size));
        return data;
    }

    uint32_t end_mark() const { return width == 2 ? 0xFFFF : 0x0FFFFFFF; }
    uint32_t bad_mark() const { return width == 2 ? 0xFFF7 : 0x0FFFFFF7; }
};

class PowerLossRepairTest : public FatTest
{
  public:
    // A folder and three files made through the layer; the media is closed again. Gives the first
    // cluster of the file in the root and the last cluster of the volume.
    void make_files(const ImageSpec& s, uint32_t& file_cluster, uint32_t& last_cluster)
    {
        make_and_open(s);
        ASSERT_EQ(fx_directory_create(&media, "DIR"), FX_SUCCESS);
        ASSERT_EQ(put("A.BIN", pattern(9000, 1)), FX_SUCCESS);
        ASSERT_EQ(put("DIR\\B.BIN", pattern(9000, 2)), FX_SUCCESS);
        ASSERT_EQ(put("C.BIN", pattern(9000, 3)), FX_SUCCESS);
        FX_FILE f{};
        ASSERT_EQ(fx_file_open(&media, &f, "A.BIN", FX_OPEN_FOR_READ), FX_SUCCESS);
        file_cluster = f.fx_file_first_cluster;
        ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
        last_cluster = media.fx_media_total_clusters + 1;
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    }

    ULONG free_bytes()
    {
        ULONG bytes = 0;
        EXPECT_EQ(fx_media_space_available(&media, &bytes), FX_SUCCESS);
        return bytes;
    }
};

} // namespace

TEST_F(PowerLossRepairTest, WhatACutLeavesIsMendedAndEverythingHeldStays)
{
    for (const ImageSpec& s : {fat16_spec(), fat32_spec()})
    {
        SCOPED_TRACE(s.mkfs_options);
        uint32_t a = 0, last = 0;
        make_files(s, a, last);
        const Tables t(image, s.partition_start);
        const uint32_t a_end = t.last_of_chain(a);
        // Lost: a chain of three, a single cluster, and a cluster whose chain runs into a file's.
        const uint32_t l = last - 7;
        t.set(l, l + 1);
        t.set(l + 1, l + 2);
        t.set(l + 2, t.end_mark());
        t.set(l + 3, t.end_mark());
        t.set(l + 4, a);
        // A.BIN's chain runs on for one cluster past its size.
        t.set(a_end, l + 5);
        t.set(l + 5, t.end_mark());
        // A cluster given out in the first table only, and one still given out in the second
        // (in a table sector that nothing else changes).
        const uint32_t stale = l - 1000;
        t.set(l + 6, t.end_mark(), 0);
        t.set(stale, t.end_mark(), 1);
        t.set(l + 7, t.bad_mark());

        ASSERT_EQ(open(), FX_SUCCESS);
        const ULONG before = free_bytes();
        ULONG freed = 99;
        EXPECT_EQ(fx_media_power_loss_repair(&media, &freed), FX_SUCCESS);
        EXPECT_EQ(freed, 7u);
        EXPECT_EQ(free_bytes() - before, 7u * media.fx_media_sectors_per_cluster * 512);
        EXPECT_EQ(fx_media_power_loss_repair(&media, &freed), FX_SUCCESS);
        EXPECT_EQ(freed, 0u);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);

        for (uint32_t copy = 0; copy < t.count; ++copy)
        {
            for (uint32_t c = l; c <= l + 6; ++c)
                EXPECT_EQ(t.get(c, copy), 0u) << c;
            EXPECT_EQ(t.get(stale, copy), 0u);
            EXPECT_EQ(t.get(a_end, copy), t.end_mark());
            EXPECT_EQ(t.get(l + 7, copy), t.bad_mark());
        }
        EXPECT_EQ(mtype("/A.BIN"), pattern(9000, 1));
        EXPECT_EQ(mtype("/DIR/B.BIN"), pattern(9000, 2));
        expect_clean();
    }
}

TEST_F(PowerLossRepairTest, NothingChangesWhileAFileIsOpenOrWhenTheVolumeIsDamaged)
{
    uint32_t a = 0, last = 0;
    make_files(fat16_spec(), a, last);
    const Tables t(image, 63);
    t.set(last, t.end_mark()); // a lost cluster

    ASSERT_EQ(open(), FX_SUCCESS);
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "A.BIN", FX_OPEN_FOR_READ), FX_SUCCESS);
    ULONG freed = 99;
    EXPECT_EQ(fx_media_power_loss_repair(&media, &freed), FX_ACCESS_ERROR);
    EXPECT_EQ(freed, 0u);
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(t.get(last), t.end_mark());

    // Damage that no cut leaves: what it holds is unknown, so nothing may go.
    const uint32_t dir = t.root_entry_cluster("DIR        ");
    const uint32_t c = t.root_entry_cluster("C       BIN");
    ASSERT_NE(dir, 0u);
    ASSERT_NE(c, 0u);
    const struct
    {
        const char* what;
        uint32_t cluster, value;
    } damage[] = {
        {"a file's chain runs into another's", c, a + 2},
        {"a file's chain links to a free cluster", c, last - 100},
        {"a folder's chain loops", dir, dir},
    };
    for (const auto& d : damage)
    {
        SCOPED_TRACE(d.what);
        const uint32_t old = t.get(d.cluster);
        t.set(d.cluster, d.value);
        ASSERT_EQ(open(), FX_SUCCESS);
        EXPECT_EQ(fx_media_power_loss_repair(&media, &freed), FX_FILE_CORRUPT);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        EXPECT_EQ(t.get(last), t.end_mark());
        EXPECT_EQ(t.get(d.cluster), d.value);
        t.set(d.cluster, old);
    }
    EXPECT_EQ(mtype("/A.BIN"), pattern(9000, 1));
}
