// The Ethernet driver's entry points. The controller's frame path is not brought up yet: the
// host stack carries the traffic, so the driver only keeps the link state the stack asks for
// and gives back every frame handed to it.
#include "nx_ppc405_ether.h"

TX_SEMAPHORE rec_protect;
UCHAR gbyEnetEnabled = 67;

namespace
{

constexpr UINT kLinkMtu = 1500;
// Status codes of the driver's requests.
constexpr UINT kStatusNotEnabled = 20;     // the request needs an enabled link
constexpr UINT kStatusAlreadyEnabled = 21; // enable on an enabled link
constexpr UINT kStatusUnhandled = 68;      // a request the driver does not know

// The driver's own record: 0 before initialisation, 5 initialised (link down), 6 enabled.
constexpr int kStateNew = 0;
constexpr int kStateInitialised = 5;
constexpr int kStateEnabled = 6;
int g_nState = kStateNew;
NX_IP* g_pInstance = nullptr;

void GiveBack(NX_IP_DRIVER* pRequest)
{
    if (pRequest->nx_ip_driver_packet != nullptr)
    {
        nx_packet_transmit_release(pRequest->nx_ip_driver_packet);
        pRequest->nx_ip_driver_packet = nullptr;
    }
}

} // namespace

VOID nx_ppc405_driver(NX_IP_DRIVER* pRequest)
{
    NX_IP* pIp = pRequest->nx_ip_driver_ptr;
    pRequest->nx_ip_driver_status = NX_SUCCESS;
    // A new instance (the stack was created again) starts the record over.
    if (pIp != g_pInstance)
    {
        g_pInstance = pIp;
        g_nState = kStateNew;
    }
    switch (pRequest->nx_ip_driver_command)
    {
    case NX_LINK_PACKET_SEND:
    case NX_LINK_PACKET_BROADCAST:
    case NX_LINK_ARP_SEND:
    case NX_LINK_ARP_RESPONSE_SEND:
    case NX_LINK_RARP_SEND:
        if (g_nState != kStateEnabled)
            pRequest->nx_ip_driver_status = kStatusNotEnabled;
        GiveBack(pRequest);
        break;
    case NX_LINK_INITIALIZE:
        if (g_nState == kStateNew)
        {
            pIp->nx_ip_driver_mtu = kLinkMtu;
            pIp->nx_ip_driver_link_up = 0;
            g_nState = kStateInitialised;
        }
        break;
    case NX_LINK_ENABLE:
        if (g_nState == kStateEnabled)
            pRequest->nx_ip_driver_status = kStatusAlreadyEnabled;
        else if (g_nState != kStateInitialised)
            pRequest->nx_ip_driver_status = kStatusNotEnabled;
        else
        {
            pIp->nx_ip_driver_link_up = 1;
            g_nState = kStateEnabled;
            gbyEnetEnabled = 0;
        }
        break;
    case NX_LINK_DISABLE:
        if (g_nState != kStateEnabled)
            pRequest->nx_ip_driver_status = kStatusNotEnabled;
        else
        {
            pIp->nx_ip_driver_link_up = 0;
            g_nState = kStateInitialised;
        }
        break;
    case NX_LINK_MULTICAST_JOIN:
    case NX_LINK_MULTICAST_LEAVE:
        if (g_nState != kStateEnabled)
            pRequest->nx_ip_driver_status = kStatusNotEnabled;
        break;
    case NX_LINK_GET_STATUS:
        if (pRequest->nx_ip_driver_return_ptr != nullptr)
            *pRequest->nx_ip_driver_return_ptr = pIp->nx_ip_driver_link_up;
        break;
    default:
        pRequest->nx_ip_driver_status = kStatusUnhandled;
        if (pRequest->nx_ip_driver_return_ptr != nullptr)
            *pRequest->nx_ip_driver_return_ptr = 0;
        break;
    }
}

int nx_ppc405_ether_ISR(void)
{
    return 0;
}

// The driver's share of the network memory region (its descriptors and receive pool).
static VOID* s_pNetworkRegion = nullptr;

VOID nx_set_packet_pool_address(VOID* pRegion)
{
    s_pNetworkRegion = pRegion;
}
