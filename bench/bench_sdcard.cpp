// SD-card benchmark: sequential write and read of a 4 MB file through the firmware's file calls
// on the SD-logic model (virtual time and host time), and the same copy done by mtools on the
// same card image as the reference. Prints medians of several runs; it is not a test.
#include "FileSystem_SD.h"
#include "Managers.h"
#include "board.h"
#include "monitor.h"
#include "sd_logic.h"
#include "startup.h"
#include "tx_api.h"
#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr size_t kFileSize = 4u << 20;
// SD_BENCH_BYTES sets another size in decimal. The rates are worked out from this value, so the
// job's data must be exactly this long.
const size_t kProbe =
    std::getenv("SD_BENCH_BYTES") ? std::strtoul(std::getenv("SD_BENCH_BYTES"), nullptr, 10) : kFileSize;
constexpr ULONG kPiece = 51200; // the firmware's copy piece
const int kRuns = std::getenv("SD_BENCH_RUNS") ? std::atoi(std::getenv("SD_BENCH_RUNS")) : 5;

struct Figures
{
    double virtual_s = 0; // controller time
    double host_s = 0;    // wall-clock time
};

// Takes its own copy, so the caller's list keeps its run order. With five runs the result is the
// third smallest. An even count gives the upper of the two middle values, and the list must not be
// empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Here 1 MB is 2^20 bytes, so 4 MB in 2 s gives 2.00. A time of zero, as when a small file is done
// within one tick of virtual time, gives 0 and not a division by zero.
double mb_per_s(double seconds)
{
    return seconds > 0 ? static_cast<double>(kProbe) / (1 << 20) / seconds : 0;
}

// Runs fn in a kernel thread and advances virtual time until it ends.
void in_thread(void (*fn)(ULONG_PTR), void* arg, bool* done)
{
    // Each run has a thread of its own: the kernel keeps the record of one that ended.
    static std::vector<std::unique_ptr<TX_THREAD>> threads;
    static std::vector<std::string> names;
    // The kernel holds on to the address of the control block, so each block sits on the heap,
    // where growth of the vector does not move it.
    threads.push_back(std::make_unique<TX_THREAD>());
    names.push_back("bench " + std::to_string(threads.size()));
    *done = false;
    txhost::with_cpu(
        [&]
        {
            tx_thread_create(threads.back().get(), names.back().c_str(), fn, reinterpret_cast<ULONG_PTR>(arg),
                             nullptr, 0, 10, 10, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    // Nothing else moves the clock, so the thread's waits on the card only end while this call
    // advances it. The function passed in must set the flag as its last act.
    txhost::advance_until([done] { return *done; }, 100000000);
}

// One job serves every run: the data stays, the figures are overwritten, and ok is never set back
// to true, so a single failure sticks.
struct Job
{
    std::vector<char> data;
    Figures write, read;
    bool ok = true;
    bool done = false;
};

// The thread's entry: input is the address of the Job. It writes the file, reads it back and
// compares it, timing both halves on the virtual and the host clock.
void write_and_read(ULONG_PTR input)
{
    Job* job = reinterpret_cast<Job*>(input);
    FX_MEDIA* media = &g_FileSystem_SD.m_Media;
    // Static, so the file record takes no room on the thread's stack. That is sound because
    // in_thread runs one job at a time.
    static FX_FILE file;
    // Removing the last run's file makes each run allocate its clusters anew. On the first run
    // there is nothing to delete, so the status is ignored. The flush gets this work onto the card
    // before the clocks start.
    fx_file_delete(media, "BENCH.BIN");
    fx_media_flush(media);

    uint64_t t0 = txhost::ticks();
    Clock::time_point w0 = Clock::now();
    fx_file_create(media, "BENCH.BIN");
    fx_file_open(media, &file, "BENCH.BIN", FX_OPEN_FOR_WRITE);
    // 4194304 bytes make 81 full pieces and a last one of 47104. A failed piece marks the job, and
    // the loop still goes on to the next.
    for (size_t at = 0; at < job->data.size(); at += kPiece)
        if (fx_file_write(&file, job->data.data() + at, std::min<ULONG>(kPiece, job->data.size() - at)) !=
            FX_SUCCESS)
            job->ok = false;
    // The close is inside the timed part because it can still write to the card, such as the
    // file's directory entry, and its failure counts like that of a write.
    if (fx_file_close(&file) != FX_SUCCESS)
        job->ok = false;
    // The kernel runs 100 ticks a second, so 250 ticks are 2.5 s and the finest step is 10 ms.
    job->write.virtual_s = static_cast<double>(txhost::ticks() - t0) / 100.0;
    job->write.host_s = std::chrono::duration<double>(Clock::now() - w0).count();

    std::vector<char> back(kPiece);
    size_t total = 0;
    t0 = txhost::ticks();
    w0 = Clock::now();
    fx_file_open(media, &file, "BENCH.BIN", FX_OPEN_FOR_READ);
    // A short last piece still returns success, with its length in actual; the read after it
    // reports the end of the file and leaves the loop. A real read error leaves the same way,
    // which is why the total is checked afterwards.
    for (;;)
    {
        ULONG actual = 0;
        if (fx_file_read(&file, back.data(), kPiece, &actual) != FX_SUCCESS)
            break;
        // The comparison runs within the timed part, so its cost is in the host time of the read.
        if (!std::equal(back.begin(), back.begin() + actual, job->data.begin() + static_cast<long>(total)))
            job->ok = false;
        total += actual;
    }
    fx_file_close(&file);
    job->read.virtual_s = static_cast<double>(txhost::ticks() - t0) / 100.0;
    job->read.host_s = std::chrono::duration<double>(Clock::now() - w0).count();
    if (total != job->data.size())
        job->ok = false;
    // Set last: once it is true, in_thread may return and main reads the figures.
    job->done = true;
}

// The time includes starting the shell and the program, not just the copying.
double timed_shell(const std::string& command)
{
    const Clock::time_point t0 = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "failed: %s\n", command.c_str());
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

} // namespace

int main()
{
    char pattern[] = "/tmp/signfw-bench-sdcard-XXXXXX";
    const char* tmp = ::mkdtemp(pattern);
    if (tmp == nullptr)
        return 1;
    const std::string dir = tmp;
    const std::string state = dir + "/state";
    const std::string image = dir + "/sdcard.img";

    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = state;
    // The firmware's console stays out of the results on stdout; with SD_BENCH_CONSOLE set it goes
    // to stderr.
    monitor.stdout_writer = [](const char* data, size_t length)
    {
        if (std::getenv("SD_BENCH_CONSOLE"))
            std::fwrite(data, 1, length, stderr);
    };
    if (!monitor_start(monitor))
        return 1;
    board::Settings settings;
    settings.serial.ptys = false;
    settings.card_image = image;
    settings.card_mb = 512;
    board::start(settings);
    firmware_main();

    Job job;
    job.data.resize(kProbe);
    // A fixed seed gives the same bytes on every run of the benchmark. Bits 16 to 23 of each step
    // are used: the first step gives 0xD3DC167E, so the first byte is 0xDC.
    uint32_t x = 12345;
    for (char& c : job.data)
    {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    // The boot formats the new card and mounts it.
    txhost::advance_until([] { return g_WebClientManager.m_szGuid[0] != '\0'; }, 200 * 100);
    // The wait above ends on the GUID, which says nothing about the card, so the card is asked
    // about separately.
    if (g_SystemManager.IsCardReady() == 0)
    {
        std::fprintf(stderr, "the card did not mount\n");
        return 1;
    }

    std::vector<double> wv, wh, rv, rh;
    for (int run = 0; run < kRuns; ++run)
    {
        in_thread(write_and_read, &job, &job.done);
        if (!job.ok)
        {
            std::fprintf(stderr, "run %d failed\n", run);
            return 1;
        }
        wv.push_back(job.write.virtual_s);
        wh.push_back(job.write.host_s);
        rv.push_back(job.read.virtual_s);
        rh.push_back(job.read.host_s);
    }

    // mtools on the same image: 4 MB in and out of the card's partition.
    const std::string local = dir + "/bench.bin";
    std::ofstream(local, std::ios::binary)
        .write(job.data.data(), static_cast<std::streamsize>(job.data.size()));
    // mtools takes the partition's byte offset after the @@, here 233 * 512 = 119296.
    const std::string target = "-i '" + image + "@@" + std::to_string(233 * 512) + "'";
    std::vector<double> mw, mr;
    for (int run = 0; run < kRuns; ++run)
    {
        // The -o and -n options let later runs overwrite the earlier copies without a prompt that
        // would stall the benchmark. Virtual time is not advanced during these copies.
        mw.push_back(timed_shell("mcopy -o " + target + " '" + local + "' ::/MTOOLS.BIN"));
        mr.push_back(timed_shell("mcopy -o -n " + target + " ::/MTOOLS.BIN '" + dir + "/back.bin'"));
    }

    std::printf("SD card, %zu-byte file in %u-byte pieces, medians of %d runs\n", kProbe,
                static_cast<unsigned>(kPiece), kRuns);
    std::printf("  firmware write: %7.2f MB/s controller time (%.2f s), %7.2f MB/s host time (%.3f s)\n",
                mb_per_s(median(wv)), median(wv), mb_per_s(median(wh)), median(wh));
    std::printf("  firmware read:  %7.2f MB/s controller time (%.2f s), %7.2f MB/s host time (%.3f s)\n",
                mb_per_s(median(rv)), median(rv), mb_per_s(median(rh)), median(rh));
    std::printf("  mcopy write:    %7.2f MB/s host time (%.3f s)\n", mb_per_s(median(mw)), median(mw));
    std::printf("  mcopy read:     %7.2f MB/s host time (%.3f s)\n", mb_per_s(median(mr)), median(mr));
    // _Exit neither flushes stdio nor runs destructors, so the output is flushed and the folder
    // removed by hand first.
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::_Exit(0);
}
