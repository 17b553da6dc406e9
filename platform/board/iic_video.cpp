// The IIC controller and the video input chips: a master that carries out each transfer the
// moment it is started (so its pending, flush and buffer-full bits never hold a driver up), and
// chips that work as register files behind a register pointer: the first byte a write transfer
// carries sets the pointer, every further byte is written at the pointer, which then moves on;
// a read transfer reads at the pointer. The EDID memory keeps its bytes in the state folder, as
// the board's EEPROM keeps them across restarts.
#include "iic_video.h"

#include "board_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace board
{

namespace
{

// Register offsets.
enum : uint32_t
{
    kMdbuf = 0x0,
    kCntl = 0x6,
    kMdcntl = 0x7,
    kSts = 0x8,
    kXtcntlss = 0xF,
};

constexpr uint32_t kWindowSize = 0x10;
constexpr size_t kFifoSize = 4;
// Starts a transfer when written to kCntl; it is never stored, so it always reads back clear.
constexpr uint8_t kCntlPending = 0x01;
constexpr uint8_t kCntlRead = 0x02;
constexpr uint8_t kMdcntlFlush = 0x40;
constexpr uint8_t kStsBufferFull = 0x20;
constexpr uint8_t kSoftReset = 0x01;

// A chip with its registers behind a pointer that wraps at the chip's size.
struct Chip
{
    // The size must not be zero, because the pointer is reduced modulo regs.size().
    explicit Chip(size_t size, uint8_t fill = 0) : regs(size, fill) {}
    std::vector<uint8_t> regs;
    size_t pointer = 0;
    // When false, written bytes are dropped, but the pointer still moves on and the write is still
    // recorded.
    bool writable = true;
};

// A driver queues bytes through kMdbuf, puts the bus address in register 4 and starts with kCntl.
// A write transfer drains the FIFO into a chip; a read transfer fills it for later kMdbuf reads.
// The class takes no lock itself; the functions at the end of the file do.
class IicVideo : public Device
{
  public:
    explicit IicVideo(const Settings& s)
        : receiver_(0x28), clock_(13), decoder_(256), edid_(kEdidSize, 0xFF), state_dir_(s.state_dir)
    {
        // Loaded in the body because it needs both edid_ and state_dir_ constructed; if nothing is
        // loaded, the 0xFF fill remains.
        load_edid();
    }
    ~IicVideo() override
    {
        if (edid_fd_ >= 0)
            ::close(edid_fd_);
    }
    // A copy would share edid_fd_, and the two destructors would close the same descriptor twice.
    IicVideo(const IicVideo&) = delete;
    IicVideo& operator=(const IicVideo&) = delete;

    uint32_t read(uint32_t offset, int) override
    {
        switch (offset)
        {
        case kMdbuf:
        {
            if (fifo_.empty())
                return 0;
            // Reading the data register consumes the byte, so each read gives the next one.
            const uint8_t b = fifo_.front();
            fifo_.pop_front();
            return b;
        }
        case kSts:
            // Transfers are over when started: only a full buffer shows.
            return fifo_.size() >= kFifoSize ? kStsBufferFull : 0;
        default:
            return offset < kWindowSize ? regs_[offset] : 0;
        }
    }

    void write(uint32_t offset, uint32_t value, int) override
    {
        const uint8_t v = static_cast<uint8_t>(value);
        switch (offset)
        {
        case kMdbuf:
            // A byte written to a full FIFO is dropped without a sign other than the buffer-full
            // status.
            if (fifo_.size() < kFifoSize)
                fifo_.push_back(v);
            return;
        case kMdcntl:
            if ((v & kMdcntlFlush) != 0)
                fifo_.clear();
            // The flush is done already, so its bit is stored clear and a driver polling for the
            // end sees it at once.
            regs_[kMdcntl] = static_cast<uint8_t>(v & ~kMdcntlFlush);
            return;
        case kCntl:
            regs_[kCntl] = static_cast<uint8_t>(v & ~kCntlPending);
            if ((v & kCntlPending) != 0)
                transfer(v);
            return;
        case kXtcntlss:
            if ((v & kSoftReset) != 0)
                fifo_.clear();
            regs_[kXtcntlss] = v;
            return;
        default:
            if (offset < kWindowSize)
                regs_[offset] = v;
        }
    }

    // Bits 4-5 of the control value hold the byte count less one, and kCntlRead the direction:
    // 0x21 writes 3 bytes.
    void transfer(uint8_t cntl)
    {
        // The address's direction bit is masked off, so 0xA1 and 0xA0 reach the same chip; the
        // direction comes from the control value alone.
        const uint8_t device = static_cast<uint8_t>(regs_[0x4] & 0xFE);
        const size_t count = static_cast<size_t>((cntl >> 4) & 3) + 1;
        if ((cntl & kCntlRead) != 0)
        {
            for (size_t i = 0; i < count; ++i)
                fifo_.push_back(chip_read(device));
            // Unread bytes from before give way to the new ones: 2 left over plus 4 read leave
            // just the 4 new.
            while (fifo_.size() > kFifoSize)
                fifo_.pop_front();
            return;
        }
        std::vector<uint8_t> bytes;
        // Fewer bytes may be queued than the count asks for; with none, no pointer moves and
        // nothing is recorded.
        for (size_t i = 0; i < count && !fifo_.empty(); ++i)
        {
            bytes.push_back(fifo_.front());
            fifo_.pop_front();
        }
        // This device has no register pointer: all its bytes are kept, the first included, and
        // none appear in writes_.
        if (device == kIicStartDevice)
        {
            start_bytes_.insert(start_bytes_.end(), bytes.begin(), bytes.end());
            return;
        }
        Chip* c = chip(device);
        bool edid_changed = false;
        for (size_t i = 0; i < bytes.size(); ++i)
        {
            if (i == 0)
            {
                // The modulo keeps the pointer inside the chip: 0x0F on the 13-register clock
                // selects register 2.
                if (c != nullptr)
                    c->pointer = bytes[0] % c->regs.size();
                pointer_of_unknown_ = bytes[0];
                continue;
            }
            // Writes to an address without a chip are still recorded, with a register number
            // counted on from the last first byte; it wraps from 255 to 0.
            const uint8_t reg = c != nullptr ? static_cast<uint8_t>(c->pointer) : pointer_of_unknown_++;
            // Recorded ahead of the checks below, so protected writes and writes of an unchanged
            // value are listed too.
            writes_.push_back({device, reg, bytes[i]});
            if (c == nullptr)
                continue;
            // An equal byte is no change, which spares the EDID file a needless write.
            if (c->writable && c->regs[c->pointer] != bytes[i])
            {
                c->regs[c->pointer] = bytes[i];
                edid_changed = edid_changed || c == &edid_;
            }
            c->pointer = (c->pointer + 1) % c->regs.size();
        }
        // Saved once after the loop, however many bytes of the transfer changed the memory.
        if (edid_changed)
            save_edid();
    }

    // Reading advances the same pointer that writing uses, so a one-byte write transfer followed
    // by a read fetches from the chosen register onward.
    uint8_t chip_read(uint8_t device)
    {
        Chip* c = chip(device);
        if (c == nullptr)
            return 0xFF; // nobody answers: the bus floats high
        const uint8_t b = c->regs[c->pointer];
        c->pointer = (c->pointer + 1) % c->regs.size();
        return b;
    }

    // The pointer leads into this object and dies with it. Null means no chip with registers,
    // which includes kIicStartDevice.
    Chip* chip(uint8_t device)
    {
        switch (device)
        {
        case kIicReceiver:
            return &receiver_;
        case kIicClock:
            return &clock_;
        case kIicDecoder:
            return &decoder_;
        case kIicEdid:
            return &edid_;
        default:
            return nullptr;
        }
    }

    std::string edid_path() const { return state_dir_.empty() ? std::string() : state_dir_ + "/edid.bin"; }

    void load_edid()
    {
        const std::string path = edid_path();
        std::error_code ec;
        // On an error file_size returns a value that is not 128, so a missing file and one of the
        // wrong length both leave the memory blank.
        if (path.empty() || std::filesystem::file_size(path, ec) != kEdidSize || ec)
            return;
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes(kEdidSize);
        // Assigned only after a complete read, so regs keeps exactly kEdidSize bytes.
        if (in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(kEdidSize)))
            edid_.regs = bytes;
    }

    // The memory's bytes over the file's, kept open: a memory programmed a byte at a time costs a
    // write each, not a new file each (a truncation makes the host's file system flush the old).
    void save_edid()
    {
        const std::string path = edid_path();
        if (path.empty())
            return;
        if (edid_fd_ < 0)
        {
            edid_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            // Fixes the length at 128, the only one load_edid accepts.
            if (edid_fd_ < 0 || ::ftruncate(edid_fd_, static_cast<off_t>(kEdidSize)) != 0)
            {
                std::fprintf(stderr, "board: cannot keep the EDID memory in %s: %s\n", path.c_str(),
                             std::strerror(errno));
                return;
            }
        }
        // The whole memory goes to offset 0 each time. A short write counts as a failure, which is
        // only reported; the model runs on with its bytes in memory.
        if (::pwrite(edid_fd_, edid_.regs.data(), kEdidSize, 0) != static_cast<ssize_t>(kEdidSize))
            std::fprintf(stderr, "board: cannot write the EDID memory to %s: %s\n", path.c_str(),
                         std::strerror(errno));
    }

    std::array<uint8_t, kWindowSize> regs_{};
    std::deque<uint8_t> fifo_;
    Chip receiver_;
    Chip clock_;
    Chip decoder_;
    Chip edid_;
    uint8_t pointer_of_unknown_ = 0;
    std::vector<IicWrite> writes_;
    std::vector<uint8_t> start_bytes_;
    std::string state_dir_;
    int edid_fd_ = -1;
};

// Returns a reference so that start and stop can replace the pointer; it is null while no model
// runs.
IicVideo*& model()
{
    static IicVideo* m = nullptr;
    return m;
}

} // namespace

void iic_video_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    // Stop takes the lock that is already held here, so the lock must let the same thread enter
    // again.
    iic_video_stop();
    model() = new IicVideo(settings);
    map_window(kIicBase, kWindowSize, model());
}

void iic_video_stop()
{
    ModelLock lock(models_lock());
    delete model();
    model() = nullptr;
}

std::vector<IicWrite> iic_writes()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->writes_ : std::vector<IicWrite>{};
}

void iic_clear_writes()
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->writes_.clear();
}

std::vector<uint8_t> iic_start_bytes()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->start_bytes_ : std::vector<uint8_t>{};
}

// Looks without moving the chip's pointer. A register past the chip's end gives 0xFF instead of
// wrapping; with no model the result is 0.
uint8_t iic_register(uint8_t device, uint8_t reg)
{
    ModelLock lock(models_lock());
    if (model() == nullptr)
        return 0;
    const Chip* c = model()->chip(static_cast<uint8_t>(device & 0xFE));
    return c != nullptr && reg < c->regs.size() ? c->regs[reg] : 0xFF;
}

std::vector<uint8_t> edid_memory()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->edid_.regs : std::vector<uint8_t>{};
}

// Short input is filled up with 0xFF and long input cut at 128 bytes. This works on a
// write-protected memory too, and saves at once.
void edid_set_memory(const std::vector<uint8_t>& bytes)
{
    ModelLock lock(models_lock());
    if (model() == nullptr)
        return;
    std::vector<uint8_t>& regs = model()->edid_.regs;
    for (size_t i = 0; i < regs.size(); ++i)
        regs[i] = i < bytes.size() ? bytes[i] : 0xFF;
    model()->save_edid();
}

// The flag is not saved: a newly started model is writable again.
void edid_set_writable(bool writable)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->edid_.writable = writable;
}

} // namespace board
