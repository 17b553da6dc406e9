// The remote diagnostics client: its text helpers, the receive side segment by segment, the
// reply header, the cut of the security settings from the poll body, the list of requested
// files and the timer's due list; then whole exchanges against a scripted Python service on
// loopback (tests/unit/remote/diag_peer.py), which reports each request as sent, inflates
// bodies with zlib and checks file digests and token signatures itself.
#include "../netclient/netclient_fixture.h"

#include "HttpDiagAppLayer.h"
#include "Managers.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "process_tools.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "tcp_client.h"

#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// The tests hand this to SetGUID and expect it back in the DataCollectorId line of the requests
// they compare in full.
const char kGuid[] = "0a1b2c3d-0000-1111-2222-333344445555";

// The copy runs from iterator to iterator, so zero bytes in a deflated body are kept and size()
// stays the true byte count.
std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Replies travel to the Python peer as arguments in hex, which keeps line ends and other bytes
// intact. Hex digits also leave room for the script's own words: "mute" and the "+" between two
// writes cannot be mistaken for reply bytes.
std::string Hex(const std::string& text)
{
    return ToHex(Bytes(text.begin(), text.end()));
}

// A reply as the service sends it.
std::string Reply(const std::string& status, const std::string& lines, const std::string& body,
                  bool bLength = true)
{
    // The caller's extra lines must each end in "\r\n", since the blank line that closes the
    // header is simply appended after them. The announced length is the true body size; a test
    // that wants a short body cuts the finished text afterwards.
    std::string head = "HTTP/1.0 " + status + "\r\n" + lines;
    if (bLength)
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return head + "\r\n" + body;
}

// --- Without a network ------------------------------------------------------------------------

class DiagClientTest : public ::testing::Test
{
  protected:
    // The console writer goes into the settings before Start is given them, and the client is
    // built last, after the host, the scratch monitor and the client's module state have been set
    // back.
    void SetUp() override
    {
        txhost::reset_for_tests();
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "diag-client"));
        DiagClientResetModuleState();
        m_client = std::make_unique<CHttpDiagAppLayer>();
    }
    // The client goes first, while the scratch monitor and the kernel host it was built on are
    // still up; the rest follows in the reverse order of SetUp.
    void TearDown() override
    {
        m_client.reset();
        m_scratch.Stop();
        txhost::reset_for_tests();
    }
    // Feeds the segments as the TCP client would, until the client reports done: whether the
    // reply counts as whole.
    bool Feed(const std::vector<std::string>& segments, size_t* pUsed = nullptr)
    {
        CHttpDiagAppLayer& c = *m_client;
        // These fields carry a reply's progress from one Process call to the next, so a feed must
        // start with them at zero. The stored body is not cleared here; a test that compares it
        // has to wipe it first.
        c.m_bReplyContinues = c.m_bReplyComplete = c.m_bReplyRefused = 0;
        c.m_dwReplyOffset = c.m_dwReplyBodyLength = c.m_dwReplyHeaderLength = 0;
        size_t used = 0;
        for (const std::string& s : segments)
        {
            unsigned long done = 0;
            // Process takes a pointer to writable bytes, so it gets a copy and the case table
            // stays as written.
            std::string copy = s;
            c.Process(reinterpret_cast<unsigned char*>(copy.data()), copy.size(), &done);
            // Counted before the break, so the segment on which the client reports done is
            // included. A reply refused at its first segment gives 1, and one that never finishes
            // gives the number of segments fed.
            used++;
            if (done == 1)
                break;
        }
        if (pUsed != nullptr)
            *pUsed = used;
        // Done alone proves nothing, because a refused reply also ends the feed. It takes the
        // complete mark without the refused mark for the reply to count.
        return c.m_bReplyComplete != 0 && c.m_bReplyRefused == 0;
    }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    // Collects what the monitor prints, through the writer set in SetUp, so that tests can search
    // the text.
    std::string m_console;
    std::unique_ptr<CHttpDiagAppLayer> m_client;
};

// Checks how the host is cut out of a URL, how a name is told from a dotted address, and where the
// buffer size draws the line. The size counts the terminator: 79 characters fill an 80-byte
// buffer, 80 characters no longer fit and leave an empty text with result 0.
TEST_F(DiagClientTest, HostOfTheUrlAndTheNameTest)
{
    CNetParser parser;
    struct Case
    {
        const char* url;
        int size;
        int result;
        const char* host;
    };
    const std::string longHost(79, 'h');
    const std::string tooLong(80, 'h');
    const std::string url79 = "http://" + longHost + "/x";
    const std::string url80 = "http://" + tooLong + "/x";
    const Case cases[] = {
        {"http://diagnostics.example.com/FynService/Diagnostics.mrvx", 160, 1, "diagnostics.example.com"},
        {"http://10.1.2.3:8080/FynService/Diagnostics.mrvx", 160, 1, "10.1.2.3"},
        {"http://host.example.com", 160, 1, "host.example.com"}, // the last character too
        {"10.0.0.9/path", 160, 1, "10.0.0.9"},                    // without "://": from the start
        {"", 160, 1, ""},
        {url79.c_str(), 80, 1, longHost.c_str()},
        {url80.c_str(), 80, 0, ""},
        {"http://a/b", 0, 0, ""},
    };
    for (const Case& c : cases)
    {
        char host[200];
        // The filler makes an untouched or unterminated buffer show up as a run of Z in the
        // comparison, where a zeroed one would pass for an empty host.
        memset(host, 'Z', sizeof host);
        EXPECT_EQ(parser.HttpAddressInURI(c.url, host, c.size), c.result) << c.url;
        // With size 0 there is no room even for a terminator, so the buffer holds no text that
        // could be compared.
        if (c.size > 0)
        {
            EXPECT_STREQ(host, c.host) << c.url;
        }
    }
    EXPECT_EQ(parser.UseDNS("diagnostics.example.com"), 1);
    EXPECT_EQ(parser.UseDNS("10.1.2.3"), 0);
    // A single letter is enough to turn a dotted address into a name that needs a look-up, while
    // the empty text counts as no name.
    EXPECT_EQ(parser.UseDNS("10.1.2.3a"), 1);
    EXPECT_EQ(parser.UseDNS(""), 0);
    // The position is passed by reference and changed: it goes in as 0 and comes back as 3.
    int position = 0;
    EXPECT_EQ(parser.Compare("bcdx", position, "abcd", 4), 1);
    EXPECT_EQ(position, 3);
}

// Covers two readers of the same header that differ in strictness: PollInterval wants the exact
// spelling and falls back to the period it is given, while ParseHeader also accepts field names in
// capitals.
TEST_F(DiagClientTest, PollIntervalAndReplyHeaderValues)
{
    CNetParser parser;
    struct Interval
    {
        const char* header;
        int period;
    };
    // The fallback of 30 is expected for a missing line, another spelling, zero and a negative
    // number alike, so a period that comes from the service is at least 1.
    const Interval intervals[] = {
        {"HTTP/1.0 200 OK\r\nPollInterval: 45\r\n\r\n", 45},
        {"HTTP/1.0 200 OK\r\nPollInterval:7\r\n\r\n", 7},
        {"HTTP/1.0 200 OK\r\nPollInterval: 0\r\n\r\n", 30},
        {"HTTP/1.0 200 OK\r\npollinterval: 45\r\n\r\n", 30}, // the search is case-sensitive
        {"HTTP/1.0 200 OK\r\n\r\n", 30},
        {"HTTP/1.0 200 OK\r\nPollInterval: -5\r\n\r\n", 30},
    };
    for (const Interval& c : intervals)
        EXPECT_EQ(parser.PollInterval(c.header, 30), c.period) << c.header;

    CHttpDiagAppLayer& c = *m_client;
    struct Header
    {
        std::string text;
        uint32_t changeFlag;
        uint32_t version;
        uint32_t period;
    };
    // Rows without a field expect the value preset in the loop below. The last row shows the upper
    // bound: 99999999999 does not fit 32 bits and is held at 4294967295 instead of wrapping round.
    const Header headers[] = {
        {"HTTP/1.0 200 OK\r\nChangeFlag: 12\r\nflv: 3\r\nPollInterval: 40\r\n\r\n", 12, 3, 40},
        {"HTTP/1.0 200 OK\r\nCHANGEFLAG: 4294967295\r\nFLV: 0\r\n\r\n", 4294967295u, 0, 0},
        {"HTTP/1.0 200 OK\r\nX-ChangeFlag: 9\r\n\r\n", 1, 1, 0}, // only at a line's start
        {"HTTP/1.0 200 OK\r\nChangeFlag: 99999999999\r\n\r\n", 4294967295u, 1, 0},
    };
    for (const Header& h : headers)
    {
        // The flag and the version start at 1, not 0, so the row with "FLV: 0" proves that a zero
        // is really stored, and the rows without the line prove that the old value is left alone.
        c.m_dwChangeFlag = 1;
        c.m_dwFileListVersion = 1;
        c.m_ScratchEntry.m_dwPT = 0;
        EXPECT_EQ(c.ParseHeader(h.text.c_str(), static_cast<unsigned short>(h.text.size())), 1);
        EXPECT_EQ(c.m_dwChangeFlag, h.changeFlag) << h.text;
        EXPECT_EQ(c.m_dwFileListVersion, h.version) << h.text;
        EXPECT_EQ(c.m_ScratchEntry.m_dwPT, h.period) << h.text;
    }
    EXPECT_EQ(c.ParseHeader("", 0), 0);
}

// Feeds one reply cut in different ways and checks three things for each: whether it counts as
// whole, at which segment the client stops, and whether the receive event is raised. The header
// and its blank line must arrive in the first segment; the body may follow in pieces.
TEST_F(DiagClientTest, RepliesAreStoredSegmentBySegmentWithinBounds)
{
    CHttpDiagAppLayer& c = *m_client;
    const std::string body = "<PollResponseDataset>\r\n</PollResponseDataset>\r\n";
    const std::string whole = Reply("200 OK", "ChangeFlag: 3\r\n", body);
    // The header length with its blank line. Here it is 17 + 15 + 20 + 2 = 54 bytes before a body
    // of 47, so a cut at head + 5 puts the first five body bytes into the header's segment.
    const size_t head = whole.size() - body.size();
    struct Case
    {
        const char* what;
        std::vector<std::string> segments;
        bool complete;
        size_t used; // segments taken before the client reported done
        std::string stored;
    };
    // Already 7 + 1000 + 2 = 1009 bytes, so this one line takes the header past the limit whatever
    // else it holds.
    const std::string longLine = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    // The split into three gives 5 + 20 + 22 = 47 body bytes, and only the last segment completes
    // the reply. Without a Content-Length the reply is whole at the end of its header, so "more"
    // is not fed. The stored text of a failing case is not compared, which is why those rows leave
    // it empty.
    const Case cases[] = {
        {"one segment", {whole}, true, 1, body},
        {"three segments", {whole.substr(0, head + 5), body.substr(5, 20), body.substr(25)}, true, 3, body},
        {"header alone, then the body", {whole.substr(0, head), body}, true, 2, body},
        {"body never completed", {whole.substr(0, head + 5), body.substr(5, 20)}, false, 2, ""},
        {"class 4", {Reply("404 Not Found", "", body)}, false, 1, ""},
        {"class 3", {Reply("302 Found", "", body)}, false, 1, ""},
        {"header end not in the first segment", {whole.substr(0, head - 2), whole.substr(head - 2)}, false, 1, ""},
        {"header over 1000 bytes", {Reply("200 OK", longLine, body)}, false, 1, ""},
        {"body over 20,000 bytes", {Reply("200 OK", "", std::string(20001, 'b'))}, false, 1, ""},
        {"no Content-Length", {Reply("200 OK", "", "", false), "more"}, true, 1, ""},
        {"surplus bytes beyond the announced body", {whole + "tail"}, true, 1, body},
    };
    // The communications manager hears of each whole reply once, at its last byte.
    ASSERT_EQ(tx_event_flags_create(&g_Comm.m_RxEventFlags, const_cast<CHAR*>("RX_EVENT_FLAGS")), TX_SUCCESS);
    for (const Case& k : cases)
    {
        // Feed leaves the old body in place, so without this wipe the text of an earlier case,
        // often the same, could satisfy the comparison below.
        memset(c.m_ReplyBody, 0, sizeof c.m_ReplyBody);
        size_t used = 0;
        const bool complete = Feed(k.segments, &used);
        EXPECT_EQ(complete, k.complete) << k.what;
        EXPECT_EQ(used, k.used) << k.what;
        ULONG actual = 0;
        // The get takes the flag away as it reads it, so an event from one case cannot answer for
        // the next. It must succeed exactly for the whole replies; refused and unfinished ones
        // must leave the flag unset.
        EXPECT_EQ(tx_event_flags_get(&g_Comm.m_RxEventFlags, COMM_DIAG_EVENT, TX_AND_CLEAR, &actual, TX_NO_WAIT) ==
                      TX_SUCCESS,
                  k.complete)
            << k.what;
        if (k.complete)
        {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(c.m_ReplyBody), c.m_dwReplyBodyLength), k.stored) << k.what;
            // The header length includes the four bytes of the blank line, so it is also the
            // offset of the first body byte within the first segment.
            EXPECT_EQ(c.m_dwReplyHeaderLength, k.segments[0].find("\r\n\r\n") + 4) << k.what;
        }
    }
}

// The poll body carries the device's configuration, and its SCRTY and DYNDNS elements hold user
// names and passwords. These rows pin down where such an element ends, since ending it too early
// would leave part of a password in the output.
TEST_F(DiagClientTest, CredentialsAreCutFromTheConfiguration)
{
    struct Case
    {
        std::string config;
        std::string kept;
    };
    // A "/>" or ">" inside quotes of either kind does not close the element, and children go with
    // their parent. A closing tag of the other kind inside DYNDNS does not end it. If the text
    // stops before the element is closed, everything from its start is dropped. Line ends around a
    // cut element stay, hence the doubled "\r\n" in some results.
    const Case cases[] = {
        {"<CFG>\r\n<SCRTY user=\"Admin\" pswrd=\"a/>b\" auth=\"OFF\"/>\r\n<DIM ld=\"OFF\"/>\r\n</CFG>",
         "<CFG>\r\n\r\n<DIM ld=\"OFF\"/>\r\n</CFG>"},
        {"<CFG><SCRTY user='x' pswrd='>\"/>'></SCRTY><A/></CFG>", "<CFG><A/></CFG>"},
        {"<CFG><SCRTY pswrd=\"p\"><X v=\"1\"/></SCRTY><A/><SCRTY/></CFG>", "<CFG><A/></CFG>"},
        {"<CFG><A/></CFG>", "<CFG><A/></CFG>"},
        {"<CFG><SCRTY pswrd=\"unfinished", "<CFG>"},
        {"<CFG><SCRTY pswrd=\"x\"><B/>", "<CFG>"},
        {"<CFG>\r\n<DYNDNS host=\"s.example\" user=\"u\" pswrd=\"p/>\" router=\"ON\"/>\r\n"
         "<DNS pri=\"1.2.3.4\"/></CFG>",
         "<CFG>\r\n\r\n<DNS pri=\"1.2.3.4\"/></CFG>"},
        {"<CFG><DYNDNS user=\"u\"></SCRTY></DYNDNS><SCRTY/><A/></CFG>", "<CFG><A/></CFG>"},
    };
    for (const Case& k : cases)
    {
        char out[300];
        // With the buffer full of Z, the zero checked at out[n] can only have been written by the
        // call.
        memset(out, 'Z', sizeof out);
        // The result is the length kept without the terminator, or a negative value on failure, so
        // it must be checked before it is used as a size or an index.
        const long n = CHttpDiagAppLayer::StripSecurity(k.config.data(), k.config.size(), out, sizeof out);
        ASSERT_GE(n, 0) << k.config;
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), k.kept) << k.config;
        EXPECT_EQ(out[n], '\0');
    }
    char small[8];
    // The 15 characters have nothing to cut and cannot fit 8 bytes; the call reports -1 rather
    // than a shortened configuration.
    EXPECT_EQ(CHttpDiagAppLayer::StripSecurity("<CFG><A/></CFG>", 15, small, sizeof small), -1);
}

TEST_F(DiagClientTest, PollDatasetNamesTheDatabaseLayout)
{
    CHttpDiagAppLayer& c = *m_client;
    std::vector<unsigned char> buffer(4096);
    // Starts at a value no branch would give, so the 0 expected after the first call must have
    // been written by it.
    unsigned long length = 99;
    // No CONFIG.XML: no body.
    EXPECT_EQ(c.GetPollRequest(buffer.data(), buffer.size(), length), 0);
    EXPECT_EQ(length, 0u);
    const std::string config = "<CFG>\r\n<SCRTY user=\"Admin\" pswrd=\"x\"/>\r\n</CFG>\r\n";
    ASSERT_EQ(mon_tfsadd("CONFIG.XML", nullptr, "p", reinterpret_cast<const unsigned char*>(config.data()),
                         static_cast<int>(config.size())),
              0);
    // The database object is global and outlives this test, so the layout flag is put back after
    // the loop.
    const uint8_t saved = g_DiagDB.m_bSarnik4Database;
    const std::pair<uint8_t, const char*> layouts[] = {{1, "101, 801, 1001"}, {0, "0, 100, 800, 1000"}};
    for (const auto& layout : layouts)
    {
        g_DiagDB.m_bSarnik4Database = layout.first;
        ASSERT_EQ(c.GetPollRequest(buffer.data(), buffer.size(), length), 1);
        // The expected text wraps the stripped configuration in the dataset element: the SCRTY
        // element is gone and the line ends on both sides of it remain. Between the two rounds
        // only the HL list changes, following the layout flag.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), length),
                  std::string("<PollRequestDataset>\r\n<CFG>\r\n\r\n</CFG>\r\n<DCCMPS CNM=\"Quorvel1\" "
                              "DESC=\"CADDONEL DVI\" HL=\"") +
                      layout.second + "\" />\r\n</PollRequestDataset>\r\n");
    }
    g_DiagDB.m_bSarnik4Database = saved;
    // A dataset that does not fit gives no body rather than a cut one.
    EXPECT_EQ(c.GetPollRequest(buffer.data(), 60, length), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(DiagClientTest, DottedAddressesNeedNoLookUp)
{
    CHttpDiagAppLayer& c = *m_client;
    struct Case
    {
        const char* url;
        int result;
        uint32_t address;
        const char* status;
    };
    const Case cases[] = {
        {"http://10.1.2.3:8080/FynService/Diagnostics.mrvx", 1, 0x0A010203u, "Pending..."},
        {"http://300.1.1.1/x", 0, 0, "Addr Error: address:!300.1.1.1!"},
        {"http://1.2.3.256/x", 0, 0, "Addr Error: address:!1.2.3.256!"},
        {"http://1.2.3/x", 0, 0, "Addr Error: address:!1.2.3!"},
        {"", 0, 0, "Pending..."},
    };
    for (const Case& k : cases)
    {
        // Set before each case so that an untouched status can be told from a rewritten one. The
        // empty URL is the case that needs it: it fails and raises the address flag but leaves the
        // text as it was.
        strcpy(c.m_szStatus, "Pending...");
        c.m_wStatusFlags = 0;
        c.m_dwServerAddress = 0;
        c.SetServerURL(k.url);
        EXPECT_EQ(c.GetServerAddress(), k.result) << k.url;
        EXPECT_EQ(c.m_dwServerAddress, k.address) << k.url;
        EXPECT_STREQ(c.m_szStatus, k.status) << k.url;
        EXPECT_EQ(c.m_wStatusFlags, k.result != 0 ? 0 : DIAG_FLAG_ADDRESS) << k.url;
    }
    // A host longer than the host text is refused.
    c.SetServerURL(("http://" + std::string(80, '1') + "/x").c_str());
    EXPECT_EQ(c.GetServerAddress(), 0);
}

// The list takes elements whose name begins with UPLOAD and, from their attributes, the last one
// beginning with "fn", so "fname" counts too. Repeated files are kept as entries of their own. A
// missing or over-long name still takes up an entry, with an empty name.
TEST_F(DiagClientTest, RequestedFilesAreListedOnceEach)
{
    CUlvoFileManagement list;
    auto use = [&](const char* name, std::vector<const char*> atts)
    {
        // The attributes are name and value pointers in turn, ended by a null pointer as an XML
        // parser passes them; without it the list would be read past its end.
        atts.push_back(nullptr);
        EXPECT_EQ(list.Use(name, atts.data()), 1);
    };
    use("FILES", {});
    use("UPLOAD", {"fn", "A.TXT"});
    use("UPLOADX", {"x", "1", "fn", "B.TXT", "fname", "C.TXT"}); // the last "fn…" counts
    use("OTHER", {"fn", "D.TXT"});
    use("UPLOAD", {});                                            // no name
    use("UPLOAD", {"fn", "A.TXT"});                               // the same file again
    use("UPLOAD", {"fn", std::string(110, 'n').c_str()});         // too long: kept without a name
    // Of the seven elements passed in, FILES and OTHER are not requests, which leaves five
    // entries, two of them without a name.
    EXPECT_EQ(list.m_nCount, 5);
    EXPECT_EQ(list.GetUploadCount(), 5);
    EXPECT_EQ(list.GetUnprocessedCount(), 5);
    std::vector<std::string> names;
    for (;;)
    {
        char name[116] = "unchanged";
        // An index equal to the entry count means nothing is left, and then the name buffer is not
        // written. A caller must check the index before it uses the name.
        const int index = list.GetNextUploadName(name);
        if (index == list.m_nCount)
        {
            EXPECT_STREQ(name, "unchanged");
            break;
        }
        names.push_back(name);
        // Completing the entry is what lets the loop move on: the next call hands out the next
        // open entry, and both counts are at 0 after the last one.
        list.UploadComplete(index);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "C.TXT", "", "A.TXT", ""}));
    EXPECT_EQ(list.GetUploadCount(), 0);
    EXPECT_EQ(list.GetUnprocessedCount(), 0);
    // Index 10 lies just behind the ten entries the list can hold, and -1 just before the first.
    list.UploadComplete(10);
    list.UploadComplete(-1);
    // Twelve requests keep ten.
    list.Reset();
    // The helper expects a result of 1 for each call, so requests 11 and 12 are dropped without an
    // error. F9 stays the last entry and is not overwritten.
    for (int i = 0; i < 12; i++)
        use("UPLOAD", {"fn", ("F" + std::to_string(i)).c_str()});
    EXPECT_EQ(list.m_nCount, 10);
    EXPECT_STREQ(list.m_Entries[9].m_szName, "F9");
    EXPECT_EQ(list.GetUploadCount(), 10);
}

// TimerTask is called by hand once for each simulated second, and the event bits it sets are taken
// the way the client's thread would take them. Both clocks fire when the count passes the period,
// not when it reaches it, so a period of n gives an interval of n + 1 calls.
TEST_F(DiagClientTest, TimerPollsEveryPeriodPlusOneAndKeepsAnUntakenDueList)
{
    CHttpDiagAppLayer& c = *m_client;
    ASSERT_EQ(tx_event_flags_create(&c.m_EventFlags, const_cast<CHAR*>("DIAG_EVENT_FLAGS")), TX_SUCCESS);
    auto take = [&](ULONG bits)
    {
        ULONG actual = 0;
        // Takes just the bits asked for and leaves the others set, so a poll that falls due during
        // the upload part does not disturb the upload checks.
        return tx_event_flags_get(&c.m_EventFlags, bits, TX_AND_CLEAR, &actual, TX_NO_WAIT) == TX_SUCCESS;
    };
    c.m_dwPollPeriod = 5;
    std::vector<int> polls;
    for (int second = 1; second <= 13; second++)
    {
        c.TimerTask();
        if (take(DIAG_EVENT_POLL))
            polls.push_back(second);
    }
    // With a period of 5 the sixth call is the first to pass it. The count then starts again,
    // which gives 12 for the second poll.
    EXPECT_EQ(polls, (std::vector<int>{6, 12}));
    // While a pass runs, seconds are only counted.
    c.m_bBusy = 1;
    // Ten calls are more than the six a poll needs, so the count is overdue by now. That is why a
    // single call after the busy mark is cleared brings the poll at once.
    for (int i = 0; i < 10; i++)
        c.TimerTask();
    EXPECT_FALSE(take(DIAG_EVENT_POLL));
    c.m_bBusy = 0;
    c.TimerTask();
    EXPECT_TRUE(take(DIAG_EVENT_POLL));

    // Three read commands, due now.
    CDiagScheduleEntry entry;
    entry.m_bRead = 1;
    for (int i = 0; i < 3; i++)
        c.m_ScheduleMngr.AddEntry(entry);
    c.m_ScheduleMngr.m_dwUploadInterval = 2;
    // With the countdown at 0 the very next call finds the commands due, without waiting for the
    // interval.
    c.m_ScheduleMngr.m_dwUploadCountdown = 0;
    c.TimerTask();
    EXPECT_EQ(c.m_wDueCount, 3);
    EXPECT_TRUE(take(DIAG_EVENT_UPLOAD_DATA));
    // The thread has not taken the list yet: the next seconds keep it and keep asking.
    for (int i = 0; i < 4; i++)
    {
        c.TimerTask();
        EXPECT_EQ(c.m_wDueCount, 3) << i;
        EXPECT_TRUE(take(DIAG_EVENT_UPLOAD_DATA)) << i;
    }
    // Taken: the clock runs on and fills it again once the interval has passed.
    c.m_wDueCount = 0;
    std::vector<int> due;
    for (int second = 1; second <= 6; second++)
    {
        c.TimerTask();
        if (take(DIAG_EVENT_UPLOAD_DATA))
        {
            due.push_back(second);
            c.m_wDueCount = 0;
        }
    }
    // Without this check the loop below would pass with no upload at all, since it would have
    // nothing to compare.
    EXPECT_FALSE(due.empty());
    // An interval of 2 gives a gap of 3 calls, by the same rule as for the poll.
    for (size_t i = 1; i < due.size(); i++)
        EXPECT_EQ(due[i] - due[i - 1], 3);
}

// First the range of the level, then whole bodies taken through the buffer: fill, deflate, place
// the header region, inflate and compare with the original.
TEST_F(DiagClientTest, BodiesAreDeflatedAtTheConfiguredLevel)
{
    CHttpDiagAppLayer& c = *m_client;
    // Levels from 0 to 9 are taken as given; anything outside, on either side, becomes 9.
    const std::pair<int, int> levels[] = {{0, 0}, {5, 5}, {9, 9}, {12, 9}, {-1, 9}};
    for (const auto& level : levels)
    {
        c.UseHttpXmlCompressLevel(level.first);
        EXPECT_EQ(c.m_nCompressLevel, level.second) << level.first;
    }
    txhost::with_cpu([] { InitBuffers(); });
    // The compression below runs in a kernel thread, so the scheduler has to be going before
    // RunInThread is used.
    txhost::start_scheduler();
    struct Case
    {
        int level;
        std::string body;
    };
    // The short body is there because it grows. Five letters make 3 + 5 * 8 + 7 = 50 bits, which
    // is 7 bytes, and zlib's 2-byte head and 4-byte checksum bring it to 13.
    const Case cases[] = {
        {9, std::string(5000, 'a') + "<UploadDataset>\r\n</UploadDataset>"},
        {9, "hello"}, // grows: 13 bytes
        {1, "<CADN>\r\n<CLID val=\"1001\" cv=\"7\" rc=\"0\"/>\r\n</CADN>\r\n"},
        {0, "plain"},
    };
    for (const Case& k : cases)
    {
        c.UseHttpXmlCompressLevel(k.level);
        CNetBuffer& b = c.m_NetBuffer;
        // The order matters: the buffer is taken first, then the body region is opened, then the
        // bytes are appended. The header region is asked for only after compression, because its
        // place depends on the final body length.
        b.UseNetBuffer3();
        b.UseBodyBuffer();
        ASSERT_EQ(b.UseBodyBuffer(k.body.data(), k.body.size()), 1u);
        // A value the call does not return here, so a thread that never got to run cannot be
        // mistaken for "left uncompressed", which is 0.
        int compressed = -1;
        ASSERT_TRUE(RunInThread([&] { compressed = c.UseHttpXmlCompress(b); }, 100, {"deflate", 20, false}));
        EXPECT_EQ(compressed, k.level != 0 ? 1 : 0);
        // The header region starts behind the body as it now is.
        b.UseHttpBuffer();
        ASSERT_NE(b.m_pHttp, nullptr);
        // The header must start after the last body byte. For the five-letter body that means
        // after 13 bytes, not 5; a start worked out from the old length would overwrite the end of
        // the deflated data.
        EXPECT_GT(b.m_pHttp, b.m_pBody + b.m_dwBodyLength - 1);
        // Sixteen bytes more than the original, so a body that inflates to slightly too much fails
        // the comparison below instead of stopping at a full buffer.
        std::string plain(k.body.size() + 16, '\0');
        uLongf plainLength = plain.size();
        if (compressed == 1)
        {
            // uncompress expects the zlib wrapping with its checksum, so this also shows that the
            // body is not a bare deflate stream.
            ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &plainLength, b.m_pBody, b.m_dwBodyLength),
                      Z_OK);
            plain.resize(plainLength);
        }
        else
            plain.assign(reinterpret_cast<const char*>(b.m_pBody), b.m_dwBodyLength);
        EXPECT_EQ(plain, k.body) << k.level;
        b.ReleaseNetBuffer3();
    }
}

// Pins the order of the lines FormatRequest writes: fixed lines, address, session name, the two
// security lines if asked for, the action, the caller's extra lines and the closing blank line. A
// missing and an empty IPADD both come out as 0.0.0.0.
TEST_F(DiagClientTest, RequestHeadersWithoutAnAddressAndWithSecurity)
{
    CHttpDiagAppLayer& c = *m_client;
    c.SetServerURL("http://10.0.0.5/FynService/Diagnostics.mrvx");
    c.SetGUID(kGuid);
    strcpy(c.m_szSignature, "SIG=");
    const std::string head = std::string("POST http://10.0.0.5/FynService/Diagnostics.mrvx HTTP/1.0\r\n"
                                         "DataCollectorId: ") +
                             kGuid + "\r\nClientType: 2\r\n";
    struct Case
    {
        const char* address; // IPADD of the boot environment
        bool security;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, false,
         head + "PrivateIP: 0.0.0.0\r\nSessionName: CaddonelSession\r\nDiagAction: GetConfig\r\nL: 1\r\n\r\n"},
        {"", false,
         head + "PrivateIP: 0.0.0.0\r\nSessionName: CaddonelSession\r\nDiagAction: GetConfig\r\nL: 1\r\n\r\n"},
        {"10.9.8.7", true,
         head + "PrivateIP: 10.9.8.7\r\nSessionName: CaddonelSession\r\nCallAuthorization: " DIAG_DEFAULT_TOKEN
                "\r\nSignature: SIG=\r\nDiagAction: GetConfig\r\nL: 1\r\n\r\n"},
    };
    for (const Case& k : cases)
    {
        mon_setenv("IPADD", k.address);
        char out[1000];
        const int n = c.FormatRequest(out, sizeof out, "GetConfig", "L: 1\r\n", k.security);
        EXPECT_EQ(std::string(out, n > 0 ? static_cast<size_t>(n) : 0), k.expected);
    }
    // A request that does not fit its area is not made.
    char small[100];
    EXPECT_EQ(c.FormatRequest(small, sizeof small, "GetConfig", "L: 1\r\n", false), 0);
}

// --- Whole exchanges against the scripted service ----------------------------------------------

// The scripted service: one reply per connection.
class DiagPeer : public testsupport::LineScript
{
  public:
    // The address comes first in the argument list, then the replies in the order the connections
    // will use them. A test must therefore list one reply for each request it expects to reach the
    // peer.
    DiagPeer(const std::string& address, const std::vector<std::string>& replies)
        : LineScript("unit/remote/diag_peer.py", Args(address, replies))
    {
    }
    std::string line(int timeout_ms = 10000) { return Line(timeout_ms); }
    std::string expect(const std::string& prefix) { return Expect(prefix); }
    // The next request: its header and body (inflated when it came deflated).
    struct Request
    {
        std::string head;
        std::string body;
        std::string plain;
    };
    // The lines must be read in the order the peer writes them, and the PLAIN line is awaited only
    // when the header says deflate; otherwise plain is the body itself. Call this once for each
    // exchange, even when the content does not matter, or the next check will see the request
    // before.
    Request next()
    {
        Request r;
        r.head = Text(FromHex(expect("HEAD ")));
        r.body = Text(FromHex(expect("BODY ")));
        r.plain = r.body;
        if (r.head.find("Content-Encoding: deflate\r\n") != std::string::npos)
            r.plain = Text(FromHex(expect("PLAIN ")));
        return r;
    }
    // Whether another request came within the time.
    bool more(int timeout_ms) { return !line(timeout_ms).empty(); }
    int port() { return Port(); }

  private:
    // Static because it runs while the base class is being constructed, before this object exists.
    static std::vector<std::string> Args(const std::string& address, const std::vector<std::string>& replies)
    {
        std::vector<std::string> args = {address};
        args.insert(args.end(), replies.begin(), replies.end());
        return args;
    }
};

// Runs the real client against the Python peer over the network fixture's IP instance and packet
// pool. A test lists the replies, points the client with Aim, runs exchanges through Call, and
// then reads what the peer received with next().
class DiagExchangeTest : public NetClientTest
{
  public:
    void SetUp() override
    {
        NetClientTest::SetUp();
        // A failed ASSERT in the base SetUp leaves only that function, so the failure has to be
        // asked for here before building on a network that did not come up.
        if (HasFatalFailure())
            return;
        m_monitor.stdout_writer = [this](const char* data, size_t length) { m_console.append(data, length); };
        ASSERT_TRUE(m_scratch.Start(m_monitor, "diag-exchange", "state"));
        txhost::with_cpu(
            []
            {
                InitBuffers();
                tx_mutex_create(&http_mutex, const_cast<CHAR*>("http mutex"), TX_NO_INHERIT);
                tx_mutex_create(&g_SystemManager.m_DirectoryFileMutex, const_cast<CHAR*>("DirectoryFileMutex"),
                                TX_NO_INHERIT);
            });
        DiagClientResetModuleState();
        // The client's TCP record and the TCP client module's send lock are globals: their
        // kernel and stack objects belonged to the case before.
        memset(&diag_client, 0, sizeof diag_client);
        tcp_client_reset_module_state();
        m_client = std::make_unique<CHttpDiagAppLayer>();
        m_client->SetGUID(kGuid);
        m_client->m_pIP = &ip_;
        m_client->m_pPacketPool = &pool_;
        // The PrivateIP line that Prefix expects comes from this setting, so the two must change
        // together.
        mon_setenv("IPADD", "10.1.2.3");
        g_DiagDB.m_bLocalGrading = 0;
        // Selects the layout whose HL list is "0, 100, 800, 1000", which the poll body below is
        // compared with.
        g_DiagDB.m_bSarnik4Database = 0;
        ASSERT_EQ(tx_event_flags_create(&m_client->m_EventFlags, const_cast<CHAR*>("DIAG_EVENT_FLAGS")), TX_SUCCESS);
    }
    void TearDown() override
    {
        m_client.reset();
        m_scratch.Stop();
        NetClientTest::TearDown();
    }
    // Points the client at the peer (its own port stands in for 80).
    void Aim(DiagPeer& peer)
    {
        const int port = peer.port();
        ASSERT_GT(port, 0);
        // The URL carries no port, so the request line and the Host line read as they would for
        // port 80. The peer's real port is set on the client afterwards, behind SetServerURL.
        m_url = "http://" + address_text() + "/FynService/Diagnostics.mrvx";
        m_client->SetServerURL(m_url.c_str());
        m_client->m_dwServerPort = static_cast<uint32_t>(port);
    }
    int Call(const std::function<int()>& exchange)
    {
        // Stays at -1 if the exchange does not finish within the limit, which differs from the
        // client's own 0 and 1.
        int result = -1;
        EXPECT_TRUE(run([&] { result = exchange(); }, 200000));
        return result;
    }
    // The common lines of every request but SecurityInit.
    std::string Prefix(const std::string& action, const std::string& security = "") const
    {
        // The security lines belong between the session name and the action, so they are passed in
        // here and not added behind the prefix.
        return "POST " + m_url + " HTTP/1.0\r\nDataCollectorId: " + kGuid +
               "\r\nClientType: 2\r\nPrivateIP: 10.1.2.3\r\nSessionName: CaddonelSession\r\n" + security +
               "DiagAction: " + action + "\r\n";
    }
    std::string Host() const { return "Host: " + address_text() + "\r\n"; }

    MonitorSettings m_monitor;
    ScratchMonitor m_scratch;
    std::string m_console;
    std::unique_ptr<CHttpDiagAppLayer> m_client;
    std::string m_url;
};

// The password contains "/>" on purpose: a cut that ended the element there would send the rest of
// it to the service. There is no line end after the last tag, so in the poll body the next element
// follows directly.
const char kConfig[] = "<CFG type=\"16x32RGB16M.PLARN.Xum\">\r\n"
                       "<SCRTY user=\"Admin\" pswrd=\"a/>b\" auth=\"OFF\"/>\r\n"
                       "<DIM ld=\"OFF\"/>\r\n</CFG>";

// A whole session in the order the client needs: address, SecurityInit, GetConfig, Poll,
// acknowledgement, Poll. The empty reply to SecurityInit carries no service key, so security stays
// off for all that follows.
TEST_F(DiagExchangeTest, ConnectPollAndAcknowledgeWithoutSecurity)
{
    // One read command and one write command, because they part ways later: both count as schedule
    // entries, but only the write command is acknowledged.
    const std::string schedule = "<PollResponseDataset Upload_Interval_Seconds=\"5\">\r\n"
                                 "<RCMDS CLID=\"1001\" HT=\"16\" GT=\"1\" CMDID=\"1\" RT=\"12\"/>\r\n"
                                 "<WCMDS WCID=\"2001\" HT=\"16\" GT=\"4\" CMDID=\"56\" PRMS=\"1\"/>\r\n"
                                 "</PollResponseDataset>\r\n";
    // Five replies for five connections: SecurityInit, GetConfig, Poll, WriteCmdAck and Poll.
    // StartSession takes none, since without security it returns 1 and sends nothing.
    DiagPeer peer(address_text(), {Hex(Reply("200 OK", "", "")), Hex(Reply("200 OK", "", "")),
                                   Hex(Reply("200 OK", "ChangeFlag: 7\r\nPollInterval: 5\r\n", schedule)),
                                   Hex(Reply("200 OK", "", "")), Hex(Reply("200 OK", "ChangeFlag: 7\r\n", ""))});
    Aim(peer);
    ASSERT_EQ(mon_tfsadd("CONFIG.XML", nullptr, "p", reinterpret_cast<const unsigned char*>(kConfig),
                         static_cast<int>(strlen(kConfig))),
              0);
    CHttpDiagAppLayer& c = *m_client;
    c.m_dwChangeFlag = 0;
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    ASSERT_EQ(Call([&] { return c.SecurityInit(); }), 1);
    DiagPeer::Request r = peer.next();
    // Written out instead of using Prefix, because this request has no SessionName line and gives
    // the name as DataCollectorName after the action.
    EXPECT_EQ(r.head, "POST " + m_url + " HTTP/1.0\r\nDataCollectorId: " + kGuid +
                          "\r\nClientType: 2\r\nPrivateIP: 10.1.2.3\r\nDiagAction: SecurityInit\r\n"
                          "DataCollectorName: CaddonelSession\r\nContent-Length: " +
                          std::to_string(r.body.size()) + "\r\nConnection: close\r\n" + Host() + "\r\n");
    EXPECT_EQ(r.body.rfind("<RSAKeyValue><Modulus>", 0), 0u) << r.body;
    EXPECT_EQ(c.m_bSecurityEnabled, 0);
    // Without security no session is started.
    EXPECT_EQ(Call([&] { return c.StartSession(); }), 1);
    EXPECT_EQ(Call([&] { return c.GetConfig(); }), 1);
    r = peer.next();
    EXPECT_EQ(r.head, Prefix("GetConfig") + "Content-Length: 0\r\nConnection: close\r\n" + Host() + "\r\n");

    ASSERT_EQ(Call([&] { return c.Poll(); }), 1);
    r = peer.next();
    // The configuration as stored, but without its SCRTY element; the line ends before and after
    // that element are both still there.
    const std::string dataset = "<PollRequestDataset>\r\n<CFG type=\"16x32RGB16M.PLARN.Xum\">\r\n\r\n"
                                "<DIM ld=\"OFF\"/>\r\n</CFG>"
                                "<DCCMPS CNM=\"Quorvel1\" DESC=\"CADDONEL DVI\" HL=\"0, 100, 800, 1000\" />\r\n"
                                "</PollRequestDataset>\r\n";
    EXPECT_EQ(r.head, Prefix("Poll") + "ChangeFlag: 0\r\nContent-Length: " + std::to_string(dataset.size()) +
                          "\r\nConnection: close\r\n" + Host() + "flv: 0\r\nScheduleEntries: 0\r\n\r\n");
    EXPECT_EQ(r.body, dataset);
    EXPECT_EQ(r.body.find("a/>b"), std::string::npos);
    // The change flag and the period come from the reply's header, the two commands and the upload
    // interval from its body.
    EXPECT_EQ(c.m_dwChangeFlag, 7u);
    EXPECT_EQ(c.m_dwPollPeriod, 5u);
    EXPECT_EQ(c.m_ScheduleMngr.m_wCount, 2);
    EXPECT_EQ(c.m_ScheduleMngr.m_dwUploadInterval, 5u);

    ASSERT_EQ(Call([&] { return c.WriteCmdAck(); }), 1);
    r = peer.next();
    // Names the write command by the WCID of the schedule with result 0; the read command 1001
    // does not appear.
    const std::string ack = "<WriteCmdAck>\r\n<WCMDACK wcid=\"2001\" rc=\"0\"/>\r\n</WriteCmdAck>";
    EXPECT_EQ(r.head, Prefix("WriteCmdAck") + "Content-Length: " + std::to_string(ack.size()) +
                          "\r\nConnection: close\r\n" + Host() + "\r\n");
    EXPECT_EQ(r.body, ack);
    // Nothing left to acknowledge: nothing is sent.
    EXPECT_EQ(Call([&] { return c.WriteCmdAck(); }), 0);

    // Later polls carry no body.
    ASSERT_EQ(Call([&] { return c.Poll(); }), 1);
    r = peer.next();
    // The header now reports back what the first poll brought: change flag 7 and two schedule
    // entries.
    EXPECT_EQ(r.head, Prefix("Poll") + "ChangeFlag: 7\r\nContent-Length: 0\r\nConnection: close\r\n" + Host() +
                          "flv: 0\r\nScheduleEntries: 2\r\n\r\n");
    EXPECT_EQ(c.m_dwPollPeriod, 30u) << "no interval in the reply";
    EXPECT_EQ(c.m_ScheduleMngr.m_wCount, 2) << "the same change flag leaves the table alone";
}

// The service's key (seed 7 of the RSA reference) and its signature of the default token.
std::string ServiceReference(const std::vector<std::string>& args)
{
    // Anything but exactly one line from the script gives an empty text, which callers notice by
    // its length or by a failing signature.
    const auto lines = testsupport::RunPython("unit/remote/rsa_reference.py", args);
    return lines.size() == 1 ? lines[0] : std::string();
}

TEST_F(DiagExchangeTest, WithSecurityTheDefaultTokenIsSignedAndAFailureOwesASession)
{
    // The service's key turns security on: the client signs with its own key and takes only
    // replies the service signed over the token it sends.
    const std::string serviceKey = ServiceReference({"pubxml", "7", "384"});
    const std::string signed_ = "Signature: " + ServiceReference({"sign", "7", "384", DIAG_DEFAULT_TOKEN}) + "\r\n";
    // A 384-bit key gives a signature of 48 bytes, which is 64 characters in base64; the rest is
    // the field name and the line end. If the reference script failed, the length would be 13 and
    // the test would stop here.
    ASSERT_EQ(signed_.size(), 11u + 64u + 2u);
    // Replies in order: the key for SecurityInit, StartSession, GetConfig, the poll that gets 404,
    // the new StartSession, and the poll after it. The 404 is correctly signed, so the status
    // alone makes that poll fail.
    DiagPeer peer(address_text(),
                  {Hex(Reply("200 OK", "", serviceKey)), Hex(Reply("200 OK", signed_, "")), Hex(Reply("200 OK", signed_, "")),
                   Hex(Reply("404 Not Found", signed_, "")), Hex(Reply("200 OK", signed_, "")),
                   Hex(Reply("200 OK", "ChangeFlag: 0\r\n" + signed_, ""))});
    Aim(peer);
    CHttpDiagAppLayer& c = *m_client;
    // Keeps the polls without a body, so that their headers can be compared with a length of 0.
    c.m_bSendRequestDataset = 0;
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    ASSERT_EQ(Call([&] { return c.SecurityInit(); }), 1);
    peer.next();
    EXPECT_EQ(c.m_bSecurityEnabled, 1);
    // Turning security on already owes a session, even before anything has failed.
    EXPECT_EQ(c.m_bRestartSession, 1);
    ASSERT_EQ(Call([&] { return c.StartSession(); }), 1);
    DiagPeer::Request r = peer.next();
    EXPECT_EQ(peer.expect("SIG "), "ok");
    const std::string security =
        std::string("CallAuthorization: ") + DIAG_DEFAULT_TOKEN + "\r\nSignature: " + c.m_szSignature + "\r\n";
    EXPECT_EQ(strlen(c.m_szSignature), 64u);
    EXPECT_EQ(r.head, Prefix("StartSession", security) + "Content-Length: 0\r\nConnection: close\r\n" + Host() + "\r\n");
    EXPECT_EQ(Call([&] { return c.GetConfig(); }), 1);
    r = peer.next();
    EXPECT_EQ(r.head, Prefix("GetConfig", security) + "Content-Length: 0\r\nConnection: close\r\n" + Host() + "\r\n");
    // A refused poll owes a new session, which the next poll starts first.
    EXPECT_EQ(Call([&] { return c.Poll(); }), 0);
    peer.next();
    EXPECT_EQ(c.m_bRestartSession, 1);
    EXPECT_EQ(c.m_wStatusFlags & DIAG_FLAG_POLL_SEND, DIAG_FLAG_POLL_SEND);
    EXPECT_STREQ(c.m_szStatus, "ULVO Diag:Send Failure");
    // The acknowledgement waits for that session.
    EXPECT_EQ(Call([&] { return c.WriteCmdAck(); }), 1);
    EXPECT_EQ(Call([&] { return c.Poll(); }), 1);
    r = peer.next();
    EXPECT_NE(r.head.find("DiagAction: StartSession\r\n"), std::string::npos);
    EXPECT_EQ(peer.expect("SIG "), "ok");
    r = peer.next();
    EXPECT_EQ(r.head, Prefix("Poll", security) + "ChangeFlag: 0\r\nContent-Length: 0\r\nConnection: close\r\n" +
                          Host() + "flv: 0\r\nScheduleEntries: 0\r\n\r\n");
    // A poll that succeeds takes the failure flag back.
    EXPECT_EQ(c.m_wStatusFlags & DIAG_FLAG_POLL_SEND, 0);
}

// Once the service's key is known, a reply it did not sign over the token the client sends is
// refused like a lost one: the schedule is not taken and a new session is owed.
TEST_F(DiagExchangeTest, WithSecurityOnlyRepliesSignedOverTheTokenCount)
{
    const std::string serviceKey = ServiceReference({"pubxml", "7", "384"});
    const std::string good = ServiceReference({"sign", "7", "384", DIAG_DEFAULT_TOKEN});
    // Made with the service's own key but over a different token, so a check that looked only at
    // the key and not at the signed text would let it through.
    const std::string other = ServiceReference({"sign", "7", "384", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="});
    const std::string signed_ = "Signature: " + good + "\r\n";
    const std::string body = "<PollResponseDataset>\r\n<RCMDS CLID=\"1001\" HT=\"16\" GT=\"1\" CMDID=\"1\" "
                             "RT=\"12\"/>\r\n</PollResponseDataset>\r\n";
    struct Case
    {
        const char* what;
        std::string lines;
    };
    const std::vector<Case> refused = {
        {"unsigned", ""},
        {"another token's signature", "Signature: " + other + "\r\n"},
        {"an empty signature", "Signature: \r\n"},
        {"an over-long signature", "Signature: " + std::string(300, 'A') + "\r\n"},
    };
    std::vector<std::string> replies = {Hex(Reply("200 OK", "", serviceKey))};
    // Each refused poll uses two connections, because a session is owed each time, first from
    // SecurityInit and then from the refusal before. With the key in front and the good pair at
    // the end that makes 1 + 4 * 2 + 2 = 11 replies.
    for (const Case& k : refused)
    {
        replies.push_back(Hex(Reply("200 OK", signed_, "")));
        replies.push_back(Hex(Reply("200 OK", "ChangeFlag: 5\r\n" + k.lines, body)));
    }
    replies.push_back(Hex(Reply("200 OK", signed_, "")));
    replies.push_back(Hex(Reply("200 OK", "ChangeFlag: 5\r\n" + signed_, body)));
    DiagPeer peer(address_text(), replies);
    Aim(peer);
    CHttpDiagAppLayer& c = *m_client;
    c.m_bSendRequestDataset = 0;
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    ASSERT_EQ(Call([&] { return c.SecurityInit(); }), 1);
    ASSERT_EQ(c.m_bSecurityEnabled, 1);
    peer.next();
    for (const Case& k : refused)
    {
        EXPECT_EQ(Call([&] { return c.Poll(); }), 0) << k.what;
        EXPECT_NE(peer.next().head.find("DiagAction: StartSession\r\n"), std::string::npos) << k.what;
        peer.next();
        // The reply did carry change flag 5 and a command. That neither has arrived shows that the
        // signature is checked before anything is taken from the reply.
        EXPECT_EQ(c.m_dwChangeFlag, 0u) << k.what;
        EXPECT_EQ(c.m_ScheduleMngr.m_wCount, 0) << k.what;
        EXPECT_EQ(c.m_bRestartSession, 1) << k.what;
        EXPECT_STREQ(c.m_szStatus, "ULVO Diag:Reply Signature Error") << k.what;
    }
    // The same header values and body as in the refused cases, now with the right signature, so
    // the signature alone makes the difference.
    EXPECT_EQ(Call([&] { return c.Poll(); }), 1);
    EXPECT_EQ(c.m_dwChangeFlag, 5u);
    EXPECT_EQ(c.m_ScheduleMngr.m_wCount, 1);
    EXPECT_EQ(c.m_bRestartSession, 0);
}

TEST_F(DiagExchangeTest, RepliesThatAreRefusedFailThePoll)
{
    const std::string body = "<PollResponseDataset>\r\n</PollResponseDataset>\r\n";
    const std::string full = Reply("200 OK", "ChangeFlag: 5\r\n", body);
    const size_t head = full.size() - body.size();
    struct Case
    {
        const char* what;
        std::string reply;
        int result;
    };
    // The body cut short still announces its full 47 bytes and delivers 37, so the client cannot
    // take the closed connection for the end of the reply. The body of 20,001 bytes is one over
    // the limit. The last row is the good one, sent in pieces.
    const Case cases[] = {
        {"404", Hex(Reply("404 Not Found", "", "")), 0},
        {"body cut short", Hex(full.substr(0, full.size() - 10)), 0},
        {"body over 20,000 bytes", Hex(Reply("200 OK", "ChangeFlag: 5\r\n", std::string(20001, ' '))), 0},
        {"silent until the time-out", "mute", 0},
        {"in three writes", Hex(full.substr(0, head + 5)) + "+" + Hex(full.substr(head + 5, 20)) + "+" +
                                Hex(full.substr(head + 25)), 1},
    };
    std::vector<std::string> replies;
    for (const Case& k : cases)
        replies.push_back(k.reply);
    DiagPeer peer(address_text(), replies);
    Aim(peer);
    CHttpDiagAppLayer& c = *m_client;
    c.m_bSendRequestDataset = 0;
    // The time-out is a setting of the TCP client module, not of this client object, so the old
    // value is kept and put back at the end.
    const ULONG timeout = tcp_client_get_timeout();
    tcp_client_set_timeout(3); // keeps the silent case short (the record takes it when set up)
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    for (const Case& k : cases)
    {
        c.m_dwChangeFlag = 0;
        const uint64_t before = txhost::ticks();
        EXPECT_EQ(Call([&] { return c.Poll(); }), k.result) << k.what;
        if (k.reply == "mute")
        {
            // Three seconds are 300 ticks here. A shorter wait would mean that the client gave up
            // for some other reason than the time-out.
            EXPECT_GE(txhost::ticks() - before, 300u) << "the exchange waits for the whole time-out";
        }
        // The peer reports the request in the silent case as well, so it has to be read there too
        // to stay in step.
        peer.next();
        EXPECT_EQ(c.m_dwChangeFlag, k.result != 0 ? 5u : 0u) << k.what;
        EXPECT_EQ(c.m_wStatusFlags & DIAG_FLAG_POLL_SEND, k.result != 0 ? 0 : DIAG_FLAG_POLL_SEND) << k.what;
    }
    tcp_client_set_timeout(timeout);
    // The console shows the failure of a refused one.
    c.m_wStatusFlags = DIAG_FLAG_POLL_SEND;
    strcpy(c.m_szStatus, "ULVO Diag:Send Failure");
    // Drops what the exchanges printed, so the three lines searched for below can only come from
    // WriteStatus.
    m_console.clear();
    txhost::with_cpu([&] { c.WriteStatus(); });
    EXPECT_NE(m_console.find("Status: ULVO Diag:Send Failure\n\r"), std::string::npos) << m_console;
    EXPECT_NE(m_console.find("Status Flags: 0x1\n\r"), std::string::npos) << m_console;
    EXPECT_NE(m_console.find("Poll Period = 30\n\r"), std::string::npos) << m_console;
}

TEST_F(DiagExchangeTest, FileListThenEachRequestedFileOnce)
{
    // Four of the five elements are upload requests: a file asked for twice, the key file and one
    // without a name. OTHER is not taken and is named on the console instead.
    const std::string list = "<FILES>\r\n<UPLOAD fn=\"HELLO.TXT\"/>\r\n<UPLOAD fn=\"KEY.XML\"/>\r\n<UPLOAD/>\r\n"
                             "<OTHER fn=\"NOTE.TXT\"/>\r\n<UPLOAD fn=\"HELLO.TXT\"/>\r\n</FILES>";
    // Three replies are enough, the list and two uploads, because the key file and the nameless
    // entry fail before a connection is made.
    DiagPeer peer(address_text(), {Hex(Reply("200 OK", "", list)), Hex(Reply("200 OK", "", "")),
                                   Hex(Reply("200 OK", "", ""))});
    Aim(peer);
    const char hello[] = "hello";
    ASSERT_EQ(mon_tfsadd("HELLO.TXT", nullptr, "", reinterpret_cast<const unsigned char*>(hello), 5), 0);
    // The key file is there, and still never sent.
    const char key[] = "<RSAKeyValue/>";
    ASSERT_EQ(mon_tfsadd("KEY.XML", nullptr, "", reinterpret_cast<const unsigned char*>(key), 14), 0);
    CHttpDiagAppLayer& c = *m_client;
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    ASSERT_EQ(Call(
                  [&]
                  {
                      // The caller takes the net buffer before the exchange and gives it back
                      // after it, inside the same thread; the exchange works in a buffer it does
                      // not take itself.
                      c.m_NetBuffer.UseNetBuffer3();
                      const int n = c.GetFileList();
                      c.m_NetBuffer.ReleaseNetBuffer3();
                      return n;
                  }),
              1);
    DiagPeer::Request r = peer.next();
    EXPECT_EQ(r.head.substr(0, r.head.find("Connection:")), Prefix("GetFileList"));
    EXPECT_NE(r.head.find("Connection: close\r\n" + Host() + "Hash-Alg: MD5\r\nContent-Encoding: deflate\r\n"
                          "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n"),
              std::string::npos)
        << r.head;
    EXPECT_EQ(r.plain.rfind("<DIR", 0), 0u) << r.plain;
    EXPECT_EQ(c.m_UploadList.m_nCount, 4);
    EXPECT_NE(m_console.find("element =OTHER\n\r"), std::string::npos);
    // The uploads as the task runs them: HELLO.TXT twice; KEY.XML and the nameless one fail
    // without a request.
    std::vector<int> results;
    for (int i = 0; i < 4; i++)
    {
        char name[116] = "";
        const int index = c.m_UploadList.GetNextUploadName(name);
        results.push_back(Call(
            [&]
            {
                c.m_NetBuffer.UseNetBuffer3();
                const int n = c.UploadFile(name);
                c.m_NetBuffer.ReleaseNetBuffer3();
                return n;
            }));
        c.m_UploadList.UploadComplete(index);
    }
    // In the order of the list: HELLO.TXT is sent, KEY.XML and the nameless entry fail, HELLO.TXT
    // is sent again. Failed entries are completed as well, which is why none is left open.
    EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(c.m_UploadList.GetUnprocessedCount(), 0);
    for (int i = 0; i < 2; i++)
    {
        r = peer.next();
        // hashlib: base64(md5(b"hello")).
        EXPECT_EQ(r.head, Prefix("UploadFile") +
                              "FileName: HELLO.TXT\r\nFileHash: XUFAKrxLKna5cZ2REBfFkg==\r\nHash-Alg: MD5\r\n"
                              "Connection: close\r\n" +
                              Host() + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(r.body.size()) +
                              "\r\n\r\n");
        EXPECT_EQ(peer.expect("HASH "), "ok");
        // The deflated body is longer than the file; the header went behind it.
        EXPECT_GT(r.body.size(), 5u);
        EXPECT_EQ(r.plain, "hello");
    }
    // A file that does not fit the builder is not sent.
    CNetBuffer& b = c.m_NetBuffer;
    const int result = Call(
        [&]
        {
            b.UseNetBuffer3();
            b.UseBodyBuffer();
            // Leaves eight bytes of the builder free, too few for the file together with its
            // request header.
            std::string filler(NET_BUFFER_SIZE - 8, 'f');
            b.UseBodyBuffer(filler.data(), filler.size());
            const int n = c.UploadFile("HELLO.TXT");
            b.ReleaseNetBuffer3();
            return n;
        });
    EXPECT_EQ(result, 0);
    // The zero result could also follow a request that was sent and refused; the silence on the
    // peer's side shows that none went out.
    EXPECT_FALSE(peer.more(300));
}

TEST_F(DiagExchangeTest, UploadDataSendsTheDatasetDeflatedOrPlain)
{
    DiagPeer peer(address_text(), {Hex(Reply("200 OK", "", "")), Hex(Reply("200 OK", "", "")),
                                   Hex(Reply("404 Not Found", "", ""))});
    Aim(peer);
    CHttpDiagAppLayer& c = *m_client;
    // One controller value that always reads 1.
    CDiagScheduleEntry entry;
    entry.m_bRead = 1;
    entry.m_dwID = 1001;
    entry.m_byHT = 16;
    entry.m_wCMDID = 42;
    entry.m_byRT = 12;
    ASSERT_EQ(c.m_ScheduleMngr.AddEntry(entry), 1u);
    // The due list names schedule entries by index, and 0 is the one entry added above.
    unsigned short due[1] = {0};
    ASSERT_EQ(Call([&] { return c.DoAddressQuery(); }), 1);
    auto upload = [&]
    {
        return Call(
            [&]
            {
                c.m_NetBuffer.UseNetBuffer3();
                const int n = c.UploadData(due, 1);
                c.m_NetBuffer.ReleaseNetBuffer3();
                return n;
            });
    };
    const std::string document = "<UploadDataset>\r\n<CADN>\r\n<CLID val=\"1001\" cv=\"1\" rc=\"0\"/>\r\n</CADN>\r\n"
                                 "</UploadDataset>";
    // The same document is sent deflated and then as it is. At level 0 the encoding line must be
    // missing, and next() then returns the raw body as plain, so one comparison serves both
    // rounds.
    for (int level : {9, 0})
    {
        c.UseHttpXmlCompressLevel(level);
        EXPECT_EQ(upload(), 1) << level;
        const DiagPeer::Request r = peer.next();
        EXPECT_EQ(r.head, Prefix("UploadData") + (level != 0 ? "Content-Encoding: deflate\r\n" : "") +
                              "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n" +
                              Host() + "ScheduleEntries: 1\r\n\r\n")
            << level;
        EXPECT_EQ(r.plain, document) << level;
        EXPECT_EQ(c.m_wStatusFlags, 0) << level;
    }
    // The third reply is the 404: the upload reports 0 and raises its own flag, and the exact
    // comparison shows that no other flag comes with it.
    EXPECT_EQ(upload(), 0);
    peer.next();
    EXPECT_EQ(c.m_wStatusFlags, DIAG_FLAG_UPLOAD_SEND);
}

// Task is run as two separate passes: the first connects, the second polls and follows up what the
// poll brought. The poll bit is set beforehand to show that the connect pass leaves it for the
// next one.
TEST_F(DiagExchangeTest, TheTaskConnectsAfterTenTurnsThenPollsAndFetchesTheFiles)
{
    const std::string list = "<FILES><UPLOAD fn=\"HELLO.TXT\"/></FILES>";
    // In order: SecurityInit and GetConfig for the first pass, then Poll, GetFileList and
    // UploadFile for the second. The poll's "flv: 2" differs from the version the client holds,
    // and that is what brings on the last two.
    DiagPeer peer(address_text(), {Hex(Reply("200 OK", "", "")), Hex(Reply("200 OK", "", "")),
                                   Hex(Reply("200 OK", "flv: 2\r\nPollInterval: 9\r\n", "")),
                                   Hex(Reply("200 OK", "", list)), Hex(Reply("200 OK", "", ""))});
    Aim(peer);
    const char hello[] = "hello";
    ASSERT_EQ(mon_tfsadd("HELLO.TXT", nullptr, "", reinterpret_cast<const unsigned char*>(hello), 5), 0);
    CHttpDiagAppLayer& c = *m_client;
    c.m_bSendRequestDataset = 0;
    c.UseHttpXmlCompressLevel(0);
    tx_event_flags_set(&c.m_EventFlags, DIAG_EVENT_POLL, TX_OR);
    // The connect pass: the first attempt on the 11th turn of 100 ticks.
    const uint64_t begin = txhost::ticks();
    start([&] { c.Task(); });
    txhost::advance(900); // nine turns of sleep alone, without an attempt
    ASSERT_TRUE(finish(200000));
    DiagPeer::Request r = peer.next();
    EXPECT_NE(r.head.find("DiagAction: SecurityInit\r\n"), std::string::npos);
    r = peer.next();
    EXPECT_NE(r.head.find("DiagAction: GetConfig\r\n"), std::string::npos);
    const uint64_t elapsed = txhost::ticks() - begin;
    // Ten turns of 100 ticks must have passed before the attempt on the eleventh. The upper limit
    // leaves room for the two exchanges but not for several more turns.
    EXPECT_GE(elapsed, 1000u);
    EXPECT_LT(elapsed, 1300u);
    EXPECT_EQ(c.m_dwLastPoll, 0u) << "the poll waits for the next pass";
    // The next pass: the poll; its new file-list version brings the list and the upload.
    ASSERT_TRUE(run([&] { c.Task(); }, 200000));
    std::vector<std::string> actions;
    for (int i = 0; i < 3; i++)
    {
        r = peer.next();
        const size_t at = r.head.find("DiagAction: ");
        ASSERT_NE(at, std::string::npos);
        // Skips the 12 characters of "DiagAction: " and takes the rest up to the line end.
        actions.push_back(r.head.substr(at + 12, r.head.find("\r\n", at) - at - 12));
        if (i == 2)
        {
            EXPECT_EQ(r.body, "hello");
            EXPECT_EQ(r.head.find("Content-Encoding:"), std::string::npos) << "level 0 sends bodies as they are";
        }
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"Poll", "GetFileList", "UploadFile"}));
    EXPECT_STREQ(c.m_szStatus, "ULVO-Poll:OK");
    EXPECT_EQ(c.m_dwPollPeriod, 9u);
    EXPECT_EQ(c.m_dwFileListVersion, 2u);
    EXPECT_EQ(c.m_UploadList.GetUnprocessedCount(), 0);
    EXPECT_EQ(c.m_bBusy, 0);
    ULONG actual = 0;
    // Asks for any of the four lowest bits; that the call finds none means the two passes took the
    // poll bit and whatever they set themselves.
    EXPECT_NE(tx_event_flags_get(&c.m_EventFlags, 0xF, TX_OR, &actual, TX_NO_WAIT), TX_SUCCESS)
        << "every bit was taken";
}

} // namespace
