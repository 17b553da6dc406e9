// Module-link polling benchmark: a sign of 2 ports × 24 MLCs × 1,000 modules whose nodes all
// answer in the link-logic model. Prints the host time of one whole polling cycle (the
// application layer stepped tick by tick) and of one virtual second with the diagnostics thread
// running, medians of several runs; it is not a test.
#include "bench_support.h"
#include "DisplayDriver.h"
#include "Managers.h"
#include "Sarnik4DiagTask.h"
#include "Sarnik4DiagnosticsDBS.h"
#include "SarnikTranslation.h"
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
const int kRuns = std::getenv("POLL_BENCH_RUNS") ? std::atoi(std::getenv("POLL_BENCH_RUNS")) : 3;
const uint32_t kPorts = 2, kMLCs = 24, kModules = 1000;

// Fills the translation tables and the link model from the same numbers, so that the nodes that
// answer are the ones the tables describe. The tables hold counts less one: 2 ports are stored as
// 1, 24 MLCs as 23 and 1,000 modules as 999.
void Describe(TRANSLATION_TABLES& t)
{
    t.Clear();
    t.m_General.dwNumSarnikOutputs = kPorts - 1;
    for (uint32_t p = 0; p < kPorts; p++)
    {
        CONFIG_PORT& c = t.m_Port[p];
        c.dwOutputEnable = 1;
        c.dwMLCs = kMLCs - 1;
        c.dwMods = kModules - 1;
        for (uint32_t m = 0; m < kMLCs; m++)
        {
            // Modules spread over the MLCs' first outputs.
            const uint32_t n = kModules / kMLCs + (m < kModules % kMLCs ? 1 : 0);
            // 1,000 modules over 24 MLCs are 41 each with 16 left over: the first 16 MLCs take 42
            // and the other 8 take 41, 672 + 328 = 1,000. The stored values are 41 and 40.
            t.m_Node[p].aMLC[m].aOutput[0].dwNode = n - 1;
        }
        for (uint32_t m = 0; m < kMLCs; m++)
        {
            board::LinkNode node;
            // 63 words; the subscripts below are numbers from 9 to 71 less 9. The eight node
            // counts land in words 14 to 21, the Dat0 and Dat1 values alternate in words 22 to 37,
            // and dwIsacCnt goes to word 48. A changed offset must keep these ranges apart.
            std::vector<uint16_t> s(71 - 8, 0);
            const MLC_CONFIG& r = t.m_Node[p].aMLC[m];
            for (uint32_t o = 0; o < 8; o++)
            {
                s[23 + o - 9] = static_cast<uint16_t>(r.aOutput[o].dwNode);
                s[31 + 2 * o - 9] = static_cast<uint16_t>(r.aOutput[o].dwDat0Pix);
                s[32 + 2 * o - 9] = static_cast<uint16_t>(r.aOutput[o].dwDat1Pix);
            }
            s[57 - 9] = static_cast<uint16_t>(r.dwIsacCnt);
            node.data[1] = s;
            node.data[2] = std::vector<uint16_t>(50, 0x25);
            board::link_set_node(static_cast<int>(p), SK4_TYPE_MLC, m, node);
        }
        // Module addresses run from 0 to 999 on each port, matching dwMods. The payloads are
        // constant filler; their lengths are set per data index.
        for (uint32_t a = 0; a < kModules; a++)
        {
            board::LinkNode node;
            node.data[1] = std::vector<uint16_t>(18, 0x11);
            node.data[2] = std::vector<uint16_t>(24, 0x22);
            node.data[4] = std::vector<uint16_t>(32, 0x44);
            board::link_set_node(static_cast<int>(p), SK4_TYPE_MODULE, a, node);
        }
    }
}

} // namespace

int main()
{
    bench::Host host("bench-polling-XXXXXX");
    if (!host.Ok())
        return 1;
    host.StartBoard(true);
    txhost::start_scheduler();

    auto driver = std::make_unique<CDisplayDriver>();
    driver->m_byLinkFrameRate = 60;
    driver->SetSarnik4SpeedRegisters();
    TRANSLATION_TABLES& tables = driver->m_SarnikTranslation.m_Tables;
    Describe(tables);
    // Set after Describe, which clears the tables first; CreateDatabase below gets the tables
    // already filled.
    driver->m_SarnikTranslation.m_byStatus = TT_SUCCESS;
    auto db = std::make_unique<CSarnik4DiagnosticsDBS>();
    // Success is 1 here, not 0.
    if (db->CreateDatabase(&tables) != 1)
    {
        std::fprintf(stderr, "bench_modlink_polling: the database was not created\n");
        return 1;
    }
    CSarnik4DiagnosticsAPP& app = driver->m_Sarnik4DiagnosticsAPP;
    // The application layer gets a plain pointer while db keeps ownership, so db has to live as
    // long as app is stepped, including by the diagnostics thread below.
    app.UseDatabase(db.get());

    std::vector<double> cycle;
    uint64_t ticks = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        const uint32_t start = db->m_dwPollCycleCount;
        const uint64_t first = txhost::ticks();
        const auto t0 = Clock::now();
        // One application step, then one tick, until the cycle counter moves. A later run starts
        // right where the previous cycle ended, so it times a whole cycle. There is no tick limit:
        // the loop relies on the counter changing.
        while (db->m_dwPollCycleCount == start)
        {
            app.DiagnosticTaskAPP();
            txhost::advance(1);
        }
        cycle.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        // Overwritten on each run, so the printed tick count is that of the last cycle, while the
        // time is a median.
        ticks = txhost::ticks() - first;
    }
    if (app.m_MAC.m_Counters[0].dwTimeouts != 0)
        std::fprintf(stderr, "bench_modlink_polling: %u time-outs\n", app.m_MAC.m_Counters[0].dwTimeouts);
    std::printf("polling cycle of %u ports x %u MLCs x %u modules (%llu ticks), median of %d: %.3f s\n", kPorts,
                kMLCs, kModules, static_cast<unsigned long long>(ticks), kRuns, bench::Median(cycle));

    // The diagnostics thread: past its start delay, then virtual seconds one at a time.
    CSarnik4DiagTask task;
    task.Init(driver.get());
    txhost::advance(2001);
    std::vector<double> second;
    // Baseline taken after the start delay, so that the answers of the polling cycles and of the
    // delay are left out of the rate below.
    const uint32_t good = app.m_MAC.m_Counters[0].dwGood + app.m_MAC.m_Counters[1].dwGood;
    for (int run = 0; run < kRuns * 3; ++run)
    {
        const auto t0 = Clock::now();
        // 100 ticks of 10 ms are one virtual second. With the default of 3 runs, 9 seconds are
        // timed and the answers are divided by 9.
        txhost::advance(100);
        second.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const uint32_t answered = app.m_MAC.m_Counters[0].dwGood + app.m_MAC.m_Counters[1].dwGood - good;
    std::printf("one virtual second with the diagnostics thread running, median of %d: %.4f s (%.0f answers a "
                "second)\n",
                kRuns * 3, bench::Median(second), static_cast<double>(answered) / (kRuns * 3));
    std::fflush(stdout);
    // _Exit runs no destructors and flushes no streams, so the output is flushed and the host
    // folder removed by hand first.
    host.Remove();
    std::_Exit(0); // the thread runs forever: leave without tearing the kernel down under it
}
