// Diagnostics upload benchmark: the UploadDataset of 1,000 read commands (controller, ISAC, MLC
// and module values) on a large module-link sign of 2 ports x 24 MLCs x 40 modules, built into
// the client's request builder and deflated at level 9 in one call, as the client sends it.
// Prints the medians of several runs; it is not a test.
#include "bench_support.h"
#include "DiagUploadDataset.h"
#include "HttpDiagAppLayer.h"
#include "Managers.h"
#include "SarnikTranslation.h"
#include "tx_host.h"

#include <zlib.h>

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
const int kRuns = std::getenv("DIAG_BENCH_RUNS") ? std::atoi(std::getenv("DIAG_BENCH_RUNS")) : 9;
// Together 2 x 24 x 40 = 1,920 modules, 960 on each port.
const uint32_t kPorts = 2, kMLCs = 24, kModulesPerMLC = 40, kIsacs = 10;

void Describe(TRANSLATION_TABLES& t)
{
    // The counts below are stored less one: 2 ports as 1, 24 MLCs as 23, 960 modules as 959, 10
    // ISACs as 9, and the eight modules of an output as 7.
    t.Clear();
    t.m_General.dwNumSarnikOutputs = kPorts - 1;
    for (uint32_t p = 0; p < kPorts; p++)
    {
        CONFIG_PORT& c = t.m_Port[p];
        c.dwOutputEnable = 1;
        c.dwReverseEnable = 0;
        c.dwMLCs = kMLCs - 1;
        c.dwMods = kMLCs * kModulesPerMLC - 1;
        c.dwIsacCnt = kIsacs - 1;
        for (uint32_t m = 0; m < kMLCs; m++)
        {
            // Modules on the first five outputs, eight each.
            for (uint32_t o = 0; o < 5; o++)
                t.m_Node[p].aMLC[m].aOutput[o].dwNode = kModulesPerMLC / 5 - 1;
        }
    }
}

// 1,000 read commands: 800 controller values, 84 ISAC, 100 MLC and 16 module values (the
// module ones answered at each of the 1,920 modules), over the value types of each level.
void Schedule(CDiagScheduleMngr& table)
{
    table.ClearAllEntries();
    // Every entry is a read; the callers below vary only the id, the level (ht), the group (gt),
    // the command and the value type (rt).
    auto add = [&](uint32_t id, uint8_t ht, uint8_t gt, uint16_t cmd, uint8_t rt)
    {
        CDiagScheduleEntry e;
        e.m_bRead = 1;
        e.m_dwID = id;
        e.m_byHT = ht;
        e.m_byGT = gt;
        e.m_wCMDID = cmd;
        e.m_byRT = rt;
        table.AddEntry(e);
    };
    // Paired by index with controller_rt: both are read at i % 4, so a command keeps its value
    // type, such as 145 with 12. Change the two arrays together.
    const uint16_t controller[] = {42, 145, 12, 20};
    const uint8_t controller_rt[] = {9, 12, 32, 32};
    const uint8_t mlc_rt[] = {8, 10, 12};
    uint32_t isac = 0, mlc = 0, module = 0;
    // Spreads the levels through the list instead of grouping them. The ISAC quota is used up at i
    // = 837 and the module one at i = 759; later positions of those patterns fall through to the
    // controller branch, which makes its 800. The three tests cannot match the same i, since they
    // need last digits 3, 7 and 9.
    for (uint32_t i = 0; i < 1000; i++)
    {
        const uint32_t id = 10000 + i;
        if (i % 10 == 3 && mlc < 100)
        {
            // For example, mlc = 23 gives group 1, command 2 * 3 = 6 and value type 12. Commands
            // are even, from 0 to 38.
            add(id, 3, mlc % 2, static_cast<uint16_t>(2 * (mlc % 20)), mlc_rt[mlc % 3]);
            mlc++;
        }
        else if (i % 10 == 7 && isac < 84)
        {
            add(id, 5, isac % 3, static_cast<uint16_t>(isac % 40), 9);
            isac++;
        }
        else if (i % 50 == 9 && module < 16)
        {
            // For example, module = 5 gives group 2, command 10 and value type 50; even counts
            // take type 10.
            add(id, 4, module % 3, static_cast<uint16_t>(module * 2), module % 2 != 0 ? 50 : 10);
            module++;
        }
        else
            add(id, 16, 0, controller[i % 4], controller_rt[i % 4]);
    }
}

} // namespace

int main()
{
    const bench::Host host("bench-diag-XXXXXX");
    if (!host.Ok())
        return 1;

    auto tables = std::make_unique<TRANSLATION_TABLES>();
    Describe(*tables);
    if (g_DiagDB.CreateDatabase(tables.get()) != 1)
    {
        std::fprintf(stderr, "bench_diag: the database was not created\n");
        return 1;
    }
    g_DiagDB.m_bSarnik4Database = 1;
    // The name holds an ampersand and angle brackets, characters with a meaning of their own in
    // XML.
    snprintf(g_ConfigFile.m_Config.m_szDisplayName, CONFIG_TEXT_SIZE, "%s", "Bench & Co <north>");

    auto client = std::make_unique<CHttpDiagAppLayer>();
    auto buffer = std::make_unique<CNetBuffer>();
    Schedule(client->m_ScheduleMngr);
    // Marks the whole schedule as due, with place i of the due list naming entry i, so each run
    // asks for the same commands.
    client->m_wDueCount = client->m_ScheduleMngr.m_wCount;
    for (uint16_t i = 0; i < client->m_wDueCount; i++)
        client->m_DueList[i] = i;
    // Room for the worst case of zlib's output for a full buffer, so that incompressible data
    // would still fit the single deflate call below.
    std::vector<uint8_t> out(compressBound(NET_BUFFER_SIZE));

    std::vector<double> build_ms, deflate_ms, total_ms;
    uint32_t body = 0;
    uLong packed = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        const auto t0 = Clock::now();
        // Each run starts the builder anew, because the run before left the deflated bytes as its
        // body.
        buffer->UseNetBuffer3();
        buffer->UseBodyBuffer();
        // The order of the calls is the order of the document: opening tag, the two command parts,
        // closing tag. The chain stops at the first zero, so nothing is appended after a part that
        // failed.
        const bool built =
            buffer->UseBodyBuffer("<UploadDataset>\r\n", 0) != 0 &&
            client->GetCaddonUploadRequest(*buffer, client->m_DueList, client->m_wDueCount) != 0 &&
            client->GetSK4UploadRequest(*buffer, client->m_DueList, client->m_wDueCount) != 0 &&
            buffer->UseBodyBuffer("</UploadDataset>", 0) != 0;
        const auto t1 = Clock::now();
        if (!built)
        {
            std::fprintf(stderr, "bench_diag: the document did not fit the builder\n");
            return 1;
        }
        // Kept before ReplaceBody puts the packed bytes in place; it is both deflate's input
        // length and the uncompressed size printed at the end.
        body = buffer->m_dwBodyLength;
        // Zeroed because deflateInit reads the allocator fields, where null selects zlib's own
        // allocation.
        z_stream stream = {};
        if (deflateInit(&stream, 9) != Z_OK)
            return 1;
        stream.next_in = buffer->m_pBody;
        stream.avail_in = body;
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        // With Z_FINISH only Z_STREAM_END means that all the input was taken and all the output
        // written; Z_OK would mean that the output space ran out.
        const int status = deflate(&stream, Z_FINISH);
        packed = stream.total_out;
        deflateEnd(&stream);
        if (status != Z_STREAM_END || buffer->ReplaceBody(out.data(), static_cast<uint32_t>(packed)) == 0)
        {
            std::fprintf(stderr, "bench_diag: deflate failed (%d)\n", status);
            return 1;
        }
        // Read after ReplaceBody, so the deflate figure also covers setting up and ending the
        // stream and putting the result into the builder.
        const auto t2 = Clock::now();
        build_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        deflate_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        // Kept as a series of its own, since the median of the sums need not equal the sum of the
        // two medians.
        total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    buffer->ReleaseNetBuffer3();

    // The sizes are those of the last run, while the times below are medians over the runs.
    std::printf(
        "UploadDataset of 1000 commands on %u ports x %u MLCs x %u modules: %u bytes, deflated to %lu\n",
        kPorts, kMLCs, kModulesPerMLC, body, static_cast<unsigned long>(packed));
    std::printf("median of %d runs: build %.1f ms, deflate (level 9) %.1f ms, both %.1f ms\n", kRuns,
                bench::Median(build_ms), bench::Median(deflate_ms), bench::Median(total_ms));
    g_DiagDB.FreeDatabase();
    monitor_stop();
    return 0;
}
