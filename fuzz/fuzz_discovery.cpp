// Fuzzes the discovery responder: a datagram of the discovery port goes to the responder's
// application layer as the UDP listener hands it over, in the listener's kernel thread; a Probe
// it answers makes it POST its ProbeMatches to the ReplyTo listener, which is a peer in memory
// whose answer to the request header (the "100 Continue" or anything else, in any number of
// segments) comes from the input too. Checks: a reply is a well-formed request whose
// Content-Length matches the document sent, the document is well-formed XML, and the pool is
// whole again.
//
// Input: the datagram, then the listener's answer segments, separated by "<<SEG>>".
#include "DiscoverAppLayer.h"
#include "net_fuzz.h"

#include <expat.h>

#include <memory>

namespace
{

using netfuzz::Bytes;

bool WellFormed(const std::string& text)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// The request as the listener got it: the header (Content-Length and the Expect line) and,
// after a "100 Continue", the document.
void CheckRequest(const Bytes& received, bool continued)
{
    const std::string text = netfuzz::Text(received);
    const size_t end = text.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    const std::string header = text.substr(0, end + 4);
    FUZZ_CHECK(header.rfind("POST /", 0) == 0);
    FUZZ_CHECK(header.size() <= DISCOVER_HEADER_SIZE);
    FUZZ_CHECK(header.find("Expect: 100-continue\r\n") != std::string::npos);
    const size_t at = header.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string::npos);
    const unsigned long length = std::strtoul(header.c_str() + at + 18, nullptr, 10);
    const std::string body = text.substr(end + 4);
    if (!continued)
    {
        FUZZ_CHECK(body.empty());
        return;
    }
    FUZZ_CHECK(body.size() == length);
    FUZZ_CHECK(WellFormed(body));
}

struct Setup
{
    CDiscoverAppLayer layer;
    netfuzz::MemoryPeer listener;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* s = []
    {
        netfuzz::Start();
        auto* setup = new Setup;
        setup->listener.Install();
        return setup;
    }();
    if (size > 16384)
        return 0;
    netfuzz::NewInput();
    std::vector<Bytes> parts = netfuzz::Split(data, size);
    // The datagram in a buffer of its own size, as the UDP listener's packet holds it.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[parts[0].size() + 1]);
    if (!parts[0].empty())
        std::memcpy(datagram.get(), parts[0].data(), parts[0].size());
    const unsigned long length = parts[0].size();
    std::vector<Bytes> answer(parts.begin() + 1, parts.end());
    s->listener.Script({answer});

    const bool ended = netfuzz::Run([&] { s->layer.ProcessData(datagram.get(), length); }, 100000,
                                    [&] { return s->listener.Step(); });
    FUZZ_CHECK(ended);
    s->listener.Step(); // what was sent last
    FUZZ_CHECK(s->listener.Opened() <= 1);
    if (s->listener.Opened() == 1)
    {
        // The responder reads the first segment that comes, as far as one packet holds it.
        bool continued = false;
        for (const Bytes& segment : answer)
            if (!segment.empty())
            {
                const std::string first = netfuzz::Text(segment).substr(0, 1460);
                continued = first.find("100 Continue") != std::string::npos;
                break;
            }
        CheckRequest(s->listener.Connections().at(0).received, continued);
    }
    s->listener.Script({});
    FUZZ_CHECK(netfuzz::PoolWhole());
    return 0;
}
