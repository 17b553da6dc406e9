// The formatter's records: the geometry of both layouts, the stored default boot sectors
// against Python's own layout and zlib, and the order of the format's writes.
#include "file_tools.h"
#include "process_tools.h"
#include "sd_card_format.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

// Output of a Python program.
std::string Python(const std::string& script)
{
    std::string out;
    testsupport::Shell(testsupport::PythonPath() + " -c '" + script + "'", &out, false);
    return out;
}

} // namespace

TEST(SdCardFormat, LayoutsGetTheirTableSizeAndTheClusterCountFatReadersSee)
{
    struct Case
    {
        uint32_t total, cluster, fat, clusters;
    };
    // fsck.fat reports 31312 and 62788 data clusters for the two layouts.
    for (const Case& c : {Case{1002263, 32, 123, 31312}, Case{4018957, 64, 246, 62788}})
    {
        uint32_t fat = 0, clusters = 0;
        sd_card_fat16_geometry(c.total, 512, 2, c.cluster, &fat, &clusters);
        EXPECT_EQ(fat, c.fat) << c.total;
        EXPECT_EQ(clusters, c.clusters) << c.total;
    }
}

TEST(SdCardFormat, StoredBootSectorsAreThePythonLayoutsCompressedByZlib)
{
    // Python lays both records out field by field and compresses them at zlib's default level.
    const std::string reference =
        Python("import struct,zlib\n"
               "m=bytearray(512); m[447:450]=bytes([3,0x2d,0]); m[450]=6; m[451:454]=bytes([8,0xe8,0xe2])\n"
               "struct.pack_into(\"<II\",m,454,233,1002263); m[510:512]=bytes([0x55,0xaa])\n"
               "p=bytearray(512); p[0:3]=bytes([0xeb,0x3c,0x90]); p[3:11]=b\" \"*8\n"
               "struct.pack_into(\"<HBHBHHBHHHII\",p,11,512,32,1,2,512,0,0xf8,123,63,16,233,1002263)\n"
               "p[36]=0x80; p[38]=0x29; struct.pack_into(\"<I\",p,39,0xFC303DA9); p[43:54]=b\"NO NAME    \"\n"
               "p[54:62]=b\"FAT16   \"; p[510:512]=bytes([0x55,0xaa])\n"
               "print(bytes(m).hex()); print(bytes(p).hex())\n"
               "print(zlib.compress(bytes(m)).hex()); print(zlib.compress(bytes(p)).hex())\n");
    const size_t a = reference.find('\n'), b = reference.find('\n', a + 1), c = reference.find('\n', b + 1);
    ASSERT_NE(c, std::string::npos) << reference;
    const std::string mbr = reference.substr(0, a), pbs = reference.substr(a + 1, b - a - 1);
    const std::string mbr_z = reference.substr(b + 1, c - b - 1),
                      pbs_z = reference.substr(c + 1, reference.size() - c - 2);

    EXPECT_EQ(fx_sd_card_master_boot_record_512_size, 31u);
    EXPECT_EQ(fx_sd_card_partition_boot_sector_512_size, 66u);
    EXPECT_EQ(testsupport::ToHex(fx_sd_card_master_boot_record_512, fx_sd_card_master_boot_record_512_size),
              mbr_z);
    EXPECT_EQ(
        testsupport::ToHex(fx_sd_card_partition_boot_sector_512, fx_sd_card_partition_boot_sector_512_size),
        pbs_z);

    // The builders used for a blank card lay the same records out.
    uint8_t sector[512];
    sd_card_build_master_boot_record(sector, 233, 1002263, 16, 63);
    EXPECT_EQ(testsupport::ToHex(sector, 512), mbr);
    sd_card_build_partition_boot_sector(sector, 32, 123, 16, 63, 233, 1002263);
    EXPECT_EQ(testsupport::ToHex(sector, 512), pbs);
}

namespace
{

struct Write
{
    ULONG sector;
    std::array<uint8_t, 512> data;
};
std::vector<Write> g_writes;

// A driver that only records the sectors written, in order.
VOID RecordingDriver(FX_MEDIA* media)
{
    const UINT request = media->fx_media_driver_request;
    if (request == FX_DRIVER_WRITE || request == FX_DRIVER_BOOT_WRITE)
    {
        const ULONG first = request == FX_DRIVER_BOOT_WRITE ? 0 : media->fx_media_driver_logical_sector;
        for (ULONG i = 0; i < media->fx_media_driver_sectors; i++)
        {
            Write w{first + i, {}};
            std::memcpy(w.data.data(), media->fx_media_driver_buffer + i * 512, 512);
            g_writes.push_back(w);
        }
    }
    media->fx_media_driver_status = FX_SUCCESS;
}

} // namespace

// Power may go at any sector: the card after every prefix of the format's writes either has no
// boot sector (and counts as blank) or is the finished volume, never a boot sector over tables
// that are not yet cleared.
TEST(SdCardFormat, NoPrefixOfTheFormatLeavesABootSectorOverOldTables)
{
    static FX_MEDIA media;
    static UCHAR memory[512];
    g_writes.clear();
    ASSERT_EQ(sd_mrv_version_fx_media_format(&media, RecordingDriver, nullptr, memory, sizeof memory, "TEST",
                                             2, 512, 0, 40000, 512, 4, 16, 63),
              static_cast<UINT>(FX_SUCCESS));
    uint32_t fat = 0, clusters = 0;
    sd_card_fat16_geometry(40000, 512, 2, 4, &fat, &clusters);
    const size_t expected = 1 + 2 * fat + 32 + 1; // cleared boot sector, tables, root, boot sector
    ASSERT_EQ(g_writes.size(), expected);
    for (size_t k = 0; k < g_writes.size(); k++)
    {
        const Write& w = g_writes[k];
        const bool valid_boot = w.sector == 0 && w.data[510] == 0x55 && w.data[511] == 0xAA;
        if (k == 0)
        {
            EXPECT_EQ(w.sector, 0u);
            EXPECT_TRUE(std::all_of(w.data.begin(), w.data.end(), [](uint8_t b) { return b == 0; }));
        }
        else
            EXPECT_EQ(valid_boot, k + 1 == g_writes.size()) << "write " << k << " of sector " << w.sector;
    }
    // Every table and root sector was written before the boot sector.
    std::set<ULONG> written;
    for (size_t k = 1; k + 1 < g_writes.size(); k++)
        written.insert(g_writes[k].sector);
    EXPECT_EQ(written.size(), 2 * fat + 32);
    EXPECT_EQ(*written.begin(), 1u);
    EXPECT_EQ(*written.rbegin(), 2 * fat + 32);
}
