// Media open, flush and close over the driver: geometry, the request protocol, free space,
// write protection, driver failures and damaged images.
#include "fat_fixture.h"

#include <fstream>
#include <map>
#include <set>
#include <regex>

using namespace fattest;

namespace
{

// Overwrites bytes of an image file.
void patch(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // Opening for both in and out keeps the rest of the image; out alone would empty the file. The
    // image must already exist, since this mode does not create it.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Two bytes, low byte first, as boot records and 16-bit tables store them: 700 is 0x02BC and gives
// BC 02.
std::vector<uint8_t> le16(uint32_t v)
{
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// The first group of the pattern must capture digits only. Without a match the result is
// UINT64_MAX, so a report that lacks the figure fails the comparison with a value that stands out
// instead of throwing.
uint64_t number_after(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)))
        return UINT64_MAX;
    return std::stoull(m[1].str());
}

// mdir prints the number in groups split by spaces, so the match takes digits and spaces together
// and the spaces are dropped before the conversion: "1 234 567" becomes 1234567.
uint64_t mdir_free_bytes(const std::string& mimage)
{
    std::string out;
    Shell("mdir -i " + mimage + " ::/", &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("([0-9 ]+) bytes free")))
        return UINT64_MAX;
    std::string digits;
    for (char c : m[1].str())
        if (c != ' ')
            digits += c;
    return std::stoull(digits);
}

} // namespace

TEST_F(FatTest, GeometryMatchesWhatFsckReads)
{
    const ImageSpec specs[] = {fat12_spec(), fat16_spec(), fat32_spec()};
    for (const ImageSpec& s : specs)
    {
        SCOPED_TRACE(s.mkfs_options);
        make(s);
        std::string report;
        // The report is taken before the media is opened, so its figures come from the image alone
        // and owe nothing to the layer.
        Fsck(image, s.partition_start, &report, true);
        ASSERT_EQ(open(), FX_SUCCESS);
        EXPECT_EQ(media.fx_media_data_sector_start,
                  number_after(report, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
        EXPECT_EQ(media.fx_media_total_clusters, number_after(report, R"((\d+) data clusters)"));
        EXPECT_EQ(media.fx_media_bytes_per_sector * media.fx_media_sectors_per_cluster,
                  number_after(report, R"((\d+) bytes per cluster)"));
        EXPECT_EQ(media.fx_media_hidden_sectors, number_after(report, R"((\d+) hidden sectors)"));
        EXPECT_EQ(media.fx_media_total_sectors, number_after(report, R"((\d+) sectors total)"));
        // The expected table width is read out of the mkfs options; on the 16-bit volume both
        // flags must be clear.
        EXPECT_EQ(media.fx_media_32_bit_FAT, s.mkfs_options.find("-F 32") != std::string::npos);
        EXPECT_EQ(media.fx_media_12_bit_FAT, s.mkfs_options.find("-F 12") != std::string::npos);
        ULONG free_bytes = 0;
        ASSERT_EQ(fx_media_space_available(&media, &free_bytes), FX_SUCCESS);
        // The media is still open here, but nothing has been changed, so mdir reads the same state
        // from the image.
        EXPECT_EQ(free_bytes, mdir_free_bytes(mimage()));
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    }
}

TEST_F(FatTest, OpensTheFormatterLayouts)
{
    // The 512 MB and 2 GB layouts, as mkfs.fat builds them with the formatter's parameters.
    struct Layout
    {
        ImageSpec spec;
        ULONG spf, data_start, clusters, heads;
    };
    // The figures follow from the options. In the first layout 1 reserved sector, 2 tables of 123
    // and 32 sectors for 512 root entries of 32 bytes put the data at 279, and (1002263 - 279) /
    // 32 gives 31312 clusters. In the second, 1 + 2 * 246 + 32 = 525 and (4018957 - 525) / 64 =
    // 62788.
    const Layout layouts[] = {
        {{1002263, 233, "-a -F 16 -s 32 -R 1 -f 2 -r 512 -S 512 -M 0xF8 -g 16/63 -i 00000001"},
         123,
         279,
         31312,
         16},
        {{4018957, 243, "-a -F 16 -s 64 -R 1 -f 2 -r 512 -S 512 -M 0xF8 -g 64/63 -i 00000001"},
         246,
         525,
         62788,
         64},
    };
    for (const Layout& l : layouts)
    {
        make(l.spec);
        ASSERT_EQ(open(), FX_SUCCESS);
        EXPECT_EQ(media.fx_media_total_sectors, l.spec.sectors);
        EXPECT_EQ(media.fx_media_hidden_sectors, l.spec.partition_start);
        EXPECT_EQ(media.fx_media_sectors_per_FAT, l.spf);
        EXPECT_EQ(media.fx_media_number_of_FATs, 2u);
        EXPECT_EQ(media.fx_media_root_directory_entries, 512u);
        EXPECT_EQ(media.fx_media_data_sector_start, l.data_start);
        EXPECT_EQ(media.fx_media_total_clusters, l.clusters);
        EXPECT_EQ(media.fx_media_heads, l.heads);
        EXPECT_EQ(media.fx_media_sectors_per_track, 63u);
        // The data area starts on a cluster boundary of the card.
        EXPECT_EQ((l.spec.partition_start + media.fx_media_data_sector_start) %
                      media.fx_media_sectors_per_cluster,
                  0u);
        ULONG free_bytes = 0;
        ASSERT_EQ(fx_media_space_available(&media, &free_bytes), FX_SUCCESS);
        EXPECT_EQ(free_bytes, mdir_free_bytes(mimage()));
        // 70000 bytes need more than one cluster in both layouts, 5 of 16 KB and 3 of 32 KB, so
        // the chain in the table is used as well.
        ASSERT_EQ(put("CONFIG.XML", pattern(70000, 1)), FX_SUCCESS);
        ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
        EXPECT_TRUE(SameBytes(mtype("/CONFIG.XML"), pattern(70000, 1)));
    }
}

TEST_F(FatTest, RequestsFollowTheDriverProtocol)
{
    make(fat16_spec());
    ASSERT_EQ(open(), FX_SUCCESS);
    // A reference to the vector itself, so it also shows the requests that later calls append.
    const std::vector<Request>& log = disk->log;
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0].code, FX_DRIVER_INIT);
    EXPECT_EQ(log[1].code, FX_DRIVER_BOOT_READ);
    // The boot record is read straight into the start of the memory that the caller gave to the
    // open.
    EXPECT_EQ(log[1].buffer, memory.data());
    EXPECT_EQ(log[1].data_start, 0u); // not known before the boot record is read
    // Copied now because the close resets the data start to 0, as the last check expects, while
    // the loop over the log runs after the close.
    const ULONG data_start = media.fx_media_data_sector_start;
    const ULONG fat_start = media.fx_media_reserved_sectors;
    const ULONG fat_end = fat_start + media.fx_media_number_of_FATs * media.fx_media_sectors_per_FAT;

    // A folder, a file inside it, a root file and a delete together bring table, directory and
    // data sectors into the log.
    ASSERT_EQ(fx_directory_create(&media, "SUB"), FX_SUCCESS);
    ASSERT_EQ(put("SUB\\DATA.BIN", pattern(20000, 2), 700), FX_SUCCESS);
    ASSERT_EQ(put("ROOT.TXT", "x"), FX_SUCCESS);
    ASSERT_EQ(fx_file_delete(&media, "ROOT.TXT"), FX_SUCCESS);
    const size_t before_flush = log.size();
    ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
    EXPECT_EQ(log.back().code, FX_DRIVER_FLUSH);
    EXPECT_GT(log.size(), before_flush);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    ASSERT_GE(log.size(), 2u);
    // The close must write the driver's cache before it shuts the driver down, so these two come
    // last and in this order.
    EXPECT_EQ(log[log.size() - 2].code, FX_DRIVER_FLUSH);
    EXPECT_EQ(log.back().code, FX_DRIVER_UNINIT);

    for (size_t i = 0; i < log.size(); ++i)
    {
        const Request& r = log[i];
        SCOPED_TRACE("request " + std::to_string(i));
        // The status is preset to an error, so a driver that returns without setting it counts as
        // failed.
        EXPECT_EQ(r.status_on_entry, FX_IO_ERROR);
        // Only reads and writes carry a sector range and type to check; init, boot read, flush and
        // uninit end here.
        if (r.code != FX_DRIVER_READ && r.code != FX_DRIVER_WRITE)
            continue;
        EXPECT_EQ(r.data_start, data_start);
        EXPECT_GT(r.count, 0u);
        // The sum is one past the last sector touched, so it may equal the total. The total is
        // read after the close and thus has to survive it, unlike the data start.
        EXPECT_LE(r.sector + r.count, media.fx_media_total_sectors);
        switch (r.type)
        {
        case FX_FAT_SECTOR:
            EXPECT_GE(r.sector, fat_start);
            EXPECT_LE(r.sector + r.count, fat_end);
            break;
        case FX_DIRECTORY_SECTOR:
            // There is no upper bound at the data start: the fixed root lies between the tables
            // and the data, but the sectors of SUB lie in the data area.
            EXPECT_GE(r.sector, fat_end);
            break;
        case FX_DATA_SECTOR:
            EXPECT_GE(r.sector, data_start);
            break;
        default:
            ADD_FAILURE() << "sector type " << r.type;
        }
        if (r.code == FX_DRIVER_WRITE)
        {
            // Table and directory writes are marked as system writes and file contents are not, so
            // a driver can treat the two differently.
            EXPECT_EQ(r.system_write, r.type == FX_DATA_SECTOR ? 0u : 1u);
        }
    }
    EXPECT_EQ(media.fx_media_data_sector_start, 0u);
    expect_clean();
}

TEST_F(FatTest, AFileGrowsOnTheCardOneWritePerStretchOfFreeClusters)
{
    // Each write is a command of the card, whose image is synced when it ends: the clusters a
    // write adds side by side go in one, and a cluster another file holds splits it there.
    make(fat16_spec()); // 4 sectors a cluster
    ASSERT_EQ(open(), FX_SUCCESS);
    const size_t cluster = 4 * 512;
    // One cluster each, side by side, so that deleting B leaves a hole of exactly one cluster
    // between A and C.
    for (const char* name : {"A.BIN", "B.BIN", "C.BIN"})
        ASSERT_EQ(put(name, pattern(cluster, name[0])), FX_SUCCESS) << name;
    ASSERT_EQ(fx_file_delete(&media, "B.BIN"), FX_SUCCESS);
    ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);

    // B's free cluster, then three clusters and a sector behind C.
    const std::string data = pattern(4 * cluster + 512, 4);
    // The log already holds the data writes of the first three files, so the count starts from
    // here.
    const size_t before = disk->log.size();
    ASSERT_EQ(put("D.BIN", data), FX_SUCCESS);
    std::vector<ULONG> writes;
    for (size_t i = before; i < disk->log.size(); ++i)
        if (disk->log[i].code == FX_DRIVER_WRITE && disk->log[i].type == FX_DATA_SECTOR)
            writes.push_back(disk->log[i].count);
    // The data is 4 * 2048 + 512 = 8704 bytes, or 17 sectors: 4 fill the hole that B left, and the
    // other 13 (three clusters and one sector) go behind C in a single write.
    EXPECT_EQ(writes, (std::vector<ULONG>{4, 13}));
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_TRUE(SameBytes(mtype("/D.BIN"), data));
    EXPECT_TRUE(SameBytes(mtype("/A.BIN"), pattern(cluster, 'A')));
    EXPECT_TRUE(SameBytes(mtype("/C.BIN"), pattern(cluster, 'C')));
    expect_clean();
}

TEST_F(FatTest, ChangesReachTheCardOnlyThroughFlushOrClose)
{
    // With the card driver's table and root cache, the card holds a consistent volume at each
    // flush, and the driver is told to write its cache at every flush and close.
    make(fat16_spec());
    ASSERT_EQ(open(), FX_SUCCESS);
    // From here on, disk->held must be empty after each flush and after the close; anything left
    // in it would be a system write that the card never got.
    disk->hold_system_writes = true;
    ASSERT_EQ(fx_directory_create(&media, "A"), FX_SUCCESS);
    ASSERT_EQ(put("A\\ONE.TXT", "one"), FX_SUCCESS);
    FX_FILE f{};
    ASSERT_EQ(fx_file_create(&media, "Debug.log"), FX_SUCCESS);
    ASSERT_EQ(fx_file_open(&media, &f, "Debug.log", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    std::string written;
    // The lines are 109 or 110 bytes long and add up to 4390 bytes, so the flushes fall at many
    // places within a sector and the file grows over two cluster ends on its way.
    for (int line = 0; line < 40; ++line)
    {
        const std::string text = "line " + std::to_string(line) + " " + pattern(100, line) + "\r\n";
        ASSERT_EQ(fx_file_write(&f, text.data(), static_cast<ULONG>(text.size())), FX_SUCCESS);
        written += text;
        ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
        EXPECT_TRUE(disk->held.empty());
        if (line % 10 == 0)
        {
            expect_clean();
            EXPECT_TRUE(SameBytes(mtype("/Debug.log"), written));
        }
    }
    ASSERT_EQ(fx_file_close(&f), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_TRUE(disk->held.empty());
    expect_clean();
}

TEST_F(FatTest, FreedClustersAreReleasedAfterTheEntryIsGone)
{
    make(fat16_spec());
    ASSERT_EQ(open(kMediaMemory, true), FX_SUCCESS);
    ASSERT_EQ(put("THREE.BIN", pattern(5000, 1)), FX_SUCCESS); // 3 clusters of 4 sectors
    ASSERT_EQ(fx_file_delete(&media, "THREE.BIN"), FX_SUCCESS);
    // The delete by itself must release nothing: until the flush the card still holds the old
    // entry, and a cut then would leave it pointing at erased clusters.
    EXPECT_EQ(disk->count(FX_DRIVER_RELEASE_SECTORS), 0u);
    const size_t start = disk->log.size();
    ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);
    std::vector<Request> released;
    // Zero stands for "not seen yet". That works because the scan begins well behind index 0,
    // which the init request takes.
    size_t first_release = 0, last_directory_write = 0, flush_between = 0;
    for (size_t i = start; i < disk->log.size(); ++i)
    {
        const Request& r = disk->log[i];
        if (r.code == FX_DRIVER_RELEASE_SECTORS)
        {
            if (released.empty())
                first_release = i;
            released.push_back(r);
        }
        // This keeps moving forward even after a release, so a directory write that came too late
        // would make the order checks below fail.
        if (r.code == FX_DRIVER_WRITE && r.type == FX_DIRECTORY_SECTOR)
            last_directory_write = i;
        // Only a flush that follows a directory write and precedes the first release counts. If
        // there is none, the index stays 0 and the first order check fails.
        if (r.code == FX_DRIVER_FLUSH && released.empty() && last_directory_write != 0)
            flush_between = i;
    }
    // One request for each cluster: three of 4 sectors, not one of 12.
    ASSERT_EQ(released.size(), 3u);
    std::set<ULONG> sectors;
    for (const Request& r : released)
    {
        EXPECT_EQ(r.count, 4u);
        EXPECT_GE(r.sector, media.fx_media_data_sector_start);
        sectors.insert(r.sector);
    }
    // Three different start sectors show that no cluster was released twice.
    EXPECT_EQ(sectors.size(), 3u);
    EXPECT_LT(last_directory_write, flush_between);
    EXPECT_LT(flush_between, first_release);
}

TEST_F(FatTest, SpaceAvailableFollowsWritesAndDeletes)
{
    make_and_open(fat32_spec());
    ASSERT_EQ(put("A.BIN", pattern(300000, 1)), FX_SUCCESS);
    ASSERT_EQ(put("B.BIN", pattern(5000, 2)), FX_SUCCESS);
    ASSERT_EQ(fx_file_delete(&media, "A.BIN"), FX_SUCCESS);
    // The layer is asked while it is open, but mdir is run only after the close, when the image
    // holds all the changes.
    ULONG free_bytes = 0;
    ASSERT_EQ(fx_media_space_available(&media, &free_bytes), FX_SUCCESS);
    ASSERT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(free_bytes, mdir_free_bytes(mimage()));
    // The FAT32 free-cluster summary is kept right: fsck.fat checks it.
    expect_clean();
}

TEST_F(FatTest, WriteProtectionRefusesEveryChange)
{
    make_and_open(fat16_spec());
    ASSERT_EQ(put("KEEP.TXT", "keep"), FX_SUCCESS);
    FX_FILE reader{}, writer{};
    // Opened before the protection is switched on, so that a write through a handle that is
    // already open is tested too.
    ASSERT_EQ(fx_file_open(&media, &writer, "KEEP.TXT", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    media.fx_media_driver_write_protect = 1;
    EXPECT_EQ(fx_file_create(&media, "NEW.TXT"), FX_WRITE_PROTECT);
    EXPECT_EQ(fx_file_write(&writer, "x", 1), FX_WRITE_PROTECT);
    EXPECT_EQ(fx_file_open(&media, &reader, "KEEP.TXT", FX_OPEN_FOR_WRITE), FX_WRITE_PROTECT);
    EXPECT_EQ(fx_file_rename(&media, "KEEP.TXT", "NEW.TXT"), FX_WRITE_PROTECT);
    EXPECT_EQ(fx_file_delete(&media, "KEEP.TXT"), FX_WRITE_PROTECT);
    EXPECT_EQ(fx_directory_create(&media, "D"), FX_WRITE_PROTECT);
    // D was never created, so this result also shows that the protection is checked before the
    // name is looked up.
    EXPECT_EQ(fx_directory_delete(&media, "D"), FX_WRITE_PROTECT);
    EXPECT_EQ(get("KEEP.TXT"), "keep");
    media.fx_media_driver_write_protect = 0;
    // The refused "x" must have left neither a byte nor a moved position behind: the writer stands
    // at the end of "keep", so the next byte gives "keep!".
    EXPECT_EQ(fx_file_write(&writer, "!", 1), FX_SUCCESS);
    EXPECT_EQ(fx_file_close(&writer), FX_SUCCESS);
    EXPECT_EQ(get("KEEP.TXT"), "keep!");
}

TEST_F(FatTest, DriverFailuresGiveIoErrorAndLeaveTheVolumeSound)
{
    make_and_open(fat16_spec());
    const std::string first = pattern(10000, 1);
    ASSERT_EQ(put("A.BIN", first), FX_SUCCESS);
    ASSERT_EQ(fx_media_flush(&media), FX_SUCCESS);

    // Whole sectors go to the driver at once and fail. The media then forgets every change the
    // card did not take: the writer is closed (its state is what the card never took), and the
    // file is as the card holds it, also once the card works again.
    FX_FILE f{};
    ASSERT_EQ(fx_file_open(&media, &f, "A.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    // Zero makes the very next write fail, and -1 lets writes through again.
    disk->fail_writes_after = 0;
    // The file ends 272 bytes into a sector (10000 - 19 * 512), so 240 of the 4096 bytes fill that
    // sector, 7 whole sectors follow and 272 bytes are left over.
    const std::string more = pattern(4096, 2);
    EXPECT_EQ(fx_file_write(&f, more.data(), static_cast<ULONG>(more.size())), FX_IO_ERROR);
    EXPECT_EQ(fx_file_write(&f, "tail", 4), FX_NOT_OPEN);
    EXPECT_EQ(fx_file_close(&f), FX_NOT_OPEN);
    // A small piece waits in the cache: the flush reports the failure, and the close finds the
    // writer closed by it.
    disk->fail_writes_after = -1;
    // The same FX_FILE can be opened again because the failure closed it, as the two calls above
    // show.
    ASSERT_EQ(fx_file_open(&media, &f, "A.BIN", FX_OPEN_FOR_WRITE), FX_SUCCESS);
    EXPECT_EQ(fx_file_write(&f, "tail", 4), FX_SUCCESS);
    disk->fail_writes_after = 0;
    EXPECT_EQ(fx_media_flush(&media), FX_IO_ERROR);
    EXPECT_EQ(fx_file_close(&f), FX_NOT_OPEN);
    disk->fail_writes_after = -1;
    // With the card working again there must be nothing left from the failed attempt that this
    // flush could write, so the file still has its first contents.
    EXPECT_EQ(fx_media_flush(&media), FX_SUCCESS);
    EXPECT_EQ(get("A.BIN"), first);

    // A sector that cannot be read fails the read of the file that holds it.
    const uint32_t data_start = disk->partition_start + media.fx_media_data_sector_start;
    // 100 sectors are 25 clusters from the start of the data area. A.BIN, the first file on the
    // volume, takes 5 of them.
    for (uint32_t s = data_start; s < data_start + 100; ++s)
        disk->bad_read_sectors.insert(s);
    UINT status = 0;
    get("A.BIN", &status);
    EXPECT_EQ(status, FX_IO_ERROR);
    // The close and the checks behind it need a card that can be read again.
    disk->bad_read_sectors.clear();
    EXPECT_EQ(fx_media_close(&media), FX_SUCCESS);
    expect_clean();
    EXPECT_TRUE(SameBytes(mtype("/A.BIN"), first));
}

TEST_F(FatTest, DamagedBootRecordsAreRefused)
{
    make(fat16_spec());
    // Every case starts again from this copy, so no damage adds to the one before it.
    const std::string pristine = ReadFile(image);
    const uint64_t boot = static_cast<uint64_t>(fat16_spec().partition_start) * 512;
    struct Damage
    {
        const char* what;
        uint64_t offset;
        std::vector<uint8_t> bytes;
        UINT expected;
    };
    // Offsets are those of the boot record fields. "no sectors" clears bytes 19 to 35 because the
    // total is stored twice, in 16 bits at 19 and in 32 bits at 32. "garbage" fills bytes 11 to
    // 509 and keeps the signature at 510, so the refusal has to come from the fields themselves.
    const Damage damages[] = {
        {"no signature", boot + 510, {0, 0}, FX_MEDIA_INVALID},
        {"zero sector size", boot + 11, le16(0), FX_MEDIA_INVALID},
        {"odd sector size", boot + 11, le16(700), FX_MEDIA_INVALID},
        {"three sectors per cluster", boot + 13, {3}, FX_MEDIA_INVALID},
        {"no reserved sector", boot + 14, le16(0), FX_MEDIA_INVALID},
        {"no FAT", boot + 16, {0}, FX_MEDIA_INVALID},
        {"no root entries", boot + 17, le16(0), FX_MEDIA_INVALID},
        {"no sectors", boot + 19, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, FX_MEDIA_INVALID},
        {"table too small", boot + 22, le16(1), FX_MEDIA_INVALID},
        {"volume smaller than its tables", boot + 19, le16(40), FX_MEDIA_INVALID},
        {"garbage", boot + 11, std::vector<uint8_t>(499, 0xA7), FX_MEDIA_INVALID},
        {"no boot signature in sector 0", 510, {0, 0}, FX_IO_ERROR}, // the driver finds no partition
    };
    for (const Damage& d : damages)
    {
        SCOPED_TRACE(d.what);
        WriteFile(image, pristine);
        patch(image, d.offset, d.bytes);
        EXPECT_EQ(open(), d.expected);
        // A refused open must not leave the mark of an open media behind, or later calls would
        // work on a half-filled control block.
        EXPECT_NE(media.fx_media_id, FX_MEDIA_ID);
        EXPECT_EQ(fx_media_flush(&media), FX_MEDIA_NOT_OPEN);
        // A driver that was initialised is uninitialised again.
        if (disk->count(FX_DRIVER_INIT) != 0 && disk->initialised)
            ADD_FAILURE() << "driver left initialised";
    }

    WriteFile(image, pristine);
    // 100 bytes cannot hold even one sector of 512.
    EXPECT_EQ(open(100), FX_BUFFER_ERROR);
    // A new disk starts with an empty log, so the count below covers this open alone: the refused
    // init is the only request, with no uninit after it.
    disk = std::make_unique<ImageDisk>(image);
    disk->refuse_init = true;
    memory.assign(kMediaMemory, 0);
    EXPECT_EQ(fx_media_open(&media, "SD CARD", image_driver, disk.get(), memory.data(), kMediaMemory),
              FX_IO_ERROR);
    EXPECT_EQ(disk->log.size(), 1u);
    disk->refuse_init = false;
    // Sector 63 is the boot sector of the partition. The init now succeeds and the boot read
    // fails, so this time an uninit must follow.
    disk->bad_read_sectors.insert(63);
    EXPECT_EQ(fx_media_open(&media, "SD CARD", image_driver, disk.get(), memory.data(), kMediaMemory),
              FX_IO_ERROR);
    EXPECT_EQ(disk->log.back().code, FX_DRIVER_UNINIT);
    EXPECT_EQ(fx_media_open(nullptr, "SD CARD", image_driver, disk.get(), memory.data(), kMediaMemory),
              FX_PTR_ERROR);

    // An open media cannot be opened twice.
    disk->bad_read_sectors.clear();
    // The same control block and memory open normally once the disk is sound, so the failed
    // attempts left nothing in the way.
    ASSERT_EQ(fx_media_open(&media, "SD CARD", image_driver, disk.get(), memory.data(), kMediaMemory),
              FX_SUCCESS);
    EXPECT_EQ(fx_media_open(&media, "SD CARD", image_driver, disk.get(), memory.data(), kMediaMemory),
              FX_PTR_ERROR);
    EXPECT_EQ(fx_media_close(&media), FX_SUCCESS);
    EXPECT_EQ(fx_media_close(&media), FX_MEDIA_NOT_OPEN);
}

TEST_F(FatTest, DamagedChainsGiveFileCorrupt)
{
    // The files are put in place with mtools and damaged before the open, so the layer meets the
    // chains with nothing in its cache.
    make(fat16_spec());
    Shell("mmd -i " + mimage() + " ::/DIR");
    for (const char* name : {"/LOOP.BIN", "/RANGE.BIN", "/FREE.BIN", "/SHORT.BIN", "/OK.BIN", "/DIR/IN.BIN"})
        mcopy_in(pattern(9000, 1), name);

    // Where the tables and the root entries lie, read from the image itself.
    const std::string bytes = ReadFile(image);
    // Positions come from the boot record: reserved sectors at 14, number of tables at 16 and
    // sectors per table at 22. The root follows the last table.
    const uint64_t base = static_cast<uint64_t>(spec.partition_start) * 512;
    auto byte = [&](uint64_t at) { return static_cast<uint8_t>(bytes[at]); };
    auto u16 = [&](uint64_t at) { return static_cast<uint32_t>(byte(at) | (byte(at + 1) << 8)); };
    const uint64_t fat = base + u16(base + 14) * 512ull;
    const uint64_t fat_bytes = u16(base + 22) * 512ull;
    const uint64_t root = fat + byte(base + 16) * fat_bytes;
    std::map<std::string, uint32_t> first;
    // 16 entries of 32 bytes are enough here. Empty entries, deleted ones (0xE5) and the parts of
    // long names (attribute 0x0F) are passed over.
    for (uint64_t e = root; e < root + 16 * 32; e += 32)
        if (byte(e) != 0 && byte(e) != 0xE5 && byte(e + 11) != 0x0F)
            first[bytes.substr(e, 8).substr(0, bytes.substr(e, 8).find(' '))] = u16(e + 26);
    // Five files and DIR; IN.BIN lies inside the folder and has no root entry. A name missing from
    // the map would read as cluster 0 below and damage the wrong entry.
    ASSERT_EQ(first.size(), 6u);

    // Both tables get the same value, so the damage lies in the chain and not in a difference
    // between the copies.
    auto set_entry = [&](uint32_t cluster, uint32_t value)
    {
        for (uint64_t copy = 0; copy < 2; ++copy)
            patch(image, fat + copy * fat_bytes + cluster * 2, le16(value));
    };
    // mcopy wrote each file into 5 consecutive clusters.
    set_entry(first["LOOP"] + 3, first["LOOP"] + 1); // back into itself
    // 0xFFF0 lies below the bad-cluster mark 0xFFF7 and the end marks from 0xFFF8, so it reads as
    // a link to a cluster that the volume does not have.
    set_entry(first["RANGE"] + 2, 0xFFF0);           // past the last cluster
    set_entry(first["FREE"] + 1, 0);                 // a free cluster inside
    // Two clusters remain, 4096 bytes for a size of 9000.
    set_entry(first["SHORT"] + 1, 0xFFFF);           // ends before the size
    set_entry(first["DIR"], first["DIR"]);           // a folder whose chain loops

    ASSERT_EQ(open(), FX_SUCCESS);
    FX_FILE f{};
    for (const char* name : {"LOOP.BIN", "RANGE.BIN", "FREE.BIN", "SHORT.BIN"})
    {
        // The open itself must follow the whole chain: the first cluster of each file is still
        // good, so a check made only while reading would come too late.
        EXPECT_EQ(fx_file_open(&media, &f, name, FX_OPEN_FOR_READ), FX_FILE_CORRUPT) << name;
        // A corrupt file can still be deleted, and nothing hangs or strays.
        EXPECT_EQ(fx_file_delete(&media, name), FX_SUCCESS) << name;
    }
    // Deleting the four damaged files must not have freed or changed a cluster of this one.
    EXPECT_EQ(get("OK.BIN"), pattern(9000, 1));
    // A folder whose chain loops is corrupt for every use, and nothing runs for ever.
    EXPECT_EQ(fx_file_open(&media, &f, "DIR\\IN.BIN", FX_OPEN_FOR_READ), FX_FILE_CORRUPT);
    EXPECT_EQ(fx_file_create(&media, "DIR\\NEW.TXT"), FX_FILE_CORRUPT);
    FX_LOCAL_PATH path{};
    // Setting the path succeeds because it needs only the entry of DIR in the root; the loop shows
    // when the folder's own contents are read.
    EXPECT_EQ(fx_directory_local_path_set(&media, &path, "DIR"), FX_SUCCESS);
    CHAR name[FX_MAX_LONG_NAME_LEN];
    EXPECT_EQ(fx_directory_first_entry_find(&media, name), FX_FILE_CORRUPT);
    EXPECT_EQ(fx_directory_local_path_clear(&media), FX_SUCCESS);
    // Unlike a corrupt file, the folder cannot be deleted, since whether it is empty cannot be
    // told. Its loop stays on the image, so there is no fsck check at the end.
    EXPECT_EQ(fx_directory_delete(&media, "DIR"), FX_FILE_CORRUPT);
    EXPECT_EQ(fx_media_close(&media), FX_SUCCESS);
}
