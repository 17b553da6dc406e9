// Node firmware loader benchmark: an MLC image (written by the tests' own image writer) sent from
// flash through the link logic's boot buffer, ten passes of 0x3FFFE words each, host time. The
// loader holds the flash file as a load from the flash does (every record read only while it is
// still its file); BOOTLOAD_BENCH_UNHELD=1 sends it unheld, as an image read from the card is.
// Prints the median of several sends; it is not a test.
#include "bench_support.h"
#include "DisplayDriver.h"
#include "board.h"
#include "link_boot.h"
#include "tx_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
const int kRuns = std::getenv("BOOTLOAD_BENCH_RUNS") ? std::atoi(std::getenv("BOOTLOAD_BENCH_RUNS")) : 3;
const long kBytes = std::getenv("BOOTLOAD_BENCH_BYTES") ? std::atol(std::getenv("BOOTLOAD_BENCH_BYTES")) : 262144;
const bool kHeld =
    std::getenv("BOOTLOAD_BENCH_UNHELD") == nullptr || std::atoi(std::getenv("BOOTLOAD_BENCH_UNHELD")) == 0;

} // namespace

int main()
{
    const bench::Host host("bench-bootload-XXXXXX");
    if (!host.Ok())
        return 1;
    host.StartBoard();
    const long size = host.AddWrittenFile("tests/blackbox/node_image.py", "{} 0x1301 0x0203 " + std::to_string(kBytes),
                                          "MLC.HEX");
    if (size < 0)
        return 1;
    auto driver = std::make_unique<CDisplayDriver>();
    CSarnik4Bootload& loader = driver->m_Sarnik4Bootload;
    const tfshdr* file =
        kHeld ? flash_hold_take(&loader.m_FlashImage, mon_tfsstat("MLC.HEX")) : mon_tfsstat("MLC.HEX");
    if (file == nullptr || loader.Get_Bootload_File_Info(file, 0) != 0)
        return 1;
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; ++run)
    {
        board::link_boot_clear_passes();
        const auto start = Clock::now();
        loader.Send_Bootloader_Frames(file, 0);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (board::link_boot_passes().size() != 10)
        {
            std::fprintf(stderr, "bench_bootload: the send failed\n");
            return 1;
        }
    }
    std::printf("node image: %ld data bytes, %.1f KB file, %s\n", kBytes, size / 1024.0,
                kHeld ? "held as a flash load holds it" : "unheld");
    std::printf("10-pass boot-buffer send, median of %d: %.3f s, %.1f M words/s\n", kRuns, bench::Median(seconds),
                10.0 * 0x3FFFE / 1e6 / bench::Median(seconds));
    driver.reset();
    board::stop();
    monitor_stop();
    return 0;
}
