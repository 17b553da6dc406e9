// The DMA controller model: single transfers end at once or after the ticks asked for and set
// their terminal-count bit; a stalled transfer never ends until the channel is started again;
// channel 0's chains walk big-endian descriptors and show "chain active" while they run.
#include "board_fixture.h"

#include "byte_order.h"

namespace
{

constexpr uint32_t kSr = 0x120;

// Descriptors as the firmware lays them out: control, source, destination, flags and count,
// next.
std::vector<uint8_t> Descriptors(const std::vector<uint8_t>& memory, const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> d(20 * words.size());
    const uint32_t source = bus_address_of(memory.data(), static_cast<uint32_t>(memory.size()));
    const uint32_t self = bus_address_of(d.data(), static_cast<uint32_t>(d.size()));
    uint32_t offset = 0;
    for (size_t k = 0; k < words.size(); ++k)
    {
        const bool more = k + 1 < words.size();
        uint8_t* p = d.data() + 20 * k;
        put_be32(p, 0x8B8803A0u);
        put_be32(p + 4, source + offset);
        put_be32(p + 8, 0);
        put_be16(p + 12, more ? 0x8000 : 0);
        put_be16(p + 14, static_cast<uint16_t>(words[k]));
        put_be32(p + 16, more ? self + 20 * static_cast<uint32_t>(k + 1) : 0);
        offset += words[k] * 4;
    }
    return d;
}

} // namespace

TEST_F(BoardModelTest, SingleTransfersEndAtOnceOrAfterTheTicksAskedFor)
{
    SetDisplaySize(1, 4); // a 4-pixel display: 12 bytes a frame
    const std::vector<uint8_t> frame = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case
    {
        uint32_t ticks;
    } cases[] = {{0}, {1}, {3}};
    uint32_t received = 0;
    for (const Case& c : cases)
    {
        board::dma_set_completion_ticks(c.ticks);
        dcr_write(kSr, 0xFFFFFFFFu);
        StartSingle(0, frame);
        if (c.ticks > 0)
        {
            EXPECT_TRUE(board::dma_transfer_pending()) << c.ticks;
            EXPECT_EQ(dcr_read(kSr) & 0x80000000u, 0u) << c.ticks;
            txhost::advance(c.ticks - 1);
            EXPECT_TRUE(board::dma_transfer_pending()) << c.ticks;
            txhost::advance(1);
        }
        EXPECT_FALSE(board::dma_transfer_pending()) << c.ticks;
        EXPECT_EQ(dcr_read(kSr) & 0x80000000u, 0x80000000u) << c.ticks;
        EXPECT_EQ(board::display_frames_received(0), ++received) << c.ticks;
    }
    const auto f = board::display_frame(0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->pixels, frame);
    // Writing ones clears status bits.
    dcr_write(kSr, 0x80000000u);
    EXPECT_EQ(dcr_read(kSr) & 0x80000000u, 0u);
}

TEST_F(BoardModelTest, StalledTransferNeverEndsUntilTheChannelStartsAgain)
{
    SetDisplaySize(1, 4);
    const std::vector<uint8_t> frame(12, 7);
    board::dma_set_stalled(true);
    StartSingle(0, frame);
    txhost::advance(500);
    EXPECT_TRUE(board::dma_transfer_pending());
    EXPECT_EQ(board::display_frames_received(0), 0u);
    board::dma_set_stalled(false);
    StartSingle(0, frame); // the driver gave up and starts the next frame
    EXPECT_FALSE(board::dma_transfer_pending());
    EXPECT_EQ(board::display_frames_received(0), 1u);
}

TEST_F(BoardModelTest, ChainWalksItsDescriptorsAndShowsActiveUntilDone)
{
    // 1 x 8 pixels of three bytes: 24 bytes, in chunks of 2, 3 and 1 words.
    SetDisplaySize(1, 8);
    std::vector<uint8_t> memory(24);
    for (size_t i = 0; i < memory.size(); ++i)
        memory[i] = static_cast<uint8_t>(i + 1);
    const std::vector<uint8_t> descriptors = Descriptors(memory, {2, 3, 1});
    board::dma_set_completion_ticks(2);
    dcr_write(0x104, bus_address_of(descriptors.data(), static_cast<uint32_t>(descriptors.size())));
    dcr_write(0x123, 0x8000);
    dcr_write(0x123, dcr_read(0x123) | 0x80000000u);
    EXPECT_EQ(dcr_read(kSr) & 0x80u, 0x80u);
    txhost::advance(2);
    EXPECT_EQ(dcr_read(kSr) & 0x80u, 0u);
    const auto chain = board::dma_last_chain();
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0].words, 2u);
    EXPECT_EQ(chain[1].words, 3u);
    EXPECT_EQ(chain[2].words, 1u);
    EXPECT_EQ(chain[1].source, chain[0].source + 8);
    const auto f = board::display_frame(0);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->pixels, memory);
}

TEST_F(BoardModelTest, BusAddressesKeepAlignmentAndTranslateBack)
{
    std::vector<uint8_t> a(100), b(40);
    const uint32_t at = bus_address_of(a.data(), 100);
    EXPECT_EQ(at % 16, reinterpret_cast<uintptr_t>(a.data()) % 16);
    EXPECT_EQ(bus_address_of(a.data() + 10, 20), at + 10); // inside a known region
    EXPECT_EQ(board::bus_memory(at + 10, 90), a.data() + 10);
    EXPECT_EQ(board::bus_memory(at + 10, 91), nullptr); // past its end
    const uint32_t bt = bus_address_of(b.data(), 40);
    EXPECT_NE(bt, at);
    EXPECT_EQ(board::bus_memory(bt, 40), b.data());
    EXPECT_EQ(bus_address_of(nullptr, 4), 0u);
}
