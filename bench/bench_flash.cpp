// Flash compaction benchmark: what an add costs when the flash's standard drive has no erased
// room left and the add first moves the live files together over the deleted ones' space.
// The flash is the one a factory controller has after its boot (the program boots a fresh state
// folder once), then filled as a host's report opens left it: copy after copy of DIRECTORY.XML
// and STATUS.XML (the booted controller's own, stored with the reports' flag letter) until the
// drive is full of dead copies. Then SYSTEM.XML (the booted one) is saved through the firmware's
// call, mon_tfsadd: while it still fits (the baseline), and once more when it no longer does
// (the compaction). Each run fills the drive again. The same is measured with a live file of
// 1, 2 and 4 MB beside the factory files, so that the figures show what the cost follows: the
// bytes the compaction moves and the dead space it erases, each save's bytes written (the
// process's write calls, /proc/self/io); beside them the raw host cost of writing a file of the
// image's size beside another and renaming it over it, with a sync (what each compaction cost
// when it wrote the image whole).
// Then a host's files fill the standard drive up to the room the controller keeps for its own
// files (a reserve of 128 KB to 2 MB), and SYSTEM.XML is saved again and again, as at every
// dimming: the bytes written per save and the saves between two compactions (a drive is compacted
// whenever an add needs its dead space, so the reserve sets how often).
// Last, the reserve as the firmware computes it (flash_reserve: no card, the factory logmax) with
// an in-place upload open: its working file made by the upload's own call, then a host's files
// filling the drive as far as the room rule lets them (flash_add_within), then the saves, which
// must all be taken while the working file holds its room.
// Prints medians; not a test.
//
//   bench_flash [PATH_TO_SIGNFW]     (default: the program built beside it)
//   FLASH_BENCH_RUNS=N               compactions per live size (default 9)
//   FLASH_BENCH_SAVES=N              saves per reserve (default 5000)
#include "bench_support.h"
#include "flash_pieces.h"
#include "flash_room.h"
#include "monitor_tfs.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace
{

using Clock = std::chrono::steady_clock;

// The flash image file holds the whole flash.
constexpr uint32_t kImageBytes = monhost::kFlashSize;
constexpr uint32_t kHeaderBytes = monhost::kTfsHeaderSize;
constexpr int kBootSeconds = 40;
constexpr int kLoopbackNetwork = 62;
const std::vector<uint32_t> kExtraLive = {0, 1u << 20, 2u << 20, 4u << 20};

// A flash file's data padded as it is stored (the header comes on top).
uint32_t padded(uint32_t size)
{
    return (size + 15) / 16 * 16;
}

long free_bytes()
{
    return mon_tfsctrl(TFS_CTRL_FREEBYTES, 0, 0);
}

long dead_bytes()
{
    return mon_tfsctrl(TFS_CTRL_DEADBYTES, 0, 0);
}

struct FlashFile
{
    std::string name;
    const char* flags;
    std::vector<unsigned char> data;

    bool fits() const
    {
        return free_bytes() >= static_cast<long>(padded(static_cast<uint32_t>(data.size())));
    }
    int add() const
    {
        return mon_tfsadd(name.c_str(), nullptr, flags, data.data(), static_cast<int>(data.size()));
    }
};

// A file of the booted flash, to be stored again with those flag letters.
bool booted_file(const char* szName, const char* szFlags, FlashFile* pFile)
{
    const tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
    {
        std::fprintf(stderr, "the booted flash has no %s\n", szName);
        return false;
    }
    const unsigned char* pData = tfshdr_data(pHeader);
    *pFile = {szName, szFlags, std::vector<unsigned char>(pData, pData + tfshdr_datalen(pHeader))};
    return true;
}

// What a compaction of the standard drive copies: the live records outside the protected drive.
uint64_t standard_live_bytes()
{
    uint64_t bytes = 0;
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
        if (tfshdr_address(pHeader) < TFS_PROTECTED_BASE)
            bytes += kHeaderBytes + padded(static_cast<uint32_t>(tfshdr_size(pHeader)));
    return bytes;
}

double thread_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Bytes this process has handed to write calls so far.
uint64_t bytes_written()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

// One add, timed on the wall clock and on this thread's processor time.
struct Timed
{
    int rc = 0;
    double wall_s = 0;
    double cpu_s = 0;
};

Timed timed_add(const FlashFile& file)
{
    Timed t;
    const double cpu0 = thread_cpu_seconds();
    const Clock::time_point w0 = Clock::now();
    t.rc = file.add();
    t.wall_s = std::chrono::duration<double>(Clock::now() - w0).count();
    t.cpu_s = thread_cpu_seconds() - cpu0;
    return t;
}

struct Figures
{
    std::vector<double> fits_wall, fits_cpu, compact_wall, compact_cpu, moved, dead, records, fits_bytes,
        compact_bytes;
};

// The process's first compaction also has the memory its writes are gathered in.
double g_firstCompaction = -1;

// Fills the drive with report copies until SYSTEM.XML's save only just fits; saves it while it
// fits (the baseline), then once more, which compacts. False when an add failed or did not do
// what the run needs of it.
bool one_run(const std::vector<FlashFile>& reports, const FlashFile& system, Figures* pFigures)
{
    const long reportRoom =
        static_cast<long>(padded(static_cast<uint32_t>(reports[0].data.size()))) + kHeaderBytes;
    const long systemRoom = static_cast<long>(padded(static_cast<uint32_t>(system.data.size())));
    long records = 0;
    for (size_t i = 0; free_bytes() >= reportRoom + systemRoom; ++i, ++records)
        if (reports[i % reports.size()].add() != 0)
        {
            std::fprintf(stderr, "a report copy was refused\n");
            return false;
        }
    int saves = 0;
    while (system.fits())
    {
        const long deadBefore = dead_bytes();
        const uint64_t writtenBefore = bytes_written();
        const Timed t = timed_add(system);
        pFigures->fits_bytes.push_back(static_cast<double>(bytes_written() - writtenBefore));
        if (t.rc != 0 || dead_bytes() <= deadBefore)
        {
            std::fprintf(stderr, "a save that fits failed (%d) or compacted\n", t.rc);
            return false;
        }
        pFigures->fits_wall.push_back(t.wall_s);
        pFigures->fits_cpu.push_back(t.cpu_s);
        ++saves;
    }
    if (saves == 0)
    {
        std::fprintf(stderr, "the fill left no room for one save\n");
        return false;
    }
    const uint64_t moved = standard_live_bytes();
    const long deadBefore = dead_bytes();
    const uint64_t writtenBefore = bytes_written();
    const Timed t = timed_add(system);
    pFigures->compact_bytes.push_back(static_cast<double>(bytes_written() - writtenBefore));
    // The compaction dropped every dead record; the save then left only its old copy dead.
    if (t.rc != 0 || dead_bytes() >= deadBefore ||
        dead_bytes() > static_cast<long>(kHeaderBytes + systemRoom))
    {
        std::fprintf(stderr, "the save that does not fit failed (%d) or did not compact\n", t.rc);
        return false;
    }
    if (g_firstCompaction < 0)
        g_firstCompaction = t.wall_s;
    pFigures->compact_wall.push_back(t.wall_s);
    pFigures->compact_cpu.push_back(t.cpu_s);
    pFigures->moved.push_back(static_cast<double>(moved));
    pFigures->dead.push_back(static_cast<double>(deadBefore));
    pFigures->records.push_back(static_cast<double>(records));
    return true;
}

// The host alone: a file of the image's size written beside another, synced and renamed over it,
// as the flash layer replaces its image file whole.
double raw_replace_seconds(const std::string& folder, const std::vector<unsigned char>& bytes)
{
    const std::string path = folder + "/raw.img";
    const std::string beside = path + ".new";
    const Clock::time_point w0 = Clock::now();
    const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(beside.c_str(), path.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - w0).count();
}

double ms(double seconds)
{
    return seconds * 1000.0;
}

long new_file_room()
{
    return mon_tfsctrl(TFS_CTRL_NEWFILEROOM, TFS_DRIVE_STANDARD, 0);
}

// The monitor started again on the state folder with its flash defragmented.
bool restart_defragmented(const std::string& state)
{
    monitor_set_scratch_register(1);
    monitor_stop();
    return bench::StartMonitor(state);
}

// Saves SYSTEM.XML up to `saves` times: how many were taken, the compactions among them (a save
// that compacted leaves less dead space than it found) and their times and bytes written.
struct Saves
{
    int saved = 0;
    int compactions = 0;
    std::vector<double> compactWall, compactBytes;
    uint64_t written = 0;
    double wall = 0;
};

Saves save_again_and_again(const FlashFile& system, int saves)
{
    Saves out;
    const uint64_t before = bytes_written();
    const Clock::time_point w0 = Clock::now();
    for (; out.saved < saves; ++out.saved)
    {
        const long deadBefore = dead_bytes();
        const uint64_t writtenBefore = bytes_written();
        const Timed t = timed_add(system);
        if (t.rc != 0)
            break;
        if (dead_bytes() < deadBefore)
        {
            out.compactions++;
            out.compactWall.push_back(t.wall_s);
            out.compactBytes.push_back(static_cast<double>(bytes_written() - writtenBefore));
        }
    }
    out.wall = std::chrono::duration<double>(Clock::now() - w0).count();
    out.written = bytes_written() - before;
    return out;
}

// A host's files fill the standard drive as far as its uploads may (each no larger than the room
// less the reserve), then SYSTEM.XML is saved up to `saves` times: false when the run could not
// be set up.
bool reserve_run(const std::string& state, long reserve, const FlashFile& system, int saves)
{
    if (!restart_defragmented(state))
        return false;
    std::vector<unsigned char> hostData(1u << 20);
    for (size_t i = 0; i < hostData.size(); ++i)
        hostData[i] = static_cast<unsigned char>((i * 13) % 251);
    int hostFiles = 0;
    for (long room = new_file_room() - reserve; room >= 4096; room = new_file_room() - reserve)
    {
        const std::string name = "HOST" + std::to_string(hostFiles++) + ".BIN";
        const int size = static_cast<int>(std::min<long>(room, static_cast<long>(hostData.size())));
        if (mon_tfsadd(name.c_str(), nullptr, "", hostData.data(), size) != 0)
        {
            std::fprintf(stderr, "a host file of %d bytes was refused\n", size);
            return false;
        }
    }
    const long erased = free_bytes() + kHeaderBytes;
    const Saves s = save_again_and_again(system, saves);
    std::printf("reserve %5ld KB (%d host files, %ld bytes erased): %5d of %d saves ", reserve / 1024,
                hostFiles, erased, s.saved, saves);
    if (s.saved < saves)
        std::printf("(then refused: no room left) ");
    const double perSave = s.saved > 0 ? static_cast<double>(s.written) / s.saved : 0.0;
    std::printf("with %d compactions (%.0f saves each; %.2f ms and %.0f bytes written each, medians); %.0f "
                "bytes written per save, %.1f times a %u-byte save that fits; %.3f ms per save\n",
                s.compactions, s.compactions > 0 ? static_cast<double>(s.saved) / s.compactions : 0.0,
                ms(bench::Median(s.compactWall)), bench::Median(s.compactBytes), perSave,
                perSave / static_cast<double>(kHeaderBytes + system.data.size() + 8),
                static_cast<unsigned>(kHeaderBytes + system.data.size() + 8),
                s.saved > 0 ? ms(s.wall) / s.saved : 0.0);
    for (int i = 0; i < hostFiles; ++i)
        mon_tfsunlink(("HOST" + std::to_string(i) + ".BIN").c_str());
    return true;
}

// The reserve flash_reserve() keeps with an in-place upload of `upload` bytes open: false when
// the run could not be set up.
bool upload_open_run(const std::string& state, uint32_t upload, const FlashFile& system, int saves)
{
    if (!restart_defragmented(state))
        return false;
    FLASH_PIECES working;
    if (flash_pieces_begin(&working, "UPLOAD.BIN", upload, "") != FlashWrite::Stored)
    {
        std::fprintf(stderr, "the upload's working file of %u bytes was refused\n", upload);
        return false;
    }
    std::vector<unsigned char> hostData(1u << 20);
    for (size_t i = 0; i < hostData.size(); ++i)
        hostData[i] = static_cast<unsigned char>((i * 13) % 251);
    int hostFiles = 0;
    for (uint32_t room = flash_room(nullptr); room >= 4096; room = flash_room(nullptr))
    {
        const std::string name = "HOST" + std::to_string(hostFiles++) + ".BIN";
        const uint32_t size = std::min<uint32_t>(room, static_cast<uint32_t>(hostData.size()));
        if (flash_add_within(name.c_str(), size, "", hostData.data(), size) != FlashWrite::Stored)
        {
            std::fprintf(stderr, "a host file of %u bytes was refused\n", size);
            return false;
        }
    }
    const uint32_t reserve = flash_reserve();
    const long erased = free_bytes() + kHeaderBytes;
    const Saves s = save_again_and_again(system, saves);
    const double perSave = s.saved > 0 ? static_cast<double>(s.written) / s.saved : 0.0;
    std::printf(
        "flash_reserve() %u bytes, an in-place upload's working file of %u bytes open (%d host files, %ld "
        "bytes erased): %d of %d saves with %d compactions (%.2f ms and %.0f bytes written each, medians); "
        "%.0f bytes written per save; %.3f ms per save\n",
        static_cast<unsigned>(reserve), upload, hostFiles, erased, s.saved, saves, s.compactions,
        ms(bench::Median(s.compactWall)), bench::Median(s.compactBytes), perSave,
        s.saved > 0 ? ms(s.wall) / s.saved : 0.0);
    flash_pieces_drop(&working);
    for (int i = 0; i < hostFiles; ++i)
        mon_tfsunlink(("HOST" + std::to_string(i) + ".BIN").c_str());
    return s.saved == saves;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argc > 1 ? argv[1] : SIGNFW_PROGRAM;
    const int runs = bench::RunsFromEnvironment("FLASH_BENCH_RUNS", 9);
    const int saves = bench::RunsFromEnvironment("FLASH_BENCH_SAVES", 5000);

    bench::ScratchFolder scratch("bench-flash-XXXXXX");
    if (scratch.path().empty())
        return 1;
    const std::string state = scratch.path() + "/state";
    if (!bench::RunController(program, state, kBootSeconds, kLoopbackNetwork).ok)
    {
        std::fprintf(stderr, "%s did not boot on %s\n", program.c_str(), state.c_str());
        return 1;
    }
    if (!bench::StartMonitor(state))
        return 1;
    // The reports are stored as the controller stores them, volatile ("v"); SYSTEM.XML plain.
    std::vector<FlashFile> reports(2);
    FlashFile system;
    if (!booted_file("DIRECTORY.XML", "v", &reports[0]) || !booted_file("STATUS.XML", "v", &reports[1]) ||
        !booted_file("SYSTEM.XML", "", &system))
        return 1;
    std::printf("booted flash: DIRECTORY.XML %zu bytes, STATUS.XML %zu bytes, SYSTEM.XML %zu bytes; "
                "%ld bytes free, %ld dead, %llu live in the standard drive\n",
                reports[0].data.size(), reports[1].data.size(), system.data.size(), free_bytes(),
                dead_bytes(), static_cast<unsigned long long>(standard_live_bytes()));
    if (reports[1].data.size() > reports[0].data.size())
        std::swap(reports[0], reports[1]); // the larger first: the fill leaves room for either

    for (const uint32_t extra : kExtraLive)
    {
        if (extra > 0)
        {
            // One live file of that size in place of the last; its add may itself compact (not
            // timed).
            mon_tfsunlink("LIVE.BIN");
            FlashFile live{"LIVE.BIN", "", std::vector<unsigned char>(extra)};
            for (size_t i = 0; i < live.data.size(); ++i)
                live.data[i] = static_cast<unsigned char>((i * 7) % 251);
            if (live.add() != 0)
            {
                std::fprintf(stderr, "a live file of %u bytes was refused\n", extra);
                return 1;
            }
        }
        Figures figures;
        for (int run = 0; run < runs; ++run)
            if (!one_run(reports, system, &figures))
                return 1;
        const double fits = bench::Median(figures.fits_wall);
        const double compacts = bench::Median(figures.compact_wall);
        std::printf("live %7.0f KB, dead %7.0f KB in %5.0f report copies: save that fits %8.3f ms "
                    "(cpu %.3f ms, median of %zu); save that compacts %7.2f ms (cpu %6.2f ms); ratio %.0f; "
                    "wrote %.0f bytes (a save that fits: %.0f); medians of %d\n",
                    bench::Median(figures.moved) / 1024, bench::Median(figures.dead) / 1024,
                    bench::Median(figures.records), ms(fits), ms(bench::Median(figures.fits_cpu)),
                    figures.fits_wall.size(), ms(compacts), ms(bench::Median(figures.compact_cpu)),
                    fits > 0 ? compacts / fits : 0.0, bench::Median(figures.compact_bytes),
                    bench::Median(figures.fits_bytes), runs);
    }

    std::printf("the first compaction of the process, which also has the memory its writes are gathered in: "
                "%.2f ms\n",
                ms(g_firstCompaction));
    const std::vector<unsigned char> image(kImageBytes, 0xFF);
    std::vector<double> raw;
    for (int run = 0; run < runs; ++run)
        raw.push_back(raw_replace_seconds(scratch.path(), image));
    std::printf("raw host: a %u-byte file written beside another, synced and renamed over it: %.2f ms; "
                "median of %d\n",
                kImageBytes, ms(bench::Median(raw)), runs);

    mon_tfsunlink("LIVE.BIN");
    for (const long reserve : {128L << 10, 256L << 10, 512L << 10, 1L << 20, 2L << 20})
        if (!reserve_run(state, reserve, system, saves))
            return 1;
    for (const uint32_t upload : {0u, 325664u, 1u << 20})
        if (!upload_open_run(state, upload, system, saves))
            return 1;
    return 0;
}
