// The PHY's management interface through the Ethernet controller's station management
// register, the PHY's link, speed, duplex and cable-length reports, and the controller's soft
// reset.
#include "nx_ppc405_ether.h"

#include "board_bus.h"
#include "mon_services.h"

namespace
{

constexpr uint32_t EMAC_MR0 = 0xEF600800u;
constexpr uint32_t EMAC_STACR = 0xEF60085Cu;
constexpr uint32_t MR0_SRST = 0x20000000u;
constexpr uint32_t STACR_OC = 0x8000u;   // operation complete
constexpr uint32_t STACR_PHYE = 0x4000u; // the PHY reported an error
constexpr uint32_t STACR_READ = 0x1000u;
constexpr uint32_t STACR_OPB_CLOCK = 0x0400u;
constexpr uint32_t PHY_ADDRESS = 1u << 5;

// PHY registers and bits.
constexpr int PHY_BMCR = 0;
constexpr int PHY_BMSR = 1;
constexpr int PHY_CABLE = 20;
constexpr unsigned short BMCR_100MBIT = 0x2000;
constexpr unsigned short BMCR_FULL_DUPLEX = 0x0100;
constexpr unsigned short BMSR_LINK = 0x0004;

void mii_delay()
{
    volatile int nPass = 0;
    while (nPass < 10000)
        nPass = nPass + 1;
}

} // namespace

int nx_rd_dp83843(int nRegister, unsigned short* pwValue)
{
    int nPolls = 0;
    while ((bus_read32(EMAC_STACR) & STACR_OC) == 0)
    {
        if (++nPolls >= 500)
        {
            mon_printf("phy_read err1 0x%x\n", static_cast<unsigned>(bus_read32(EMAC_STACR)));
            return -1;
        }
    }
    bus_write32(EMAC_STACR,
                STACR_READ | STACR_OPB_CLOCK | PHY_ADDRESS | (static_cast<uint32_t>(nRegister) & 0x1F));
    nPolls = 0;
    uint32_t dwStacr = bus_read32(EMAC_STACR);
    while ((dwStacr & STACR_OC) == 0)
    {
        if (++nPolls >= 501)
        {
            mon_printf("phy_read err2 0x%x\n", static_cast<unsigned>(dwStacr));
            return -2;
        }
        mii_delay();
        mii_delay();
        dwStacr = bus_read32(EMAC_STACR);
    }
    if (dwStacr & STACR_PHYE)
    {
        mon_printf("phy_read err3\n");
        return -3;
    }
    *pwValue = static_cast<unsigned short>(dwStacr >> 16);
    return 0;
}

int nx_get_phy_link_status(void)
{
    unsigned short wStatus = 0;
    int nResult = nx_rd_dp83843(PHY_BMSR, &wStatus);
    if (nResult < 0)
        return nResult;
    return wStatus & BMSR_LINK;
}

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

int nx_get_phy_estimated_cable_length(void)
{
    unsigned short wValue = 0;
    if (nx_rd_dp83843(PHY_CABLE, &wValue) != 0)
        return -1;
    return (wValue >> 4) & 0x0F;
}

int nx_reset_emac(void)
{
    bus_write32(EMAC_MR0, MR0_SRST);
    for (int i = 0; i < 100; ++i)
    {
        if ((bus_read32(EMAC_MR0) & MR0_SRST) == 0)
            return 0;
        tx_thread_sleep(1);
    }
    return -1;
}
