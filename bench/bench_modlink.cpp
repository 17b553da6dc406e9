// Module-link loader benchmark: a translation table of several MB (900,000 24-bit words, 5.2 MB,
// written by the tests' own generator) loaded from flash through the display driver's loader
// into the link-logic model: the check pass and the load pass together, host time. Prints the
// median of several runs; it is not a test.
#include "bench_support.h"
#include "DisplayDriver.h"
#include "board.h"
#include "link_logic.h"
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
const int kRuns = std::getenv("MODLINK_BENCH_RUNS") ? std::atoi(std::getenv("MODLINK_BENCH_RUNS")) : 5;
const long kWords = std::getenv("MODLINK_BENCH_WORDS") ? std::atol(std::getenv("MODLINK_BENCH_WORDS")) : 900000;

} // namespace

int main()
{
    const bench::Host host("bench-modlink-XXXXXX");
    if (!host.Ok())
        return 1;
    host.StartBoard();
    const long size = host.AddWrittenFile("tests/unit/modulelink/link_files.py", "big-table {} " + std::to_string(kWords),
                                          "TRANSLATIONTABLE.HEX");
    if (size < 0)
        return 1;
    auto driver = std::make_unique<CDisplayDriver>();
    std::vector<double> seconds;
    for (int run = 0; run < kRuns; ++run)
    {
        const auto start = Clock::now();
        const int status = driver->m_SarnikTranslation.SendTranslationTable("TRANSLATIONTABLE.HEX", 0);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (status != 0 || board::link_translation().size() != static_cast<size_t>(kWords))
        {
            std::fprintf(stderr, "bench_modlink: the load failed (status %d)\n", status);
            return 1;
        }
    }
    std::printf("translation table: %ld words, %.1f MB file\n", kWords, size / 1048576.0);
    std::printf("load (check and write passes), median of %d: %.3f s, %.1f MB/s\n", kRuns, bench::Median(seconds),
                size / 1048576.0 / bench::Median(seconds));
    driver.reset();
    board::stop();
    monitor_stop();
    return 0;
}
