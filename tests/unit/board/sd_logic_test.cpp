// The SD logic's write port: words fed in runs (a driver's loop made as one bus access) reach the
// card image and are acknowledged as the same words one by one, and a write command's blocks last
// on the host's disk once its last block is acknowledged.
#include "board_fixture.h"

#include "cut_disk.h"
#include "sd_logic.h"
#include "tx_api.h"

namespace
{

constexpr uint32_t kRegWriteLength = 0x00;
constexpr uint32_t kRegArgument = 0x04;
constexpr uint32_t kRegCommand = 0x08;
constexpr uint32_t kRegWriteData = 0x14;
constexpr uint32_t kRegWriteCrc = 0x18;
constexpr uint32_t kRegStatus = 0x2C;
constexpr uint32_t kStatusWriteCrc = 0x2000;
constexpr uint32_t kRca = 0xB368;
constexpr uint32_t kSector = 512;

uint32_t SdRegister(uint32_t offset)
{
    return board::kSdLogicBase + offset;
}

// A command as the driver sends it: the index and the argument's top byte in the command
// register, the argument's low three bytes in the argument register (which starts the command).
void Command(uint32_t index, uint32_t argument)
{
    bus_write32(SdRegister(kRegCommand), (0x40u + index) << 8 | argument >> 24);
    bus_write32(SdRegister(kRegArgument), argument << 8);
}

// Identifies the card and selects it: it is then ready for data.
void SelectCard()
{
    Command(0, 0);
    Command(55, 0);
    Command(41, 0);
    Command(2, 0);
    Command(3, 0);
    Command(7, kRca << 16);
}

// The acknowledgements waiting in the write-CRC queue, in order (1: good).
std::vector<uint32_t> Acknowledgements()
{
    std::vector<uint32_t> acks;
    while ((bus_read32(SdRegister(kRegStatus)) & kStatusWriteCrc) != 0)
        acks.push_back(bus_read32(SdRegister(kRegWriteCrc)));
    return acks;
}

std::vector<uint8_t> CardData(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return data;
}

} // namespace

class SdLogicTest : public BoardModelTest
{
  public:
    void SetUp() override
    {
        BoardModelTest::SetUp();
        settings.card_files = &disk;
        settings.card_mb = 1;
        Start();
        SelectCard();
    }

    std::vector<uint8_t> ImageBytes(uint64_t offset, size_t length) const
    {
        const tfscut::Lasting now = disk.now();
        const auto it = now.names.find(dir + "/sdcard.img");
        std::vector<uint8_t> bytes(length);
        if (it != now.names.end() && offset < now.files[it->second].size())
        {
            const tfscut::PagedFile& image = now.files[it->second];
            image.read(offset, bytes.data(), std::min<uint64_t>(length, image.size() - offset));
        }
        return bytes;
    }

    tfscut::CutDisk disk;
};

// However the words are cut into runs (single words, a sector's run, runs that cross sectors,
// one run past the command's end), every sector holds its data, each block is acknowledged good
// once, the words past the command's length are dropped, and the command's blocks last on the
// disk when the last is acknowledged.
TEST_F(SdLogicTest, WordsInRunsReachTheCardAsWordsOneByOne)
{
    constexpr uint32_t kSectors = 3;
    constexpr uint32_t kWords = kSectors * kSector / 4;
    struct Case
    {
        const char* name;
        std::vector<uint32_t> runs; // the feed's runs of words, the last one taking the rest
    };
    const Case cases[] = {
        {"one word at a time", std::vector<uint32_t>(kWords, 1)},
        {"a sector's run at a time", {128, 128, 128}},
        {"runs across sectors", {3, 125, 200, 1, 55}},
        {"one run past the command's end", {kWords + 40}},
    };
    uint32_t sector = 100;
    uint8_t seed = 1;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = CardData(kWords * 4 + 160, seed++);
        bus_write32(SdRegister(kRegWriteLength), kWords);
        Command(25, sector * kSector);
        size_t word = 0;
        for (uint32_t run : c.runs)
        {
            if (run == 1)
                bus_write32(SdRegister(kRegWriteData), static_cast<uint32_t>(data[4 * word]) << 24 |
                                                           static_cast<uint32_t>(data[4 * word + 1]) << 16 |
                                                           static_cast<uint32_t>(data[4 * word + 2]) << 8 |
                                                           data[4 * word + 3]);
            else
                bus_write32_from(SdRegister(kRegWriteData), data.data() + 4 * word, run);
            word += run;
        }
        EXPECT_EQ(Acknowledgements(), std::vector<uint32_t>(kSectors, 1));
        EXPECT_TRUE(disk.pending().empty()) << "the command's blocks were not synced when acknowledged";
        EXPECT_EQ(ImageBytes(uint64_t{sector} * kSector, kSectors * kSector),
                  std::vector<uint8_t>(data.begin(), data.begin() + kSectors * kSector));
        EXPECT_EQ(ImageBytes(uint64_t{sector + kSectors} * kSector, kSector),
                  std::vector<uint8_t>(kSector, 0))
            << "a word past the command's length was written";
        sector += 2 * kSectors;
    }
}

// A card pulled in the middle of a write command keeps the blocks it acknowledged before: they
// are in the image once it is out, and the block it had not taken whole is not.
TEST_F(SdLogicTest, ACardPulledMidCommandKeepsTheBlocksItAcknowledged)
{
    constexpr uint32_t kSectors = 4;
    constexpr uint32_t kTaken = 2;
    constexpr uint32_t sector = 300;
    const std::vector<uint8_t> data = CardData(kSectors * kSector, 9);
    bus_write32(SdRegister(kRegWriteLength), kSectors * kSector / 4);
    Command(25, sector * kSector);
    bus_write32_from(SdRegister(kRegWriteData), data.data(), kTaken * kSector / 4 + 5);
    EXPECT_EQ(Acknowledgements(), std::vector<uint32_t>(kTaken, 1));
    board::sd_logic_remove();
    EXPECT_EQ(ImageBytes(uint64_t{sector} * kSector, kTaken * kSector),
              std::vector<uint8_t>(data.begin(), data.begin() + kTaken * kSector));
    EXPECT_EQ(ImageBytes(uint64_t{sector + kTaken} * kSector, kSector), std::vector<uint8_t>(kSector, 0))
        << "a block the card had not taken whole is in the image";
}

namespace
{

// A thread that writes a command's sectors into the write port, a sector's run of words at a
// time or word by word, and notes the ticks its busy processor's time moved meanwhile.
struct PortWriter
{
    bool in_runs = false;
    uint32_t sector = 0;
    std::vector<uint8_t> data;
    ULONG ticks = 0;
    bool done = false;
};
PortWriter g_writer;

void write_the_port(ULONG_PTR)
{
    PortWriter& w = g_writer;
    const uint32_t words = static_cast<uint32_t>(w.data.size() / 4);
    bus_write32(SdRegister(kRegWriteLength), words);
    Command(25, w.sector * kSector);
    const ULONG start = tx_time_get();
    for (uint32_t word = 0; word < words; word += w.in_runs ? kSector / 4 : 1)
    {
        if (w.in_runs)
            bus_write32_from(SdRegister(kRegWriteData), w.data.data() + 4 * word, kSector / 4);
        else
            bus_write32(SdRegister(kRegWriteData), static_cast<uint32_t>(w.data[4 * word]) << 24 |
                                                       static_cast<uint32_t>(w.data[4 * word + 1]) << 16 |
                                                       static_cast<uint32_t>(w.data[4 * word + 2]) << 8 |
                                                       w.data[4 * word + 3]);
    }
    w.ticks = tx_time_get() - start;
    w.done = true;
}

} // namespace

// A sector's words written into the port as one run cost the busy processor the time of the
// same words written one by one: forty sectors (5,120 accesses) move its clock by as many ticks
// either way, and at least two.
TEST_F(SdLogicTest, ARunOfWordsIntoThePortCostsTheTimeOfItsWords)
{
    static TX_THREAD thread;
    static char stack[4096];
    ULONG ticks[2] = {};
    for (const bool in_runs : {false, true})
    {
        SCOPED_TRACE(in_runs ? "in runs" : "word by word");
        g_writer = PortWriter{};
        g_writer.in_runs = in_runs;
        g_writer.sector = in_runs ? 1000 : 500;
        g_writer.data = CardData(40 * kSector, in_runs ? 3 : 4);
        ASSERT_EQ(tx_thread_create(&thread, const_cast<CHAR*>("port writer"), write_the_port, 0, stack,
                                   sizeof stack, 5, 5, TX_NO_TIME_SLICE, TX_AUTO_START),
                  TX_SUCCESS);
        txhost::run_until_idle();
        ASSERT_TRUE(g_writer.done);
        EXPECT_EQ(Acknowledgements(), std::vector<uint32_t>(40, 1));
        EXPECT_EQ(ImageBytes(uint64_t{g_writer.sector} * kSector, g_writer.data.size()), g_writer.data);
        ticks[in_runs ? 1 : 0] = g_writer.ticks;
        tx_thread_terminate(&thread);
        tx_thread_delete(&thread);
    }
    EXPECT_GE(ticks[0], 2u);
    EXPECT_EQ(ticks[1], ticks[0]);
}
