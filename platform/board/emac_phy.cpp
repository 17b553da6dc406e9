// The Ethernet controller's register window and the PHY behind its station management
// register. Only what the PHY access and the soft reset use is modelled; other registers keep
// what is written to them.
#include "emac_phy.h"

#include "board_internal.h"

#include <array>

namespace board
{

namespace
{

constexpr uint32_t kWindowSize = 0x100;
constexpr uint32_t kSoftReset = 0x20000000u;
constexpr uint32_t kMr0AfterReset = 0xC0000000u; // receive and transmit idle

// Station management register fields.
constexpr uint32_t kStacrComplete = 0x8000u;
constexpr uint32_t kStacrPhyError = 0x4000u;
constexpr uint32_t kStacrWrite = 0x2000u;
constexpr uint32_t kStacrRead = 0x1000u;
constexpr int kPhyAddress = 1;

// PHY register values at power-up: 100 Mbit/s, auto-negotiation on, full duplex; every
// ability, auto-negotiation complete, link up; a partner offering every mode.
constexpr uint16_t kControlAtStart = 0x3100;
constexpr uint16_t kStatusAtStart = 0x782D;
constexpr uint16_t kLinkUp = 0x0004;
constexpr uint16_t kJabber = 0x0002;
constexpr uint16_t kRemoteFault = 0x0010;
constexpr uint16_t kNegotiationComplete = 0x0020;
constexpr uint16_t kPartnerRemoteFault = 0x2000;
constexpr uint16_t kSelector = 0x0001;
constexpr uint16_t kEveryMode = 0x01E0;
constexpr uint16_t kAutoNegotiate = 0x1000;
constexpr uint16_t kRestartNegotiation = 0x0200;

class EmacPhy : public Device
{
  public:
    EmacPhy() { power_up_phy(); }

    uint32_t read(uint32_t offset, int) override
    {
        if (offset == 0x5C)
            return stacr_;
        return regs_[offset / 4];
    }

    void write(uint32_t offset, uint32_t value, int) override
    {
        if (offset == 0x00)
        {
            write_mr0(value);
            return;
        }
        if (offset == 0x5C)
        {
            command(value);
            return;
        }
        regs_[offset / 4] = value;
    }

    void power_up_phy()
    {
        phy_.fill(0);
        phy_[0] = kControlAtStart;
        phy_[1] = kStatusAtStart;
        phy_[4] = kSelector | kEveryMode;
        phy_[5] = static_cast<uint16_t>(kSelector | partner_);
        phy_[20] = 0x0010; // 10 m
    }

    PhyAccess access_ = PhyAccess::Answers;
    bool reset_sticks_ = false;
    int soft_resets_ = 0;
    uint16_t partner_ = kEveryMode;
    bool remote_fault_ = false;
    bool endless_ = false;
    bool jabber_ = false;
    int negotiations_ = 0;
    int reset_reads_ = 0;  // reads of register 0 a reset lasts
    int resetting_ = 0;    // reads of register 0 the current reset still lasts
    std::array<uint16_t, 32> phy_{};

    uint32_t reg(uint32_t offset) const { return regs_[(offset / 4) % regs_.size()]; }

  private:
    void write_mr0(uint32_t value)
    {
        if ((value & kSoftReset) == 0)
        {
            regs_[0] = value;
            return;
        }
        soft_resets_++;
        if (reset_sticks_)
        {
            regs_[0] = value;
            return;
        }
        // The reset completes at once and leaves every register at its reset value.
        regs_.fill(0);
        regs_[0] = kMr0AfterReset;
        stacr_ = kStacrComplete;
        if (access_ == PhyAccess::BusyUntilReset)
            access_ = PhyAccess::Answers;
    }

    void command(uint32_t value)
    {
        const int reg = static_cast<int>(value & 0x1F);
        const int address = static_cast<int>((value >> 5) & 0x1F);
        const uint32_t low = value & 0x3FFFu;
        if (access_ == PhyAccess::Busy || access_ == PhyAccess::BusyUntilReset)
        {
            stacr_ = low & ~kStacrComplete;
            return;
        }
        if (access_ == PhyAccess::NoAnswer || address != kPhyAddress)
        {
            stacr_ = low | kStacrComplete | kStacrPhyError;
            return;
        }
        if (value & kStacrRead)
        {
            stacr_ = (static_cast<uint32_t>(phy_read(reg)) << 16) | low | kStacrComplete;
            return;
        }
        if (value & kStacrWrite)
            phy_write(reg, static_cast<uint16_t>(value >> 16));
        stacr_ = (value & 0xFFFF0000u) | low | kStacrComplete;
    }

    // The partner's remote fault, the jabber and a negotiation that never ends show in the
    // status registers as they are read.
    uint16_t phy_read(int reg)
    {
        uint16_t value = phy_[static_cast<size_t>(reg)];
        if (reg == 0 && resetting_ > 0)
        {
            resetting_--;
            return kControlAtStart | 0x8000;
        }
        if (reg == 1)
        {
            if (remote_fault_)
                value |= kRemoteFault;
            if (jabber_)
                value |= kJabber;
            if (endless_)
                value &= static_cast<uint16_t>(~kNegotiationComplete);
        }
        if (reg == 5 && remote_fault_)
            value |= kPartnerRemoteFault;
        return value;
    }

    // A restarted auto-negotiation completes at once (unless it is endless) and shows what the
    // partner offers.
    void negotiate()
    {
        negotiations_++;
        if (endless_)
        {
            phy_[1] &= static_cast<uint16_t>(~kNegotiationComplete);
            return;
        }
        phy_[1] |= kNegotiationComplete;
        phy_[5] = static_cast<uint16_t>(kSelector | partner_);
    }

    void phy_write(int reg, uint16_t value)
    {
        if (reg == 0)
        {
            if (value & 0x8000)
            {
                // A PHY reset completes at once; the link stays as it was.
                const uint16_t link = phy_[1] & kLinkUp;
                const uint16_t cable = phy_[20];
                const uint16_t errors = phy_[21];
                power_up_phy();
                phy_[1] = static_cast<uint16_t>((phy_[1] & ~kLinkUp) | link);
                phy_[20] = cable;
                phy_[21] = errors;
                resetting_ = reset_reads_;
                return;
            }
            phy_[0] = static_cast<uint16_t>(value & ~kRestartNegotiation);
            if ((value & kRestartNegotiation) && (value & kAutoNegotiate))
                negotiate();
            return;
        }
        if (reg == 1)
            return; // read-only
        phy_[reg] = value;
    }

    std::array<uint32_t, kWindowSize / 4> regs_{};
    uint32_t stacr_ = kStacrComplete;
};

EmacPhy*& model()
{
    static EmacPhy* m = nullptr;
    return m;
}

} // namespace

void emac_phy_start()
{
    ModelLock lock(models_lock());
    emac_phy_stop();
    model() = new EmacPhy();
    model()->write(0x00, kMr0AfterReset, 4);
    map_window(kEmacBase, kWindowSize, model());
}

void emac_phy_stop()
{
    ModelLock lock(models_lock());
    delete model();
    model() = nullptr;
}

void phy_set_access(PhyAccess access)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->access_ = access;
}

void phy_set_link(bool up)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->phy_[1] =
            static_cast<uint16_t>(up ? model()->phy_[1] | kLinkUp : model()->phy_[1] & ~kLinkUp);
}

void phy_set_cable_code(int code)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->phy_[20] = static_cast<uint16_t>((model()->phy_[20] & ~0x00F0) | ((code & 0xF) << 4));
}

void phy_set_partner(uint16_t abilities)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->partner_ = abilities & kEveryMode;
}

void phy_set_remote_fault(bool fault)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->remote_fault_ = fault;
}

void phy_set_endless_negotiation(bool endless)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->endless_ = endless;
}

void phy_set_jabber(bool jabber)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->jabber_ = jabber;
}

void phy_set_receive_errors(uint16_t count)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->phy_[21] = count;
}

void phy_set_reset_reads(int reads)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->reset_reads_ = reads;
}

int phy_negotiations()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->negotiations_ : 0;
}

uint32_t emac_register(uint32_t offset)
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->reg(offset) : 0;
}

void phy_set_register(int reg, uint16_t value)
{
    ModelLock lock(models_lock());
    if (model() != nullptr && reg >= 0 && reg < 32)
        model()->phy_[static_cast<size_t>(reg)] = value;
}

uint16_t phy_register(int reg)
{
    ModelLock lock(models_lock());
    return model() != nullptr && reg >= 0 && reg < 32 ? model()->phy_[static_cast<size_t>(reg)] : 0;
}

void emac_set_reset_sticks(bool sticks)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->reset_sticks_ = sticks;
}

int emac_soft_resets()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->soft_resets_ : 0;
}

} // namespace board
