// Frame output: a picture sent through the driver and decoded by the display-logic model comes
// back pixel-exact for every layout code and depth (and the interleaved frame memory matches a
// forward reference written in Python); frames longer than one transfer go as chains; sign
// sections and the whole display are told apart; section output never races a running transfer
// or overruns the staging buffer; stuck transfers are given up after 180 polls.
#include "driver_fixture.h"

#include "file_tools.h"
#include "process_tools.h"
#include "StypeManager.h"
#include "byte_order.h"
#include "bus_memory.h"

#include <random>

namespace
{

// The same seed gives the same bytes on every run, so a failure can be repeated. The limit keeps
// each byte within the depth under test, for example 0 to 7 for three bits.
std::vector<uint8_t> Picture(size_t bytes, unsigned limit, unsigned seed)
{
    std::mt19937 rnd(seed);
    std::vector<uint8_t> p(bytes);
    for (auto& b : p)
        b = static_cast<uint8_t>(rnd() % limit);
    return p;
}

// The linear layout's three bytes for a shallow pixel with the colour assignment 1 (byte 2).
std::vector<uint8_t> Expanded(const std::vector<uint8_t>& picture, int bpp)
{
    std::vector<uint8_t> out;
    for (uint8_t v : picture)
    {
        // One and three bits turn any non-zero pixel fully on, six bits are scaled by 4 (63
        // becomes 252), and eight bits pass unchanged. The first two bytes stay 0 under colour
        // assignment 1.
        uint8_t value = v;
        if (bpp == 1 || bpp == 3)
            value = v != 0 ? 255 : 0;
        else if (bpp == 6)
            value = static_cast<uint8_t>(v * 4);
        out.insert(out.end(), {0, 0, value});
    }
    return out;
}

} // namespace

TEST_F(DriverTest, InterleavedFramesComeBackPixelExact)
{
    struct Case
    {
        int code, height, width;
    } cases[] = {{1, 24, 13}, {1, 32, 13}, {2, 10, 13}, {3, 32, 5}, {4, 24, 7}, {5, 14, 9}, {5, 21, 6}};
    // Each of these depths is held in one byte a pixel, so the decoded pixels can be compared with
    // the picture directly.
    const int depths[] = {1, 3, 6, 8};
    int seed = 1;
    for (const Case& c : cases)
    {
        for (int bpp : depths)
        {
            SCOPED_TRACE("code " + std::to_string(c.code) + " height " + std::to_string(c.height) + " bpp " +
                         std::to_string(bpp));
            // A new driver for every layout and depth, so that no transfer state or staging
            // content of the previous case can help this one pass.
            driver = std::make_unique<CDisplayDriver>();
            ASSERT_EQ(Configure(c.height, c.width, static_cast<uint8_t>(bpp)), 1);
            board::display_set_memory_map(static_cast<uint8_t>(c.code));
            // The model needs the depth to decode the frame, and it is set apart from the driver's
            // own configuration; the two must agree.
            board::display_set_depth(0, bpp);
            const unsigned limit = bpp == 8 ? 256u : 1u << bpp;
            const std::vector<uint8_t> picture =
                Picture(static_cast<size_t>(c.height) * c.width, limit, static_cast<unsigned>(seed++));
            // The model's count runs on across the cases, so the check is for one frame more, not
            // for a fixed number.
            const uint32_t before = board::display_frames_received(0);
            ASSERT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), c.height, c.width, 0), 1);
            ASSERT_EQ(board::display_frames_received(0), before + 1);
            const auto f = board::display_frame(0);
            EXPECT_EQ(f->code, c.code);
            EXPECT_EQ(f->width, c.width);
            EXPECT_EQ(f->height, c.height);
            EXPECT_EQ(f->pixels, picture);
            if (bpp == 3)
            {
                // Colour planes: bit 0 red, bit 1 green, bit 2 blue.
                for (size_t i = 0; i < picture.size(); ++i)
                    ASSERT_EQ(f->rgb[3 * i + 2], (picture[i] & 4) ? 255 : 0) << i;
            }
            // The poll also ends the transfer in the driver, so each case closes with nothing
            // running.
            EXPECT_EQ(driver->DMABusy(), 0);
        }
    }
}

TEST_F(DriverTest, InterleavedFrameMemoryMatchesTheForwardReference)
{
    struct Case
    {
        int code, height, width;
    } cases[] = {{1, 24, 16}, {1, 20, 16}, {2, 10, 8}, {3, 48, 3}, {4, 24, 3}, {5, 28, 4}};
    std::vector<std::string> args;
    // Each argument is code, height, width and a number that differs from case to case, 40 and up.
    // The script answers with one line for each, holding the picture and the expected memory in
    // hex, which is why the line count is asserted before lines[i] is read.
    for (size_t i = 0; i < std::size(cases); ++i)
        args.push_back(std::to_string(cases[i].code) + "," + std::to_string(cases[i].height) + "," +
                       std::to_string(cases[i].width) + "," + std::to_string(40 + i));
    const auto lines = testsupport::RunPython("unit/board/layout_reference.py", args);
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("code " + std::to_string(c.code) + " height " + std::to_string(c.height));
        const auto fields = testsupport::Fields(lines[i]);
        const std::vector<uint8_t> picture = testsupport::FromHex(fields[0]);
        const std::vector<uint8_t> memory = testsupport::FromHex(fields[1]);
        driver = std::make_unique<CDisplayDriver>();
        ASSERT_EQ(Configure(c.height, c.width, 8), 1);
        board::display_set_memory_map(static_cast<uint8_t>(c.code));
        board::register_trace_take();
        driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), c.height, c.width, 0);
        // The staging buffer is compared rather than the model's decoded frame. A mistake made
        // alike in the driver's interleaving and the model's decoding would cancel out in the
        // round trip, but not against this reference.
        EXPECT_EQ(std::vector<uint8_t>(staging.begin(), staging.begin() + static_cast<long>(memory.size())),
                  memory);
        // The transfer: what the layout counts (the height, or the added band), but never less
        // than what was written.
        const size_t counted = c.code == 1 && c.height == 20 ? 320 : memory.size();
        // DCR 0x101 takes the transfer's length in 32-bit words, so the byte count is rounded up;
        // 320 bytes make 80 words. The loop keeps the last such write.
        uint32_t words = 0;
        for (const auto& w : board::register_trace_take())
            if (w.dcr && w.address == 0x101)
                words = w.value;
        EXPECT_EQ(words, (std::max(counted, memory.size()) + 3) / 4);
    }
}

TEST_F(DriverTest, LinearFramesComeBackPixelExact)
{
    // Codes 9 and 12 are here because they take the same linear path as 0; codes 6, 7 and 8, in
    // the last test, send nothing.
    struct Case
    {
        int bpp;
        int code;
    } cases[] = {{1, 0}, {3, 0}, {6, 0},  {8, 0},  {15, 0}, {2, 0},
                 {4, 0}, {5, 0}, {16, 0}, {24, 0}, {8, 12}, {24, 9}};
    // 77 pixels make 77, 154 or 231 bytes, none of them a multiple of 4, so the end of the frame
    // always falls inside a transfer word.
    const int height = 7, width = 11;
    for (const Case& c : cases)
    {
        SCOPED_TRACE("bpp " + std::to_string(c.bpp) + " code " + std::to_string(c.code));
        driver = std::make_unique<CDisplayDriver>();
        ASSERT_EQ(Configure(height, width, static_cast<uint8_t>(c.bpp)), 1);
        board::display_set_memory_map(static_cast<uint8_t>(c.code));
        const int bytes = c.bpp <= 8 ? 1 : c.bpp <= 16 ? 2 : 3;
        // The limit applies to bytes, not pixels. Two-byte pixels therefore get random values in
        // all 16 bits, and for 15 bits the unused top bit is set in some of them and must be
        // ignored.
        const unsigned limit = c.bpp >= 8 ? 256u : 1u << c.bpp;
        const std::vector<uint8_t> picture = Picture(static_cast<size_t>(height) * width * bytes, limit, 7);
        std::vector<uint8_t> want;
        if (c.bpp == 15)
        {
            for (size_t i = 0; i < picture.size(); i += 2)
            {
                // Low byte first, then five bits for each colour from the bottom up, each shifted
                // left by 3, so 31 becomes 248.
                const unsigned v = picture[i] | (picture[i + 1] << 8);
                want.insert(want.end(), {static_cast<uint8_t>((v & 0x1F) << 3),
                                         static_cast<uint8_t>(((v >> 5) & 0x1F) << 3),
                                         static_cast<uint8_t>(((v >> 10) & 0x1F) << 3)});
            }
        }
        else if (c.bpp == 1 || c.bpp == 3 || c.bpp == 6 || c.bpp == 8)
            want = Expanded(picture, c.bpp);
        else
            want = picture; // copied as it is
        board::display_set_depth(0, c.bpp);
        ASSERT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), height, width, 0), 1);
        const auto f = board::display_frame(0);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->pixels, want);
        // Expanded depths come out at three bytes a pixel (231 / 77), while copied ones keep their
        // own size, for example one byte for 2 bits and two for 16.
        EXPECT_EQ(f->bytes_per_pixel, static_cast<int>(want.size() / (height * width)));
    }
}

TEST_F(DriverTest, LinearExpansionFollowsTheColourAssignment)
{
    ASSERT_EQ(Configure(2, 2, 1), 1);
    // The 7 is more than one bit can hold and must still count as on, just like the 1.
    uint8_t pixels[] = {0, 1, 0, 7};
    struct Case
    {
        // Each bit of the assignment lights one byte of the pixel, counted from the end: 1 gives
        // the third byte, 4 the first, and 7 all three.
        uint8_t assignment;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {1, {0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF}},
        {7, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF}},
        {4, {0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0xFF, 0, 0}},
        {8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, // above 7: nothing converted
    };
    // The order of the rows matters. Assignment 8 runs after 4 has left 0xFF in the buffer, so its
    // zeros show that old pixels are cleared and not sent again.
    for (const Case& c : cases)
    {
        driver->m_byColorAssignment = c.assignment;
        driver->CopyToDualPort(pixels, 2, 2, 0);
        EXPECT_EQ(std::vector<uint8_t>(staging.begin(), staging.begin() + 12), c.bytes) << int(c.assignment);
    }
    // 15-bit pixels: five bits each, low byte first.
    driver = std::make_unique<CDisplayDriver>();
    ASSERT_EQ(Configure(1, 3, 15), 1);
    // Little-endian 0x001F, 0x03E0 and 0x7C00, each with one five-bit field full, so each pixel
    // lights exactly one byte with 0xF8.
    uint8_t wide[] = {0x1F, 0x00, 0xE0, 0x03, 0x00, 0x7C};
    driver->CopyToDualPort(wide, 1, 3, 0);
    EXPECT_EQ(std::vector<uint8_t>(staging.begin(), staging.begin() + 9),
              (std::vector<uint8_t>{0xF8, 0, 0, 0, 0xF8, 0, 0, 0, 0xF8}));
}

TEST_F(DriverTest, LongFramesGoAsChainsOfTransfers)
{
    struct Case
    {
        int height, width, bpp;
        // One transfer carries at most 65535 words. The first frame has 270336 / 4 = 67584 words,
        // so 2049 remain for the second chunk. The last frame would need 675000 words, but ten
        // chunks hold 655350, so its end is dropped.
        std::vector<uint32_t> chunks;
        bool decoded;
    } cases[] = {
        {176, 512, 24, {65535, 2049}, true},                      // 270,336 bytes
        {400, 700, 2, {65535, 4465}, true},                       // 70,000 words
        {1000, 2700, 2, std::vector<uint32_t>(10, 65535), false}, // cut at ten chunks
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("bpp " + std::to_string(c.bpp) + " " + std::to_string(c.width));
        driver = std::make_unique<CDisplayDriver>();
        ASSERT_EQ(Configure(c.height, c.width, static_cast<uint8_t>(c.bpp)), 1);
        board::display_set_depth(0, c.bpp);
        const int bytes = c.bpp == 24 ? 3 : 1;
        const std::vector<uint8_t> picture = Picture(static_cast<size_t>(c.height) * c.width * bytes, 256, 3);
        board::register_trace_take();
        const uint32_t not_decoded = board::display_transfers_not_decoded();
        ASSERT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), c.height, c.width, 0), 1);
        EXPECT_EQ(driver->m_nDMAState, 1);
        const auto chain = board::dma_last_chain();
        ASSERT_EQ(chain.size(), c.chunks.size());
        for (size_t k = 0; k < chain.size(); ++k)
        {
            EXPECT_EQ(chain[k].words, c.chunks[k]) << k;
            // A full chunk is 65535 x 4 = 0x3FFFC bytes, so the sources follow one another through
            // the staging buffer without gap or overlap.
            EXPECT_EQ(chain[k].source, chain[0].source + k * 0x3FFFC) << k;
        }
        // The descriptors as the controller reads them, big-endian.
        const uint8_t* d = driver->m_pDescriptors;
        EXPECT_EQ(get_be32(d), 0x8B8803A0u);
        EXPECT_EQ(get_be32(d + 4), chain[0].source);
        EXPECT_EQ(get_be32(d + 8), 0u);
        EXPECT_EQ(get_be16(d + 12), 0x8000);
        EXPECT_EQ(get_be32(d + 16), bus_address_of(d, 200) + 20);
        // The last descriptor ends the chain: the 0x8000 that the first one carries at 12 is
        // absent, and the next address is 0.
        const uint8_t* last = d + 20 * (c.chunks.size() - 1);
        EXPECT_EQ(get_be16(last + 12), 0);
        EXPECT_EQ(get_be32(last + 16), 0u);
        // The chain starts with these writes, in this order: the first descriptor's address, then
        // 0x8000 to DCR 0x123, then the same with the top bit set, which is the write that starts
        // it. Only the end of the trace is compared, since the driver may write other registers
        // before.
        std::vector<board::RegisterWrite> want_tail = {{true, 0x104, bus_address_of(d, 200), 4},
                                                       {true, 0x123, 0x8000, 4},
                                                       {true, 0x123, 0x80008000u, 4}};
        const auto trace = board::register_trace_take();
        ASSERT_GE(trace.size(), 3u);
        EXPECT_EQ(std::vector<board::RegisterWrite>(trace.end() - 3, trace.end()), want_tail);
        // The frame cut at ten chunks is too short for the model to decode, so it is expected in
        // the other count. The driver still returns 1 for it.
        if (c.decoded)
            EXPECT_EQ(board::display_frame(0)->pixels, picture);
        else
            EXPECT_EQ(board::display_transfers_not_decoded(), not_decoded + 1);
        EXPECT_EQ(driver->DMABusy(), 0);
        // The state goes from 1 while the chain runs to -1 once the poll has seen its end.
        EXPECT_EQ(driver->m_nDMAState, -1);
    }
}

// An 8 x 64 display of one bit in two sections of 8 x 32: the whole display is linear (code
// 0x11 = 17), the sections use interleave code 1.
class SectionTest : public DriverTest
{
  public:
    void SetUpSections(int display_height, int display_width, uint8_t bpp, const CStype& a, const CStype& b)
    {
        // The display is configured before the sections are added: Configure writes the full
        // height and width into display registers 4 and 2, which afterwards must hold the
        // sections' sizes. A failed ASSERT leaves this helper, not the test.
        ASSERT_EQ(Configure(display_height, display_width, bpp), 1);
        CStype first = a, second = b;
        ASSERT_EQ(sections.AddEntry(&first), 1);
        ASSERT_EQ(sections.AddEntry(&second), 1);
        sections.InitStypes();
    }

    static CStype Section(int height, int width, int x, uint8_t bpp)
    {
        CStype s;
        s.m_nHeight = height;
        s.m_nWidth = width;
        s.m_nX = x;
        s.m_byBitsPerPixel = bpp;
        return s;
    }

    // Port 0 means the whole display, 1 and 2 the sections. The cast is there because
    // CopyToDualPort takes a pointer to non-const data.
    int Send(const std::vector<uint8_t>& picture, int height, int width, int port)
    {
        return driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), height, width, port);
    }

    CStypeManager sections;
};

TEST_F(SectionTest, TwoSectionsAndTheWholeDisplayAreToldApart)
{
    SetUpSections(8, 64, 1, Section(8, 32, 0, 1), Section(8, 32, 32, 1));
    board::display_set_memory_map(0x11);
    // Each section's size less one, packed as two bytes: height 8 gives 07 twice and width 32
    // gives 1F twice.
    EXPECT_EQ(board::display_register(4), 0x0707);
    EXPECT_EQ(board::display_register(2), 0x1F1F);
    const std::vector<uint8_t> s0 = Picture(8 * 32, 2, 11), s1 = Picture(8 * 32, 2, 12),
                               whole = Picture(8 * 64, 2, 13);
    board::register_trace_take();

    // The result is 1 even though this section has just been placed in the staging buffer. The
    // transfer starts with the second one.
    EXPECT_EQ(Send(s0, 8, 32, 1), 1);
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0); // the first section waits
    EXPECT_EQ(Send(s1, 8, 32, 2), 1);
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 1); // both in one transfer
    ASSERT_EQ(board::display_frames_received(1), 1u);
    ASSERT_EQ(board::display_frames_received(2), 1u);
    EXPECT_EQ(board::display_frame(1)->pixels, s0);
    EXPECT_EQ(board::display_frame(2)->pixels, s1);
    // The map 0x11 is read by port: a section sees one half of it, code 1, while the whole display
    // sees 0x11 and is sent linearly, hence Expanded below.
    EXPECT_EQ(board::display_frame(1)->code, 1);

    // Ends the sections' transfer first, so that the whole display can follow.
    EXPECT_EQ(driver->DMABusy(), 0);
    EXPECT_EQ(Send(whole, 8, 64, 0), 1);
    ASSERT_EQ(board::display_frames_received(0), 1u);
    EXPECT_EQ(board::display_frame(0)->pixels, Expanded(whole, 1));
    EXPECT_EQ(board::display_frames_received(1), 1u);
}

TEST_F(SectionTest, SectionsWaitWhileATransferReadsTheStagingBuffer)
{
    SetUpSections(8, 64, 1, Section(8, 32, 0, 1), Section(8, 32, 32, 1));
    board::display_set_memory_map(0x11);
    const std::vector<uint8_t> s0 = Picture(8 * 32, 2, 21), s1 = Picture(8 * 32, 2, 22),
                               whole = Picture(8 * 64, 2, 23);
    // Keeps the transfer running for three ticks of virtual time, so the sections below arrive
    // while the controller may still read the buffer.
    board::dma_set_completion_ticks(3);
    EXPECT_EQ(Send(whole, 8, 64, 0), 1);
    board::register_trace_take();
    // The render thread's sections meanwhile: no transfer, and the buffer in flight untouched.
    EXPECT_EQ(Send(s0, 8, 32, 1), 1);
    // Both calls return 1 although the pair is dropped. It is not queued either: the sections'
    // frame count is still 0 after the transfer has ended.
    EXPECT_EQ(Send(s1, 8, 32, 2), 1);
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
    txhost::advance(3);
    ASSERT_EQ(board::display_frames_received(0), 1u);
    // Had a section been written into the buffer meanwhile, its pixels would show up in this
    // frame.
    EXPECT_EQ(board::display_frame(0)->pixels, Expanded(whole, 1));
    EXPECT_EQ(board::display_frames_received(1), 0u);
    // Once the transfer has ended, the next pair goes out.
    EXPECT_EQ(Send(s0, 8, 32, 1), 1);
    EXPECT_EQ(Send(s1, 8, 32, 2), 1);
    txhost::advance(3);
    ASSERT_EQ(board::display_frames_received(1), 1u);
    EXPECT_EQ(board::display_frame(1)->pixels, s0);
    EXPECT_EQ(board::display_frame(2)->pixels, s1);
}

TEST_F(SectionTest, WholeDisplayBetweenTheSectionsCancelsThatPair)
{
    SetUpSections(8, 64, 1, Section(8, 32, 0, 1), Section(8, 32, 32, 1));
    board::display_set_memory_map(0x11);
    const std::vector<uint8_t> s0 = Picture(8 * 32, 2, 31), s1 = Picture(8 * 32, 2, 32),
                               whole = Picture(8 * 64, 2, 33);
    board::register_trace_take();
    EXPECT_EQ(Send(s0, 8, 32, 1), 1);
    // The whole display uses the same staging buffer from its start and so overwrites the waiting
    // first section.
    EXPECT_EQ(Send(whole, 8, 64, 0), 1); // the DMA thread comes in between
    // The second section must not set off a transfer now, because the first half of the pair is
    // gone; sending would pair it with the whole display's pixels.
    EXPECT_EQ(Send(s1, 8, 32, 2), 1);
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 1);
    EXPECT_EQ(board::display_frame(0)->pixels, Expanded(whole, 1));
    EXPECT_EQ(board::display_frames_received(1), 0u);
    EXPECT_EQ(board::display_frames_received(2), 0u);
    EXPECT_EQ(board::display_transfers_not_decoded(), 0u);
}

TEST_F(SectionTest, SectionsThatDoNotFitTheStagingBufferAreRefused)
{
    // An 8 x 16 display of 24 bits: 388 bytes of staging buffer (kept exactly that size).
    SetUpSections(8, 16, 24, Section(8, 16, 0, 24), Section(8, 16, 0, 24));
    // One section of 8 x 16 at three bytes a pixel is 384 bytes, which leaves 4 of the 388 free.
    // Both sections are as large as the display, so the second can never fit behind the first.
    const std::vector<uint8_t> s = Picture(8 * 16 * 3, 256, 41);
    board::register_trace_take();
    EXPECT_EQ(Send(s, 8, 16, 1), 1); // 384 bytes fit
    // The refusal also drops the first section that was waiting, which is why the call for port 2
    // further down finds nothing to complete.
    EXPECT_EQ(Send(s, 8, 16, 2), 0); // 384 more do not
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
    const std::vector<uint8_t> big = Picture(16 * 16 * 3, 256, 42);
    EXPECT_EQ(Send(big, 16, 16, 1), 0); // larger than the display
    EXPECT_EQ(Send(s, 8, 16, 2), 1);    // no first section waits: nothing to send
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
    EXPECT_NE(console.find("does not fit the frame buffer"), std::string::npos);
    // A refused section leaves no state behind that would block port 0.
    EXPECT_EQ(Send(s, 8, 16, 0), 1); // the whole display still goes out
    EXPECT_EQ(board::display_frame(0)->pixels, s);
}

TEST_F(DriverTest, DmaBusyEndsATransferOrGivesUpAfter180Polls)
{
    ASSERT_EQ(Configure(8, 8, 8), 1);
    const std::vector<uint8_t> picture(64, 9);
    // A baseline, because setting up has already reset the logic an unknown number of times.
    const int resets = board::logic_resets();
    EXPECT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), 8, 8, 0), 1);
    EXPECT_EQ(board::sd_logic_display_mark(), 0xFFFFFFFFu);
    // The poll that sees the end does the clean-up as well: it clears the display mark and resets
    // the logic once.
    EXPECT_EQ(driver->DMABusy(), 0); // the model ended it at once
    EXPECT_EQ(board::sd_logic_display_mark(), 0u);
    EXPECT_EQ(board::logic_resets(), resets + 1);

    board::dma_set_stalled(true);
    EXPECT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), 8, 8, 0), 1);
    // Exactly 180 polls report busy and the next one gives up, with the same clean-up as after a
    // normal end. The limit counts calls and not time, so polling faster gives up sooner.
    for (int i = 0; i < 180; ++i)
        ASSERT_EQ(driver->DMABusy(), 1) << i;
    EXPECT_EQ(driver->DMABusy(), 0);
    EXPECT_EQ(board::logic_resets(), resets + 2);
    EXPECT_EQ(board::sd_logic_display_mark(), 0u);
    EXPECT_EQ(driver->m_nDMAState, -1);

    // While the module bootloader owns the link nothing is sent and nothing is busy.
    board::dma_set_stalled(false);
    // The stall is lifted before this, so the idle answer below comes from the flag and not from
    // the controller. The call still returns 1.
    driver->m_bFrameDmaEnable = 0;
    board::register_trace_take();
    EXPECT_EQ(driver->CopyToDualPort(const_cast<uint8_t*>(picture.data()), 8, 8, 0), 1);
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
    EXPECT_EQ(driver->DMABusy(), 0);
}

TEST_F(DriverTest, FramesWithoutALayoutOrWithoutDataSendNothing)
{
    std::vector<uint8_t> picture(64, 1);
    // Without logic the call returns 1 and does nothing, whereas a null picture below returns 0,
    // so the result reports bad input and not that a frame went out.
    EXPECT_EQ(driver->CopyToDualPort(picture.data(), 8, 8, 0), 1); // no logic loaded yet
    ASSERT_EQ(Configure(8, 8, 8), 1);
    EXPECT_EQ(driver->CopyToDualPort(nullptr, 8, 8, 0), 0);
    board::register_trace_take();
    // These layout codes are accepted without a transfer, and the state stays at -1, so a later
    // poll has nothing to wait for.
    for (uint8_t code : {6, 7, 8})
    {
        board::display_set_memory_map(code);
        EXPECT_EQ(driver->CopyToDualPort(picture.data(), 8, 8, 0), 1);
    }
    EXPECT_EQ(FrameTransfers(board::register_trace_take()), 0);
    EXPECT_EQ(driver->m_nDMAState, -1);
}
