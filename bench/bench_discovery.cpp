// Discovery responder benchmark: how many Probes of about 1.5 KB that are not for this kind of
// unit (another scope) the responder judges per second through ProcessData: the parse with the
// Probe handlers and the decision, no reply. Prints the median of several runs; it is not a test.
#include "DiscoverAppLayer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
const int kRuns = std::getenv("DISCOVERY_BENCH_RUNS") ? std::atoi(std::getenv("DISCOVERY_BENCH_RUNS")) : 7;
const int kProbes = std::getenv("DISCOVERY_BENCH_PROBES") ? std::atoi(std::getenv("DISCOVERY_BENCH_PROBES")) : 20000;

// Processor seconds this process has used.
double CpuSeconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A Probe as tools send it, for another kind of unit, padded to about 1.5 KB with a header
// element of the tool's own.
std::string Probe()
{
    std::string probe =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
        "xmlns:wsd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
        "xmlns:dn=\"http://standards.example.com/contracts/Ostrelmark_3_0\" xmlns:tool=\"urn:example:tool\">"
        "<soap:Header><wsa:MessageID>urn:uuid:0a6dc791-2be6-4991-9af1-454778a1917a</wsa:MessageID>"
        "<wsa:ReplyTo><wsa:Address>http://192.168.1.20:8080/probe/reply</wsa:Address></wsa:ReplyTo>"
        "<wsa:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>"
        "<tool:Session>";
    const std::string tail = "</tool:Session></soap:Header><soap:Body><wsd:Probe><wsd:Types>dn:Display</wsd:Types>"
                             "<wsd:Scopes MatchBy=\"http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc2396\">"
                             "http://standards.example.com/scopes/other/Unit</wsd:Scopes>"
                             "</wsd:Probe></soap:Body></soap:Envelope>";
    while (probe.size() + tail.size() < 1500)
        probe += "session-data ";
    return probe + tail;
}

// Counts the Probes that would have been answered (none should be).
class CountingLayer : public CDiscoverAppLayer
{
  public:
    int SendResponse(unsigned char*, unsigned long) override
    {
        m_nAnswered++;
        return 0;
    }
    int m_nAnswered = 0;
};

} // namespace

int main()
{
    const std::string probe = Probe();
    CountingLayer layer;
    std::vector<unsigned char> datagram(probe.begin(), probe.end());
    std::vector<double> rates, cpu_rates;
    for (int run = 0; run < kRuns; run++)
    {
        const auto start = Clock::now();
        const double cpu_start = CpuSeconds();
        for (int i = 0; i < kProbes; i++)
            layer.ProcessData(datagram.data(), datagram.size());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rates.push_back(kProbes / seconds);
        cpu_rates.push_back(kProbes / (CpuSeconds() - cpu_start));
    }
    if (layer.m_nAnswered != 0)
    {
        std::fprintf(stderr, "bench_discovery: the Probe was answered\n");
        return 1;
    }
    std::printf("discovery: %zu-byte Probes for another unit judged: median %.0f per second, %.0f per processor "
                "second (%d runs of %d)\n",
                probe.size(), median(rates), median(cpu_rates), kRuns, kProbes);
    return 0;
}
