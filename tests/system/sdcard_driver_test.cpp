// The SD-card driver, its sector cache and read-ahead, and the formatter, against the SD-logic
// model and card images checked with fsck.fat and mtools.
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "sd_card_cache.h"
#include "sd_card_format.h"
#include "sd_logic.h"

#include <algorithm>
#include <fstream>
#include <tuple>
#include <vector>

using namespace testsupport;

namespace
{

// The same record that the mounted media's driver works on, so a test sees the live cache states,
// counters and flags, and what Request does changes the cache of the mounted card.
SD_CARD_INFO& Info()
{
    return g_FileSystem_SD.m_SdCardInfo;
}

// The mounted media, for calls that go through the file system. Such calls also pass the file
// system's own memory, which Request leaves out.
FX_MEDIA* Media()
{
    return &g_FileSystem_SD.m_Media;
}

// A request straight to the driver, as the file system issues it.
UINT Request(UINT request, ULONG sector, ULONG count, void* buffer)
{
    // One static control block serves all requests and is reset at each call, so nothing of an
    // earlier request carries over. Calls must therefore not overlap. They run inside InThread,
    // because the driver takes the logic lock, a ThreadX mutex that only a thread can own.
    static FX_MEDIA m;
    m = FX_MEDIA{};
    m.fx_media_driver_info = &Info();
    m.fx_media_driver_request = request;
    // Counted from the partition's start, not the card's. On a freshly formatted card the
    // partition starts at sector 233, so card sector 511 is asked for as 278; the tests below
    // subtract 233 for this reason.
    m.fx_media_driver_logical_sector = sector;
    m.fx_media_driver_sectors = count;
    m.fx_media_driver_buffer = static_cast<UCHAR*>(buffer);
    // Preset to a failure, so a driver that returns without setting a status never passes for a
    // success.
    m.fx_media_driver_status = FX_IO_ERROR;
    _fx_sd_card_driver(&m);
    return m.fx_media_driver_status;
}

// Declared ahead because ImageSector, which comes first, calls it.
std::string ImageBytes(const std::string& image, uint64_t offset, size_t length);

// Takes a card sector, counted from the image's first byte. This is what the card itself holds,
// whatever the driver's cache has waiting: sector 233, for example, is read at byte 119296.
std::string ImageSector(const std::string& image, uint32_t sector)
{
    return ImageBytes(image, static_cast<uint64_t>(sector) * 512, 512);
}

std::string ImageBytes(const std::string& image, uint64_t offset, size_t length)
{
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // Filled with zeros first, so a read past the image's end, or of an image that does not open,
    // gives zero bytes and still the full length.
    std::string s(length, '\0');
    in.read(s.data(), static_cast<std::streamsize>(length));
    return s;
}

// The fixture of the driver tests: they compare what the driver answers, what its cache holds,
// what the SD-logic model counted and what the image file contains.
class SdDriverTest : public CardFirmwareTest
{
  protected:
    // Boots with a fresh 512 MB card and mounts it (the firmware formats it).
    void BootFormatted()
    {
        image_ = dir_ + "/sdcard.img";
        BootMounted(image_, 512, false);
    }
    // How often the text stands in the console output. One copy of the output is taken before the
    // search, so lines printed meanwhile do not disturb it.
    size_t Count(const std::string& text) const
    {
        const std::string console = ConsoleText();
        size_t n = 0;
        for (size_t at = console.find(text); at != std::string::npos; at = console.find(text, at + 1))
            ++n;
        return n;
    }

    std::string image_;
};

} // namespace

// Follows one sector of the cached window through its states: not loaded, then unwritten after the
// write, then on the card after the flush. The counters and the image file show at each stage
// whether the card was touched.
TEST_F(SdDriverTest, WindowWritesStayInTheCacheUntilTheFlushAndCardDataNeverReplaceThem)
{
    BootFormatted();
    const uint32_t first = Info().dwFirstCachedSector;
    ASSERT_EQ(first, 234u);
    // The window runs from the first table to the root directory's end: 234 + 2 * 123 table
    // sectors + 32 root sectors = 512, so 511 is its last sector and the data area begins at 512.
    ASSERT_EQ(Info().dwLastCachedSector, 511u);
    // The root directory's last sector: never read since the mount (the mount reads both
    // tables and the root directory up to its first free entry), so not loaded.
    const uint32_t unread = 233 + 1 + 2 * 123 + 31;
    // The state array is indexed from the window's first sector, so card sector 511 has index 511
    // - 234 = 277.
    ASSERT_NE(Info().pCacheState[unread - first] & SD_CACHE_NOT_LOADED, 0);
    const std::string before = ImageSector(image_, unread);
    std::string data = Pattern(512, 11);
    const auto written = board::sd_logic_counters().blocks_written;

    std::string around(3 * 512, '\0');
    std::string back(512, '\0');
    UINT write = 99, read = 99, merged = 99, flush = 99, idle_flush = 99;
    uint32_t hits = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            write = Request(FX_DRIVER_WRITE, unread - 233, 1, data.data());
            // The counter is taken between the write and the read, so the difference belongs to
            // the read alone.
            const uint32_t hits_before = Info().dwReadCacheHits;
            read = Request(FX_DRIVER_READ, unread - 233, 1, back.data());
            hits = Info().dwReadCacheHits - hits_before;
            // Its neighbours are not loaded: the range goes to the card, and the card's older
            // copy of the written sector must not stand in for it.
            merged = Request(FX_DRIVER_READ, unread - 233 - 1, 3, around.data());
        }));
    EXPECT_EQ(write, FX_SUCCESS);
    EXPECT_EQ(read, FX_SUCCESS);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(hits, 1u);
    EXPECT_EQ(merged, FX_SUCCESS);
    // The range covered card sectors 510, 511 and 512. The written one is in the middle, at bytes
    // 512 to 1023.
    EXPECT_TRUE(around.substr(512, 512) == data);
    // The whole state is compared, not one bit: the not-loaded mark must be gone too, since a full
    // sector was written and nothing of it need come from the card.
    EXPECT_EQ(Info().pCacheState[unread - first], SD_CACHE_DIRTY) << "still waiting for the flush";
    EXPECT_EQ(board::sd_logic_counters().blocks_written, written) << "the card was not touched";
    EXPECT_TRUE(ImageSector(image_, unread) == before);

    ASSERT_TRUE(InThread([&] { flush = Request(FX_DRIVER_FLUSH, 0, 0, nullptr); }));
    EXPECT_EQ(flush, FX_SUCCESS);
    EXPECT_TRUE(ImageSector(image_, unread) == data);
    const auto after_flush = board::sd_logic_counters().blocks_written;
    // One sector was written into the cache, so the flush may add one block and no more; a larger
    // number would mean that clean sectors were written as well.
    EXPECT_EQ(after_flush, written + 1);
    ASSERT_TRUE(InThread([&] { idle_flush = Request(FX_DRIVER_FLUSH, 0, 0, nullptr); }));
    EXPECT_EQ(idle_flush, FX_SUCCESS);
    EXPECT_EQ(board::sd_logic_counters().blocks_written, after_flush) << "nothing unwritten, nothing written";
}

// A flush writes each run of adjacent unwritten table sectors in one write command, and each run
// of adjacent root-directory sectors in one, the tables first: the second table's last sector and
// the root's first, adjacent on the card, never share a command; two adjacent root sectors do (an
// entry set across them reaches the card whole). The card's write cache is flushed once, after
// them, and the card image synced once. The sectors are written again as they are, so the volume
// stays as it was.
TEST_F(SdDriverTest, AFlushWritesTableRunsAndRootRunsInOneCommandEach)
{
    BootFormatted();
    const uint32_t first = Info().dwFirstCachedSector;
    const uint32_t root = 233 + 1 + 2 * 123;
    ASSERT_EQ(Info().dwLastCachedSector, root + 31);
    // Counted first: the card commands of one single-sector flush, its cache's flush apart.
    const std::vector<uint32_t> one = {first + 9};
    // Card sectors 239, 240, 479, 480 and 481. The first two lie in the first table, 479 ends the
    // second table, and 480 and 481 open the root directory. Merging by adjacency alone would give
    // two commands; keeping tables and root apart gives three.
    const std::vector<uint32_t> five = {first + 5, first + 6, root - 1, root, root + 1};
    uint64_t syncs = 0;
    // Reads each sector and writes the same bytes back, which marks it unwritten without changing
    // the volume, then flushes and hands out the differences of the counters. The count of syncs
    // goes into the variable outside, where each call replaces the last one's.
    auto flush_again =
        [&](const std::vector<uint32_t>& sectors, uint64_t& commands, uint64_t& blocks, uint64_t& flushes)
    {
        UINT status = FX_SUCCESS;
        const auto before = board::sd_logic_counters();
        ASSERT_TRUE(InThread(
            [&]
            {
                std::string data(512, '\0');
                for (uint32_t sector : sectors)
                {
                    // FX_SUCCESS is 0, so combining the answers with OR keeps a failure of any
                    // request. The read must come before the write, or zeros would replace the
                    // table entries.
                    status |= Request(FX_DRIVER_READ, sector - 233, 1, data.data());
                    status |= Request(FX_DRIVER_WRITE, sector - 233, 1, data.data());
                }
                const auto written = board::sd_logic_counters();
                // No block may have reached the card before the flush. If one did, the writes did
                // not wait, and this turns it into an error status.
                status |= written.blocks_written == before.blocks_written ? FX_SUCCESS : FX_IO_ERROR;
                status |= Request(FX_DRIVER_FLUSH, 0, 0, nullptr);
            }));
        EXPECT_EQ(status, FX_SUCCESS) << "the writes waited for the flush";
        const auto after = board::sd_logic_counters();
        flushes = after.cache_flushes - before.cache_flushes;
        syncs = after.syncs - before.syncs;
        // The flush of the card's write cache is itself counted as a command, so it is taken out
        // here and checked on its own.
        commands = after.commands - before.commands - flushes;
        blocks = after.blocks_written - before.blocks_written;
    };
    uint64_t per_write = 0, blocks = 0, flushes = 0;
    // Measures what one write costs, because a single write may take more than one command. The
    // second call is then compared with a multiple of this figure instead of a fixed number.
    flush_again(one, per_write, blocks, flushes);
    ASSERT_EQ(blocks, 1u);
    ASSERT_GT(per_write, 0u);
    EXPECT_EQ(flushes, 1u);
    uint64_t commands = 0;
    flush_again(five, commands, blocks, flushes);
    EXPECT_EQ(blocks, 5u);
    EXPECT_EQ(commands, 3 * per_write) << "one command for the run of the first table, one for the table's "
                                          "last sector, one for the root's run";
    EXPECT_EQ(flushes, 1u);
    EXPECT_EQ(syncs, 1u) << "the image is synced at the cache's flush, not at each command";
    // Zero means neither unwritten nor not loaded: the flush keeps the sectors in the cache as
    // clean copies.
    for (uint32_t sector : five)
        EXPECT_EQ(Info().pCacheState[sector - first], 0) << sector;
    EXPECT_TRUE(FsckClean(image_));
}

// Covers requests that begin inside the window and end in the data area. They bypass the cache,
// yet a copy already loaded must follow the write, or later reads would get the old sector.
TEST_F(SdDriverTest, RangesLeavingTheWindowGoToTheCardAndWritesKeepCachedCopiesCurrent)
{
    BootFormatted();
    const uint32_t last = Info().dwLastCachedSector;
    const uint32_t first = Info().dwFirstCachedSector;
    // The last window sector must start out not loaded, so that the single read below is what
    // loads it.
    ASSERT_NE(Info().pCacheState[last - first] & SD_CACHE_NOT_LOADED, 0);
    std::string buffer(3 * 512, '\0');
    UINT read = 99, write = 99, again = 99;
    std::string data = Pattern(3 * 512, 12);
    std::string back(512, '\0');
    ASSERT_TRUE(InThread(
        [&]
        {
            // Card sectors 510 to 512: two in the window and one past it.
            read = Request(FX_DRIVER_READ, last - 1 - 233, 3, buffer.data());
            // Load the last window sector, then write a range over the edge.
            Request(FX_DRIVER_READ, last - 233, 1, back.data());
            // Card sectors 511 to 513, of which only the first has a cached copy. This puts
            // pattern bytes over the root directory's last sector, so the volume is no longer fit
            // for fsck.fat and the test ends without it.
            write = Request(FX_DRIVER_WRITE, last - 233, 3, data.data());
            again = Request(FX_DRIVER_READ, last - 233, 1, back.data());
        }));
    EXPECT_EQ(read, FX_SUCCESS);
    EXPECT_EQ(write, FX_SUCCESS);
    EXPECT_EQ(again, FX_SUCCESS);
    // Sector 510 is the one to look at: it was only ever part of the range, while 511 was loaded
    // afterwards by a request of its own.
    EXPECT_EQ(Info().pCacheState[last - 1 - first] & SD_CACHE_NOT_LOADED, SD_CACHE_NOT_LOADED)
        << "a range leaving the window is not cached";
    EXPECT_TRUE(back == data.substr(0, 512)) << "the cached copy took the written data";
    // No flush was requested in between, so the data can only have gone straight through.
    EXPECT_TRUE(ImageSector(image_, last) == data.substr(0, 512)) << "and the card has it at once";
}

TEST_F(SdDriverTest, DriverRequestsAndRoutinesReportEveryFailure)
{
    BootFormatted();
    uint8_t buffer[512] = {};
    uint32_t zero = 99;
    UINT unknown = 99, busy = 99;
    uint8_t flags = 0;
    // Static because ThreadX keeps a thread's control block in its list of created threads even
    // after the thread's function has returned.
    static TX_THREAD holder;
    ASSERT_TRUE(InThread(
        [&]
        {
            // A count of zero sectors is an error, answered with 1, not an empty success.
            zero = sd_card_read_sector(&Info(), 600, 0, buffer);
            unknown = Request(9, 0, 1, buffer);
            // Another thread holds the logic lock: the read fails at once.
            tx_thread_create(
                &holder, "lock holder",
                [](ULONG_PTR)
                {
                    // Held across the sleep, so the lock is still taken when the test thread
                    // issues its read.
                    tx_mutex_get(&Info().LogicMutex, TX_WAIT_FOREVER);
                    tx_thread_sleep(100);
                    tx_mutex_put(&Info().LogicMutex);
                },
                0, nullptr, 0, 5, 5, TX_NO_TIME_SLICE, TX_AUTO_START);
            // Cleared first, so the stream-invalid flag found afterwards was set by the failing
            // read. The holder must already own the lock at this point.
            Info().byFlags = 0;
            busy = Request(FX_DRIVER_READ, 600, 1, buffer);
            flags = Info().byFlags;
            // Longer than the holder's 100 ticks, so the lock is free again before the test goes
            // on.
            tx_thread_sleep(150);
        }));
    EXPECT_EQ(zero, 1u);
    EXPECT_EQ(unknown, FX_IO_ERROR);
    // Request presets the status to FX_IO_ERROR, so the status alone would not show that the
    // driver saw the request; this message does.
    EXPECT_EQ(Count("Invalid Driver Request\r\n"), 1u);
    EXPECT_EQ(busy, FX_IO_ERROR);
    EXPECT_EQ(flags & SD_FLAG_STREAM_INVALID, SD_FLAG_STREAM_INVALID);
    EXPECT_EQ(Count("unable to get mutex read\r\n"), 1u);
}

// Faults are injected below the driver and observed above the file system: a fault that outlasts
// the tries must come out of the file call, a shorter one must stay hidden.
TEST_F(SdDriverTest, InjectedReadAndWriteFaultsReachTheCallers)
{
    BootFormatted();
    const std::string data = Pattern(300000, 13);
    UINT wrote = 99, read_fault = 99, read_again = 99, write_fault = 99, flush_fault = 99, flush_again = 99;
    std::string back(data.size(), '\0');
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_FILE file;
            fx_file_create(Media(), "DATA.BIN");
            fx_file_open(Media(), &file, "DATA.BIN", FX_OPEN_FOR_WRITE);
            wrote = fx_file_write(&file, data.data(), static_cast<ULONG>(data.size()));
            fx_file_close(&file);

            // Every try of a read fails: the caller gets the I/O error, not data.
            board::sd_logic_fail_reads(0xFFFFFFFFu);
            fx_file_open(Media(), &file, "DATA.BIN", FX_OPEN_FOR_READ);
            ULONG actual = 0;
            read_fault = fx_file_read(&file, back.data(), static_cast<ULONG>(back.size()), &actual);
            // Four failing blocks are within the driver's five tries.
            board::sd_logic_fail_reads(4);
            // The read starts over from the beginning, wherever the failed one left the file's
            // position.
            fx_file_seek(&file, 0);
            read_again = fx_file_read(&file, back.data(), static_cast<ULONG>(back.size()), &actual);
            fx_file_close(&file);

            board::sd_logic_fail_writes(0xFFFFFFFFu);
            fx_file_open(Media(), &file, "DATA.BIN", FX_OPEN_FOR_WRITE);
            write_fault = fx_file_write(&file, data.data(), 65536);
            // A piece short of a sector waits in the file system's memory: the flush fails.
            fx_file_open(Media(), &file, "DATA.BIN", FX_OPEN_FOR_WRITE);
            fx_file_write(&file, data.data(), 32);
            flush_fault = fx_media_flush(Media());
            board::sd_logic_fail_writes(0);
            fx_file_close(&file);
            // With writes allowed again the media must still be usable: the earlier failure may
            // not stick to later flushes.
            flush_again = fx_media_flush(Media());
        }));
    EXPECT_EQ(wrote, FX_SUCCESS);
    EXPECT_EQ(read_fault, FX_IO_ERROR);
    // A lower bound, because the four blocks failed for the second read can add lines of their
    // own.
    EXPECT_GE(Count("read error:"), 5u);
    EXPECT_EQ(read_again, FX_SUCCESS);
    EXPECT_TRUE(SameBytes(back, data));
    EXPECT_EQ(write_fault, FX_IO_ERROR);
    EXPECT_NE(flush_fault, FX_SUCCESS);
    EXPECT_GE(Count("write error:"), 5u);
    EXPECT_EQ(flush_again, FX_SUCCESS);
    EXPECT_TRUE(FsckClean(image_, true));
    // The failing writes leave the file as the card held it: the file system forgot the bytes it
    // held for the card (pieces of its partly filled last sector), which no later flush writes.
    EXPECT_TRUE(SameBytes(Mtype(image_, "/DATA.BIN"), data));
}

// Sequential reads of a contiguous file should cost one queued run, however many requests they are
// split into. The counters are compared over the first half, then again around a write in the
// middle.
TEST_F(SdDriverTest, ReadAheadStreamsAContiguousFileAsOneRun)
{
    image_ = dir_ + "/card.img";
    MakeImage(image_, 300000, 233, "-F 16 -s 8");
    const std::string data = Pattern(1 << 20, 14);
    WriteFile(dir_ + "/big", data);
    std::string out;
    ASSERT_EQ(Shell("mcopy " + Mtools(image_) + " " + Quote(dir_ + "/big") + " ::/BIG.BIN", &out), 0) << out;
    BootWithCard(image_);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();

    std::string back;
    board::SdLogicCounters before{}, after{};
    board::SdLogicCounters restart_before{}, restart_after{};
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_FILE file;
            ASSERT_EQ(fx_file_open(Media(), &file, "BIG.BIN", FX_OPEN_FOR_READ), FX_SUCCESS);
            before = board::sd_logic_counters();
            // Sector by sector: every request after the first finds its sector in the stream.
            char piece[512];
            for (size_t at = 0; at < data.size(); at += sizeof piece)
            {
                ULONG actual = 0;
                ASSERT_EQ(fx_file_read(&file, piece, sizeof piece, &actual), FX_SUCCESS);
                back.append(piece, actual);
                // Reached exactly once: 524288 is a multiple of the 512-byte step. By then 1025
                // sectors have been read.
                if (at == data.size() / 2)
                {
                    after = board::sd_logic_counters();
                    // A write between two reads: the next read restarts the stream.
                    restart_before = after;
                    static FX_FILE other;
                    fx_file_create(Media(), "OTHER.BIN");
                    fx_file_open(Media(), &other, "OTHER.BIN", FX_OPEN_FOR_WRITE);
                    fx_file_write(&other, data.data(), 4096);
                    fx_file_close(&other);
                    ASSERT_EQ(fx_file_read(&file, piece, sizeof piece, &actual), FX_SUCCESS);
                    back.append(piece, actual);
                    // The read just above took one piece out of the loop's turn. Without this step
                    // the loop would read once more after the file's end, and that read's status
                    // would fail the assertion.
                    at += sizeof piece;
                    restart_after = board::sd_logic_counters();
                }
            }
            fx_file_close(&file);
        }));
    EXPECT_TRUE(SameBytes(back, data));
    EXPECT_EQ(after.runs_queued - before.runs_queued, 1u) << "one run up to the chain's end";
    // One run and one cancel for 1025 requests: those that found their sector in the stream
    // started nothing new.
    EXPECT_EQ(after.cancels - before.cancels, 1u);
    EXPECT_GT(restart_after.cancels, restart_before.cancels) << "the stream restarted after the write";
}

// Makes the read-ahead follow broken cluster chains. The data is checked twice, as the firmware
// reads it and as mtools reads it from the image.
TEST_F(SdDriverTest, FragmentedFilesReadBackAsMtoolsSeesThem)
{
    BootFormatted();
    // Two files grown in turns share the card cluster by cluster.
    const std::string a = Pattern(16384 * 9 + 100, 15);
    // A takes ten clusters and B eight. The turns lay them out as A B A B and so on for eight
    // rounds, then A's last two clusters follow each other, so A has 8 + 1 = 9 fragments, the
    // figure expected below.
    const std::string b = Pattern(16384 * 7 + 5, 16);
    std::string back_a, back_b;
    board::SdLogicCounters before{}, after{};
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_FILE fa, fb;
            fx_file_create(Media(), "A.BIN");
            fx_file_create(Media(), "B.BIN");
            for (size_t at = 0; at < std::max(a.size(), b.size()); at += 16384)
            {
                for (auto [file, name, data] : {std::tuple{&fa, "A.BIN", &a}, std::tuple{&fb, "B.BIN", &b}})
                {
                    if (at >= data->size())
                        continue;
                    // FileX opens a file for writing at its end, so each turn appends its piece
                    // without a seek.
                    fx_file_open(Media(), file, name, FX_OPEN_FOR_WRITE);
                    fx_file_write(file, data->data() + at,
                                  static_cast<ULONG>(std::min<size_t>(16384, data->size() - at)));
                    fx_file_close(file);
                }
            }
            std::vector<char> buffer(a.size() + 1);
            for (auto [file, name, out] :
                 {std::tuple{&fa, "A.BIN", &back_a}, std::tuple{&fb, "B.BIN", &back_b}})
            {
                fx_file_open(Media(), file, name, FX_OPEN_FOR_READ);
                if (out == &back_a)
                    before = board::sd_logic_counters();
                ULONG actual = 0;
                // Pieces of a cluster and a half: requests begin inside clusters.
                for (;;)
                {
                    // The end of the file normally ends the loop. A real error ends it as well and
                    // then shows as missing bytes in the comparison.
                    if (fx_file_read(file, buffer.data(), 24576, &actual) != FX_SUCCESS)
                        break;
                    out->append(buffer.data(), actual);
                }
                if (out == &back_a)
                    after = board::sd_logic_counters();
                fx_file_close(file);
            }
        }));
    EXPECT_TRUE(SameBytes(back_a, a));
    EXPECT_TRUE(SameBytes(back_b, b));
    EXPECT_GE(after.runs_queued - before.runs_queued, 9u) << "one run per fragment";
    EXPECT_TRUE(SameBytes(Mtype(image_, "/A.BIN"), a));
    EXPECT_TRUE(SameBytes(Mtype(image_, "/B.BIN"), b));
    EXPECT_TRUE(FsckClean(image_));
}

// Opens the media twice, first without a card and then with a card the logic does not support.
// Each failed open must delete the lock it created, so that the next open can create it again.
TEST_F(SdDriverTest, CardWithoutSupportOrWithoutCardDoesNotOpen)
{
    Boot();
    UINT none = 99, unsupported = 99;
    ASSERT_TRUE(InThread([&] { none = g_FileSystem_SD.media_open(); }));
    EXPECT_NE(none, FX_SUCCESS);
    EXPECT_EQ(Count("_fx_sd_card_driver: no sd card detected\r\n"), 1u);
    EXPECT_EQ(Info().bLogicMutexCreated, 0) << "the lock is deleted";
    // The model answers with an error text, so an empty one means the card is in. With a card
    // present the second open gets past the detection and fails at the support check.
    ASSERT_EQ(board::sd_logic_insert(dir_ + "/sdcard.img", 64), "");
    board::sd_logic_set_sd_support(false);
    ASSERT_TRUE(InThread([&] { unsupported = g_FileSystem_SD.media_open(); }));
    EXPECT_NE(unsupported, FX_SUCCESS);
    EXPECT_EQ(Count("_fx_sd_card_driver: sd card not supported by logic\r\n"), 1u);
    EXPECT_EQ(Info().bLogicMutexCreated, 0);
}

// The formatter must refuse before it changes anything, so each refusal is checked by its code,
// its message, the card's bytes and the media still being open.
TEST_F(SdDriverTest, FormatterRefusesWrongSizesAndModes)
{
    image_ = dir_ + "/card.img";
    // A 1.5 GB card of mkfs.fat: it mounts, but no layout fits it.
    MakeImage(image_, 3000000, 63, "-F 16 -s 64");
    BootWithCard(image_);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    // The first 1 MiB is 2048 sectors. Both layouts the formatter writes keep their boot sectors,
    // tables and root directory within it, so a format that had begun would show here.
    const std::string before = ImageBytes(image_, 0, 1 << 20);
    uint32_t automatic = 99, small_layout = 99, unknown = 99;
    ASSERT_TRUE(InThread(
        [&]
        {
            automatic = sd_new_card_format(&Info(), SD_FORMAT_AUTOMATIC);
            small_layout = sd_new_card_format(&Info(), SD_FORMAT_512MB);
            unknown = sd_new_card_format(&Info(), 7);
        }));
    EXPECT_EQ(automatic, SD_FORMAT_WRONG_SIZE);
    EXPECT_NE(ConsoleText().find("\n\n NO FORMAT -- UNSUPPORTED SD Card Size: approx 1535 MByte card\r\n"),
              std::string::npos)
        << ConsoleText();
    EXPECT_EQ(small_layout, SD_FORMAT_WRONG_SIZE);
    EXPECT_NE(ConsoleText().find("INCOMPATIBLE SD Card Size"), std::string::npos);
    EXPECT_EQ(unknown, SD_FORMAT_UNKNOWN_MODE);
    EXPECT_NE(ConsoleText().find("\r\n!! NO FORMAT -- UNSUPPORTED FORMAT MODE !!\r\n"), std::string::npos);
    EXPECT_TRUE(ImageBytes(image_, 0, 1 << 20) == before) << "nothing was written";
    EXPECT_EQ(Media()->fx_media_id, FX_MEDIA_ID) << "the media stays open";
}

// A FAT32 card can be read, but the automatic format gives up on it. Unlike a refusal for size,
// this one happens with the media closed, so it must be opened again with the files intact.
TEST_F(SdDriverTest, Fat32CardMountsAndIsNotReformattedAsFat16)
{
    image_ = dir_ + "/card.img";
    // One sector per cluster gives the volume far more than the 65525 clusters from which FAT32
    // begins. With eight sectors per cluster, 400000 sectors would give fewer than 50000.
    MakeImage(image_, 400000, 2048, "-F 32 -s 1");
    const std::string data = Pattern(100000, 17);
    WriteFile(dir_ + "/f", data);
    std::string out;
    ASSERT_EQ(Shell("mcopy " + Mtools(image_) + " " + Quote(dir_ + "/f") + " ::/F32.BIN", &out), 0) << out;
    BootWithCard(image_);
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    EXPECT_EQ(Info().byFatType, SD_FAT32);
    std::string back(data.size(), '\0');
    uint32_t format = 99;
    ASSERT_TRUE(InThread(
        [&]
        {
            static FX_FILE file;
            ULONG actual = 0;
            fx_file_open(Media(), &file, "F32.BIN", FX_OPEN_FOR_READ);
            fx_file_read(&file, back.data(), static_cast<ULONG>(back.size()), &actual);
            fx_file_close(&file);
            format = sd_new_card_format(&Info(), SD_FORMAT_AUTOMATIC);
        }));
    EXPECT_TRUE(SameBytes(back, data));
    EXPECT_EQ(format, SD_FORMAT_FAILED);
    EXPECT_NE(ConsoleText().find("\r!! FAT32 DETECTED - THIS FORMATTING NOT CURRENTLY SUPPORTED !!\r\n"
                                 "\r\tPlease Run a   format -f1 (512M DEFAULT) or\r\n"
                                 "\r\t               format -f2 (2G DEFAULT) \r\n"),
              std::string::npos)
        << ConsoleText();
    EXPECT_EQ(Media()->fx_media_id, FX_MEDIA_ID) << "reopened as it was";
    EXPECT_TRUE(SameBytes(Mtype(image_, "/F32.BIN"), data));
}

// This mode writes only the partition table's sector and the partition's boot sector. They are
// compared byte by byte with records built independently of the firmware.
TEST_F(SdDriverTest, RestoredBootSectorsAreTheDefaultImages)
{
    BootFormatted();
    uint32_t result = 99;
    ASSERT_TRUE(InThread([&] { result = sd_new_card_format(&Info(), SD_FORMAT_RESTORE_BOOT_SECTORS); }));
    EXPECT_EQ(result, SD_FORMAT_OK);
    EXPECT_NE(Media()->fx_media_id, FX_MEDIA_ID) << "the media is closed until the card is formatted";
    // Python's own layout of the two records.
    const std::string script =
        "import struct,sys\n"
        "m=bytearray(512); m[447:450]=bytes([3,0x2d,0]); m[450]=6; m[451:454]=bytes([8,0xe8,0xe2])\n"
        "struct.pack_into('<II',m,454,233,1002263); m[510:512]=b'\\x55\\xaa'\n"
        "p=bytearray(512); p[0:3]=bytes([0xeb,0x3c,0x90]); p[3:11]=b' '*8\n"
        "struct.pack_into('<HBHBHHBHHHII',p,11,512,32,1,2,512,0,0xf8,123,63,16,233,1002263)\n"
        "p[36]=0x80; p[38]=0x29; struct.pack_into('<I',p,39,0xFC303DA9); p[43:54]=b'NO NAME    '\n"
        "p[54:62]=b'FAT16   '; p[510:512]=b'\\x55\\xaa'\n"
        "sys.stdout.write((bytes(m)+bytes(p)).hex())\n";
    std::string hex;
    // The script's figures agree with the layout of a fresh card: 1002263 sectors less 1 reserved,
    // 2 * 123 for the tables and 32 for the root directory leave 1001984, or 31312 clusters of 32
    // sectors.
    ASSERT_EQ(Shell("/usr/bin/python3 -c " + Quote(script), &hex), 0) << hex;
    std::string expected;
    // Two digits make one byte, so 2048 digits give 1024 bytes: the first 512 belong to card
    // sector 0, the rest to sector 233. The bound drops a single digit left over at the end.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        expected += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_TRUE(SameBytes(ImageSector(image_, 0), expected.substr(0, 512)));
    EXPECT_TRUE(SameBytes(ImageSector(image_, 233), expected.substr(512, 512)));
}
