// The Ethernet driver on the controller's EMAC and its memory-access layer (MAL): one transmit
// descriptor with a queue of waiting packets behind it, a ring of 40 receive descriptors whose
// buffers are whole packets of the driver's own pool (swapped for fresh packets as frames
// arrive, so no data is copied), and named counters for every error the hardware reports.
//
// A descriptor's packet is found from its buffer address alone: the buffer starts 2 bytes into
// the packet's data area, and the packet's control block directly precedes the data area.
//
// Requests run with external interrupts disabled, so the interrupt service never meets the
// record's lock held by a request; both take it without waiting.
#include "nx_ppc405_ether.h"

#include "board_bus.h"
#include "bus_memory.h"
#include "mon_services.h"

#include <cstring>
#include <initializer_list>

// Moves Ethernet frames between the NetX stack and the hardware. Stack requests enter through
// nx_ppc405_driver and hardware events through nx_ppc405_ether_ISR; both work on one shared
// record, whose state decides what is accepted. A send is framed, then started at once or queued,
// and the transmit interrupt releases it and starts the next. Received frames are taken off the
// ring in order and passed to the stack's deferred IP, ARP or RARP entry. The memory region and
// station address count only if set before the initialise request, and sends are refused until an
// enable request has followed it.
TX_SEMAPHORE rec_protect;
// Holds 67 until Enable succeeds, then 0; CreateRecord puts 67 back when the record starts over.
UCHAR gbyEnetEnabled = 67;

// Counted from the EMAC's own interrupt status by CountEmacStatus, so one bad frame can show up
// here and also in the descriptor counters below.
ULONG g_emacIsr_Overrun, g_emacIsr_PausePacket, g_emacIsr_BadPacket, g_emacIsr_RuntPacket, g_emacIsr_ShortEvent,
    g_emacIsr_AlignmentError, g_emacIsr_BadFCS, g_emacIsr_PacketTooLongError, g_emacIsr_OutOfRangeError,
    g_emacIsr_InRangeError;
ULONG g_emacIsr_DeadBitDependentMode, g_emacIsr_DeadBit0, g_emacIsr_SQEError0, g_emacIsr_TransmitError0,
    g_emacIsr_DeadBit1, g_emacIsr_SQEError1, g_emacIsr_TransmitError1, g_emacIsr_MMAOperationSucceeded,
    g_emacIsr_MMAOperationFailed;
// Taken from the status bits the transmit descriptor holds when TransmitDone looks at it.
ULONG g_txBadFCS, g_txBadPreviousPacket, g_txLossOfCarrierSense, g_txExcessiveDeferral, g_txExcessiveCollisions,
    g_txLateCollision, g_txMultipleCollision, g_txSingleCollision, g_txUnderrun, g_txSignalQualityError;
ULONG g_rxOverrunError, g_rxPausePacket, g_rxBadPacket, g_rxRuntPacket, g_rxShortEvent, g_rxAlignmentError,
    g_rxBadFCS, g_rxPacketTooLong, g_rxOutOfRangeError, g_rxInRangeError;
// Neither comes from a status bit: the first counts frames longer than 1514 bytes, the second
// frames given up because the pool had no fresh packet to put in their place.
ULONG g_rxOverMTU, g_rxDroppedPacket;
// Counted once per interrupt or error report, not per frame or descriptor.
ULONG g_malISR_plb, g_malISR_Serr_rx, g_malISR_Serr_tx, g_malISR_txde, g_malISR_rxde;

namespace
{

// --- Status codes and record states ---------------------------------------------------------------
constexpr UINT kNotEnabled = 20;
constexpr UINT kAlreadyEnabled = 21;
constexpr UINT kFailed = 67;
constexpr UINT kUnhandled = 68;

// The values are compared by size in Enable: everything below kStateInitialised means the hardware
// has not been brought up.
constexpr int kStateReady = 1;
constexpr int kStatePoolFailed = 3;
constexpr int kStateHardwareFailed = 4;
constexpr int kStateInitialised = 5;
constexpr int kStateEnabled = 6;
// Only a return value of enet_get_state, never stored. It is numerically above every real state,
// so a "less than" test does not catch it and callers must test for it by name.
constexpr int kStateBusy = 67; // the record's lock was busy

// --- Sizes ----------------------------------------------------------------------------------------
constexpr ULONG kPayload = 1540;
// The region is cut into the pool at 0, the transmit descriptor at 82368 and the receive ring at
// 82400. The ring takes 40 * 8 = 320 bytes, so a caller's region must hold at least 82720 bytes
// (kRegionUsed).
constexpr ULONG kPoolBytes = 82368;
constexpr ULONG kTxDescriptorOffset = 82368;
constexpr ULONG kRxDescriptorOffset = 82400;
constexpr int kRxDescriptors = 40;
constexpr ULONG kRegionUsed = kRxDescriptorOffset + kRxDescriptors * 8;
constexpr ULONG kHeader = 14;
// The 14-byte header plus the MTU of 1500 that Initialise reports to the stack.
constexpr ULONG kMaxFrame = 1514;
// With the 14-byte header behind it, the payload starts 2 + 14 = 16 bytes into the data area, a
// multiple of four. PacketOf relies on the same offset, so a buffer that starts anywhere else
// cannot be traced back to its packet.
constexpr ULONG kBufferOffset = 2; // a buffer starts this far into its packet's data area
// Together with the offset this needs 2 + 1536 = 1538 bytes, which fits the pool's payload of
// 1540.
constexpr ULONG kBufferBytes = 1536;
constexpr ULONG kMinIpLength = 20;

constexpr ULONG kEtherIp = 0x0800;
constexpr ULONG kEtherArp = 0x0806;
constexpr ULONG kEtherRarp = 0x8035;

// --- Descriptor bits ------------------------------------------------------------------------------
constexpr USHORT kEmpty = 0x8000; // receive: owned by the hardware; transmit: ready
constexpr USHORT kWrap = 0x4000;
constexpr USHORT kInterrupt = 0x0400;
// Contains the ready, wrap and interrupt bits; wrap is needed because the transmit ring is a
// single descriptor.
constexpr USHORT kTxStart = 0xD700;
// kEmpty plus kInterrupt: the hardware may fill the buffer and reports when it has.
constexpr USHORT kRxFree = 0x8400;
constexpr USHORT kStatusBits = 0x03FF;

// --- Registers ------------------------------------------------------------------------------------
constexpr uint32_t kEmac = 0xEF600800u;
constexpr uint32_t EMAC_MR0 = kEmac + 0x00;
constexpr uint32_t EMAC_MR1 = kEmac + 0x04;
constexpr uint32_t EMAC_TMR0 = kEmac + 0x08;
constexpr uint32_t EMAC_TMR1 = kEmac + 0x0C;
constexpr uint32_t EMAC_RMR = kEmac + 0x10;
constexpr uint32_t EMAC_ISR = kEmac + 0x14;
constexpr uint32_t EMAC_ISER = kEmac + 0x18;
constexpr uint32_t EMAC_IAHR = kEmac + 0x1C;
constexpr uint32_t EMAC_IALR = kEmac + 0x20;
constexpr uint32_t EMAC_GAHT1 = kEmac + 0x40;
constexpr uint32_t EMAC_IPGVR = kEmac + 0x58;
constexpr uint32_t EMAC_TRTR = kEmac + 0x60;
constexpr uint32_t EMAC_RWMR = kEmac + 0x64;

constexpr uint32_t MAL0_CFG = 0x180;
constexpr uint32_t MAL0_ESR = 0x181;
constexpr uint32_t MAL0_IER = 0x182;
constexpr uint32_t MAL0_TXCASR = 0x184;
constexpr uint32_t MAL0_TXCARR = 0x185;
constexpr uint32_t MAL0_TXEOBISR = 0x186;
constexpr uint32_t MAL0_TXDEIR = 0x187;
constexpr uint32_t MAL0_RXCASR = 0x190;
constexpr uint32_t MAL0_RXCARR = 0x191;
constexpr uint32_t MAL0_RXEOBISR = 0x192;
constexpr uint32_t MAL0_RXDEIR = 0x193;
constexpr uint32_t MAL0_TXCTP0R = 0x1A0;
constexpr uint32_t MAL0_RXCTP0R = 0x1C0;
constexpr uint32_t MAL0_RCBS0 = 0x1E0;
constexpr uint32_t CPC0_ECR = 0xAA;

constexpr uint32_t MR0_RX_IDLE = 0x80000000u;
constexpr uint32_t MR0_TX_IDLE = 0x40000000u;
constexpr uint32_t MR0_TX_ENABLE = 0x10000000u;
constexpr uint32_t MR0_RX_ENABLE = 0x08000000u;
constexpr uint32_t RMR_ALL_MULTICAST = 0x00080000u;
constexpr uint32_t MSR_EXTERNAL = 0x8000u;
constexpr int kIdleWaits = 100000; // polls of an idle bit before giving up

// Interrupt-controller sources of the driver.
constexpr ULONG UIC_MAL_SERR = 0x00200000u;
constexpr ULONG UIC_MAL_TXEOB = 0x00100000u;
constexpr ULONG UIC_MAL_RXEOB = 0x00080000u;
constexpr ULONG UIC_MAL_TXDE = 0x00040000u;
constexpr ULONG UIC_MAL_RXDE = 0x00020000u;
constexpr ULONG UIC_EMAC = 0x00010000u;
// The six sources above joined together; the service masks its status word with this and leaves
// other devices' bits alone.
constexpr ULONG UIC_DRIVER = 0x003F0000u;

// --- The record -----------------------------------------------------------------------------------
struct nx_ppc405_record
{
    // Filled in by Initialise; Receive passes it to the stack with every frame.
    NX_IP* ip;
    // Linked through nx_packet_queue_next. Packets in it already carry their Ethernet header, so
    // they can be started without further work.
    NX_PACKET* tx_queue; // first waiting packet; null or 0xFFFFFFFF when empty
    USHORT state;
    NX_PACKET_POOL* pool;
    // 1 from enet_tx_start until TransmitDone or enet_tx_reset. While it is set the descriptor
    // belongs to a frame under way and new packets must go to the queue.
    ULONG tx_busy;
    UCHAR* tx_descriptor;
    UCHAR* rx_ring;
    ULONG tx_index;
    // The next ring entry to examine. It must follow the hardware's order, which is why every
    // refill of the ring sets it back to 0.
    ULONG rx_index;
};

nx_ppc405_record g_Record;
bool g_bRecordCreated = false;
NX_PACKET_POOL enet_pkt_pool;
// Locally administered, used until the boot environment gives the controller's address.
UCHAR emac_hwd_addr[6] = {0x02, 0x4D, 0x56, 0x00, 0x00, 0x01};
UCHAR* pool_addr = nullptr;
UCHAR* nx_tx_des_addr = nullptr;
UCHAR* nx_rx_des_addr = nullptr;
// Multicast groups joined and not yet left: reception of multicast frames stays open while
// any is joined.
ULONG g_nMulticastJoins = 0;
// The driver's own region, for a start-up that gave none.
alignas(16) UCHAR s_OwnRegion[kRegionUsed];

NX_PACKET* const kQueueEnd = reinterpret_cast<NX_PACKET*>(static_cast<uintptr_t>(0xFFFFFFFFu));

// Both end marks have to be tested before a link is followed; the all-ones value is not null but
// is no packet either.
bool QueueEmpty(NX_PACKET* p)
{
    return p == nullptr || p == kQueueEnd;
}

// --- Descriptors (8 bytes, big-endian: control and status, length, buffer address) -------------
USHORT DesControl(const UCHAR* d)
{
    return static_cast<USHORT>(d[0] << 8 | d[1]);
}
USHORT DesLength(const UCHAR* d)
{
    return static_cast<USHORT>(d[2] << 8 | d[3]);
}
ULONG DesBuffer(const UCHAR* d)
{
    return static_cast<ULONG>(d[4]) << 24 | static_cast<ULONG>(d[5]) << 16 | static_cast<ULONG>(d[6]) << 8 | d[7];
}
void SetControl(UCHAR* d, USHORT v)
{
    d[0] = static_cast<UCHAR>(v >> 8);
    d[1] = static_cast<UCHAR>(v);
}
void SetLength(UCHAR* d, USHORT v)
{
    d[2] = static_cast<UCHAR>(v >> 8);
    d[3] = static_cast<UCHAR>(v);
}
void SetBuffer(UCHAR* d, ULONG v)
{
    d[4] = static_cast<UCHAR>(v >> 24);
    d[5] = static_cast<UCHAR>(v >> 16);
    d[6] = static_cast<UCHAR>(v >> 8);
    d[7] = static_cast<UCHAR>(v);
}

// The bus address of a packet's buffer, and the packet of a buffer address.
ULONG BufferAddress(NX_PACKET* p)
{
    return bus_address_of(p->nx_packet_data_start + kBufferOffset, kBufferBytes);
}
// Valid only for addresses made from a packet's data start plus 2, as BufferAddress makes them and
// as nx_ppc405_output places each frame. Returns null when the bus address maps to no memory;
// callers then leave out the release.
NX_PACKET* PacketOf(ULONG dwBuffer)
{
    auto* pbyBuffer = static_cast<UCHAR*>(memory_at_bus_address(dwBuffer, 1));
    if (pbyBuffer == nullptr)
        return nullptr;
    return reinterpret_cast<NX_PACKET*>(pbyBuffer - kBufferOffset - sizeof(NX_PACKET));
}

// --- The record's lock ----------------------------------------------------------------------------
bool LockRecord()
{
    // A semaphore with a count of one, not a mutex: a second take on the same path fails too. Code
    // that holds it must therefore not call enet_get_state, the setters, enet_tx_reset or
    // enet_rx_ring_init.
    return tx_semaphore_get(&rec_protect, TX_NO_WAIT) == TX_SUCCESS;
}
bool UnlockRecord()
{
    return tx_semaphore_put(&rec_protect) == TX_SUCCESS;
}

// Gives the lock back before returning, so the value is a snapshot; it stays true for a request
// only because interrupts are off meanwhile.
int enet_get_state()
{
    if (!LockRecord())
        return kStateBusy;
    const int nState = g_Record.state;
    UnlockRecord();
    return nState;
}

UINT enet_set_state(int nState)
{
    if (!LockRecord())
        return kFailed;
    g_Record.state = static_cast<USHORT>(nState);
    return UnlockRecord() ? NX_SUCCESS : kFailed;
}

UINT enet_set_pool(NX_PACKET_POOL* pPool)
{
    if (!LockRecord())
        return kFailed;
    g_Record.pool = pPool;
    return UnlockRecord() ? NX_SUCCESS : kFailed;
}

// Mask and counter are paired by index, so both tables must keep the same order and nCount must
// match their length. Several bits in one word count separately.
void CountBits(ULONG dwBits, const ULONG dwMask[], ULONG* const pCounter[], int nCount)
{
    for (int i = 0; i < nCount; ++i)
        if (dwBits & dwMask[i])
            (*pCounter[i])++;
}

// For example, status 0x0202 raises g_txBadFCS (0x200) and g_txUnderrun (0x2).
void CountTxStatus(USHORT wStatus)
{
    static const ULONG mask[] = {0x200, 0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};
    static ULONG* const counter[] = {&g_txBadFCS,          &g_txBadPreviousPacket,   &g_txLossOfCarrierSense,
                                     &g_txExcessiveDeferral, &g_txExcessiveCollisions, &g_txLateCollision,
                                     &g_txMultipleCollision, &g_txSingleCollision,    &g_txUnderrun,
                                     &g_txSignalQualityError};
    CountBits(wStatus, mask, counter, 10);
}

// For example, status 0x0048 raises g_rxRuntPacket (0x40) and g_rxBadFCS (0x8). The bits match the
// transmit ones in position but not in meaning.
void CountRxStatus(USHORT wStatus)
{
    static const ULONG mask[] = {0x200, 0x100, 0x80, 0x40, 0x20, 0x10, 0x8, 0x4, 0x2, 0x1};
    static ULONG* const counter[] = {&g_rxOverrunError, &g_rxPausePacket,    &g_rxBadPacket,   &g_rxRuntPacket,
                                     &g_rxShortEvent,   &g_rxAlignmentError, &g_rxBadFCS,      &g_rxPacketTooLong,
                                     &g_rxOutOfRangeError, &g_rxInRangeError};
    CountBits(wStatus, mask, counter, 10);
}

// Bits without an entry in the table, such as 0x4, are passed over.
void CountEmacStatus(ULONG dwStatus)
{
    static const ULONG mask[] = {0x2000000, 0x1000000, 0x800000, 0x400000, 0x200000, 0x100000, 0x80000,
                                 0x40000,   0x20000,   0x10000,  0x200,    0x100,    0x80,     0x40,
                                 0x20,      0x10,      0x8,      0x2,      0x1};
    static ULONG* const counter[] = {
        &g_emacIsr_Overrun,          &g_emacIsr_PausePacket,    &g_emacIsr_BadPacket,
        &g_emacIsr_RuntPacket,       &g_emacIsr_ShortEvent,     &g_emacIsr_AlignmentError,
        &g_emacIsr_BadFCS,           &g_emacIsr_PacketTooLongError, &g_emacIsr_OutOfRangeError,
        &g_emacIsr_InRangeError,     &g_emacIsr_DeadBitDependentMode, &g_emacIsr_DeadBit0,
        &g_emacIsr_SQEError0,        &g_emacIsr_TransmitError0, &g_emacIsr_DeadBit1,
        &g_emacIsr_SQEError1,        &g_emacIsr_TransmitError1, &g_emacIsr_MMAOperationSucceeded,
        &g_emacIsr_MMAOperationFailed};
    CountBits(dwStatus, mask, counter, 19);
}

// Waits until MR0 shows the idle bit; the controller finishes its frame in far fewer polls.
void WaitIdle(uint32_t dwIdle)
{
    // Running out of polls is not reported; the callers carry on as if the unit were idle.
    for (int i = 0; i < kIdleWaits && (bus_read32(EMAC_MR0) & dwIdle) == 0; ++i)
    {
    }
}

// --- Hardware -------------------------------------------------------------------------------------

// The frame lies at the start of its packet's buffer; the whole buffer gets one bus address, so
// the address stays the same whatever length the packet's later frames have.
void enet_tx_start(UCHAR* pbyFrame, ULONG dwLength, UCHAR* pbyDataEnd)
{
    // The caller must hold the record's lock and have found tx_busy clear, because the only
    // descriptor is overwritten here.
    UCHAR* d = g_Record.tx_descriptor;
    const ULONG dwRoom = static_cast<ULONG>(pbyDataEnd - pbyFrame);
    SetBuffer(d, bus_address_of(pbyFrame, dwRoom < kBufferBytes ? dwRoom : kBufferBytes));
    SetLength(d, static_cast<USHORT>(dwLength));
    // Written after address and length: the ready bit hands the descriptor to the hardware, which
    // could otherwise send with old values.
    SetControl(d, kTxStart);
    // Tells the EMAC that a frame is waiting, so the descriptor has to be complete by now.
    bus_write32(EMAC_TMR0, bus_read32(EMAC_TMR0) | 0x80000000u);
    g_Record.tx_busy = 1;
}

// Undoes the framing of a sent packet, so that the stack may send it again unchanged.
void Unframe(NX_PACKET* p)
{
    p->nx_packet_prepend_ptr += kHeader;
    p->nx_packet_length -= kHeader;
}

// Brings the transmit descriptor back to empty, for start-up and after an error. A frame still
// attached to it is given up: its packet is unframed and released as if it had been sent.
UINT enet_tx_reset()
{
    if (!LockRecord())
        return kFailed;
    g_Record.tx_descriptor = nx_tx_des_addr;
    UCHAR* d = g_Record.tx_descriptor;
    SetLength(d, 0);
    SetControl(d, 0);
    g_Record.tx_index = 0;
    // A zero address means no packet is attached, since TransmitDone clears the address after each
    // frame.
    if (DesBuffer(d) != 0)
    {
        NX_PACKET* p = PacketOf(DesBuffer(d));
        if (p != nullptr)
        {
            Unframe(p);
            nx_packet_transmit_release(p);
        }
    }
    SetBuffer(d, 0);
    SetControl(d, kWrap);
    g_Record.tx_busy = 0;
    return UnlockRecord() ? NX_SUCCESS : kFailed;
}

// Gives every receive descriptor a fresh packet. bRelease must be true when the ring holds packets
// from an earlier fill; at first start it is false, so the addresses found in the region are not
// taken for packets. A failed release or allocation stops the work and its status is returned.
UINT enet_rx_ring_init(bool bRelease)
{
    if (!LockRecord())
        return kFailed;
    g_Record.rx_ring = nx_rx_des_addr;
    UINT nStatus = NX_SUCCESS;
    if (bRelease)
    {
        for (int i = 0; i < kRxDescriptors && nStatus == NX_SUCCESS; ++i)
        {
            UCHAR* d = g_Record.rx_ring + i * 8;
            if (DesBuffer(d) == 0)
                continue;
            NX_PACKET* p = PacketOf(DesBuffer(d));
            // Cleared before the release, so that no descriptor still names a packet the pool may
            // already have given out again.
            SetBuffer(d, 0);
            if (p != nullptr)
                nStatus = nx_packet_release(p);
        }
    }
    for (int i = 0; i < kRxDescriptors && nStatus == NX_SUCCESS; ++i)
    {
        UCHAR* d = g_Record.rx_ring + i * 8;
        SetControl(d, 0);
        SetLength(d, 0);
        NX_PACKET* p = nullptr;
        // Never waits, as this also runs from the interrupt service. The 40 packets taken here
        // stay in the ring; what the pool has beyond them serves frames on their way through the
        // stack.
        nStatus = nx_packet_allocate(&enet_pkt_pool, &p, 0, NX_NO_WAIT);
        if (nStatus != NX_SUCCESS)
            break;
        SetBuffer(d, BufferAddress(p));
        // The buffer address is in place before the empty bit gives the descriptor away. Only
        // entry 39 carries the wrap bit, which sends the hardware back to entry 0.
        SetControl(d, i == kRxDescriptors - 1 ? static_cast<USHORT>(kRxFree | kWrap) : kRxFree);
    }
    g_Record.rx_index = 0;
    // An earlier error is kept; a failed unlock is reported only when all else went well.
    if (!UnlockRecord() && nStatus == NX_SUCCESS)
        nStatus = kFailed;
    return nStatus;
}

// The four registers get the same 16-bit pattern, so the filter is fully open or fully closed.
// Single groups are not told apart here.
void enet_set_multicast_hash(bool bAll)
{
    const uint32_t dwValue = bAll ? 0xFFFFu : 0;
    for (uint32_t i = 0; i < 4; ++i)
        bus_write32(EMAC_GAHT1 + 4 * i, dwValue);
}

// bRestart: the controller runs already (after a bus error): the ring's packets go back to the
// pool before the ring is filled again, or the pool could not fill it a second time.
int enet_hw_init(bool bRestart)
{
    dcr_write(CPC0_ECR, 0x60606000u);
    // The descriptors come first because the MAL is given their addresses further down and its
    // channels are then started.
    UINT nStatus = enet_tx_reset();
    if (nStatus == NX_SUCCESS)
        nStatus = enet_rx_ring_init(bRestart);
    if (nStatus != NX_SUCCESS)
        return static_cast<int>(nStatus);

    dcr_write(MAL0_CFG, 0x80000000u);
    // The top bit is the reset still in progress; the wait ends after 100 rounds at the latest and
    // set-up goes on either way.
    for (int i = 0; i < 100 && (dcr_read(MAL0_CFG) & 0x80000000u) != 0; ++i)
        tx_thread_sleep(1);
    dcr_write(MAL0_CFG, 0x0007C082u);
    dcr_write(MAL0_IER, 0x1Fu);
    dcr_write(MAL0_TXCARR, 0xC0000000u);
    dcr_write(MAL0_RXCARR, 0x80000000u);
    dcr_write(MAL0_RCBS0, 0x60u);
    // The hardware needs bus addresses, and the ring is mapped as one block of 40 * 8 bytes so
    // that its entries stay contiguous.
    dcr_write(MAL0_TXCTP0R, bus_address_of(g_Record.tx_descriptor, 8));
    dcr_write(MAL0_RXCTP0R, bus_address_of(g_Record.rx_ring, kRxDescriptors * 8));
    dcr_write(MAL0_TXCASR, 0x80000000u);
    dcr_write(MAL0_RXCASR, 0x80000000u);

    ULONG dwSpeed = 102;
    ULONG dwDuplex = 10;
    int nResult = phy_negotiate_link(&dwSpeed, &dwDuplex);
    if (nResult < 0)
        return nResult;
    nResult = nx_reset_emac();
    if (nResult != 0)
        return nResult;

    // The first two address bytes go to the high register and the other four to the low one: the
    // default address gives 0x024D and 0x56000001.
    bus_write32(EMAC_IAHR, static_cast<uint32_t>(emac_hwd_addr[0]) << 8 | emac_hwd_addr[1]);
    bus_write32(EMAC_IALR, static_cast<uint32_t>(emac_hwd_addr[2]) << 24 | static_cast<uint32_t>(emac_hwd_addr[3]) << 16 |
                               static_cast<uint32_t>(emac_hwd_addr[4]) << 8 | emac_hwd_addr[5]);
    emac_set_mode(dwSpeed, dwDuplex);
    bus_write32(EMAC_TMR1, 0x480F0000u);
    bus_write32(EMAC_TRTR, 0x18000000u);
    bus_write32(EMAC_IPGVR, 8);
    bus_write32(EMAC_RMR, 0x40500000u);
    bus_write32(EMAC_RWMR, 0x0F002000u);
    // A restarted controller keeps the multicast groups that were joined.
    if (g_nMulticastJoins > 0)
    {
        enet_set_multicast_hash(true);
        bus_write32(EMAC_RMR, bus_read32(EMAC_RMR) | RMR_ALL_MULTICAST);
    }
    return 0;
}

// Opens the driver's interrupt sources and then starts the EMAC. Called by Enable, and again by
// MalError after a full restart.
void enet_irq_enable()
{
    dcr_write(UIC_ER, dcr_read(UIC_ER) | UIC_DRIVER);
    dcr_write(UIC_SR, 0xFFFFFFFFu);
    dcr_write(UIC_PR, dcr_read(UIC_PR) | UIC_DRIVER);
    dcr_write(UIC_TR, dcr_read(UIC_TR) | 0x20000000u);
    dcr_write(UIC_VCR, 1);
    dcr_write(UIC_SR, 0xFFFFFFFFu);
    // Selects the ten receive errors (0x03FF0000) and the two transmit errors 0x40 and 0x8; other
    // status bits raise no interrupt of their own.
    bus_write32(EMAC_ISER, 0x03FF0048u);
    // Last, so that the first frame finds the interrupt path already set up.
    bus_write32(EMAC_MR0, MR0_TX_ENABLE | MR0_RX_ENABLE);
}

// --- Sending --------------------------------------------------------------------------------------

UINT nx_ppc405_output(NX_IP_DRIVER* pRequest, bool bBroadcast, ULONG dwEtherType)
{
    NX_PACKET* p = pRequest->nx_ip_driver_packet;
    const int nState = enet_get_state();
    if (nState != kStateEnabled)
    {
        // Nothing has been framed yet, so the packet is released without Unframe.
        nx_packet_transmit_release(p);
        return nState == kStateBusy ? kFailed : kNotEnabled;
    }
    // The header goes into the packet's header room, 2 bytes into its data area; a packet built
    // with another room is moved there first.
    UCHAR* pbyFrame = p->nx_packet_data_start + kBufferOffset;
    // The payload must start at least 16 bytes into the data area, and must still fit before the
    // data end once it begins exactly there.
    if (p->nx_packet_prepend_ptr < pbyFrame + kHeader ||
        pbyFrame + kHeader + p->nx_packet_length > p->nx_packet_data_end)
    {
        mon_printf("nx_ppc405_output: no room for the header\n");
        nx_packet_transmit_release(p);
        return kFailed;
    }
    if (p->nx_packet_prepend_ptr != pbyFrame + kHeader)
    {
        // Source and target may overlap, hence memmove. The fixed place matters: PacketOf finds
        // the packet again only if the frame starts 2 bytes into the data area.
        std::memmove(pbyFrame + kHeader, p->nx_packet_prepend_ptr, p->nx_packet_length);
        p->nx_packet_prepend_ptr = pbyFrame + kHeader;
        p->nx_packet_append_ptr = p->nx_packet_prepend_ptr + p->nx_packet_length;
    }
    p->nx_packet_prepend_ptr -= kHeader;
    p->nx_packet_length += kHeader;
    UCHAR* h = p->nx_packet_prepend_ptr;
    if (bBroadcast)
        std::memset(h, 0xFF, 6);
    else
    {
        // The destination is split like the station address: two bytes in the upper word, four in
        // the lower.
        const ULONG msw = pRequest->nx_ip_driver_physical_address_msw;
        const ULONG lsw = pRequest->nx_ip_driver_physical_address_lsw;
        h[0] = static_cast<UCHAR>(msw >> 8);
        h[1] = static_cast<UCHAR>(msw);
        h[2] = static_cast<UCHAR>(lsw >> 24);
        h[3] = static_cast<UCHAR>(lsw >> 16);
        h[4] = static_cast<UCHAR>(lsw >> 8);
        h[5] = static_cast<UCHAR>(lsw);
    }
    NX_IP* ip = pRequest->nx_ip_driver_ptr;
    const ULONG smsw = ip->nx_ip_driver_physical_address_msw;
    const ULONG slsw = ip->nx_ip_driver_physical_address_lsw;
    h[6] = static_cast<UCHAR>(smsw >> 8);
    h[7] = static_cast<UCHAR>(smsw);
    h[8] = static_cast<UCHAR>(slsw >> 24);
    h[9] = static_cast<UCHAR>(slsw >> 16);
    h[10] = static_cast<UCHAR>(slsw >> 8);
    h[11] = static_cast<UCHAR>(slsw);
    h[12] = static_cast<UCHAR>(dwEtherType >> 8);
    h[13] = static_cast<UCHAR>(dwEtherType);

    // The length now includes the header, so a payload of 1500 gives 1514 and passes while 1501 is
    // refused.
    if (p->nx_packet_length > kMaxFrame)
    {
        mon_printf("nx_ppc405_output: packet too large, size %d\n", static_cast<int>(p->nx_packet_length));
        // The header is taken off first, because a transmit release may leave the packet with the
        // stack for another send.
        Unframe(p);
        nx_packet_transmit_release(p);
        return kFailed;
    }
    if (!LockRecord())
    {
        nx_packet_transmit_release(p);
        return kFailed;
    }
    if (g_Record.tx_busy == 0)
        enet_tx_start(p->nx_packet_prepend_ptr, p->nx_packet_length, p->nx_packet_data_end);
    else
    {
        // The link is cleared before the packet joins the tail, so that the walk through the queue
        // ends at it.
        p->nx_packet_queue_next = nullptr;
        if (QueueEmpty(g_Record.tx_queue))
            g_Record.tx_queue = p;
        else
        {
            NX_PACKET* last = g_Record.tx_queue;
            while (!QueueEmpty(last->nx_packet_queue_next))
                last = last->nx_packet_queue_next;
            last->nx_packet_queue_next = p;
        }
    }
    UnlockRecord();
    return NX_SUCCESS;
}

// --- Requests -------------------------------------------------------------------------------------

bool CreateRecord()
{
    if (g_bRecordCreated)
    {
        // A kernel started over forgets the lock: the record starts over with it.
        CHAR* name = nullptr;
        if (tx_semaphore_info_get(&rec_protect, &name, nullptr, nullptr, nullptr, nullptr) == TX_SUCCESS)
            return true;
        g_bRecordCreated = false;
    }
    std::memset(&rec_protect, 0, sizeof rec_protect);
    // The initial count of 1 makes the lock free from the start.
    if (tx_semaphore_create(&rec_protect, const_cast<CHAR*>("ENET rec protect"), 1) != TX_SUCCESS)
        return false;
    if (!LockRecord())
        return false;
    std::memset(&g_Record, 0, sizeof g_Record);
    g_Record.state = kStateReady;
    g_nMulticastJoins = 0;
    gbyEnetEnabled = 67;
    if (!UnlockRecord())
        return false;
    g_bRecordCreated = true;
    return true;
}

// Takes the driver from ready to initialised; in any other state it returns without touching pool
// or hardware. A failed pool or hardware step is recorded as its own state, from which Enable is
// refused.
void Initialise(NX_IP_DRIVER* pRequest)
{
    if (enet_get_state() != kStateReady)
        return;
    if (pool_addr == nullptr)
        nx_set_packet_pool_address(s_OwnRegion);
    std::memset(&enet_pkt_pool, 0, sizeof enet_pkt_pool);
    if (nx_packet_pool_create(&enet_pkt_pool, const_cast<CHAR*>("enet packet pool"), kPayload, pool_addr,
                              kPoolBytes) != NX_SUCCESS)
    {
        mon_printf("nx_ppc405_driver: Failed NX_LINK_INITIALIZE nx_packet_pool_create\n");
        enet_set_state(kStatePoolFailed);
        pRequest->nx_ip_driver_status = kFailed;
        return;
    }
    enet_set_pool(&enet_pkt_pool);
    if (enet_hw_init(false) != 0)
    {
        mon_printf("nx_ppc405_driver: Failed NX_LINK_INITIALIZE nx_enetInit\n");
        // The pool is removed again after the hardware failed, and the record's pointer to it is
        // cleared along with it.
        nx_packet_pool_delete(&enet_pkt_pool);
        enet_set_pool(nullptr);
        enet_set_state(kStateHardwareFailed);
        pRequest->nx_ip_driver_status = kFailed;
        return;
    }
    NX_IP* ip = pRequest->nx_ip_driver_ptr;
    ip->nx_ip_driver_mtu = 1500;
    ip->nx_ip_driver_physical_address_msw = static_cast<ULONG>(emac_hwd_addr[0]) << 8 | emac_hwd_addr[1];
    ip->nx_ip_driver_physical_address_lsw = static_cast<ULONG>(emac_hwd_addr[2]) << 24 |
                                            static_cast<ULONG>(emac_hwd_addr[3]) << 16 |
                                            static_cast<ULONG>(emac_hwd_addr[4]) << 8 | emac_hwd_addr[5];
    // The link counts as down until Enable, even though the hardware has been set up.
    ip->nx_ip_driver_link_up = 0;
    if (LockRecord())
    {
        g_Record.ip = ip;
        UnlockRecord();
    }
    else
        pRequest->nx_ip_driver_status += kFailed;
    if (LockRecord())
    {
        g_Record.tx_queue = nullptr;
        UnlockRecord();
    }
    else
        pRequest->nx_ip_driver_status += kFailed;
    // Set last: from here on Enable is accepted, so pool, descriptors and instance pointer have to
    // be in place.
    enet_set_state(kStateInitialised);
}

void Enable(NX_IP_DRIVER* pRequest)
{
    const int nState = enet_get_state();
    // Busy is tested by name because its value 67 would pass the comparison.
    if (nState == kStateBusy || nState < kStateInitialised)
    {
        mon_printf("nx_ppc405_driver: NX_LINK_ENABLE failed 1: %d\n", nState);
        pRequest->nx_ip_driver_status = kFailed;
        return;
    }
    if (nState == kStateEnabled)
    {
        mon_printf("nx_ppc405_driver: NX_LINK_ENABLE failed 2: %d\n", nState);
        pRequest->nx_ip_driver_status = kAlreadyEnabled;
        return;
    }
    // The sources open before the state says enabled, and a service in between would do no work.
    // That cannot happen here, since the request runs with external interrupts off.
    enet_irq_enable();
    pRequest->nx_ip_driver_ptr->nx_ip_driver_link_up = 1;
    const UINT nStatus = enet_set_state(kStateEnabled);
    if (nStatus == NX_SUCCESS)
        gbyEnetEnabled = 0;
    else
    {
        mon_printf("nx_ppc405_driver: NX_LINK_ENABLE failed 3: %d\n", static_cast<int>(nStatus));
        pRequest->nx_ip_driver_status = nStatus;
    }
}

// Stops receiver and transmitter one after the other, waits for each to finish its frame, and only
// then shuts the interrupt sources. The state falls back to initialised, so a later Enable needs
// no new Initialise.
void Disable(NX_IP_DRIVER* pRequest)
{
    const int nState = enet_get_state();
    if (nState != kStateEnabled)
    {
        mon_printf("nx_ppc405_driver: NX_LINK_DISABLE failed\n");
        pRequest->nx_ip_driver_status = nState == kStateBusy ? kFailed : kNotEnabled;
        return;
    }
    mon_printf("nx_ppc405_driver: NX_LINK_DISABLE\n");
    bus_write32(EMAC_MR0, bus_read32(EMAC_MR0) & ~MR0_RX_ENABLE);
    WaitIdle(MR0_RX_IDLE);
    bus_write32(EMAC_MR0, bus_read32(EMAC_MR0) & ~MR0_TX_ENABLE);
    WaitIdle(MR0_TX_IDLE);
    dcr_write(UIC_ER, dcr_read(UIC_ER) & ~UIC_DRIVER);
    dcr_write(MAL0_IER, 0);
    bus_write32(EMAC_ISER, 0);
    // Clears what was already pending, so that no old event is waiting when the sources are opened
    // again.
    dcr_write(UIC_SR, UIC_DRIVER);
    pRequest->nx_ip_driver_ptr->nx_ip_driver_link_up = 0;
    enet_set_state(kStateInitialised);
}

// Joins count up and leaves count down; multicast reception stays open while a group is
// joined.
void Multicast(NX_IP_DRIVER* pRequest, bool bJoin)
{
    const int nState = enet_get_state();
    if (nState != kStateEnabled)
    {
        pRequest->nx_ip_driver_status = nState == kStateBusy ? kFailed : kNotEnabled;
        mon_printf(bJoin ? "nx_ppc405_driver: NX_LINK_MULTICAST_JOIN failed %d\n"
                         : "nx_ppc405_driver: NX_LINK_MULTICAST_LEAVE failed %d\n",
                   static_cast<int>(pRequest->nx_ip_driver_status));
        return;
    }
    // A leave with no join outstanding keeps the count at 0 instead of wrapping round. With two
    // joins and one leave the count is 1 and reception stays open.
    if (bJoin)
        g_nMulticastJoins++;
    else if (g_nMulticastJoins > 0)
        g_nMulticastJoins--;
    const bool bOpen = g_nMulticastJoins > 0;
    // The receiver is stopped and idle while its filter changes, then switched on again; frames
    // arriving in between are not received.
    bus_write32(EMAC_MR0, bus_read32(EMAC_MR0) & ~MR0_RX_ENABLE);
    WaitIdle(MR0_RX_IDLE);
    enet_set_multicast_hash(bOpen);
    const uint32_t dwRmr = bus_read32(EMAC_RMR);
    bus_write32(EMAC_RMR, bOpen ? dwRmr | RMR_ALL_MULTICAST : dwRmr & ~RMR_ALL_MULTICAST);
    bus_write32(EMAC_MR0, bus_read32(EMAC_MR0) | MR0_RX_ENABLE);
}

// The failure text must contain exactly one %d, which gets the status.
void Send(NX_IP_DRIVER* pRequest, bool bBroadcast, ULONG dwEtherType, const char* pszFailure)
{
    const UINT nStatus = nx_ppc405_output(pRequest, bBroadcast, dwEtherType);
    if (nStatus != NX_SUCCESS)
    {
        pRequest->nx_ip_driver_status = nStatus;
        mon_printf(pszFailure, static_cast<int>(nStatus));
    }
}

// --- Interrupt service ----------------------------------------------------------------------------

void TransmitDone()
{
    // Writing back the bits just read clears them, before the descriptor is looked at.
    dcr_write(MAL0_TXEOBISR, dcr_read(MAL0_TXEOBISR));
    if (!LockRecord())
        return;
    UCHAR* d = g_Record.tx_descriptor;
    CountTxStatus(DesControl(d) & kStatusBits);
    // The address is zero when a reset has already released the packet; then only the busy mark
    // and the queue are dealt with.
    if (DesBuffer(d) != 0)
    {
        NX_PACKET* p = PacketOf(DesBuffer(d));
        if (p != nullptr)
        {
            // Must come before the release, because a TCP packet may be kept for retransmission
            // and has to start at its IP header again.
            Unframe(p);
            nx_packet_transmit_release(p);
        }
    }
    g_Record.tx_busy = 0;
    SetBuffer(d, 0);
    if (!QueueEmpty(g_Record.tx_queue))
    {
        NX_PACKET* p = g_Record.tx_queue;
        g_Record.tx_queue = p->nx_packet_queue_next;
        p->nx_packet_queue_next = nullptr;
        // The header was built when the packet was queued, so prepend pointer and length already
        // describe the whole frame.
        enet_tx_start(p->nx_packet_prepend_ptr, p->nx_packet_length & 0xFFFF, p->nx_packet_data_end);
    }
    UnlockRecord();
}

// Empties the ring from rx_index on. Each good frame leaves in its own packet and a fresh one
// takes its place in the descriptor; rejected frames leave the old buffer in the ring to be filled
// again.
void Receive()
{
    // Cleared before the ring is read, so a frame that arrives during the loop raises a new
    // interrupt instead of being lost with this one.
    dcr_write(MAL0_RXEOBISR, 0x80000000u);
    if (!LockRecord())
        return;
    // At most one lap, so a steady stream of frames cannot hold the interrupt service for ever.
    for (int nSeen = 0; nSeen < kRxDescriptors; ++nSeen)
    {
        UCHAR* d = g_Record.rx_ring + g_Record.rx_index * 8;
        const USHORT wControl = DesControl(d);
        // Still owned by the hardware: frames arrive in ring order, so nothing finished can lie
        // behind it.
        if (wControl & kEmpty)
            break;
        // Advanced before any check, so each "continue" below moves on to the next descriptor;
        // after 39 comes 0.
        g_Record.rx_index = (g_Record.rx_index + 1) % kRxDescriptors;
        // The control word is rewritten whole, so the wrap bit has to be carried over or the
        // hardware would run past the ring's end.
        const USHORT wFree = (wControl & kWrap) ? static_cast<USHORT>(kRxFree | kWrap) : kRxFree;
        ULONG dwLength = DesLength(d);
        if (wControl & kStatusBits)
        {
            CountRxStatus(wControl & kStatusBits);
            // A frame with an error bit is treated like an empty one: counted, and its buffer
            // returned to the ring.
            dwLength = 0;
        }
        if (dwLength == 0)
        {
            SetControl(d, wFree);
            continue;
        }
        if (dwLength > kMaxFrame)
        {
            g_rxOverMTU++;
            SetControl(d, wFree);
            continue;
        }
        NX_PACKET* pFresh = nullptr;
        // The replacement is obtained before the frame is taken out. If there is none, the frame
        // is dropped and its buffer reused, so the ring always keeps all its buffers.
        if (nx_packet_allocate(&enet_pkt_pool, &pFresh, 0, NX_NO_WAIT) != NX_SUCCESS)
        {
            SetControl(d, wFree);
            g_rxDroppedPacket++;
            continue;
        }
        // Has to be read before the next line overwrites the address with the fresh packet's.
        NX_PACKET* p = PacketOf(DesBuffer(d));
        SetBuffer(d, BufferAddress(pFresh));
        SetControl(d, wFree);
        if (p == nullptr)
            continue;
        UCHAR* pbyFrame = p->nx_packet_data_start + kBufferOffset;
        const ULONG dwEtherType = static_cast<ULONG>(pbyFrame[12]) << 8 | pbyFrame[13];
        if (dwEtherType == kEtherIp)
        {
            // The IP datagram's own length drops the padding of short frames; a length that
            // claims more than arrived is cut to the frame, one too short for a header is
            // dropped.
            if (dwLength < kHeader + kMinIpLength)
            {
                nx_packet_release(p);
                continue;
            }
            const ULONG dwTotal = static_cast<ULONG>(pbyFrame[16]) << 8 | pbyFrame[17];
            if (dwTotal < kMinIpLength)
            {
                nx_packet_release(p);
                continue;
            }
            // A datagram of 28 bytes in a frame of 60 is cut to 28 + 14 = 42. If the datagram
            // claims 1500 in a frame of 60, the 60 stand.
            if (dwTotal + kHeader < dwLength)
                dwLength = dwTotal + kHeader;
        }
        // The stack sees the packet from behind the Ethernet header; the header bytes remain in
        // front of it.
        p->nx_packet_prepend_ptr = pbyFrame + kHeader;
        p->nx_packet_length = dwLength - kHeader;
        p->nx_packet_append_ptr = pbyFrame + dwLength;
        p->nx_packet_next = nullptr;
        p->nx_packet_last = p;
        // The deferred entries take the packet over for later work in the stack, which keeps
        // protocol processing out of the interrupt. Other types end here, with the packet back in
        // its pool.
        if (dwEtherType == kEtherIp)
            _nx_ip_packet_deferred_receive(g_Record.ip, p);
        else if (dwEtherType == kEtherArp)
            _nx_arp_packet_deferred_receive(g_Record.ip, p);
        else if (dwEtherType == kEtherRarp)
            _nx_rarp_packet_deferred_receive(g_Record.ip, p);
        else
            nx_packet_release(p);
    }
    UnlockRecord();
}

// Channels whose active bit is clear are reset and started again.
void RestartStoppedChannels()
{
    const uint32_t dwRx = dcr_read(MAL0_RXCASR);
    if ((dwRx & 0x80000000u) == 0)
    {
        // The channel's bit is written to the reset register first and then to the set register,
        // which starts it again.
        dcr_write(MAL0_RXCARR, 0x80000000u);
        dcr_write(MAL0_RXCASR, 0x80000000u);
    }
    const uint32_t dwTx = dcr_read(MAL0_TXCASR);
    for (uint32_t dwChannel : {0x80000000u, 0x40000000u})
        if ((dwTx & dwChannel) == 0)
        {
            dcr_write(MAL0_TXCARR, dwChannel);
            dcr_write(MAL0_TXCASR, dwChannel);
        }
}

// Reads and clears the MAL's error report and rebuilds what it concerns. Holds no lock itself,
// because the reset routines it calls each take it.
void MalError()
{
    const uint32_t dwEsr = dcr_read(MAL0_ESR);
    dcr_write(MAL0_ESR, dwEsr);
    // Without the top bit the report holds no valid error and nothing is rebuilt.
    if ((dwEsr & 0x80000000u) == 0)
        return;
    const bool bReceive = (dwEsr & 0x40000000u) != 0;
    if ((dwEsr & 0x00010000u) != 0)
    {
        g_malISR_plb++;
        // A bus error restarts everything, so the receive or transmit distinction does not matter.
        // True makes the ring return its old packets first, and enet_irq_enable then switches the
        // EMAC on again.
        if (enet_hw_init(true) == 0)
            enet_irq_enable();
        return;
    }
    // Errors of a single direction: only that side's descriptors are rebuilt, and its channels are
    // started again only if the rebuild succeeded.
    if ((dwEsr & 0x001E0000u) != 0)
    {
        UINT nStatus;
        if (bReceive)
        {
            g_malISR_Serr_rx++;
            nStatus = enet_rx_ring_init(true);
        }
        else
        {
            g_malISR_Serr_tx++;
            nStatus = enet_tx_reset();
        }
        if (nStatus == NX_SUCCESS)
            RestartStoppedChannels();
    }
}

} // namespace

// Only stores pointers, so the region must stay valid as long as the driver runs. Null clears all
// three, and Initialise then falls back on the driver's own region.
VOID nx_set_packet_pool_address(VOID* pRegion)
{
    pool_addr = static_cast<UCHAR*>(pRegion);
    nx_tx_des_addr = pool_addr != nullptr ? pool_addr + kTxDescriptorOffset : nullptr;
    nx_rx_des_addr = pool_addr != nullptr ? pool_addr + kRxDescriptorOffset : nullptr;
}

// Copies six bytes; they reach the hardware in enet_hw_init and the stack's instance in
// Initialise, so a later call does not change a running interface.
VOID nx_set_mac_address(const UCHAR* pbyAddress)
{
    std::memcpy(emac_hwd_addr, pbyAddress, sizeof emac_hwd_addr);
}

VOID nx_ppc405_driver(NX_IP_DRIVER* pRequest)
{
    const uint32_t dwMsr = msr_read();
    // The earlier machine state is kept and put back on both ways out, so a caller that already
    // had interrupts off still has them off afterwards.
    msr_write(dwMsr & ~MSR_EXTERNAL);

    if (!CreateRecord())
    {
        mon_printf("nx_ppc405_driver: failed to init record\n");
        pRequest->nx_ip_driver_status = kFailed;
        msr_write(dwMsr);
        return;
    }
    // Set before the dispatch; the handlers write the status only when something fails.
    pRequest->nx_ip_driver_status = NX_SUCCESS;
    switch (pRequest->nx_ip_driver_command)
    {
    case NX_LINK_PACKET_SEND:
        Send(pRequest, false, kEtherIp, "nx_ppc405_driver: NX_LINK_PACKET_SEND failed %d\n");
        break;
    case NX_LINK_PACKET_BROADCAST:
        Send(pRequest, true, kEtherIp, "nx_ppc405_driver: NX_LINK_PACKET_BROADCAST failed %d\n");
        break;
    case NX_LINK_ARP_SEND:
        // An ARP request goes to everybody, while the response below goes to the one station that
        // asked.
        Send(pRequest, true, kEtherArp, "nx_ppc405_driver: NX_LINK_ARP_SEND failed %d\n");
        break;
    case NX_LINK_ARP_RESPONSE_SEND:
        Send(pRequest, false, kEtherArp, "nx_ppc405_driver: NX_LINK_ARP_RESPONSE_SEND failed %d\n");
        break;
    case NX_LINK_RARP_SEND:
        Send(pRequest, true, kEtherRarp, "nx_ppc405_driver: NX_LINK_RARP_SEND failed %d\n");
        break;
    case NX_LINK_INITIALIZE:
        Initialise(pRequest);
        break;
    case NX_LINK_ENABLE:
        Enable(pRequest);
        break;
    case NX_LINK_DISABLE:
        Disable(pRequest);
        break;
    case NX_LINK_MULTICAST_JOIN:
        Multicast(pRequest, true);
        break;
    case NX_LINK_MULTICAST_LEAVE:
        Multicast(pRequest, false);
        break;
    case NX_LINK_GET_STATUS:
        if (pRequest->nx_ip_driver_return_ptr != nullptr)
            *pRequest->nx_ip_driver_return_ptr = pRequest->nx_ip_driver_ptr->nx_ip_driver_link_up;
        break;
    default:
        pRequest->nx_ip_driver_status = kUnhandled;
        if (pRequest->nx_ip_driver_return_ptr != nullptr)
            *pRequest->nx_ip_driver_return_ptr = 0;
        mon_printf("nx_ppc405_driver: NX_UNHANDLED_COMMAND %d\n", static_cast<int>(pRequest->nx_ip_driver_command));
        break;
    }
    msr_write(dwMsr);
}

// Called with the interrupt controller's status word. Returns 1 when a transmit or receive
// completion is among the driver's sources and 0 otherwise, whether or not the driver is enabled.
int nx_ppc405_ether_ISR(ULONG dwStatus)
{
    const ULONG dwMine = dwStatus & UIC_DRIVER;
    if (dwMine == 0)
        return 0;
    const int nResult = (dwMine & (UIC_MAL_TXEOB | UIC_MAL_RXEOB)) != 0 ? 1 : 0;
    // Before Enable and after Disable no descriptor is touched; the sources are merely
    // acknowledged at the end.
    if (g_bRecordCreated && enet_get_state() == kStateEnabled)
    {
        // Errors are handled first, so that the completions below work on descriptors already
        // rebuilt.
        if (dwMine & UIC_MAL_SERR)
            MalError();
        if (dwMine & UIC_MAL_TXEOB)
        {
            TransmitDone();
        }
        if (dwMine & UIC_MAL_RXEOB)
        {
            Receive();
        }
        if (dwMine & UIC_MAL_TXDE)
        {
            dcr_write(MAL0_TXDEIR, dcr_read(MAL0_TXDEIR));
            g_malISR_txde++;
            // The channel is restarted only over a descriptor that was reset; if the lock was busy
            // it stays stopped.
            if (enet_tx_reset() == NX_SUCCESS)
            {
                dcr_write(MAL0_TXCARR, 0x80000000u);
                dcr_write(MAL0_TXCASR, 0x80000000u);
            }
        }
        if (dwMine & UIC_MAL_RXDE)
        {
            dcr_write(MAL0_RXDEIR, dcr_read(MAL0_RXDEIR));
            g_malISR_rxde++;
            // The whole ring is filled anew, so frames waiting in it are dropped and reception
            // resumes at entry 0.
            if (enet_rx_ring_init(true) == NX_SUCCESS)
            {
                dcr_write(MAL0_RXCARR, 0x80000000u);
                dcr_write(MAL0_RXCASR, 0x80000000u);
            }
        }
        if (dwMine & UIC_EMAC)
        {
            const uint32_t dwIsr = bus_read32(EMAC_ISR);
            // Writing the bits back clears them in the EMAC; they are only counted, with no
            // recovery step.
            bus_write32(EMAC_ISR, dwIsr);
            CountEmacStatus(dwIsr);
        }
    }
    // Comes after the devices' own registers were cleared, since a level-sensitive source that is
    // still active would set its bit again at once.
    dcr_write(UIC_SR, UIC_DRIVER);
    return nResult;
}
