// The protocol framework on its own: the byte ring, the serial link layer over an in-memory
// driver, the base driver's flush, and the way a stack builds, wires and destroys its layers.
#include "KestSerialProtocol.h"
#include "Protocol.h"
#include "ProtocolStack.h"
#include "RingBuffer.h"
#include "SerialDriver.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace
{

// A serial driver on two byte queues.
class MemoryDriver : public CSerialDriver
{
  public:
    int WriteChar(unsigned char byValue) override
    {
        sent.push_back(static_cast<char>(byValue));
        return 1;
    }
    // Stores the next byte, or -1 if there is none, and returns 1 only if another byte waits
    // behind it. With two bytes queued the first read returns 1 and the second 0, so a result of 0
    // does not mean that no byte was stored: the caller has to look at the value.
    int ReadChar(int* pnValue) override
    {
        *pnValue = received.empty() ? -1 : received.front();
        if (!received.empty())
            received.pop_front();
        return *pnValue >= 0 && !received.empty() ? 1 : 0;
    }
    int Initialize(int, int, int, int, int) override { return 1; }

    std::deque<int> received;
    std::string sent;
};

// A top layer that records every delivery, and every pause reported as "pause".
class RecordingLayer : public CProtocol
{
  public:
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char* pData, unsigned long dwLength) override
    {
        // The length goes into the string, so a delivered zero byte is kept and does not end the
        // text.
        deliveries.emplace_back(reinterpret_cast<char*>(pData), dwLength);
        return 0;
    }
    // Goes into the same list as the bytes, so that a test can check whether the pause came before
    // or after a given byte.
    void InputPaused() override { deliveries.emplace_back("pause"); }
    std::vector<std::string> deliveries;
};

} // namespace

TEST(RingBuffer, ARingOfCapacityNDropsTheByteAfterNAndBothIndexesWrapBack)
{
    struct Case
    {
        uint32_t capacity;
        uint32_t start; // bytes stored and taken first, so that the indexes start there
    };
    // The start must be below the capacity, or the indexes would already have wrapped and would
    // not equal it. With capacity 5 and start 3, the five bytes go to places 3, 4, 0, 1 and 2, and
    // the write index ends at 3 again. With capacity 1 the index returns to 0 after each byte.
    for (const Case c : {Case{1, 0}, Case{2, 1}, Case{5, 0}, Case{5, 3}, Case{16, 15}})
    {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", start " + std::to_string(c.start));
        CRingBuffer ring(c.capacity);
        for (uint32_t i = 0; i < c.start; ++i)
            ring.Put(0xEE);
        for (uint32_t i = 0; i < c.start; ++i)
            ring.Get();
        EXPECT_EQ(ring.m_wWriteIndex, c.start);
        EXPECT_EQ(ring.m_wReadIndex, c.start);

        for (uint32_t i = 0; i < c.capacity; ++i)
            EXPECT_EQ(ring.Put(static_cast<uint8_t>('a' + i)), 1);
        EXPECT_EQ(ring.Put('!'), 0) << "the byte after N is dropped";
        // In a full ring the write index equals the read index, just as in an empty one. The count
        // is what tells the two apart.
        EXPECT_EQ(ring.m_wCount, c.capacity);
        EXPECT_EQ(ring.m_wWriteIndex, c.start) << "the write index wrapped back to where it started";
        for (uint32_t i = 0; i < c.capacity; ++i)
            EXPECT_EQ(ring.Get(), static_cast<int>('a' + i));
        EXPECT_EQ(ring.Get(), -1);
        EXPECT_EQ(ring.m_wCount, 0);
        EXPECT_EQ(ring.m_wReadIndex, c.start) << "the read index wrapped back to where it started";
    }
}

TEST(RingBuffer, ARingHoldsAtMost65535BytesAndKeepsByte0xFFApartFromEmpty)
{
    // 70000 is cut to 65535, the largest number that a 16-bit count can hold.
    CRingBuffer ring(70000);
    EXPECT_EQ(ring.m_nSize, 65535u);
    for (uint32_t i = 0; i < 65535; ++i)
        ring.Put(0xFF);
    EXPECT_EQ(ring.Put(0xFF), 0);
    EXPECT_EQ(ring.m_wCount, 65535);
    // Get returns an int, so the byte 0xFF comes back as 255 while an empty ring gives -1.
    // Narrowing the result to a signed char before comparing would make the two the same.
    EXPECT_EQ(ring.Get(), 0xFF);

    // With no room at all the ring is full and empty at once: Put refuses the byte and Get finds
    // nothing.
    CRingBuffer empty(0);
    EXPECT_EQ(empty.Put(1), 0);
    EXPECT_EQ(empty.Get(), -1);
}

TEST(SerialDriver, FlushBuffersEmptiesBothRingsAndResetsTheirIndexes)
{
    MemoryDriver driver;
    CRingBuffer rx(8), tx(8);
    driver.m_pRxRing = &rx;
    driver.m_pTxRing = &tx;
    // Eleven bytes go into a ring of eight, so 8, 9 and 10 are dropped and the write index wraps
    // to 0. The Get that follows moves the read index to 1 and leaves seven bytes and one free
    // place. The flush therefore finds a read index to reset in this ring and a write index of 3
    // in the other.
    for (int i = 0; i < 11; ++i)
        rx.Put(static_cast<uint8_t>(i));
    rx.Get();
    for (int i = 0; i < 3; ++i)
        tx.Put(static_cast<uint8_t>(i));
    // GetRxSize gives the capacity, not the number of bytes waiting, which is seven here.
    EXPECT_EQ(driver.GetRxSize(), 8);
    EXPECT_EQ(driver.GetRxFree(), 1);
    driver.FlushBuffers();
    for (const CRingBuffer* ring : {&rx, &tx})
    {
        EXPECT_EQ(ring->m_wCount, 0);
        EXPECT_EQ(ring->m_wWriteIndex, 0);
        EXPECT_EQ(ring->m_wReadIndex, 0);
    }
    EXPECT_EQ(driver.GetRxFree(), 8);
    // The rings are declared after the driver and so are destroyed before it. Clearing the
    // pointers keeps the driver's destructor from finding rings that are already gone.
    driver.m_pRxRing = driver.m_pTxRing = nullptr;
}

TEST(KestSerialProtocol, PollHandsOneByteUpPerCallAndReturnsWhetherMoreWait)
{
    MemoryDriver driver;
    RecordingLayer top;
    CKestSerialProtocol link;
    // The link gets no layer below it because its bytes come from m_pDriver, not from another
    // protocol layer.
    link.SetLayers(&top, nullptr);
    top.SetLayers(nullptr, &link);
    link.m_pDriver = &driver;

    EXPECT_EQ(link.Poll(), 0) << "nothing waiting";
    EXPECT_TRUE(top.deliveries.empty());

    // 0xFF and 0x00 must travel as ordinary data: the first must not be taken for the -1 of an
    // empty driver, nor the second for the end of a text. The third Poll delivers its byte and
    // still returns 0, since nothing waits behind it; the fourth returns 0 and delivers nothing.
    driver.received = {0x41, 0xFF, 0x00};
    EXPECT_EQ(link.Poll(), 1);
    EXPECT_EQ(link.Poll(), 1);
    EXPECT_EQ(link.Poll(), 0);
    EXPECT_EQ(link.Poll(), 0);
    // The last string is built with a count because the literal "\0" would convert to an empty
    // string.
    EXPECT_EQ(top.deliveries, (std::vector<std::string>{"A", "\xFF", std::string(1, '\0')}));
}

TEST(KestSerialProtocol, ASilenceLongerThanTheLimitBeforeAByteIsReportedUpFirst)
{
    MemoryDriver driver;
    RecordingLayer top;
    CKestSerialProtocol link;
    link.SetLayers(&top, nullptr);
    link.m_pDriver = &driver;
    // The driver's silence before the byte waiting (it came into an empty ring), read by the
    // link only for a byte that follows a drained ring.
    struct Case
    {
        uint32_t limit;
        uint32_t silence;
        std::deque<int> received;
        std::vector<std::string> deliveries;
    };
    // A silence of 51 with a limit of 50 is reported once, before 'a'. It is not repeated before
    // 'b', although the driver still holds 51, because 'b' was already waiting. A silence equal to
    // the limit is not reported, and a limit of 0 turns the report off, even for 1000.
    const Case cases[] = {
        {50, 51, {'a', 'b'}, {"pause", "a", "b"}},
        {50, 50, {'a'}, {"a"}},
        {50, 0, {'a'}, {"a"}},
        {0, 1000, {'a'}, {"a"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + ", silence " + std::to_string(c.silence));
        top.deliveries.clear();
        link.m_dwPauseLimit = c.limit;
        driver.m_dwRxPause = c.silence;
        driver.received = c.received;
        // Runs until Poll returns 0, which leaves the driver drained. The first byte of the next
        // case then counts as one that follows a drained ring, the condition for a pause to be
        // reported.
        while (link.Poll() != 0)
        {
        }
        EXPECT_EQ(top.deliveries, c.deliveries);
    }
    // A silence the driver kept for a burst that the link did not find drained is not reported:
    // the byte before it was still waiting when it came.
    link.m_dwPauseLimit = 50;
    driver.m_dwRxPause = 0;
    driver.received = {'x', 'y'};
    top.deliveries.clear();
    link.Poll();
    // The Poll for 'x' left 'y' waiting, so the link did not see the driver drained. The 200 set
    // here is over the limit of 50 and must still not be reported before 'y'.
    driver.m_dwRxPause = 200;
    link.Poll();
    EXPECT_EQ(top.deliveries, (std::vector<std::string>{"x", "y"}));
}

TEST(KestSerialProtocol, SendDataWritesEveryByteAndReturnsTheLength)
{
    MemoryDriver driver;
    CKestSerialProtocol link;
    link.m_pDriver = &driver;
    unsigned char data[] = {0x55, 0xAA, 0x00, 0xFF, 0x0D};
    EXPECT_EQ(link.SendData(data, sizeof data), sizeof data);
    // The length 5 is given because the third byte is zero and would otherwise end the expected
    // string after two bytes.
    EXPECT_EQ(driver.sent, std::string("\x55\xAA\x00\xFF\x0D", 5));
    EXPECT_EQ(link.SendData(data, 0), 0u);
    EXPECT_EQ(driver.sent.size(), sizeof data) << "length 0 writes nothing";
    EXPECT_EQ(link.ProcessData(data, 1), -1) << "nothing lies below the link";
}

TEST(KestSerialProtocol, ALinkWithoutADriverPollsNothingAndSwallowsWhatItIsSent)
{
    RecordingLayer top;
    CKestSerialProtocol link;
    link.SetLayers(&top, nullptr);
    EXPECT_EQ(link.m_bAuthenticated, 1);
    EXPECT_EQ(link.m_pUpperLayer, &top);
    EXPECT_EQ(link.m_pLowerLayer, nullptr);
    unsigned char data[7] = {};
    EXPECT_EQ(link.Poll(), 0);
    // Without a driver the link still returns the full length, so the layer above sees the same
    // result as for bytes that were written.
    EXPECT_EQ(link.SendData(data, 7), 7u);
    EXPECT_EQ(link.SendData(data, 0), 0u);
    EXPECT_TRUE(top.deliveries.empty());
}

namespace
{

// One list for all the layers, kept outside them because their destructors still write to it. A
// test that uses it has to clear it first.
std::vector<std::string> g_Order;

// A layer that records its construction, its wiring and its destruction.
class NamedLayer : public CProtocol
{
  public:
    explicit NamedLayer(const char* szName) : m_szName(szName)
    {
        g_Order.push_back(std::string("build ") + szName);
    }
    ~NamedLayer() override { g_Order.push_back(std::string("destroy ") + m_szName); }
    // Notes the call and then passes it to the base class, which stores the two pointers. Without
    // the base call the order would still be recorded, but the layers would not be connected.
    void SetLayers(CProtocol* pUpper, CProtocol* pLower) override
    {
        g_Order.push_back(std::string("wire ") + m_szName + " up " + Name(pUpper) + " down " + Name(pLower));
        CProtocol::SetLayers(pUpper, pLower);
    }
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    int ProcessData(unsigned char*, unsigned long) override { return 0; }

    // The cast holds only while every neighbour is a NamedLayer, as is the case in
    // ThreeLayerStack. A layer of another type in that stack would make it invalid.
    static std::string Name(CProtocol* p)
    {
        return p == nullptr ? "-" : static_cast<NamedLayer*>(p)->m_szName;
    }
    // Only the pointer is kept, and the destructor still reads it. The names must therefore
    // outlive the layer, as the string literals used here do.
    const char* m_szName;
};

class ThreeLayerStack : public CProtocolStack
{
  public:
    // The members are built before this body runs, so WireLayers is given finished layers. Its
    // list runs from top to bottom, while the order of building and destroying follows the
    // declarations of the members below.
    ThreeLayerStack() { WireLayers({&m_Top, &m_Middle, &m_Bottom}); }
    int Poll() override { return m_Bottom.Poll() != 0 ? 1 : 0; }

    NamedLayer m_Top{"top"};
    NamedLayer m_Middle{"middle"};
    NamedLayer m_Bottom{"bottom"};
};

} // namespace

TEST(ProtocolStack, LayersAreBuiltInMemberOrderWiredBottomUpAndDestroyedInReverse)
{
    g_Order.clear();
    {
        // The stack lives in a block of its own so that the destructors have written their lines
        // before the order is compared.
        ThreeLayerStack stack;
        EXPECT_EQ(stack.m_Top.m_pLowerLayer, &stack.m_Middle);
        EXPECT_EQ(stack.m_Bottom.m_pUpperLayer, &stack.m_Middle);
    }
    EXPECT_EQ(g_Order, (std::vector<std::string>{
                           "build top",
                           "build middle",
                           "build bottom",
                           "wire bottom up middle down -",
                           "wire middle up top down bottom",
                           "wire top up - down middle",
                           "destroy bottom",
                           "destroy middle",
                           "destroy top",
                       }));
}
