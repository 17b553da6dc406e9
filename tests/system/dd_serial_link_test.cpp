// The older display-driver serial link on the running firmware: the stack attached to the
// serial driver of UART 0, whose line the test relays tick by tick, through the board's UART
// model, to a display driver written in Python from the wire format (echo of every character,
// '>' prompts, checksummed replies). Relaying in step with virtual time keeps a loaded host from
// making the driver late, as a pseudo-terminal's own delivery could.
// The poll thread connects, asks for the driver's, its MLC's and its modules' blocks and the
// replies fill the older diagnostics database.
#include "firmware_fixture.h"

#include "Managers.h"
#include "line_script.h"
#include "process_tools.h"

#include <chrono>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace
{

class DDSerialLinkTest : public FirmwareTest
{
  protected:
    void SetUp() override
    {
        Options options;
        options.link_logic = false;
        Boot(options);
        // "Comm Tasks" brings the serial ports up (port 1 after asking it for a modem).
        ASSERT_TRUE(AdvanceUntil(
            []
            {
                return g_Comm.m_SerialDriver[0].m_pRxRing != nullptr &&
                       g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver != nullptr;
            },
            400));
        board::serial_take_output(0); // what the boot sent before the link took the line
        // One driver of 32 x 16 pixels: one MLC, two 16 x 16 modules in a row.
        config_ = std::make_unique<_Turvo4_SIGN_CONFIG>();
        memset(config_->m_byData, 0, sizeof config_->m_byData);
        config_->Set16(22, 1);
        config_->Set16(112, 1);
        config_->Set16(114, 16);
        config_->Set16(116, 32);
        config_->Set8(114 + 24, 16);
        config_->Set16(114 + 40, 32);
        txhost::with_cpu(
            [this]
            {
                // The Kest link leaves UART 0 to this link.
                g_Comm.m_KestSerialStack.m_SerialProtocol.m_pDriver = nullptr;
                g_DiagDB.CreateDatabase(config_.get(), 16, 16);
                g_Comm.m_DDSerialStack.ConfigureDriver(&g_Comm.m_SerialDriver[0]);
            });
    }

    // Moves virtual time a tick at a time and carries the bytes between the line and the
    // driver script until the condition holds.
    bool RunUntil(const std::function<bool()>& done, uint64_t max_ticks)
    {
        for (uint64_t t = 0; t < max_ticks; t++)
        {
            if (done())
                return true;
            Advance(1);
            const std::string sent = board::serial_take_output(0);
            if (sent.empty())
                continue;
            std::string hex;
            for (unsigned char c : sent)
            {
                char two[3];
                snprintf(two, sizeof two, "%02x", c);
                hex += two;
            }
            EXPECT_TRUE(driver_.Write("hex " + hex));
            const std::string answer = driver_.Line();
            if (answer.empty())
                return false;
            std::string bytes;
            for (size_t i = 0; answer != "-" && i + 1 < answer.size(); i += 2)
                bytes.push_back(static_cast<char>(std::stoi(answer.substr(i, 2), nullptr, 16)));
            // The receive line holds them until the controller has taken them all, as time moves.
            board::serial_input(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        return done();
    }

    void Mode(const std::string& mode)
    {
        ASSERT_TRUE(driver_.Write("mode " + mode));
        ASSERT_EQ(driver_.Line(), "ok");
    }

    std::vector<std::string> Requests()
    {
        EXPECT_TRUE(driver_.Write("requests"));
        const std::string line = driver_.Line();
        std::vector<std::string> out;
        for (size_t at = 0; line != "-" && at <= line.size();)
        {
            const size_t end = line.find(';', at);
            out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return out;
    }

    static uint32_t ErrorWord() { return g_DiagDB.m_pRecords[0].dwErrorWord; }
    // The next poll cycle comes at the next timer expiry.
    static void NextCycle(uint32_t keep_count)
    {
        txhost::with_cpu(
            [keep_count]
            {
                g_DiagDB.m_pRecords[0].dwErrorWord = keep_count;
                g_Comm.m_DDSerialStack.m_AppLayer.m_dwPollPeriod = 1;
                g_Comm.m_DDSerialStack.m_AppLayer.m_dwPollCounter = 0;
            });
    }
    static uint16_t Value(uint16_t index, uint8_t type, uint8_t block, uint16_t offset)
    {
        uint8_t bytes[2] = {};
        uint8_t status = 0;
        EXPECT_EQ(g_DiagDB.GetDataBaseValue(0, index, type, block, offset, 10, &status, bytes), 1u);
        return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
    }
    static void Stamp(uint8_t block)
    {
        txhost::with_cpu(
            [block]
            {
                uint16_t* w = g_DiagDB.CDiagDatabase::GetDataBaseMemory(0, 0, 0, block, 0, nullptr, nullptr,
                                                                        nullptr, nullptr);
                for (int i = 1; i < 20; i++)
                    w[i] = 0xBEEF;
            });
    }

    std::unique_ptr<_Turvo4_SIGN_CONFIG> config_;
    testsupport::LineScript driver_{"system/dd_responder.py"};
};

} // namespace

TEST_F(DDSerialLinkTest, PollFillsTheBlocksAndSurvivesBadReplies)
{
    const auto objects = txhost::created_objects();
    for (const char* name : {"thread:Diagnostics Tasks", "timer:Diagnostic Timer", "flags:DIAGNOSTIC_EVENT_FLAGS",
                             "flags:DD_EVENT_FLAGS"})
        EXPECT_NE(std::find(objects.begin(), objects.end(), name), objects.end()) << name;

    // A whole cycle: connected and every request answered.
    ASSERT_TRUE(RunUntil([] { return (ErrorWord() & 0xC0000000u) == 0xC0000000u; }, 8000));
    EXPECT_EQ(ErrorWord() & 0x3FFFFFFFu, 0u);
    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), 9u);
    const std::string first = testsupport::RunPython("unit/modulelink/older_display.py",
                                                     {"request", "0", "0", "0", "0", "0", "4", "10", "65"})
                                  .at(0);
    EXPECT_EQ(first, "'S 0000 0000 0000 0003[0000 0004 000A]0041|0864\\r'");
    EXPECT_EQ(requests[0], "S 0000 0000 0000 0003[0000 0004 000A]0041|:ok");
    for (const std::string& r : requests)
        EXPECT_NE(r.find(":ok"), std::string::npos) << r;
    // The driver's two blocks (no third), the MLC's three, then four requests for the module row.
    const char* const expected[] = {
        "S 0000 0000 0000 0003[0000 0004 000A]0041|", "S 0001 0000 0000 0003[0000 0004 000A]0036|",
        "S 0100 0000 0000 0003[0000 0004 000A]001E|", "S 0101 0000 0000 0003[0000 0004 000A]0021|",
        "S 0102 0000 0000 0003[0000 0004 000A]0007|", "S 0201 0000 0000 0003[0003 0002 000A]0002|",
        "S 0201 0000 0000 0003[0004 0002 000A]0002|", "S 0202 0000 0000 0003[000A 0002 000C]0002|",
        "S 0202 0000 0000 0003[0002 0002 000C]0002|"};
    for (size_t i = 0; i < requests.size(); i++)
        EXPECT_EQ(requests[i], std::string(expected[i]) + ":ok") << i;
    // The replies' values sit in the blocks: format 10 words, and 32-bit values over two words.
    EXPECT_EQ(Value(0, 0, 0, 0), 0x0000);
    EXPECT_EQ(Value(0, 0, 0, 64), 0x0040);
    EXPECT_EQ(Value(0, 0, 1, 53), 0x0135);
    EXPECT_EQ(Value(0, 1, 2, 6), 0x1206);
    EXPECT_EQ(Value(0, 2, 1, 3), 0x2103);
    EXPECT_EQ(Value(1, 2, 1, 3), 0x2104);
    EXPECT_EQ(Value(1, 2, 1, 4), 0x2105);
    EXPECT_EQ(Value(1, 2, 2, 10), 0xA022);
    EXPECT_EQ(Value(1, 2, 2, 11), 0x0A01);
    EXPECT_EQ(Value(0, 2, 2, 2), 0xA022);
    EXPECT_EQ(Value(0, 2, 2, 3), 0x0200);
    EXPECT_EQ(Value(1, 2, 1, 5), 0x7F7F) << "only the asked words change";

    // A reply with a wrong checksum is dropped, and the prompt still ends its command.
    Stamp(0);
    Stamp(1);
    Mode("badsum");
    NextCycle(0);
    ASSERT_TRUE(RunUntil([] { return (ErrorWord() & 0xC0000000u) == 0xC0000000u; }, 8000));
    EXPECT_EQ(Value(0, 0, 0, 5), 0xBEEF);
    EXPECT_EQ(Value(0, 0, 1, 5), 0x0105);

    // A 20,000-character reply overflows nothing and is dropped.
    Stamp(0);
    Mode("long");
    NextCycle(0);
    ASSERT_TRUE(RunUntil([] { return (ErrorWord() & 0xC0000000u) == 0xC0000000u; }, 8000));
    EXPECT_EQ(Value(0, 0, 0, 5), 0xBEEF);
    EXPECT_EQ(Value(0, 0, 1, 5), 0x0105);

    // A reply with more values than were asked for stores only those asked for (the driver's
    // first block is the last word of its allocation).
    Mode("extra");
    NextCycle(0);
    ASSERT_TRUE(RunUntil([] { return (ErrorWord() & 0xC0000000u) == 0xC0000000u; }, 8000));
    EXPECT_EQ(Value(0, 0, 0, 5), 0x0005);
    EXPECT_EQ(Value(0, 0, 0, 64), 0x0040);

    // While the console tunnels the line, the link stays off it.
    txhost::with_cpu([] { g_DiagDB.m_bDDTunnel = 1; });
    NextCycle(0);
    EXPECT_FALSE(RunUntil([] { return ErrorWord() != 0; }, 1500));
    EXPECT_EQ(Requests().size(), 36u);
    txhost::with_cpu([] { g_DiagDB.m_bDDTunnel = 0; });

    // A silent driver: one more failed poll.
    Mode("silent");
    NextCycle(0x40000000u);
    ASSERT_TRUE(RunUntil([] { return (ErrorWord() & 0x3FFFFFFFu) == 1; }, 8000));
    EXPECT_EQ(ErrorWord() >> 30, 0u);
}
