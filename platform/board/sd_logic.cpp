// The SD logic and its card: SD commands on a card image file, the write port with its CRC
// acknowledgements (a write command is on the host's disk before it is acknowledged, or, with the
// card's write cache on, at the next flush of the cache), the read-ahead engine that streams
// queued runs of sectors into the read FIFO, the read FIFO's DMA on channel 2 (the controller
// raises its interrupt) and the write DMA on channel 1, and faults injected by tests.
#include "sd_logic.h"

#include "board_internal.h"
#include "disk_files.h"
#include "dma_controller.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace board
{

namespace
{

constexpr uint32_t kSector = 512;
constexpr uint32_t kWordsPerSector = kSector / 4;
constexpr uint64_t kMaxCardBytes = 2ull << 30; // standard capacity: byte addresses
constexpr size_t kFifoSectors = 64;            // read FIFO depth
constexpr size_t kRunQueue = 4;                // read-ahead runs waiting behind the one streaming
constexpr uint32_t kWriteFifoWords = 150 * kWordsPerSector;
constexpr size_t kHeldBytes = 1 << 20; // a write command's blocks the model holds for one host write
constexpr uint16_t kRca = 0xB368;
// A test hook: the program ends as at a power cut right after the write command that takes this
// many sectors to the card (docs/developing.md).
constexpr const char* kCutVariable = "SIGNFW_CARD_CUT_AFTER_WRITES";

// Registers (offsets).
constexpr uint32_t kRegWriteLength = 0x00;
constexpr uint32_t kRegArgument = 0x04;
constexpr uint32_t kRegCommand = 0x08;
constexpr uint32_t kRegTestPort = 0x0C;
constexpr uint32_t kRegClock = 0x10;
constexpr uint32_t kRegWriteData = 0x14;
constexpr uint32_t kRegWriteCrc = 0x18;
constexpr uint32_t kRegResponse0 = 0x1C;
constexpr uint32_t kRegResponse3 = 0x28;
constexpr uint32_t kRegStatus = 0x2C;
constexpr uint32_t kRegFifoLevel = 0x30;
constexpr uint32_t kRegReadCrc = 0x34;
constexpr uint32_t kRegDmaEnable = 0x38;
constexpr uint32_t kRegWriteFree = 0x3C;
constexpr uint32_t kRegLogicStatus = 0x4C;
constexpr uint32_t kRegRunStart = 0x50;
constexpr uint32_t kRegRunCount = 0x54;
constexpr uint32_t kRegRunRoom = 0x58;
constexpr uint32_t kRegWriteDma = 0x5C;
constexpr uint32_t kRegDisplayMark = 0x6C;

// Status bits.
constexpr uint32_t kStatusReady = 0x100;
constexpr uint32_t kStatusResponseGood = 0x800;
constexpr uint32_t kStatusWriteCrc = 0x2000;
constexpr uint32_t kStatusReadCrc = 0x4000;

constexpr uint32_t kWriteDmaRunning = 0x40000000u;

// Card states as the card status reports them.
enum CardState : uint32_t
{
    kIdle = 0,
    kReady = 1,
    kIdent = 2,
    kStandby = 3,
    kTransfer = 4,
};

// Card-status error bits.
constexpr uint32_t kOutOfRange = 0x80000000u;
constexpr uint32_t kAddressError = 0x40000000u;
constexpr uint32_t kIllegalCommand = 0x00400000u;
constexpr uint32_t kGeneralError = 0x00080000u;

// The card's write cache, as cards of the SD 6.0 generation have one: off at power-on and after
// CMD0, when every write command is on the medium before its last block is acknowledged. The host
// switches it on, and flushes it, with CMD49 (on those cards a write of the performance-enhancement
// register; here reduced to the argument's two bits). With it on, a write command is acknowledged
// once its blocks are in the card, and only a flush puts every block taken before it on the medium,
// in no particular order among them: the host places its barriers with the flushes.
constexpr uint32_t kCacheCommand = 49;
constexpr uint32_t kCacheOn = 0x1;
constexpr uint32_t kCacheFlush = 0x2;

// Sets a field of a 128-bit register kept as four words, word 3 the most significant.
void set_bits(std::array<uint32_t, 4>& reg, int high, int low, uint32_t value)
{
    for (int bit = low; bit <= high; ++bit)
    {
        const uint32_t one = bit - low < 32 ? (value >> (bit - low)) & 1u : 0u;
        uint32_t& word = reg[bit / 32];
        word = (word & ~(1u << (bit % 32))) | (one << (bit % 32));
    }
}

class SdLogic : public Device, public DmaPeer
{
  public:
    explicit SdLogic(hostdisk::DiskFiles& files) : files_(files) {}
    ~SdLogic() override { close_image(); }

    // --- Card ---------------------------------------------------------------------------------

    std::string insert(const std::string& path, uint32_t card_mb)
    {
        close_image();
        const int fd = files_.open(path.c_str(), O_RDWR | O_CREAT);
        if (fd < 0)
            return "cannot open the card image " + path + ": " + std::strerror(errno);
        const int64_t found = files_.size(fd);
        if (found < 0)
        {
            files_.close(fd);
            return "cannot read the card image " + path;
        }
        uint64_t size = static_cast<uint64_t>(found);
        if (size == 0)
        {
            // A new card: sparse, all zero; the image and its name on the disk before the first
            // write to it is acknowledged.
            size = static_cast<uint64_t>(card_mb) << 20;
            if (size == 0 || size > kMaxCardBytes)
            {
                files_.close(fd);
                return "a card of " + std::to_string(card_mb) + " MB is not a standard-capacity card";
            }
            if (files_.truncate(fd, size) != 0 || files_.fsync(fd) != 0 ||
                !hostdisk::sync_folder(files_, path))
            {
                files_.close(fd);
                return "cannot size the card image " + path;
            }
        }
        size -= size % kSector;
        if (size < 64 * kSector || size > kMaxCardBytes)
        {
            files_.close(fd);
            return "the card image " + path + " is not the size of a standard-capacity card";
        }
        fd_ = fd;
        bytes_ = size;
        present_ = true;
        power_on();
        build_registers();
        return {};
    }

    void remove()
    {
        close_image();
        power_on();
    }

    bool present() const { return present_; }
    uint64_t bytes() const { return bytes_; }

    uint32_t fail_reads = 0;
    uint32_t fail_writes = 0;
    uint64_t cut_after_writes = 0; // 0: never
    bool sd_support = true;
    SdLogicCounters counters;
    uint32_t display_mark = 0;

    // --- Registers ----------------------------------------------------------------------------

    uint32_t read(uint32_t offset, int width) override
    {
        (void)width;
        switch (offset)
        {
        case kRegTestPort:
            return (card_state_ << 24) | (static_cast<uint32_t>(fifo_.size()) << 8) |
                   static_cast<uint32_t>(pending_.size());
        case kRegWriteCrc:
            return pop(write_crc_);
        case kRegResponse0:
        case kRegResponse0 + 4:
        case kRegResponse0 + 8:
        case kRegResponse3:
            return response_[(offset - kRegResponse0) / 4];
        case kRegStatus:
            return kStatusReady | (response_good_ ? kStatusResponseGood : 0) |
                   (write_crc_.empty() ? 0 : kStatusWriteCrc) | (read_crc_.empty() ? 0 : kStatusReadCrc);
        case kRegFifoLevel:
            fill();
            return static_cast<uint32_t>(fifo_.size()) * kWordsPerSector;
        case kRegReadCrc:
            return pop(read_crc_);
        case kRegWriteFree:
            return kWriteFifoWords;
        case kRegLogicStatus:
            return (kSdLogicRevision << 24) | (sd_support ? 2u : 0u) | (present_ ? 1u : 0u);
        case kRegRunRoom:
            return pending_.size() < kRunQueue ? 1u : 0u;
        case kRegWriteDma:
            return write_dma_;
        case kRegDisplayMark:
            return display_mark;
        default:
            return 0;
        }
    }

    void write(uint32_t offset, uint32_t value, int width) override
    {
        (void)width;
        switch (offset)
        {
        case kRegWriteLength:
            write_length_ = value;
            break;
        case kRegArgument:
            argument_ = value;
            execute();
            break;
        case kRegCommand:
            command_ = value;
            break;
        case kRegClock:
            clock_ = value;
            break;
        case kRegWriteData:
            write_word(value);
            break;
        case kRegStatus:
            if ((value & 1) != 0)
                reset_logic();
            break;
        case kRegDmaEnable:
            dma_enable_ = value;
            break;
        case kRegRunStart:
            if (pending_.size() < kRunQueue && run_count_ != 0)
            {
                pending_.push_back({value, run_count_});
                counters.runs_queued++;
            }
            break;
        case kRegRunCount:
            run_count_ = value;
            if (value == 0)
            {
                cancel_runs();
                counters.cancels++;
            }
            break;
        case kRegWriteDma:
            write_dma_ = value;
            break;
        case kRegDisplayMark:
            display_mark = value;
            break;
        default:
            break;
        }
    }

    void write_words(uint32_t offset, const uint8_t* words, uint32_t count) override
    {
        if (offset == kRegWriteData)
            write_port(words, count);
        else
            Device::write_words(offset, words, count);
    }

    // --- DMA ----------------------------------------------------------------------------------

    bool dma_accepts(int channel, uint32_t control) override
    {
        return channel == 2 || (channel == 1 && control == kSdWriteDmaControl);
    }

    void dma_transfer(const DmaTransfer& t) override
    {
        if (t.channel == 2)
            read_dma(t);
        else
            write_dma(t);
    }

  private:
    struct Run
    {
        uint32_t start;
        uint32_t count;
    };
    struct Block
    {
        std::array<uint8_t, kSector> data;
        bool good;
    };

    static uint32_t pop(std::deque<bool>& queue)
    {
        if (queue.empty())
            return 0;
        const bool good = queue.front();
        queue.pop_front();
        return good ? 1u : 0u;
    }

    void close_image()
    {
        if (fd_ >= 0)
            write_held(); // a card pulled mid-command keeps the blocks it took
        held_.clear();
        unsettled_ = false;
        if (fd_ >= 0)
            files_.close(fd_);
        fd_ = -1;
        bytes_ = 0;
        present_ = false;
    }

    // A card that was (re)inserted starts idle, its write cache off, and must be identified again.
    void power_on()
    {
        cache_on_ = false;
        card_state_ = kIdle;
        app_command_ = false;
        rca_ = 0;
        reset_logic();
    }

    void reset_logic()
    {
        counters.resets++;
        response_good_ = false;
        response_ = {};
        end_write();
        cancel_runs();
        read_crc_.clear();
        write_crc_.clear();
        dma_enable_ = 0;
        write_dma_ = 0;
    }

    void cancel_runs()
    {
        pending_.clear();
        active_ = {0, 0};
        fifo_.clear();
        read_crc_.clear();
    }

    void build_registers()
    {
        cid_ = {};
        set_bits(cid_, 127, 120, 0x27);             // manufacturer
        set_bits(cid_, 119, 104, ('S' << 8) | 'G'); // OEM
        set_bits(cid_, 103, 64, 0x53);              // product name "S..." (low byte shown)
        set_bits(cid_, 63, 56, 0x10);               // revision 1.0
        set_bits(cid_, 55, 24, 0x0BADCAFE);         // serial number
        set_bits(cid_, 19, 8, (9u << 4) | 6u);      // made June 2009
        set_bits(cid_, 0, 0, 1);
        // Standard-capacity layout: capacity = (C_SIZE + 1) << (C_SIZE_MULT + 2) << READ_BL_LEN.
        uint32_t block_len = 9;
        while (block_len < 11 && (bytes_ >> (block_len + 9)) > 4096)
            ++block_len;
        const uint64_t unit = 1ull << (block_len + 9);
        const uint32_t c_size = static_cast<uint32_t>(bytes_ / unit) - 1;
        csd_ = {};
        set_bits(csd_, 119, 112, 0x26); // TAAC
        set_bits(csd_, 103, 96, 0x32);  // 25 MHz
        set_bits(csd_, 95, 84, 0x5B5);  // command classes
        set_bits(csd_, 83, 80, block_len);
        set_bits(csd_, 79, 79, 1);
        set_bits(csd_, 73, 62, c_size);
        set_bits(csd_, 49, 47, 7);
        set_bits(csd_, 46, 46, 1);
        set_bits(csd_, 45, 39, 0x7F);
        set_bits(csd_, 25, 22, 9);
        set_bits(csd_, 0, 0, 1);
    }

    uint32_t card_status(uint32_t errors = 0) const
    {
        return errors | (card_state_ << 9) | (1u << 8) | (app_command_ ? 0x20u : 0u);
    }

    // A 48-bit response: the command index and the 32 bits of status or register.
    void respond48(uint32_t index, uint32_t value)
    {
        response_ = {};
        response_[0] = (value << 8) | 0x01;
        response_[1] = (index << 8) | (value >> 24);
        response_good_ = true;
    }

    void respond136(const std::array<uint32_t, 4>& reg)
    {
        response_ = reg;
        response_good_ = true;
    }

    bool addressed(uint32_t argument) const { return (argument >> 16) == rca_; }

    void execute()
    {
        const uint32_t start = (command_ >> 8) & 0xFF;
        if ((start & 0xC0) != 0x40)
            return;
        const uint32_t index = start - 0x40;
        const uint32_t argument = ((command_ & 0xFF) << 24) | (argument_ >> 8);
        response_good_ = false;
        response_ = {};
        if (!present_)
            return;
        counters.commands++;
        const bool app = app_command_;
        app_command_ = false;
        if (app && index == 41)
        {
            if (card_state_ == kIdle)
                card_state_ = kReady;
            const uint32_t ocr = 0x80FF8000u; // powered up, 2.7-3.6 V
            respond48(0x3F, ocr);
            return;
        }
        if (app && index == 6)
        {
            if (card_state_ == kTransfer)
                respond48(index, card_status());
            return;
        }
        switch (index)
        {
        case 0:
            card_state_ = kIdle;
            rca_ = 0;
            end_write();
            cancel_runs();
            // The card keeps what its cache holds, and starts without it.
            settle();
            cache_on_ = false;
            break;
        case kCacheCommand:
            if (card_state_ == kTransfer)
            {
                const bool flush = (argument & kCacheFlush) != 0 || (argument & kCacheOn) == 0;
                const bool kept = !flush || settle();
                cache_on_ = (argument & kCacheOn) != 0;
                counters.cache_flushes += flush ? 1 : 0;
                respond48(index, card_status(kept ? 0 : kGeneralError));
            }
            break;
        case 55:
            if (card_state_ == kIdle || addressed(argument))
            {
                app_command_ = true;
                respond48(index, card_status());
            }
            break;
        case 2:
            if (card_state_ == kReady)
            {
                card_state_ = kIdent;
                respond136(cid_);
            }
            break;
        case 3:
            if (card_state_ == kIdent || card_state_ == kStandby)
            {
                card_state_ = kStandby;
                rca_ = kRca;
                response_ = {};
                response_[1] = (3u << 8) | (rca_ >> 8);
                response_[0] =
                    (static_cast<uint32_t>(rca_ & 0xFF) << 24) | ((card_status() & 0xFFFF) << 8) | 1;
                response_good_ = true;
            }
            break;
        case 9:
            if (card_state_ == kStandby && addressed(argument))
                respond136(csd_);
            break;
        case 7:
            if (card_state_ >= kStandby && addressed(argument))
            {
                respond48(index, card_status());
                card_state_ = kTransfer;
            }
            else if (card_state_ == kTransfer)
                card_state_ = kStandby; // deselected
            break;
        case 13:
            if (card_state_ >= kStandby && addressed(argument))
                respond48(index, card_status());
            break;
        case 16:
            if (card_state_ == kTransfer)
                respond48(index, card_status(argument == kSector ? 0 : kIllegalCommand));
            break;
        case 12:
            if (card_state_ == kTransfer)
            {
                end_write();
                write_crc_.clear();
                cancel_runs();
                respond48(index, card_status());
            }
            break;
        case 25:
            if (card_state_ == kTransfer)
            {
                const bool bad = argument % kSector != 0 || argument >= bytes_;
                respond48(index, card_status(bad ? kAddressError | kOutOfRange : 0));
                begin_write(argument);
            }
            break;
        case 18:
            if (card_state_ == kTransfer)
            {
                respond48(index, card_status(argument >= bytes_ ? kOutOfRange : 0));
                cancel_runs();
                const uint32_t sector = argument / kSector;
                pending_.push_back({sector, static_cast<uint32_t>(bytes_ / kSector) - sector});
            }
            break;
        default:
            break; // not an SD command this card knows: no response
        }
    }

    // --- Writing --------------------------------------------------------------------------------

    void begin_write(uint32_t address)
    {
        writing_ = true;
        write_sector_ = address / kSector;
        write_words_left_ = write_length_;
        block_fill_ = 0;
    }

    void end_write()
    {
        // A command stopped early: the card still finishes the blocks it took.
        end_command();
        writing_ = false;
        write_words_left_ = 0;
        block_fill_ = 0;
    }

    void write_word(uint32_t value)
    {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        write_port(bytes, 1);
    }

    // Words into the write port (big-endian, as the bus carries them): each whole block is
    // stored and acknowledged; words past the command's length are dropped.
    void write_port(const uint8_t* words, uint32_t count)
    {
        while (count > 0 && writing_ && write_words_left_ > 0)
        {
            const uint32_t n = std::min({count, write_words_left_, kWordsPerSector - block_fill_});
            std::memcpy(block_.data() + block_fill_ * 4, words, n * 4);
            words += n * 4;
            count -= n;
            write_words_left_ -= n;
            block_fill_ += n;
            if (block_fill_ == kWordsPerSector)
            {
                block_fill_ = 0;
                bool good = store_block(write_sector_++);
                // The card holds a write once it says it is done: the command's last block is
                // acknowledged once every block of the command is on the host's disk, so that the
                // writes the firmware ordered reach the disk in its order, whatever the host loses
                // at a power cut. With the write cache on, once they are in the image: the next
                // flush puts them on the disk.
                if (write_words_left_ == 0)
                    good = end_command() && good;
                write_crc_.push_back(good);
            }
            if (write_words_left_ == 0)
                end_write();
        }
    }

    // The end of a write command: its blocks into the image, and on the host's disk unless the
    // write cache holds them; the test hook's power cut, when it is due.
    bool end_command()
    {
        const bool good = write_held();
        if (cut_due_)
            power_cut();
        return cache_on_ ? good : settle() && good;
    }

    // Puts the blocks stored since the last sync on the host's disk.
    bool settle()
    {
        bool good = write_held();
        if (!unsettled_)
            return good;
        if (files_.fdatasync(fd_) != 0)
        {
            std::fprintf(stderr, "board: the card image could not be synced: %s\n", std::strerror(errno));
            return false;
        }
        counters.syncs++;
        unsettled_ = false;
        return good;
    }

    // A block of the command under way: held with the blocks before it, so that a run of them
    // reaches the image in one host write (at the command's end, or when the run is long).
    bool store_block(uint32_t sector)
    {
        if (fail_writes != 0)
        {
            if (fail_writes != 0xFFFFFFFFu)
                --fail_writes;
            return false;
        }
        const uint64_t offset = static_cast<uint64_t>(sector) * kSector;
        if (!present_ || card_state_ != kTransfer || offset + kSector > bytes_)
            return false;
        if (!held_.empty() && (sector != held_sector_ + held_.size() / kSector || held_.size() >= kHeldBytes))
        {
            if (!write_held())
                return false;
        }
        if (held_.empty())
            held_sector_ = sector;
        held_.insert(held_.end(), block_.begin(), block_.end());
        counters.blocks_written++;
        // The cut comes at the end of the command that holds this block: a command reaches the
        // card whole or not at all.
        if (counters.blocks_written == cut_after_writes)
            cut_due_ = true;
        return true;
    }

    // The held blocks to the image; false when the host did not take them all.
    bool write_held()
    {
        if (held_.empty())
            return true;
        unsettled_ = true;
        const bool good =
            files_.pwrite(fd_, held_.data(), held_.size(), static_cast<uint64_t>(held_sector_) * kSector) ==
            static_cast<ssize_t>(held_.size());
        held_.clear();
        return good;
    }

    // As a board switched off: no file of the state folder is written after the image.
    [[noreturn]] void power_cut() const
    {
        std::fprintf(stderr, "board: %s: power cut after %llu card writes\n", kCutVariable,
                     static_cast<unsigned long long>(counters.blocks_written));
        ::kill(::getpid(), SIGKILL);
        ::_exit(128 + SIGKILL);
    }

    void write_dma(const DmaTransfer& t)
    {
        // The count carries one word more than the data; the low bits of the write-DMA control
        // say where the data begin inside the first word.
        if (t.words < 1)
            return;
        const uint32_t bytes = (t.words - 1) * 4;
        const uint8_t* src = bus_memory(t.source + (write_dma_ & 3), bytes);
        if (src == nullptr)
        {
            std::fprintf(stderr, "board: SD write DMA from 0x%08X is not in memory\n", t.source);
            return;
        }
        write_port(src, bytes / 4);
        write_dma_ &= ~kWriteDmaRunning;
    }

    // --- Reading --------------------------------------------------------------------------------

    // Streams the queued runs into the FIFO as far as it has room.
    void fill()
    {
        if (!present_ || card_state_ != kTransfer)
        {
            pending_.clear();
            active_ = {0, 0};
            return;
        }
        if (!held_.empty() && fifo_.size() < kFifoSectors && (active_.count != 0 || !pending_.empty()))
            write_held(); // a read sees every block the card took
        while (fifo_.size() < kFifoSectors)
        {
            if (active_.count == 0)
            {
                if (pending_.empty())
                    return;
                active_ = pending_.front();
                pending_.pop_front();
                continue;
            }
            Block b{};
            const uint64_t offset = static_cast<uint64_t>(active_.start) * kSector;
            b.good = offset + kSector <= bytes_ &&
                     files_.pread(fd_, b.data.data(), kSector, offset) == static_cast<ssize_t>(kSector);
            fifo_.push_back(b);
            active_.start++;
            active_.count--;
        }
    }

    void read_dma(const DmaTransfer& t)
    {
        if (dma_enable_ != 0xFFFFFFFFu)
            return; // the logic only answers DMA requests it was allowed to make
        const uint32_t sectors = t.words / kWordsPerSector;
        uint8_t* dst = bus_memory(t.destination, sectors * kSector);
        if (dst == nullptr)
        {
            std::fprintf(stderr, "board: SD read DMA to 0x%08X is not in memory\n", t.destination);
            return;
        }
        fill();
        for (uint32_t i = 0; i < sectors && !fifo_.empty(); ++i)
        {
            const Block& b = fifo_.front();
            std::memcpy(dst + static_cast<size_t>(i) * kSector, b.data.data(), kSector);
            bool good = b.good;
            if (good && fail_reads != 0)
            {
                if (fail_reads != 0xFFFFFFFFu)
                    --fail_reads;
                good = false;
            }
            read_crc_.push_back(good);
            fifo_.pop_front();
            counters.blocks_read++;
        }
        fill();
    }

    hostdisk::DiskFiles& files_;
    int fd_ = -1;
    bool unsettled_ = false; // blocks written to the image since its last sync
    bool cache_on_ = false;  // the card's write cache: write commands end without a sync
    bool cut_due_ = false;   // the test hook's cut, at the end of the command under way
    uint64_t bytes_ = 0;
    bool present_ = false;
    uint32_t card_state_ = kIdle;
    bool app_command_ = false;
    uint16_t rca_ = 0;
    std::array<uint32_t, 4> cid_{};
    std::array<uint32_t, 4> csd_{};

    uint32_t command_ = 0;
    uint32_t argument_ = 0;
    uint32_t clock_ = 0;
    std::array<uint32_t, 4> response_{};
    bool response_good_ = false;

    uint32_t write_length_ = 0;
    bool writing_ = false;
    uint32_t write_sector_ = 0;
    uint32_t write_words_left_ = 0;
    uint32_t block_fill_ = 0;
    std::array<uint8_t, kSector> block_{};
    std::vector<uint8_t> held_; // blocks stored but not yet written to the image, from held_sector_
    uint32_t held_sector_ = 0;
    std::deque<bool> write_crc_;
    uint32_t write_dma_ = 0;

    uint32_t run_count_ = 0;
    std::deque<Run> pending_;
    Run active_{0, 0};
    std::deque<Block> fifo_;
    std::deque<bool> read_crc_;
    uint32_t dma_enable_ = 0;
};

SdLogic*& model()
{
    static SdLogic* m = nullptr;
    return m;
}

// The number of card writes the test hook lets through, 0 when it is not set.
uint64_t cut_after_writes()
{
    const char* text = std::getenv(kCutVariable);
    if (text == nullptr || *text == '\0')
        return 0;
    char* end = nullptr;
    const unsigned long long writes = std::strtoull(text, &end, 10);
    if (*end != '\0' || writes == 0 || *text == '-')
    {
        std::fprintf(stderr, "board: %s=%s is not a number of card writes: ignored\n", kCutVariable, text);
        return 0;
    }
    return writes;
}

} // namespace

std::string sd_card_image_path(const Settings& settings)
{
    if (!settings.card_image.empty())
        return settings.card_image;
    if (!settings.state_dir.empty())
        return settings.state_dir + "/sdcard.img";
    return {};
}

void sd_logic_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
    {
        dma_detach(model());
        delete model();
    }
    model() =
        new SdLogic(settings.card_files != nullptr ? *settings.card_files : hostdisk::host_disk_files());
    model()->cut_after_writes = cut_after_writes();
    map_window(kSdLogicBase, kSdLogicSize, model());
    dma_attach(model());
    const std::string path = sd_card_image_path(settings);
    if (settings.card_present && !path.empty())
    {
        const std::string problem = model()->insert(path, settings.card_mb);
        if (!problem.empty())
            std::fprintf(stderr, "board: no SD card: %s\n", problem.c_str());
    }
}

void sd_logic_stop()
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        dma_detach(model());
    delete model();
    model() = nullptr;
}

std::string sd_logic_insert(const std::string& image_path, uint32_t card_mb)
{
    ModelLock lock(models_lock());
    if (model() == nullptr)
        return "the board is not started";
    return model()->insert(image_path, card_mb);
}

void sd_logic_remove()
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->remove();
}

bool sd_logic_card_present()
{
    ModelLock lock(models_lock());
    return model() != nullptr && model()->present();
}

uint64_t sd_logic_card_bytes()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->bytes() : 0;
}

void sd_logic_fail_reads(uint32_t blocks)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->fail_reads = blocks;
}

void sd_logic_fail_writes(uint32_t blocks)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->fail_writes = blocks;
}

void sd_logic_set_sd_support(bool supported)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->sd_support = supported;
}

SdLogicCounters sd_logic_counters()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->counters : SdLogicCounters{};
}

uint32_t sd_logic_display_mark()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->display_mark : 0;
}

} // namespace board
