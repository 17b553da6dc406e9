// The module link's diagnostics MAC against node models in the link logic: the words of a request
// frame, reads sent twice, hard and soft retries and their timing, the no-answer record, the
// per-port counters, the queues' limits, and the faults a node can show.
#include "link_fixture.h"

#include "Queue.h"
#include "Sarnik4DiagnosticsMAC.h"

namespace
{

// The word count follows the length of data, and the value-initialised packet leaves the words
// after it at zero. The copy has no bound of its own, so data must fit m_adwData.
Diagnostic_Packet_Tx Request(uint32_t command, uint32_t type, uint32_t address, std::vector<uint32_t> data,
                             uint32_t port = 0, uint32_t debug = 3)
{
    Diagnostic_Packet_Tx r{};
    r.m_dwDebugLevel = debug;
    r.m_dwPort = port;
    r.m_dwCommand = command;
    r.m_dwDeviceType = type;
    r.m_dwAddress = address;
    r.m_dwWordCount = static_cast<uint32_t>(data.size());
    for (size_t i = 0; i < data.size(); ++i)
        r.m_adwData[i] = data[i];
    return r;
}

// The query and two zeros make three data words, which is why the size expected in a read's header
// is 3 in the tests below.
Diagnostic_Packet_Tx StaticRead(uint32_t type, uint32_t address, uint32_t port = 0)
{
    return Request(SK4_CMD_READ, type, address, {SK4_QUERY_STATIC, 0, 0}, port);
}

// The node holds data for the static query alone, two words by default, so a good answer to
// StaticRead carries a data count of 2.
board::LinkNode Node(std::vector<uint16_t> statics = {0x1234, 0x5678})
{
    board::LinkNode n;
    n.data[SK4_QUERY_STATIC] = statics;
    return n;
}

} // namespace

class MacTest : public LinkTest
{
  public:
    void SetUp() override
    {
        LinkTest::SetUp();
        LinkAt(60);
        mac.Attach(driver.get());
        board::link_clear_requests();
    }

    // One MAC step a tick until the MAC is idle with nothing queued, or the ticks run out.
    void RunUntilIdle(int max_ticks)
    {
        // The idle check follows the step, so a request queued just before the call is taken up
        // first. Running out of ticks is not reported here; the caller's own expectations have to
        // catch it.
        for (int i = 0; i < max_ticks; ++i)
        {
            mac.DiagnosticTask();
            if (mac.m_dwState == SK4_MAC_IDLE && mac.m_TxQueue.IsEmpty())
                return;
            txhost::advance(1);
        }
    }

    CSarnik4DiagnosticsMAC mac;
};

TEST(LinkQueue, KeepsOrderAcrossTheWrapAndRefusesBeyondItsSlots)
{
    Queue<int> q;
    int next_in = 0, next_out = 0;
    // Five rounds of 20 put 100 elements through a queue that holds 30, so the positions wrap
    // several times while next_in and next_out keep the expected order.
    for (int round = 0; round < 5; ++round)
    {
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(q.Enqueue(next_in++));
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(q.Dequeue(), next_out++);
    }
    EXPECT_TRUE(q.IsEmpty());
    // IsFull already answers true at 29 elements, one before the last slot. Enqueue still takes a
    // 30th and refuses only the 31st.
    for (int i = 0; i < 29; ++i)
        q.Enqueue(i);
    EXPECT_TRUE(q.IsFull());
    q.Enqueue(29);
    EXPECT_FALSE(q.Enqueue(30)); // MAX_NUM held: refused, nothing stops
    EXPECT_EQ(q.m_nElemCount, 30);
    q.Drain();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Dequeue(), 0);
}

TEST_F(MacTest, AReadGoesOutTwiceInTheExactWordsAndOneGoodAnswerIsQueued)
{
    board::link_set_node(0, SK4_TYPE_MLC, 3, Node());
    Diagnostic_Packet_Tx r = StaticRead(SK4_TYPE_MLC, 3);
    ASSERT_EQ(mac.SendDiagnosticRequest(&r), SK4_TX_QUEUED);
    RunUntilIdle(50);

    // After the two opening words come type 2, address 3, a zero, size 3 and the three data words
    // 1, 0, 0. The whole frame is 65 words, and both sends must match it word for word.
    std::vector<uint32_t> expected = {0x1FB01, 0x1BC07, 2, 3, 0, 3, 1, 0, 0};
    expected.insert(expected.end(), 5, 0x1BC05);
    expected.insert(expected.end(), {0x1BC06, 0, 0, 0x1FD02});
    expected.insert(expected.end(), 16, 0x1BC80);
    expected.insert(expected.end(), {0x1FB01, 0x1BC13, 0x1BC10, 0, 0x1BC10, 0, 0x1BC10, 0, 0x1BC10, 0, 0x1BC08,
                                     0x1BC06, 0, 0, 0x1FD02});
    expected.insert(expected.end(), 16, 0x1BC80);
    const auto requests = board::link_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& sent : requests)
    {
        EXPECT_EQ(sent.words, expected);
        EXPECT_EQ(sent.port, 0);
    }
    EXPECT_EQ(board::link_register(0x18), 7u);
    // The read was sent twice but counts as one good exchange and leaves one answer, so the
    // counter must not follow the number of frames sent.
    EXPECT_EQ(mac.m_Counters[0].dwGood, 1u);
    EXPECT_EQ(mac.m_Counters[0].dwHardErrors + mac.m_Counters[0].dwSoftErrors + mac.m_Counters[0].dwTimeouts, 0u);
    ASSERT_FALSE(mac.ReceiveBufferEmpty());
    const Diagnostic_Packet_Rx a = mac.ReadDiagnosticBuffer();
    EXPECT_EQ(a.m_wStatus, SK4_RX_ANSWERED);
    EXPECT_EQ(a.m_wPort, 0);
    EXPECT_EQ(a.m_awWords[SK4_RX_COMMAND], 0xBC07);
    EXPECT_EQ(a.m_awWords[SK4_RX_QUERY], SK4_QUERY_STATIC);
    EXPECT_EQ(a.m_awWords[SK4_RX_DATA_COUNT], 2);
    EXPECT_EQ(a.m_awWords[SK4_RX_DATA + 1], 0x5678);
    EXPECT_TRUE(mac.ReceiveBufferEmpty());

    // The frame at debug level 4.
    console.clear();
    // The same packet is sent again with only the level raised. The two searches tell two
    // printouts apart by their spacing: one space after kbc07 in the first, two in the one that
    // follows the port line.
    r.m_dwDebugLevel = 4;
    mac.SendDiagnosticRequest(&r);
    RunUntilIdle(50);
    EXPECT_NE(console.find("kbc07 0002  0003  0000  0003  0001  0000  0000  \n\r"), std::string::npos) << console;
    EXPECT_NE(console.find("Port: 0\n\rkbc07  0002  "), std::string::npos) << console;
}

TEST_F(MacTest, AWriteLockedNodeGivesSoftErrorsApartThenANoAnswerRecord)
{
    board::LinkNode locked = Node();
    locked.flags = SK4_FLAG_WRITE_LOCKED;
    board::link_set_node(1, SK4_TYPE_MODULE, 4, locked);
    Diagnostic_Packet_Tx w = Request(SK4_CMD_WRITE, SK4_TYPE_MODULE, 4, {0x9E, 1}, 1);
    ASSERT_EQ(mac.SendDiagnosticRequest(&w), SK4_TX_QUEUED);
    // The 70 sends lie at least 11 ticks apart, so the last comes no earlier than 759 ticks after
    // the first. The limit must stay well above that or the retries are cut short.
    RunUntilIdle(2000);

    const auto requests = board::link_requests();
    ASSERT_EQ(requests.size(), 70u);
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].tick - requests[i - 1].tick, 11u) << i;
    const DIAG_STATUS_CNTRS& c = mac.m_Counters[1];
    // Each of the 70 sends of a write counts as a soft error, with no uncounted first send as a
    // read has. The time-out is counted once for the whole request, and port 0 stays untouched.
    EXPECT_EQ(c.dwSoftErrors, 70u);
    EXPECT_EQ(c.dwTimeouts, 1u);
    EXPECT_EQ(c.dwGood, 0u);
    EXPECT_EQ(mac.m_Counters[0].dwSoftErrors, 0u);
    EXPECT_NE(console.find("Write Locked Type: 05 Addr: 04 CMD 009e"), std::string::npos);
    EXPECT_NE(console.find("Soft Rx Failed 70"), std::string::npos);
    EXPECT_NE(console.find("Rx Timeout.."), std::string::npos);
    // With no answer to copy from, the record carries the request's own fields: port 1, debug
    // level 3, type, address, size 2 for the two data words, and the first data word 0x9E as the
    // query.
    const Diagnostic_Packet_Rx a = mac.ReadDiagnosticBuffer();
    EXPECT_EQ(a.m_wStatus, SK4_RX_NO_ANSWER);
    EXPECT_EQ(a.m_wPort, 1);
    EXPECT_EQ(a.m_wDebugLevel, 3);
    EXPECT_EQ(a.m_awWords[SK4_RX_TYPE], SK4_TYPE_MODULE);
    EXPECT_EQ(a.m_awWords[SK4_RX_ADDRESS], 4);
    EXPECT_EQ(a.m_awWords[SK4_RX_SIZE], 2);
    EXPECT_EQ(a.m_awWords[SK4_RX_QUERY], 0x9E);
}

TEST_F(MacTest, ASilentNodeIsGivenUpAfterTheHardLimitAtTheLinksTimeout)
{
    struct Case
    {
        uint8_t rate;
        uint32_t limit;
        uint32_t hard_errors;
        uint64_t gap; // ticks between sends: the time-out and one
    };
    // A limit of n allows n + 1 hard errors: at rate 60 with limit 5 there are 6 errors and 7
    // sends, 5 ticks apart. The time-out is 4 ticks at rates 30 and 60, and 10 at 120 and 240.
    const Case cases[] = {{60, 0, 1, 5}, {60, 5, 6, 5}, {120, 0, 1, 11}, {240, 4, 5, 11}, {30, 4, 5, 5}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "rate " << int(c.rate) << " limit " << c.limit);
        LinkAt(c.rate);
        CSarnik4DiagnosticsMAC m;
        m.Attach(driver.get());
        m.m_dwHardRetryLimit = c.limit;
        // Requests and console text gather across the cases. Without clearing both, the send count
        // would include the previous case, and its "Rx Fifo Empty" would satisfy the search.
        board::link_clear_requests();
        console.clear();
        Diagnostic_Packet_Tx r = StaticRead(SK4_TYPE_ISAC, 0);
        ASSERT_EQ(m.SendDiagnosticRequest(&r), SK4_TX_QUEUED);
        EXPECT_EQ(m.m_wAnswerTimeout, c.gap - 1);
        // This loop drives the local MAC, which RunUntilIdle does not reach. The longest case
        // makes 6 sends 11 ticks apart, so 200 ticks are ample.
        for (int i = 0; i < 200 && !(m.m_dwState == SK4_MAC_IDLE && m.m_TxQueue.IsEmpty()); ++i)
        {
            m.DiagnosticTask();
            txhost::advance(1);
        }
        const auto requests = board::link_requests();
        ASSERT_EQ(requests.size(), c.hard_errors + 1); // and the read's first send
        for (size_t i = 1; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].tick - requests[i - 1].tick, c.gap);
        EXPECT_EQ(m.m_Counters[0].dwHardErrors, c.hard_errors);
        EXPECT_EQ(m.m_Counters[0].dwTimeouts, 1u);
        EXPECT_NE(console.find("Rx Fifo Empty"), std::string::npos);
        ASSERT_FALSE(m.ReceiveBufferEmpty());
        EXPECT_EQ(m.ReadDiagnosticBuffer().m_wStatus, SK4_RX_NO_ANSWER);
    }
}

TEST_F(MacTest, NodeFaultsAreHardErrorsWithTheirLines)
{
    struct Case
    {
        const char* name;
        board::LinkNode node;
        uint32_t good;
        const char* line;
    };
    board::LinkNode wrong_type = Node(), wrong_address = Node(), wrong_size = Node(), crc = Node(),
                    health = Node(), huge = Node(), late = Node(), slow = Node(), read_locked = Node();
    // wrong_word picks the answer word that is replaced and wrong_value what it becomes, so each
    // of these three nodes breaks one header check and leaves the rest right.
    wrong_type.wrong_word = SK4_RX_TYPE;
    wrong_type.wrong_value = 6;
    wrong_address.wrong_word = SK4_RX_ADDRESS;
    wrong_address.wrong_value = 9;
    wrong_size.wrong_word = SK4_RX_SIZE;
    wrong_size.wrong_value = 4;
    crc.status_bits = 0x02;
    health.status_bits = 0x20;
    huge.total_words = 1001;
    late.delay_ticks = 20; // beyond the 4-tick time-out
    slow.delay_ticks = 3;  // within it
    read_locked.flags = SK4_FLAG_READ_LOCKED;
    const Case cases[] = {
        {"type", wrong_type, 0, "Packet ID Verify Failed Expected: 0002 Received: 0006"},
        {"address", wrong_address, 0, "Header Address Failed Expected: 0003 Received: 0009,"},
        {"size", wrong_size, 0, "Header Size Verify Failed Expected: 0003 Received: 0004"},
        {"crc", crc, 0, "Rx Diag CRC Error"},
        {"health", health, 0, "Rx Health Flag Error 00000020"},
        {"over 1000 words", huge, 0, "Overflow/Underflow Error..."},
        {"late", late, 0, "Rx Fifo Empty"},
        {"slow", slow, 1, nullptr},
        {"read-locked", read_locked, 0, "Read Locked Type: 02 Addr: 03 CMD 0001"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case uses the same port, type and address, so the earlier node is removed before
        // the next is set.
        board::link_clear_nodes();
        board::link_set_node(0, SK4_TYPE_MLC, 3, c.node);
        CSarnik4DiagnosticsMAC m;
        m.Attach(driver.get());
        m.m_dwHardRetryLimit = 0;
        console.clear();
        Diagnostic_Packet_Tx r = StaticRead(SK4_TYPE_MLC, 3);
        ASSERT_EQ(m.SendDiagnosticRequest(&r), SK4_TX_QUEUED);
        // The bound leaves room for a run of soft retries like the 759 ticks of the write-locked
        // test, not just for the single hard error that limit 0 allows.
        for (int i = 0; i < 1000 && !(m.m_dwState == SK4_MAC_IDLE && m.m_TxQueue.IsEmpty()); ++i)
        {
            m.DiagnosticTask();
            txhost::advance(1);
        }
        EXPECT_EQ(m.m_Counters[0].dwGood, c.good);
        // A request ends either good or timed out, so the two counters always add up to 1.
        EXPECT_EQ(m.m_Counters[0].dwTimeouts, 1 - c.good);
        // The slow node answers in time and has no line to look for; searching for a null pointer
        // would be undefined.
        if (c.line != nullptr)
        {
            EXPECT_NE(console.find(c.line), std::string::npos) << console;
        }
        ASSERT_FALSE(m.ReceiveBufferEmpty());
        EXPECT_EQ(m.ReadDiagnosticBuffer().m_wStatus, c.good == 1 ? SK4_RX_ANSWERED : SK4_RX_NO_ANSWER);
    }
}

TEST_F(MacTest, QueuesRefuseWhatTheyCannotHoldWithoutStopping)
{
    // 29 requests wait; the 30th is refused with 2 until the MAC takes one.
    Diagnostic_Packet_Tx r = StaticRead(SK4_TYPE_MLC, 0);
    r.m_dwDebugLevel = 4;
    // The MAC refuses at 29 waiting requests, the count at which Queue reports itself full,
    // although Enqueue alone would take one more.
    for (int i = 0; i < 29; ++i)
        ASSERT_EQ(mac.SendDiagnosticRequest(&r), SK4_TX_QUEUED) << i;
    EXPECT_EQ(mac.SendDiagnosticRequest(&r), SK4_TX_QUEUE_FULL);
    EXPECT_NE(console.find("Tx Queue Full"), std::string::npos);
    mac.DiagnosticTask();
    EXPECT_EQ(mac.SendDiagnosticRequest(&r), SK4_TX_QUEUED);

    // Ports other than 0 and 1, and a link without its logic, get 1.
    Diagnostic_Packet_Tx other = StaticRead(SK4_TYPE_MLC, 0, 2);
    EXPECT_EQ(mac.SendDiagnosticRequest(&other), SK4_TX_NO_LINK);
    board::link_set_present(false);
    console.clear();
    // The queue holds 29 requests again here, yet the result is the missing link and not the full
    // queue, so the link is checked first.
    EXPECT_EQ(mac.SendDiagnosticRequest(&r), SK4_TX_NO_LINK);
    EXPECT_NE(console.find("No Sarnik Outputs Configured.. Reconfig EPLD"), std::string::npos);
    // The link logic has to be back before the next MAC sends, or its request would be refused and
    // never reach the answer queue.
    board::link_set_present(true);

    // A no-answer record that meets a full answer queue is dropped and counted.
    CSarnik4DiagnosticsMAC m;
    m.Attach(driver.get());
    m.m_dwHardRetryLimit = 0;
    Diagnostic_Packet_Rx filler{};
    for (int i = 0; i < 29; ++i)
        m.m_RxQueue.Enqueue(filler);
    Diagnostic_Packet_Tx silent = StaticRead(SK4_TYPE_ISAC, 7);
    ASSERT_EQ(m.SendDiagnosticRequest(&silent), SK4_TX_QUEUED);
    for (int i = 0; i < 50 && !(m.m_dwState == SK4_MAC_IDLE && m.m_TxQueue.IsEmpty()); ++i)
    {
        m.DiagnosticTask();
        txhost::advance(1);
    }
    // Dropping the record does not hide the failure: the time-out is still counted, and the 29
    // waiting answers stay as they were.
    EXPECT_EQ(m.m_dwDroppedAnswers, 1u);
    EXPECT_EQ(m.m_RxQueue.m_nElemCount, 29);
    EXPECT_EQ(m.m_Counters[0].dwTimeouts, 1u);
}
