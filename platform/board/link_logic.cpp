// The module-link logic: its identity and control register, the interleave, port and
// colour-matrix registers, and the packet headers the driver writes through the header data and
// command registers (command 1 opens a header for the ports in the mask, the data words follow,
// 2 closes it, 4 swaps the banks). Other registers keep what is written. Also bank 6 of the
// external bus controller (device-control registers 0x12 address, 0x13 data), where the link
// window sits.
#include "link_logic.h"

#include "board_internal.h"
#include "register_trace.h"

#include <map>

namespace board
{

namespace
{

enum : uint32_t
{
    kIdentity = 0x10,
    kHeaderData = 0x4C,
    kHeaderCommand = 0x50,
};

constexpr uint32_t kPresent = 0x5A000000u;
constexpr uint32_t kEbcAddress = 0x12;
constexpr uint32_t kEbcData = 0x13;
constexpr uint32_t kEbcBank6Configuration = 6;
constexpr uint32_t kEbcBank6Timing = 0x16;
constexpr int kPorts = 4;
constexpr size_t kMaxHeaderWords = 64;

class LinkLogic : public Device
{
  public:
    explicit LinkLogic(const Settings& s) : present_(s.link_logic_present) {}

    uint32_t read(uint32_t offset, int) override
    {
        offset &= ~3u;
        if (offset == kIdentity)
            return (present_ ? kPresent : 0) | (regs_[kIdentity] & 0x00FFFFFF);
        auto it = regs_.find(offset);
        return it != regs_.end() ? it->second : 0;
    }

    void write(uint32_t offset, uint32_t value, int width) override
    {
        register_trace_record(false, kLinkLogicBase + offset, value, width);
        offset &= ~3u;
        regs_[offset] = value;
        if (offset == kHeaderData)
        {
            if (open_ && words_.size() < kMaxHeaderWords)
                words_.push_back(value);
        }
        else if (offset == kHeaderCommand)
            command(value);
    }

    void command(uint32_t value)
    {
        const uint32_t mask = value >> 16;
        switch (value & 0xFFFF)
        {
        case 1:
            open_ = true;
            words_.clear();
            break;
        case 2:
            if (open_)
            {
                for (int port = 0; port < kPorts; ++port)
                {
                    if ((mask & (1u << port)) == 0)
                        continue;
                    headers_[port].fill(0);
                    for (size_t i = 0; i < words_.size() && i < headers_[port].size(); ++i)
                        headers_[port][i] = words_[i];
                    received_[port]++;
                }
            }
            open_ = false;
            break;
        case 4:
            swaps_++;
            break;
        default:
            break;
        }
    }

    bool present_;
    std::map<uint32_t, uint32_t> regs_;
    bool open_ = false;
    std::vector<uint32_t> words_;
    std::array<uint32_t, kLinkHeaderWords> headers_[kPorts] = {};
    int received_[kPorts] = {};
    int swaps_ = 0;
};

class BusController : public DcrDevice
{
  public:
    uint32_t read_dcr(uint32_t reg) override
    {
        if (reg == kEbcAddress)
            return address_;
        auto it = regs_.find(address_);
        return it != regs_.end() ? it->second : 0;
    }

    void write_dcr(uint32_t reg, uint32_t value) override
    {
        register_trace_record(true, reg, value, 4);
        if (reg == kEbcAddress)
            address_ = value;
        else
            regs_[address_] = value;
    }

    uint32_t address_ = 0;
    std::map<uint32_t, uint32_t> regs_;
};

struct Models
{
    LinkLogic link;
    BusController ebc;
    explicit Models(const Settings& s) : link(s) {}
};

Models*& models()
{
    static Models* m = nullptr;
    return m;
}

} // namespace

void link_logic_start(const Settings& settings)
{
    ModelLock lock(models_lock());
    delete models();
    models() = new Models(settings);
    map_window(kLinkLogicBase, kLinkLogicSize, &models()->link);
    map_dcr(kEbcAddress, kEbcData, &models()->ebc);
}

void link_logic_stop()
{
    ModelLock lock(models_lock());
    delete models();
    models() = nullptr;
}

void link_set_present(bool present)
{
    ModelLock lock(models_lock());
    if (models() != nullptr)
        models()->link.present_ = present;
}

uint32_t link_register(uint32_t offset)
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    auto it = models()->link.regs_.find(offset & ~3u);
    return it != models()->link.regs_.end() ? it->second : 0;
}

std::array<uint32_t, kLinkHeaderWords> link_header(int port)
{
    ModelLock lock(models_lock());
    if (models() == nullptr || port < 0 || port >= kPorts)
        return {};
    return models()->link.headers_[port];
}

int link_headers_received(int port)
{
    ModelLock lock(models_lock());
    return models() != nullptr && port >= 0 && port < kPorts ? models()->link.received_[port] : 0;
}

int link_bank_swaps()
{
    ModelLock lock(models_lock());
    return models() != nullptr ? models()->link.swaps_ : 0;
}

uint32_t link_bank_configuration()
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    auto it = models()->ebc.regs_.find(kEbcBank6Configuration);
    return it != models()->ebc.regs_.end() ? it->second : 0;
}

uint32_t link_bank_timing()
{
    ModelLock lock(models_lock());
    if (models() == nullptr)
        return 0;
    auto it = models()->ebc.regs_.find(kEbcBank6Timing);
    return it != models()->ebc.regs_.end() ? it->second : 0;
}

} // namespace board
