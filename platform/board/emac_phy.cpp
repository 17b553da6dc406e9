// The Ethernet controller's register window, its memory-access layer with the descriptor
// rings, the chip-control register and the PHY behind the station management register.
// Registers the model gives no meaning keep what is written to them.
#include "emac_phy.h"

#include "board_internal.h"
#include "dma_controller.h"
#include "nx_host.h"
#include "tx_host.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace board
{

namespace
{

// Covers 64 registers of four bytes, the size of the register array in EmacPhy.
constexpr uint32_t kWindowSize = 0x100;
constexpr uint32_t kSoftReset = 0x20000000u;

// Station management register fields.
constexpr uint32_t kStacrComplete = 0x8000u;
constexpr uint32_t kStacrPhyError = 0x4000u;
constexpr uint32_t kStacrWrite = 0x2000u;
constexpr uint32_t kStacrRead = 0x1000u;
constexpr int kPhyAddress = 1;

// PHY register values at power-up: 100 Mbit/s, auto-negotiation on, full duplex; every
// ability, auto-negotiation complete, link up; a partner offering every mode.
constexpr uint16_t kControlAtStart = 0x3100;
// Holds the link bit 0x0004 and the negotiation-complete bit 0x0020, but neither jabber 0x0002 nor
// remote fault 0x0010; those are added when the register is read.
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

// Controller registers (offsets) and bits.
constexpr uint32_t kMr0 = 0x00;
constexpr uint32_t kTmr0 = 0x08;
constexpr uint32_t kRmr = 0x10;
constexpr uint32_t kIsr = 0x14;
constexpr uint32_t kIahr = 0x1C;
constexpr uint32_t kIalr = 0x20;
constexpr uint32_t kMr0RxIdle = 0x80000000u;
constexpr uint32_t kMr0TxIdle = 0x40000000u;
constexpr uint32_t kMr0TxEnable = 0x10000000u;
constexpr uint32_t kMr0RxEnable = 0x08000000u;
constexpr uint32_t kTmr0GetNewPacket = 0x80000000u;
constexpr uint32_t kRmrAllMulticast = 0x00080000u;
constexpr uint32_t kChannel0 = 0x80000000u;

// Descriptor control bits.
constexpr uint16_t kDescReady = 0x8000; // transmit ready / receive empty
constexpr uint16_t kDescWrap = 0x4000;
constexpr uint16_t kDescLast = 0x1000;
constexpr uint16_t kDescInterrupt = 0x0400;
constexpr uint16_t kDescPad = 0x0100;
// The ten status bits overlap the pad bit 0x0100 but not the interrupt bit 0x0400, so clearing the
// status also clears the pad request.
constexpr uint16_t kDescStatus = 0x03FF;
constexpr size_t kMinFrame = 60;
constexpr int kMaxRing = 256; // a ring without a wrap bit is taken to end here

// Descriptors are big-endian in the board's memory; these helpers convert them whatever the host's
// byte order is.
uint16_t be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The pcap file of sent frames.
class Capture
{
  public:
    ~Capture() { close(); }
    void open(const std::string& path)
    {
        // Closing first means that an empty path simply ends the running capture.
        close();
        if (path.empty())
            return;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr)
            return;
        // The second word does not reach the file: the version is written separately as two 16-bit
        // fields, and the last four words fill bytes 8 to 23. They end with the longest frame
        // length and link type 1, Ethernet. Everything is in host order, which a reader recognises
        // from the magic number.
        const uint32_t header[] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
        // Version 2.4 as two 16-bit fields in host order.
        uint8_t bytes[24];
        std::memcpy(bytes, &header[0], 4);
        const uint16_t major = 2, minor = 4;
        std::memcpy(bytes + 4, &major, 2);
        std::memcpy(bytes + 6, &minor, 2);
        std::memcpy(bytes + 8, &header[2], 16);
        std::fwrite(bytes, 1, sizeof bytes, file_);
        std::fflush(file_);
    }
    void write(const std::vector<uint8_t>& frame)
    {
        if (file_ == nullptr)
            return;
        const uint64_t ms = txhost::ticks() * 10;
        // A tick counts as 10 ms: 12345 ticks are 123450 ms, stored as 123 seconds and 450000
        // microseconds. Both length fields are equal because frames are captured whole.
        const uint32_t record[] = {static_cast<uint32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000 * 1000),
                                   static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
        std::fwrite(record, 1, sizeof record, file_);
        std::fwrite(frame.data(), 1, frame.size(), file_);
        // Flushed after each frame, so the file can be read while the model runs and survives an
        // abrupt end of the process.
        std::fflush(file_);
    }
    void close()
    {
        if (file_ != nullptr)
            std::fclose(file_);
        // Resetting the pointer lets close() run again, as it does from open() and the destructor.
        file_ = nullptr;
    }

  private:
    std::FILE* file_ = nullptr;
};

// The interface of a test namespace standing for the cable: sent frames go out on it, ARP
// frames arriving on it enter the receive ring, its carrier is the PHY's link, and the
// controller's station address becomes its MAC address.
class NamespaceLink
{
  public:
    ~NamespaceLink() { close(); }
    bool open(const std::string& name)
    {
        close();
        // An index of 0 means that no interface has this name; the link then stays inactive.
        index_ = ::if_nametoindex(name.c_str());
        if (index_ == 0)
            return false;
        name_ = name;
        // The protocol limits reception to ARP; sending is not limited by it. The socket does not
        // block, so polling it cannot hold up the model.
        fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ARP));
        if (fd_ < 0)
            return false;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ARP);
        sll.sll_ifindex = static_cast<int>(index_);
        // Until it is bound, a packet socket takes matching frames from every interface, so a
        // failed bind closes it again.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0)
        {
            close();
            return false;
        }
        return true;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        // The descriptor alone tells whether the link is open; the other methods test it first, so
        // the stale index does no harm.
        fd_ = -1;
        name_.clear();
    }
    bool active() const { return fd_ >= 0; }

    void send(const std::vector<uint8_t>& frame) const
    {
        if (fd_ < 0)
            return;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_ifindex = static_cast<int>(index_);
        // The frame already carries its Ethernet header; the socket address names the interface
        // and repeats the destination from the first six bytes.
        sll.sll_halen = 6;
        std::memcpy(sll.sll_addr, frame.data(), 6);
        ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&sll), sizeof sll);
    }

    // One frame that arrived from the far end; false when none waits.
    bool take(std::vector<uint8_t>& frame) const
    {
        if (fd_ < 0)
            return false;
        for (;;)
        {
            // Has room for a full-size Ethernet frame of 1514 bytes; anything beyond 1600 bytes is
            // cut off by the receive call.
            uint8_t buf[1600];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            // An empty queue and a real error look the same here: both end the polling for now.
            if (n < 0)
                return false;
            // Skips frames marked as sent by this host, so that the model does not receive its own
            // transmissions, and tries the next one.
            if (from.sll_pkttype == PACKET_OUTGOING)
                continue;
            frame.assign(buf, buf + n);
            return true;
        }
    }

    // The carrier (the far end is up), or -1 when it cannot be read.
    int carrier() const
    {
        if (fd_ < 0)
            return -1;
        ifreq req{};
        // The request was zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
        // terminated.
        std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        if (::ioctl(fd_, SIOCGIFFLAGS, &req) != 0)
            return -1;
        return (req.ifr_flags & IFF_RUNNING) != 0 ? 1 : 0;
    }

    void set_mac(const uint8_t mac[6]) const
    {
        if (fd_ < 0)
            return;
        ifreq req{};
        std::strncpy(req.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        req.ifr_hwaddr.sa_family = 1; // Ethernet
        std::memcpy(req.ifr_hwaddr.sa_data, mac, 6);
        ::ioctl(fd_, SIOCSIFHWADDR, &req);
    }

  private:
    int fd_ = -1;
    unsigned index_ = 0;
    std::string name_;
};

// The memory-access layer: channel registers, descriptor pointers and the interrupt-status
// registers (writing 1s clears them).
class Mal : public DcrDevice
{
  public:
    uint32_t read_dcr(uint32_t reg) override
    {
        switch (reg)
        {
        // The set and reset registers of a direction act on one shared word, which is therefore
        // kept outside the array.
        case kMalTxCasr:
            return tx_active;
        case kMalRxCasr:
            return rx_active;
        default:
            // The index is not checked: the register must lie between kMalFirst and kMalLast. The
            // mapping covers that range and mal_register() tests for it.
            return regs[reg - kMalFirst];
        }
    }
    void write_dcr(uint32_t reg, uint32_t value) override
    {
        switch (reg)
        {
        case kMalCfg:
            // A software reset completes at once.
            if (value & 0x80000000u)
            {
                // The reset also stops both directions and rewinds the receive ring. Its own bit
                // is taken out of the stored value, so firmware polling for the end sees it at
                // once.
                regs.fill(0);
                tx_active = rx_active = 0;
                rx_index = 0;
                value &= ~0x80000000u;
            }
            regs[reg - kMalFirst] = value;
            break;
        case kMalEsr:
        case kMalTxEobisr:
        case kMalTxDeir:
        case kMalRxEobisr:
        case kMalRxDeir:
            // Writing 0x80000000 clears channel 0's bit and leaves the others as they are.
            regs[reg - kMalFirst] &= ~value;
            break;
        case kMalTxCasr:
            // A write here only adds channels; taking one away needs the matching reset register.
            tx_active |= value;
            break;
        case kMalTxCarr:
            tx_active &= ~value;
            break;
        case kMalRxCasr:
            rx_active |= value;
            break;
        case kMalRxCarr:
            rx_active &= ~value;
            // Stopping receive channels puts the ring position back to the first descriptor, so
            // firmware that starts reception again must prepare the ring from its beginning.
            rx_index = 0;
            break;
        case kMalRxCtp0r:
            regs[reg - kMalFirst] = value;
            // The position counts from the base pointer, so a new ring has to start at its
            // descriptor 0.
            rx_index = 0;
            break;
        default:
            regs[reg - kMalFirst] = value;
            break;
        }
        // Runs after the new value is stored, because clearing a status bit may have to lower an
        // interrupt line. The pointer is null until emac_phy_start() sets it.
        if (changed)
            changed();
    }
    // Gives the stored word itself, past the write-1-to-clear rule and the callback. Code that
    // sets status bits through it must call update_interrupts() itself. The active words are not
    // reached this way.
    uint32_t& reg(uint32_t r) { return regs[r - kMalFirst]; }

    void (*changed)() = nullptr;

    std::array<uint32_t, kMalLast - kMalFirst + 1> regs{};
    uint32_t tx_active = 0;
    uint32_t rx_active = 0;
    // The descriptor the next received frame goes into, counted in descriptors and not bytes.
    int rx_index = 0;
};

// One stored word without side effects. The register number can be ignored because the object is
// mapped at a single register.
class ChipControl : public DcrDevice
{
  public:
    uint32_t read_dcr(uint32_t) override { return ecr; }
    void write_dcr(uint32_t, uint32_t value) override { ecr = value; }
    uint32_t ecr = 0;
};

// Ties the parts together: register writes start transmission and PHY commands, frames pass
// through the rings that mal describes, and a change of status ends in update_interrupts(). It
// takes no lock; the functions at the end of the file do.
class EmacPhy : public Device
{
  public:
    EmacPhy() { power_up_phy(); }

    uint32_t read(uint32_t offset, int) override
    {
        // The station management register is kept apart from regs_, because writing it carries out
        // a command and does not just store the value.
        if (offset == 0x5C)
            return stacr_;
        // During a reset that sticks, the stored word is returned unchanged, so the reset bit
        // stays visible.
        if (offset == kMr0 && !reset_sticks_active_)
        {
            // The idle bits follow the enables: a channel that is off is idle at once.
            uint32_t v = regs_[0] & ~(kMr0RxIdle | kMr0TxIdle);
            // With only the transmitter enabled, 0x10000000 reads back as 0x90000000: the receiver
            // is off and thus idle. With both enabled, neither idle bit shows.
            if ((v & kMr0RxEnable) == 0)
                v |= kMr0RxIdle;
            if ((v & kMr0TxEnable) == 0)
                v |= kMr0TxIdle;
            return v;
        }
        // The remainder keeps the index inside the array for an offset beyond the window.
        return regs_[(offset / 4) % regs_.size()];
    }

    void write(uint32_t offset, uint32_t value, int) override
    {
        if (offset == kMr0)
        {
            write_mr0(value);
            return;
        }
        if (offset == 0x5C)
        {
            command(value);
            return;
        }
        if (offset == kIsr)
        {
            regs_[kIsr / 4] &= ~value;
            update_interrupts();
            return;
        }
        regs_[(offset / 4) % regs_.size()] = value;
        // The address takes effect with the write of its low register, so the high register has to
        // be written first.
        if (offset == kIalr && link.active())
        {
            const uint32_t high = regs_[kIahr / 4];
            const uint8_t mac[6] = {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high),
                                    static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                                    static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
            // Group addresses and the all-zero address are left out, since an interface cannot
            // take them as its own.
            if ((mac[0] & 1) == 0 && std::any_of(mac, mac + 6, [](uint8_t b) { return b != 0; }))
                link.set_mac(mac);
        }
        if (offset == kTmr0 && (value & kTmr0GetNewPacket))
        {
            // The request bit drops at once, even when transmit() finds nothing to send.
            regs_[kTmr0 / 4] &= ~kTmr0GetNewPacket;
            transmit();
        }
    }

    // --- Transmit ---------------------------------------------------------------------------
    void transmit()
    {
        // The descriptor stays ready when any of these conditions blocks it. Enabling the
        // transmitter later does not send it: that takes a new request through the transmit mode
        // register or the release of the hold.
        if (hold_ || (regs_[0] & kMr0TxEnable) == 0 || (mal.tx_active & kChannel0) == 0)
            return;
        // Looks at the descriptor the ring pointer names and does not step through a ring, so the
        // next frame has to be placed in this same descriptor once its ready bit is cleared.
        uint8_t* d = bus_memory(mal.reg(kMalTxCtp0r), 8);
        if (d == nullptr)
            return;
        const uint16_t control = be16(d);
        if ((control & kDescReady) == 0)
            return;
        const uint16_t length = be16(d + 2);
        const uint8_t* data = bus_memory(be32(d + 4), length);
        // Without data there is no frame, but the descriptor is still completed below, so firmware
        // does not wait for it forever.
        if (data != nullptr && length > 0)
        {
            std::vector<uint8_t> frame(data, data + length);
            // Pads with zeros to the Ethernet minimum without checksum: a 42-byte ARP frame grows
            // by 18 bytes.
            if ((control & kDescPad) && frame.size() < kMinFrame)
                frame.resize(kMinFrame, 0);
            capture.write(frame);
            link.send(frame);
            // Comes last because the frame is moved away here. The list grows until
            // emac_take_sent() empties it.
            sent.push_back(std::move(frame));
        }
        // Hands the descriptor back: 0x9500 (ready, last, interrupt, pad) becomes 0x1400, because
        // the status field includes the pad bit.
        put16(d, static_cast<uint16_t>(control & ~(kDescReady | kDescStatus)));
        if (control & kDescInterrupt)
            mal.reg(kMalTxEobisr) |= kChannel0;
        update_interrupts();
    }

    // The interrupt lines are levels: each is high while its status register holds a bit.
    void update_interrupts()
    {
        // All lines are set anew each time, so one call serves both for raising and for clearing
        // bits.
        irq_set_level(kIrqMalTxEob, mal.reg(kMalTxEobisr) != 0);
        irq_set_level(kIrqMalRxEob, mal.reg(kMalRxEobisr) != 0);
        irq_set_level(kIrqMalTxDescriptor, mal.reg(kMalTxDeir) != 0);
        irq_set_level(kIrqMalRxDescriptor, mal.reg(kMalRxDeir) != 0);
        // This line follows the top bit alone; other error bits can be read but do not raise it.
        irq_set_level(kIrqMalError, (mal.reg(kMalEsr) & 0x80000000u) != 0);
        irq_set_level(kIrqEmac, regs_[kIsr / 4] != 0);
    }

    void set_hold(bool hold)
    {
        hold_ = hold;
        // A request made during the hold was not queued; its descriptor is still ready and is sent
        // now.
        if (!hold_)
            transmit();
    }

    // --- Receive ----------------------------------------------------------------------------
    bool accepts(const std::vector<uint8_t>& frame) const
    {
        // A frame shorter than the 14-byte Ethernet header has no complete addresses to compare.
        if (frame.size() < 14)
            return false;
        static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (std::memcmp(frame.data(), broadcast, 6) == 0)
            return true;
        // The lowest bit of the first byte marks a group address. Groups are taken all together or
        // not at all, with no filter for single ones.
        if (frame[0] & 1)
            return (regs_[kRmr / 4] & kRmrAllMulticast) != 0;
        const uint32_t high = regs_[kIahr / 4];
        const uint32_t low = regs_[kIalr / 4];
        const uint8_t own[6] = {static_cast<uint8_t>(high >> 8), static_cast<uint8_t>(high),
                                static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(low >> 16),
                                static_cast<uint8_t>(low >> 8),  static_cast<uint8_t>(low)};
        return std::memcmp(frame.data(), own, 6) == 0;
    }

    bool receive(const std::vector<uint8_t>& frame, uint16_t status)
    {
        // A frame refused here is not an overrun; that count is kept for a ring without an empty
        // descriptor.
        if ((regs_[0] & kMr0RxEnable) == 0 || (mal.rx_active & kChannel0) == 0 || !accepts(frame))
            return false;
        const uint32_t base = mal.reg(kMalRxCtp0r);
        // Descriptors are 8 bytes long, so index 3 lies 24 bytes past the base.
        uint8_t* d = bus_memory(base + static_cast<uint32_t>(mal.rx_index) * 8, 8);
        if (d == nullptr)
            return false;
        const uint16_t control = be16(d);
        // On the receive side this bit means empty. The position does not move when the descriptor
        // is still full, so the next frame tries the same one.
        if ((control & kDescReady) == 0)
        {
            overruns++;
            return false;
        }
        // The buffer size register counts in units of 16 bytes: 0x60 gives 1536 bytes. A longer
        // frame is cut to this room.
        const uint32_t room = (mal.reg(kMalRcbs0) & 0xFF) * 16;
        const uint32_t copied = std::min<uint32_t>(static_cast<uint32_t>(frame.size()), room);
        uint8_t* buffer = bus_memory(be32(d + 4), copied);
        if (buffer == nullptr)
            return false;
        std::memcpy(buffer, frame.data(), copied);
        put16(d + 2, static_cast<uint16_t>(frame.size()));
        // Written after the data and the length, so whoever sees the empty bit cleared finds both
        // in place. Control 0xC400 with status 0x0008 becomes 0x5408: wrap and interrupt stay,
        // last and the status are added.
        put16(d, static_cast<uint16_t>((control & ~(kDescReady | kDescStatus)) | kDescLast | (status & kDescStatus)));
        // Goes back to the first descriptor after one with the wrap bit, or after index 255.
        mal.rx_index = (control & kDescWrap) || mal.rx_index + 1 >= kMaxRing ? 0 : mal.rx_index + 1;
        if (control & kDescInterrupt)
            mal.reg(kMalRxEobisr) |= kChannel0;
        update_interrupts();
        return true;
    }

    void raise_status(uint32_t bits)
    {
        // Bits add up until the firmware writes them back as 1s, and the interrupt line stays high
        // as long.
        regs_[kIsr / 4] |= bits;
        update_interrupts();
    }

    void raise_mal_error(uint32_t esr)
    {
        mal.reg(kMalEsr) |= esr;
        update_interrupts();
    }

    // Frames waiting on the namespace link go into the ring; true when one was taken.
    bool poll_link()
    {
        bool any = false;
        std::vector<uint8_t> frame;
        while (link.take(frame))
        {
            receive(frame, 0);
            // True for a frame that receive() refused as well, since it was taken off the link.
            any = true;
        }
        return any;
    }

    NamespaceLink link;
    Mal mal;
    ChipControl cpc0;
    Capture capture;
    std::vector<std::vector<uint8_t>> sent;
    int overruns = 0;
    bool hold_ = false;
    // Set when a reset is requested while reset_sticks_ is on; it lasts until a later reset
    // completes.
    bool reset_sticks_active_ = false;

    // Also serves the PHY reset. The constructor may call it although partner_ is declared further
    // down, because the member initialisers run before the constructor's body.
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
    // Looked at only when a reset is requested, so switching it off does not end a reset that
    // already sticks.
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

    // Returns the stored word: the mode register comes without its computed idle bits, and the
    // station management register is not found here.
    uint32_t reg(uint32_t offset) const { return regs_[(offset / 4) % regs_.size()]; }

  private:
    void write_mr0(uint32_t value)
    {
        if ((value & kSoftReset) == 0)
        {
            regs_[0] = value;
            return;
        }
        // Counts resets that stick as well as those that complete.
        soft_resets_++;
        if (reset_sticks_)
        {
            regs_[0] = value;
            reset_sticks_active_ = true;
            return;
        }
        reset_sticks_active_ = false;
        // The reset completes at once and leaves every register at its reset value.
        regs_.fill(0);
        regs_[0] = 0;
        stacr_ = kStacrComplete;
        // A PHY that was busy until a reset answers from here on; plain Busy is not changed by a
        // reset.
        if (access_ == PhyAccess::BusyUntilReset)
            access_ = PhyAccess::Answers;
    }

    void command(uint32_t value)
    {
        const int reg = static_cast<int>(value & 0x1F);
        const int address = static_cast<int>((value >> 5) & 0x1F);
        // Drops the complete and error bits of the request, so that the answer sets them afresh.
        // Reading register 1 at address 1 with 0x1021 gives 0x782D9021 at power-up: data in the
        // upper half, complete bit set.
        const uint32_t low = value & 0x3FFFu;
        if (access_ == PhyAccess::Busy || access_ == PhyAccess::BusyUntilReset)
        {
            // The complete bit stays clear and the command is not carried out, so firmware polling
            // for it runs into its own time limit.
            stacr_ = low & ~kStacrComplete;
            return;
        }
        if (access_ == PhyAccess::NoAnswer || address != kPhyAddress)
        {
            // Completes with the error bit and no data, as for an address where no PHY sits.
            stacr_ = low | kStacrComplete | kStacrPhyError;
            return;
        }
        // When both command bits are set, the read wins.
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
            // Each read uses up one step of the reset: with two set, register 0 reads 0xB100 twice
            // and then its stored value.
            resetting_--;
            return kControlAtStart | 0x8000;
        }
        if (reg == 1)
        {
            // A carrier that can be read overrides the link bit set by phy_set_link(), but only in
            // the value returned; the stored register is not touched.
            const int carrier = link.carrier();
            if (carrier >= 0)
                value = static_cast<uint16_t>(carrier ? value | kLinkUp : value & ~kLinkUp);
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
        // Endless negotiations are counted too.
        negotiations_++;
        if (endless_)
        {
            phy_[1] &= static_cast<uint16_t>(~kNegotiationComplete);
            return;
        }
        phy_[1] |= kNegotiationComplete;
        // The partner's abilities reach register 5 only here and at power-up, so a change of
        // partner_ shows after the next negotiation.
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
                // Cable length and receive errors are conditions a test has set, not PHY settings,
                // so they are saved across the reset like the link.
                const uint16_t cable = phy_[20];
                const uint16_t errors = phy_[21];
                power_up_phy();
                phy_[1] = static_cast<uint16_t>((phy_[1] & ~kLinkUp) | link);
                phy_[20] = cable;
                phy_[21] = errors;
                resetting_ = reset_reads_;
                return;
            }
            // The restart bit clears itself: 0x1200 is stored as 0x1000. Without the
            // auto-negotiation bit a restart request has no effect.
            phy_[0] = static_cast<uint16_t>(value & ~kRestartNegotiation);
            if ((value & kRestartNegotiation) && (value & kAutoNegotiate))
                negotiate();
            return;
        }
        if (reg == 1)
            return; // read-only
        // The register number comes from a five-bit field, so it cannot exceed the 32 entries.
        phy_[reg] = value;
    }

    std::array<uint32_t, kWindowSize / 4> regs_{};
    // Starts as complete, so firmware that waits for the interface before its first command gets
    // through.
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
    // emac_phy_stop() takes the same lock again while it is held here, so the lock must allow
    // nesting within a thread.
    ModelLock lock(models_lock());
    emac_phy_stop();
    model() = new EmacPhy();
    map_window(kEmacBase, kWindowSize, model());
    // A plain function pointer cannot carry a capture, so the callback finds the object through
    // model(). That holds because mal is part of the model.
    model()->mal.changed = [] { model()->update_interrupts(); };
    const std::string link = nxhost::link_interface();
    // When the interface cannot be opened the link stays inactive, and the model works on with the
    // receive calls and the list of sent frames.
    if (!link.empty())
        model()->link.open(link);
    // The hook looks the model up on each call, so after a stop it reports that nothing was taken.
    txhost::poll_hook_add(
        []
        {
            ModelLock lock(models_lock());
            return model() != nullptr && model()->poll_link();
        });
    map_dcr(kMalFirst, kMalLast, &model()->mal);
    map_dcr(kCpc0Ecr, kCpc0Ecr, &model()->cpc0);
}

void emac_phy_stop()
{
    ModelLock lock(models_lock());
    // Deleting the model also closes the capture file and the link's socket through their
    // destructors.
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

// The code goes into bits 4 to 7 and the rest of register 20 stays: code 5 turns 0x0010 into
// 0x0050. Only the low four bits of the code count.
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

// Hides the complete bit at once. If a negotiation was restarted in the meantime, the stored bit
// is cleared too, and switching this off needs another restart before it shows again.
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

// Applies from the next PHY reset; one in progress keeps its count.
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

// Stores directly, past phy_write(): it can change the read-only register 1, and starts neither a
// reset nor a negotiation.
void phy_set_register(int reg, uint16_t value)
{
    ModelLock lock(models_lock());
    if (model() != nullptr && reg >= 0 && reg < 32)
        model()->phy_[static_cast<size_t>(reg)] = value;
}

// Gives the stored value, without the carrier, fault and jabber bits that a read by the firmware
// would add.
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

void emac_set_capture(const std::string& path)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->capture.open(path);
}

std::vector<std::vector<uint8_t>> emac_take_sent()
{
    ModelLock lock(models_lock());
    std::vector<std::vector<uint8_t>> out;
    // The swap hands the frames over without copying and leaves the list empty, so each frame is
    // returned once.
    if (model() != nullptr)
        out.swap(model()->sent);
    return out;
}

void emac_hold_transmit(bool hold)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->set_hold(hold);
}

// False means that the frame did not reach the ring: receiver or channel off, address not
// accepted, or no usable descriptor or buffer. The low ten bits of status end up in the
// descriptor.
bool emac_receive(const std::vector<uint8_t>& frame, uint16_t status)
{
    ModelLock lock(models_lock());
    return model() != nullptr && model()->receive(frame, status);
}

int emac_receive_overruns()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->overruns : 0;
}

void emac_raise_status(uint32_t bits)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->raise_status(bits);
}

void mal_raise_error(uint32_t esr)
{
    ModelLock lock(models_lock());
    if (model() != nullptr)
        model()->raise_mal_error(esr);
}

uint32_t mal_register(uint32_t reg)
{
    ModelLock lock(models_lock());
    // The range is tested here because read_dcr() indexes its array without a check.
    if (model() == nullptr || reg < kMalFirst || reg > kMalLast)
        return 0;
    return model()->mal.read_dcr(reg);
}

uint32_t cpc0_ecr()
{
    ModelLock lock(models_lock());
    return model() != nullptr ? model()->cpc0.ecr : 0;
}

} // namespace board
