// The PHY's management interface through the Ethernet controller's station management
// register, the PHY's link, speed, duplex and cable-length reports, the controller's soft
// reset, auto-negotiation and the link watch.
//
// Every PHY access and a whole negotiation hold one lock, so that a link watch, the network
// self-test and the driver never interleave their register sequences (a negotiation is a
// read-modify-write chain over several registers).
#include "nx_ppc405_ether.h"

#include "board_bus.h"
#include "mon_services.h"

namespace
{

constexpr uint32_t EMAC_MR0 = 0xEF600800u;
constexpr uint32_t EMAC_MR1 = 0xEF600804u;
constexpr uint32_t EMAC_STACR = 0xEF60085Cu;
constexpr uint32_t MR0_SRST = 0x20000000u;
constexpr uint32_t STACR_OC = 0x8000u;   // operation complete
constexpr uint32_t STACR_PHYE = 0x4000u; // the PHY reported an error
constexpr uint32_t STACR_READ = 0x1000u;
constexpr uint32_t STACR_WRITE = 0x2000u;
constexpr uint32_t STACR_OPB_CLOCK = 0x0400u;
// The management address sits just above the 5-bit register number in the command word, so reading
// register 1 is started by writing 0x1000 | 0x0400 | 0x20 | 1 = 0x1421.
constexpr uint32_t PHY_ADDRESS = 1u << 5;

// PHY registers and bits.
constexpr int PHY_BMCR = 0;
constexpr int PHY_BMSR = 1;
constexpr int PHY_ADVERTISE = 4;
constexpr int PHY_PARTNER = 5;
constexpr int PHY_CABLE = 20;
constexpr int PHY_RECEIVE_ERRORS = 21;
constexpr unsigned short BMCR_RESET = 0x8000;
constexpr unsigned short BMCR_100MBIT = 0x2000;
constexpr unsigned short BMCR_AUTONEG = 0x1000;
constexpr unsigned short BMCR_RESTART = 0x0200;
constexpr unsigned short BMCR_FULL_DUPLEX = 0x0100;
// Loopback, power-down, isolate and collision test cleared; reset, speed, duplex kept.
constexpr unsigned short BMCR_KEEP = 0xA37F;
constexpr unsigned short BMSR_100FULL = 0x4000;
constexpr unsigned short BMSR_100HALF = 0x2000;
constexpr unsigned short BMSR_10FULL = 0x1000;
constexpr unsigned short BMSR_10HALF = 0x0800;
constexpr unsigned short BMSR_COMPLETE = 0x0020;
constexpr unsigned short BMSR_REMOTE_FAULT = 0x0010;
constexpr unsigned short BMSR_AUTONEG_ABLE = 0x0008;
constexpr unsigned short BMSR_LINK = 0x0004;
constexpr unsigned short BMSR_JABBER = 0x0002;
constexpr unsigned short ADV_SELECTOR = 0x0001;
constexpr unsigned short ADV_100FULL = 0x0100;
constexpr unsigned short ADV_100HALF = 0x0080;
constexpr unsigned short ADV_10FULL = 0x0040;
constexpr unsigned short ADV_10HALF = 0x0020;
constexpr unsigned short ANLPAR_REMOTE_FAULT = 0x2000;

constexpr uint32_t MR1_BASE = 0x01380000u;
constexpr uint32_t MR1_100MBIT = 0x00400000u;
constexpr uint32_t MR1_FULL_DUPLEX = 0x80000000u;

constexpr ULONG SPEED_AUTO = 100;
constexpr ULONG SPEED_100 = 101;
constexpr ULONG SPEED_10 = 102;
constexpr ULONG DUPLEX_FULL = 20;
constexpr ULONG DUPLEX_HALF = 10;

constexpr int NEGOTIATION_POLLS = 140000;

ULONG gdwSpeed = SPEED_10;
ULONG gdwDuplex = DUPLEX_HALF;
// Lets nx_poll_phy act on changes only: a negotiation runs on the step from 0 to 1, not on each
// poll of a link that stays up.
int g_nLinkState = 0; // the link as the watch last saw it: 0 down, 1 up

// The lock over the management interface. Made on first use (and again after the kernel was
// started over); recursive, as the link watch negotiates while it holds it. Outside a thread
// (start-up) there is nobody to exclude and the lock is not taken.
TX_MUTEX g_PhyMutex;

// Scope guard for g_PhyMutex. Nested guards in one thread are normal here (nx_reset_phy holds one
// while its register accesses take their own); ThreadX counts the gets, so the mutex is free only
// after the outermost guard is gone.
class PhyLock
{
  public:
    PhyLock()
    {
        if (tx_thread_identify() == nullptr)
            return;
        UINT nStatus = tx_mutex_get(&g_PhyMutex, TX_WAIT_FOREVER);
        // The get fails while the mutex does not exist yet; it is then created and asked for once
        // more. TX_INHERIT raises a low-priority holder to the priority of a waiting thread, which
        // matters because a negotiation holds the lock for long.
        if (nStatus != TX_SUCCESS)
        {
            tx_mutex_create(&g_PhyMutex, const_cast<CHAR*>("PHY Mutex"), TX_INHERIT);
            nStatus = tx_mutex_get(&g_PhyMutex, TX_WAIT_FOREVER);
        }
        m_bTaken = nStatus == TX_SUCCESS;
    }
    ~PhyLock()
    {
        // A guard made outside a thread, or whose get failed, owns nothing and must not put the
        // mutex.
        if (m_bTaken)
            tx_mutex_put(&g_PhyMutex);
    }
    // A copied guard would put the mutex a second time for a single get.
    PhyLock(const PhyLock&) = delete;
    PhyLock& operator=(const PhyLock&) = delete;

  private:
    bool m_bTaken = false;
};

// Busy wait that also works before threads run, where tx_thread_sleep cannot be used. The volatile
// counter keeps the compiler from dropping the empty loop.
void mii_delay()
{
    volatile int nPass = 0;
    while (nPass < 10000)
        nPass = nPass + 1;
}

} // namespace

// Waits until the management register is idle, starts the read, then waits for its completion.
// *pwValue is written only on success, so callers that ignore the status keep whatever they
// initialised it with.
int nx_rd_dp83843(int nRegister, unsigned short* pwValue)
{
    PhyLock lock;
    int nPolls = 0;
    while ((bus_read32(EMAC_STACR) & STACR_OC) == 0)
    {
        if (++nPolls >= 500)
        {
            mon_printf("phy_read err1 0x%x\n", static_cast<unsigned>(bus_read32(EMAC_STACR)));
            return -1;
        }
    }
    // The mask keeps the register number within its five bits, so that it cannot spill into the
    // PHY address field.
    bus_write32(EMAC_STACR,
                STACR_READ | STACR_OPB_CLOCK | PHY_ADDRESS | (static_cast<uint32_t>(nRegister) & 0x1F));
    nPolls = 0;
    uint32_t dwStacr = bus_read32(EMAC_STACR);
    while ((dwStacr & STACR_OC) == 0)
    {
        // Gives up at the 501st busy reading, after 500 rounds of two delays each.
        if (++nPolls >= 501)
        {
            mon_printf("phy_read err2 0x%x\n", static_cast<unsigned>(dwStacr));
            return -2;
        }
        mii_delay();
        mii_delay();
        dwStacr = bus_read32(EMAC_STACR);
    }
    // Error bit and data come from the same word that showed the operation complete; the data is
    // its upper half.
    if (dwStacr & STACR_PHYE)
    {
        mon_printf("phy_read err3\n");
        return -3;
    }
    *pwValue = static_cast<unsigned short>(dwStacr >> 16);
    return 0;
}

// Same handshake as the read, with the value in the upper half of the command: 0x8000 for register
// 0 goes out as 0x80002420. Failures of all three kinds return -1 and differ only in the printed
// message.
int nx_wr_dp83843(int nRegister, unsigned short wValue)
{
    PhyLock lock;
    int nPolls = 0;
    while ((bus_read32(EMAC_STACR) & STACR_OC) == 0)
    {
        if (++nPolls >= 501)
        {
            mon_printf("phy_write err1\n");
            return -1;
        }
        mii_delay();
    }
    bus_write32(EMAC_STACR, (static_cast<uint32_t>(wValue) << 16) | STACR_WRITE | STACR_OPB_CLOCK | PHY_ADDRESS |
                                (static_cast<uint32_t>(nRegister) & 0x1F));
    nPolls = 0;
    uint32_t dwStacr = bus_read32(EMAC_STACR);
    while ((dwStacr & STACR_OC) == 0)
    {
        if (++nPolls >= 501)
        {
            mon_printf("phy_write err2\n");
            return -1;
        }
        mii_delay();
        mii_delay();
        dwStacr = bus_read32(EMAC_STACR);
    }
    if (dwStacr & STACR_PHYE)
    {
        mon_printf("phy_write err3\n");
        return -1;
    }
    return 0;
}

// An up link is reported as 4, not 1, so compare with 0; test for a negative value first.
int nx_get_phy_link_status(void)
{
    unsigned short wStatus = 0;
    int nResult = nx_rd_dp83843(PHY_BMSR, &wStatus);
    if (nResult < 0)
        return nResult;
    return wStatus & BMSR_LINK;
}

// Reads the control register, where phy_autonegotiate stores the mode it chose, rather than the
// partner's abilities.
int nx_get_phy_speed(void)
{
    unsigned short wControl = 0;
    if (nx_rd_dp83843(PHY_BMCR, &wControl) != 0)
        return -1;
    return (wControl & BMCR_100MBIT) ? 101 : 102;
}

int nx_get_phy_duplex(void)
{
    unsigned short wControl = 0;
    if (nx_rd_dp83843(PHY_BMCR, &wControl) != 0)
        return -1;
    return (wControl & BMCR_FULL_DUPLEX) ? 20 : 10;
}

// The code is in bits 7 to 4: a register value of 0x0053 gives 5, about 50 m.
int nx_get_phy_estimated_cable_length(void)
{
    unsigned short wValue = 0;
    if (nx_rd_dp83843(PHY_CABLE, &wValue) != 0)
        return -1;
    return (wValue >> 4) & 0x0F;
}

int nx_reset_emac(void)
{
    // Writes the whole register, so its other bits go out as zero. The hardware clears the reset
    // bit itself when it is done, which the loop waits for.
    bus_write32(EMAC_MR0, MR0_SRST);
    for (int i = 0; i < 100; ++i)
    {
        if ((bus_read32(EMAC_MR0) & MR0_SRST) == 0)
            return 0;
        tx_thread_sleep(1);
    }
    return -1;
}

int nx_reset_phy(void)
{
    PhyLock lock;
    nx_wr_dp83843(PHY_BMCR, BMCR_RESET);
    for (int i = 0; i < 100; ++i)
    {
        unsigned short wControl = 0;
        // The read status is tested first: after a failed read wControl is still 0 and would look
        // like a finished reset.
        if (nx_rd_dp83843(PHY_BMCR, &wControl) == 0 && (wControl & BMCR_RESET) == 0)
            return 0;
        tx_thread_sleep(1);
    }
    return -1;
}

void nx_set_speed(ULONG dwSpeed, ULONG dwDuplex)
{
    // Keeps the pair from changing in the middle of a negotiation, which reads both values.
    PhyLock lock;
    gdwSpeed = dwSpeed;
    gdwDuplex = dwDuplex;
}

// Takes resolved codes: a speed other than 101 selects 10 Mbit/s and a duplex other than 20
// selects half, so the automatic code 100 does not belong here. 101 with 20 writes 0x81780000.
void emac_set_mode(ULONG dwSpeed, ULONG dwDuplex)
{
    uint32_t dwMode = MR1_BASE;
    if (dwSpeed == SPEED_100)
        dwMode |= MR1_100MBIT;
    if (dwDuplex == DUPLEX_FULL)
        dwMode |= MR1_FULL_DUPLEX;
    bus_write32(EMAC_MR1, dwMode);
}

namespace
{

// Advertises what both the PHY and the wishes allow, restarts auto-negotiation, waits for it
// (at most nPollLimit status reads, 1,000 when 0) and sets the PHY to the common mode. The
// wishes are lowered to what was chosen. 0, also after a time-out (flagged); -1 when the PHY
// cannot auto-negotiate or the partner reports a remote fault.
int phy_autonegotiate(int nPollLimit, int& bWant100, int& bWantFull, int& bTimedOut)
{
    if (nPollLimit == 0)
        nPollLimit = 1000;

    unsigned short wControl = 0;
    nx_rd_dp83843(PHY_BMCR, &wControl);
    // Example: a control value of 0x2C80 is masked to 0x2000 and written back as 0x3000.
    nx_wr_dp83843(PHY_BMCR, static_cast<unsigned short>((wControl & BMCR_KEEP) | BMCR_AUTONEG));

    unsigned short wStatus = 0;
    nx_rd_dp83843(PHY_BMSR, &wStatus);
    if ((wStatus & BMSR_AUTONEG_ABLE) == 0)
    {
        mon_printf("AutoNegotiate: PHY does not support AUTO Negotiation\n");
        return -1;
    }
    // Kept apart because the polling loop below overwrites wStatus.
    const unsigned short wAbilities = wStatus;

    // 10 Mbit/s is offered whatever the speed wish, so a wish for 100 can still end at 10. With a
    // fully able PHY, wishes for 100 and full give 0x01E1; for 100 and half, 0x00A1.
    unsigned short wAdvertise = ADV_SELECTOR;
    if ((wAbilities & BMSR_100HALF) && bWant100)
    {
        wAdvertise |= ADV_100HALF;
        if ((wAbilities & BMSR_100FULL) && bWantFull)
            wAdvertise |= ADV_100FULL;
    }
    if (wAbilities & BMSR_10HALF)
    {
        wAdvertise |= ADV_10HALF;
        if ((wAbilities & BMSR_10FULL) && bWantFull)
            wAdvertise |= ADV_10FULL;
    }
    nx_wr_dp83843(PHY_ADVERTISE, wAdvertise);

    nx_rd_dp83843(PHY_BMCR, &wControl);
    // Restart comes after the advertisement is written, since the negotiation sends what that
    // register holds.
    nx_wr_dp83843(PHY_BMCR, static_cast<unsigned short>(wControl | BMCR_RESTART));

    int nPolls = 0;
    for (;;)
    {
        // Cleared on each pass so that a failed read counts as "not complete" instead of reusing
        // old bits.
        wStatus = 0;
        nx_rd_dp83843(PHY_BMSR, &wStatus);
        if (wStatus & BMSR_REMOTE_FAULT)
        {
            mon_printf("Autonegotiate: remote fault\n");
            return -1;
        }
        if (wStatus & BMSR_COMPLETE)
            break;
        if (++nPolls >= nPollLimit)
            break;
    }
    const bool bTimeout = (wStatus & BMSR_COMPLETE) == 0;

    unsigned short wPartner = 0;
    nx_rd_dp83843(PHY_PARTNER, &wPartner);
    if (wPartner & ANLPAR_REMOTE_FAULT)
    {
        mon_printf("Autonegotiate: remote fault\n");
        return -1;
    }

    nx_rd_dp83843(PHY_BMCR, &wControl);
    // 100 Mbit/s needs the PHY, the wish and the partner to agree. bWant100 is settled here first
    // because the duplex choice below looks at the bits of the chosen speed. Example: with both
    // wishes set, partner value 0x0061 gives 10 Mbit/s full duplex, 0x00A1 gives 100 Mbit/s half
    // duplex, and 0 ends at 10 half.
    if ((wAbilities & BMSR_100HALF) && bWant100 && (wPartner & ADV_100HALF))
        wControl |= BMCR_100MBIT;
    else
    {
        wControl &= static_cast<unsigned short>(~BMCR_100MBIT);
        bWant100 = 0;
    }
    const bool bFull = bWantFull && (bWant100 ? (wAdvertise & ADV_100FULL) && (wPartner & ADV_100FULL)
                                              : (wAdvertise & ADV_10FULL) && (wPartner & ADV_10FULL));
    if (bFull)
        wControl |= BMCR_FULL_DUPLEX;
    else
    {
        wControl &= static_cast<unsigned short>(~BMCR_FULL_DUPLEX);
        bWantFull = 0;
    }
    nx_wr_dp83843(PHY_BMCR, wControl);

    if (bTimeout)
    {
        mon_printf("Autonegotiate: Timeout\n");
        // Only ever set here, never cleared, so the caller has to start it at 0.
        bTimedOut = 1;
    }
    return 0;
}

int phy_negotiate_speed(ULONG& dwSpeed, ULONG& dwDuplex, int& bTimedOut)
{
    int bWant100 = (gdwSpeed == SPEED_AUTO || gdwSpeed == SPEED_100) ? 1 : 0;
    int bWantFull = (gdwSpeed == SPEED_AUTO || gdwDuplex == DUPLEX_FULL) ? 1 : 0;

    // The status polling below neither sleeps nor serves the watchdog, so it stays off until the
    // negotiation has returned.
    mon_enawatchdog(0);
    int nResult = nx_reset_phy();
    if (nResult != 0)
    {
        mon_printf("nx_negotiate_speed: nx_reset_phy FAILED\n");
        nResult = -1;
    }
    // Both results are 0 or -1, so the OR keeps a failed reset at -1 even when the negotiation
    // after it succeeds.
    nResult |= phy_autonegotiate(NEGOTIATION_POLLS, bWant100, bWantFull, bTimedOut);
    mon_enawatchdog(255);

    // Filled in on failure too, then possibly with the unlowered wishes; callers must check the
    // result before using the codes.
    dwSpeed = bWant100 ? SPEED_100 : SPEED_10;
    dwDuplex = bWantFull ? DUPLEX_FULL : DUPLEX_HALF;
    return nResult;
}

} // namespace

int nx_negotiate_link_speed_and_configure(void)
{
    // Held across the negotiation and the mode write, so another thread's negotiation cannot
    // change the PHY between the two.
    PhyLock lock;
    int bTimedOut = 0;
    ULONG dwSpeed = SPEED_10;
    ULONG dwDuplex = DUPLEX_HALF;
    const int nResult = phy_negotiate_speed(dwSpeed, dwDuplex, bTimedOut);
    if (nResult < 0)
        return nResult;
    emac_set_mode(dwSpeed, dwDuplex);
    return bTimedOut ? 1 : 0;
}

// The pointers are outputs only and must be valid; the wishes come from nx_set_speed. The
// controller's mode register is not touched, so the caller has to pass the codes on to
// emac_set_mode.
int phy_negotiate_link(ULONG* pdwSpeed, ULONG* pdwDuplex)
{
    PhyLock lock;
    int bTimedOut = 0;
    return phy_negotiate_speed(*pdwSpeed, *pdwDuplex, bTimedOut);
}

ULONG g_phyRemoteFault = 0;
ULONG g_phyJabberDetect = 0;
ULONG g_phyReceiveErrorCounter = 0;

int nx_poll_phy(void)
{
    // Zero means enabled here, as the variable holds a driver status.
    if (gbyEnetEnabled != 0)
        return -3;
    PhyLock lock;
    const int nLink = nx_get_phy_link_status();
    unsigned short wValue = 0;
    if (nx_rd_dp83843(PHY_BMSR, &wValue) == 0 && (wValue & BMSR_REMOTE_FAULT))
        g_phyRemoteFault++;
    wValue = 0;
    if (nx_rd_dp83843(PHY_BMSR, &wValue) == 0 && (wValue & BMSR_JABBER))
        g_phyJabberDetect++;
    // Replaces the previous value rather than adding to it.
    if (nx_rd_dp83843(PHY_RECEIVE_ERRORS, &wValue) == 0)
        g_phyReceiveErrorCounter = wValue;

    // g_nLinkState is left alone, so a single failed read does not count as a link loss and causes
    // no renegotiation.
    if (nLink < 0)
    {
        mon_printf("nx_poll_phy error reading register %d\n", nLink);
        return -1;
    }
    if (nLink == 0)
    {
        if (g_nLinkState != 0)
        {
            mon_printf("link down\n\r");
            g_nLinkState = 0;
        }
        return 0;
    }
    if (g_nLinkState != 0)
        return 1;
    // On failure the state stays 0 and the next poll that finds the link up tries again. A
    // negotiation that ran out of polls returns 1 and is accepted as up.
    if (nx_negotiate_link_speed_and_configure() < 0)
        return -2;
    mon_printf("link enabled\n\r");
    g_nLinkState = 1;
    return 1;
}
