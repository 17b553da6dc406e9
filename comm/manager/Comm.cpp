// The communications manager: the port table, the start of the serial and network ports, the
// "Comm Tasks" thread and the exchange of the two UARTs.
#include "Comm.h"

#include "EthernetLink.h"
#include "Managers.h"
#include "mon_services.h"
#include "ppc405.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace
{
constexpr ULONG kCommStackSize = 10000;
constexpr UINT kCommPriority = 10;
constexpr int kRingSize = 65535;
constexpr int kDataBits = 8;
constexpr int kLineFlags = 0x1121;
// This bounds one wait in ServeSerialPorts, so that a silent line still lets the loop stamp the
// time, poll the serial transfer and retry the Ethernet link.
constexpr ULONG kRxWaitTicks = 1000;
constexpr uint32_t kUicEnable = 0xC2; // external interrupt enable register
constexpr const char* kDefaultModemInit = "AT&F&D0&C0&K0V0S0=1&W0\r";
constexpr unsigned char kLogConfiguration = 3; // event-log type of a refused configuration

// The record slots every table has.
constexpr int kSlotSerial1 = 0;
constexpr int kSlotSerial2 = 1;
constexpr int kSlotKestTcp = 2;
// The fixed slots are the first COMM_DEFAULT_ENTRIES indexes of the table. AddEntry appends from
// m_nEntries on, so a further fixed slot needs that count raised with it.
constexpr int kSlotDiscovery = 3;

// The serial rates a port record may ask for; any other becomes automatic.
bool IsSerialRate(uint32_t dwBaud)
{
    static const uint32_t s_adwRates[] = {1200, 2400, 4800, 9600, 19200, 28800, 38400, 57600, 115200};
    for (uint32_t dwRate : s_adwRates)
        if (dwRate == dwBaud)
            return true;
    return false;
}

// Writes the default into the table record itself, so later readers of the record see the real
// rate. With a default of 19200, a record holding COMM_BAUD_AUTO becomes 19200, while one holding
// 9600 stays as it is.
void FillAutomatic(CCommEntry& entry, uint32_t dwDefault)
{
    if (entry.m_dwBaud == COMM_BAUD_AUTO)
        entry.m_dwBaud = dwDefault;
}
} // namespace

CComm::CComm()
    : m_nEntries(COMM_DEFAULT_ENTRIES), m_bModemPresent(0), m_nLocalTime(0),
      m_bKestTcpBound(0), m_RxEventFlags{}, m_CommThread{}, m_bConsoleSwapped(0), m_bDiscoveryEnabled(1),
      m_byKestMultiplier(1), m_pfnEthernetLink(Init_Ethernet_Link), m_bKestTcp2Bound(0), m_bMonitorTcpBound(0),
      m_bNetworkUp(0), m_abDriverOpen{false, false}, m_dwEthernetAttempt(0)
{
    memset(m_szModemInit, 0, sizeof m_szModemInit);
    // The copy stops one short of the buffer, which was cleared just before, so the string always
    // ends in a zero byte.
    strncpy(m_szModemInit, kDefaultModemInit, sizeof m_szModemInit - 1);
    SetDefaultEntries();
}

void CComm::SetDefaultEntries()
{
    for (CCommEntry& entry : m_Entries)
        entry = CCommEntry();
    m_nEntries = COMM_DEFAULT_ENTRIES;
    // With both flags down, the next TCP Kest and UDP discovery records from a configuration
    // overwrite the fixed slots again instead of being appended.
    m_bKestTcpReplaced = 0;
    m_bDiscoveryReplaced = 0;
    m_Entries[kSlotSerial1] = CCommEntry(COMM_TYPE_DIRECT, 1, 115200, COMM_PROTOCOL_KEST);
    m_Entries[kSlotSerial2] = CCommEntry(COMM_TYPE_DIRECT, 2, 19200, COMM_PROTOCOL_RTD);
    m_Entries[kSlotKestTcp] = CCommEntry(COMM_TYPE_TCPIP, 3001, 0, COMM_PROTOCOL_KEST);
    m_Entries[kSlotDiscovery] = CCommEntry(COMM_TYPE_UDPIP, 3702, 0, COMM_PROTOCOL_DSC);
}

int CComm::Initialize()
{
    if (tx_event_flags_create(&m_RxEventFlags, (CHAR*)"RX_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create COMM ERROR");
        return 0;
    }
    // Both drivers share one event group, so the thread can wait for either port in a single call.
    m_SerialDriver[0].m_pRxEventFlags = &m_RxEventFlags;
    m_SerialDriver[1].m_pRxEventFlags = &m_RxEventFlags;
    void* pStack = new (std::nothrow) uint8_t[kCommStackSize];
    if (pStack == nullptr || tx_thread_create(&m_CommThread, (CHAR*)"Comm Tasks", CommThreadProc,
                                              (ULONG_PTR)this, pStack, kCommStackSize, kCommPriority,
                                              kCommPriority, TX_NO_TIME_SLICE, TX_DONT_START) != TX_SUCCESS)
    {
        // Both failures end here. When the allocation itself failed the pointer is null, and
        // delete[] does nothing with it. After success the stack memory belongs to the thread and
        // must stay allocated.
        delete[] static_cast<uint8_t*>(pStack);
        g_Log.AddEntry(11, "tx_thread_create COMM ERROR");
        return 0;
    }
    return 1;
}

// The result tells whether room is left, not whether the record was stored. Starting from four
// records, the first appended one gives 1, the second is stored but gives 0 because the table now
// holds six, and a third is refused with 0. The serial slots give 1 even when the table is full,
// since they take no new room.
int CComm::AddEntry(CCommEntry* pEntry)
{
    if (pEntry == nullptr)
        return 0;
    const CCommEntry& rec = *pEntry;
    const bool bSerial = rec.m_byType == COMM_TYPE_DIRECT || rec.m_byType == COMM_TYPE_MODEM;
    if (bSerial && rec.m_wNumber == 1)
    {
        CCommEntry& slot = m_Entries[kSlotSerial1];
        slot.m_byType = rec.m_byType;
        slot.m_dwBaud = rec.m_dwBaud;
        slot.m_byReserved = rec.m_byReserved;
        slot.m_byProtocol = rec.m_byProtocol;
        return 1;
    }
    // Only a DIRECT record reaches the port 2 slot. A MODEM record numbered 2 goes on to the
    // append path, and InitPorts then passes over it because the fixed slot has already opened
    // that driver.
    if (rec.m_byType == COMM_TYPE_DIRECT && rec.m_wNumber == 2)
    {
        CCommEntry& slot = m_Entries[kSlotSerial2];
        slot.m_byType = COMM_TYPE_DIRECT;
        slot.m_dwBaud = rec.m_dwBaud;
        slot.m_byReserved = rec.m_byReserved;
        slot.m_byProtocol = rec.m_byProtocol;
        return 1;
    }
    if (rec.m_byType == COMM_TYPE_TCPIP && rec.m_byProtocol == COMM_PROTOCOL_KEST && m_bKestTcpReplaced == 0)
    {
        // The first such record replaces the default one, port number included; later ones are
        // appended. If 4000 and then 4001 are offered, 4000 takes this slot in place of 3001 and
        // 4001 goes to index 4 of a table that held four.
        m_Entries[kSlotKestTcp] = rec;
        m_bKestTcpReplaced = 1;
        return m_nEntries < COMM_MAX_ENTRIES ? 1 : 0;
    }
    if (rec.m_byType == COMM_TYPE_UDPIP && rec.m_byProtocol == COMM_PROTOCOL_DSC && m_bDiscoveryReplaced == 0)
    {
        m_Entries[kSlotDiscovery] = rec;
        m_bDiscoveryReplaced = 1;
        return m_nEntries < COMM_MAX_ENTRIES ? 1 : 0;
    }
    // A configuration read again offers the records it gave before: those are held already.
    for (int i = 0; i < m_nEntries; i++)
        if (m_Entries[i].SameAs(rec))
            return m_nEntries < COMM_MAX_ENTRIES ? 1 : 0;
    // This test comes after the search for an equal record, so a record already held is not
    // reported as dropped when the table is full.
    if (m_nEntries >= COMM_MAX_ENTRIES)
    {
        ReportDroppedEntry(rec);
        return 0;
    }
    m_Entries[m_nEntries++] = rec;
    return m_nEntries < COMM_MAX_ENTRIES ? 1 : 0;
}

void CComm::ReportDroppedEntry(const CCommEntry& rec)
{
    // The longest text these names and a 16-bit port number can give, such as "PORT DIRECT 65535
    // DEBUG dropped: the port table is full", has 55 characters and fits. A longer name would be
    // cut by snprintf, not overrun the buffer.
    char szText[kDroppedTextSize];
    snprintf(szText, sizeof szText, "PORT %s %u %s dropped: the port table is full",
             CCommEntry::TypeName(rec.m_byType), static_cast<unsigned>(rec.m_wNumber),
             CCommEntry::ProtocolName(rec.m_byProtocol));
    mon_printf("%s\n\r", szText);
    if (g_SystemManager.IsCardReady())
    {
        g_Log.AddEntry(kLogConfiguration, szText);
        return;
    }
    // An empty first character marks a free line. Once all four are taken, a further refusal
    // appears on the console only. InitPorts logs the lines and frees them.
    for (char* szKept : m_aszDropped)
        if (szKept[0] == '\0')
        {
            memcpy(szKept, szText, sizeof szText);
            return;
        }
}

CCommEntry* CComm::GetEntry(int nIndex)
{
    if (nIndex < 0 || nIndex >= m_nEntries)
        return nullptr;
    // The pointer leads into the table itself, so a write through it changes the record; InitModem
    // sets the port type this way.
    return &m_Entries[nIndex];
}

void CComm::SetKestMultiplier(unsigned char byMultiplier)
{
    // This call touches no stack. InitNetworkPorts copies the value into each TCP Kest stack as it
    // binds it.
    m_byKestMultiplier = byMultiplier == 0 ? 1 : byMultiplier;
}

void CComm::NotifyKestTimeout()
{
    // The constructor zeroes the group and ThreadX gives it a nonzero id on creation, so a
    // time-out that comes before Initialize is ignored.
    if (m_RxEventFlags.tx_event_flags_group_id != 0)
        tx_event_flags_set(&m_RxEventFlags, COMM_KEST_TIMEOUT_EVENT, TX_OR);
}

void CComm::DebugSerialPort(bool bRestore)
{
    const uint32_t dwPort1 = bRestore ? UART0_BASE : UART1_BASE;
    const uint32_t dwPort2 = bRestore ? UART1_BASE : UART0_BASE;
    // Leaves when the wanted state already holds. Restoring while nothing is exchanged compares
    // true with true and returns; exchanging in that state compares false with true and goes on.
    if (bRestore == (m_bConsoleSwapped == 0))
        return;
    // The interrupt dispatcher chooses the driver by its UART: no interrupt between the two.
    const uint32_t dwEnable = mon_getdcr(kUicEnable);
    mon_setdcr(kUicEnable, 0);
    m_SerialDriver[0].m_pUart = dwPort1;
    m_SerialDriver[1].m_pUart = dwPort2;
    mon_setdcr(kUicEnable, dwEnable);
    mon_docommand(bRestore ? "idev -d1 console" : "idev -d0 console", 0);
    m_bConsoleSwapped = bRestore ? 0 : 1;
}

// Runs once, at the start of the thread and before its loop. It settles the rate of each serial
// record and gives each driver to at most one stack.
void CComm::InitPorts()
{
    for (char* szKept : m_aszDropped)
        if (szKept[0] != '\0')
        {
            g_Log.AddEntry(kLogConfiguration, szKept);
            szKept[0] = '\0';
        }
    // The matching call with 255 stands at the end of the method, so the code between them must
    // not return early.
    mon_enawatchdog(0);
    const uint8_t byAddress = static_cast<uint8_t>(g_Peripheral.m_Address.GetAddress());
    if (byAddress == 0)
        m_Entries[kSlotSerial1].m_byProtocol = COMM_PROTOCOL_DEBUG;
    else if (byAddress == 255)
    {
        g_Enet.SetAuthentication(false);
        g_ConfigFile.ToFile(nullptr, 0);
    }
    // Read after the address 255 branch, so that the login setting includes what SetAuthentication
    // did there.
    const bool bLogin = g_Enet.m_bAuthentication != 0;

    for (int i = 0; i < m_nEntries; i++)
    {
        CCommEntry& entry = m_Entries[i];
        if (entry.m_byType != COMM_TYPE_DIRECT && entry.m_byType != COMM_TYPE_MODEM)
            continue;
        // A rate outside the list is treated as automatic: 14400 on a Kest record for port 1 ends
        // up as 115200.
        if (!IsSerialRate(entry.m_dwBaud))
            entry.m_dwBaud = COMM_BAUD_AUTO;
        if (entry.m_wNumber != 1 && entry.m_wNumber != 2)
        {
            entry.m_byType = COMM_TYPE_NONE;
            continue;
        }
        const int nDriver = entry.m_wNumber - 1;
        if (entry.m_wNumber == 1 && entry.m_byProtocol == COMM_PROTOCOL_TKR)
        {
            // Only the rate is settled for this protocol and the next one. The driver is not
            // opened here and no stack receives it.
            FillAutomatic(entry, 9600);
            continue;
        }
        if (entry.m_wNumber == 1 && entry.m_byProtocol == COMM_PROTOCOL_DV)
        {
            FillAutomatic(entry, 115200);
            continue;
        }
        // The first record of a port decides what runs on it; its driver is brought up once.
        if (m_abDriverOpen[nDriver])
            continue;
        m_abDriverOpen[nDriver] = true;
        CFynSerialDriver& driver = m_SerialDriver[nDriver];
        if (entry.m_wNumber == 1 && entry.m_byProtocol == COMM_PROTOCOL_DEBUG)
        {
            driver.Initialize(0, static_cast<int>(entry.m_dwBaud), kDataBits, kLineFlags, kRingSize);
            if (m_bModemPresent == 0)
            {
                m_MonitorSerialStack.ConfigureDriver(&driver);
                mon_docommand("idev -d0 console", 0);
            }
        }
        else if (entry.m_wNumber == 1)
        {
            FillAutomatic(entry, 115200);
            // Replaces the placeholder settings from the stack's constructor before the stack gets
            // its driver. The multiplier stays 1 on the serial port, whatever SetKestMultiplier
            // stored for TCP.
            m_KestSerialStack.m_DataLinkLayer.Configure(byAddress, false, bLogin, 1);
            driver.Initialize(0, static_cast<int>(entry.m_dwBaud), kDataBits, kLineFlags, kRingSize);
            if (byAddress == 1 && CheckForModem() != 0)
                m_bModemPresent = 1;
            m_KestSerialStack.ConfigureDriver(&driver);
            m_KestSerialStack.m_ApplicationLayer.m_byMultiplier = 1;
            m_KestSerialStack.m_ApplicationLayer.SetPortName("serial", entry.m_wNumber);
        }
        else if (entry.m_byProtocol == COMM_PROTOCOL_DEBUG &&
                 m_Entries[kSlotSerial1].m_byProtocol != COMM_PROTOCOL_DEBUG)
        {
            // There is one serial console stack, so port 2 gets it only when port 1 is not the
            // console. Otherwise a DEBUG record here falls through to real-time data, as happens
            // at address 0. The rate is 19200 whatever the record says.
            driver.Initialize(1, 19200, kDataBits, kLineFlags, kRingSize);
            m_MonitorSerialStack.ConfigureDriver(&driver);
            mon_docommand("idev -d1 console", 0);
        }
        else
        {
            // Every other protocol on serial port 2 is real-time data.
            FillAutomatic(entry, 19200);
            driver.Initialize(1, static_cast<int>(entry.m_dwBaud), kDataBits, kLineFlags, kRingSize);
            m_ERTDSerialStack.ConfigureDriver(&driver);
        }
    }
    mon_enawatchdog(255);
}

// Called by TryEthernet once the link is up. Records are taken in table order, so the fixed slots
// are served before appended ones when several compete for the same stack.
void CComm::InitNetworkPorts()
{
    mon_enawatchdog(0);
    const uint8_t byAddress = static_cast<uint8_t>(g_Peripheral.m_Address.GetAddress());
    const bool bLogin = g_Enet.m_bAuthentication != 0;
    for (int i = 0; i < m_nEntries; i++)
    {
        const CCommEntry& entry = m_Entries[i];
        if (entry.m_byType == COMM_TYPE_TCPIP && entry.m_byProtocol == COMM_PROTOCOL_DEBUG)
        {
            // One console stack: a second TCP console port would share it.
            if (m_bMonitorTcpBound == 0)
            {
                m_bMonitorTcpBound = 1;
                m_MonitorTcpStack.ConfigureDriver(entry.m_wNumber);
            }
            continue;
        }
        if (entry.m_byType == COMM_TYPE_UDPIP && entry.m_byProtocol == COMM_PROTOCOL_DSC)
        {
            // One responder: its Probe record serves one datagram at a time.
            if (m_bDiscoveryEnabled != 0 && m_bDiscoveryBound == 0)
            {
                m_bDiscoveryBound = 1;
                m_DiscoverUdpStack.ConfigureDriver(entry.m_wNumber);
            }
            continue;
        }
        if (entry.m_byProtocol == COMM_PROTOCOL_RTD)
        {
            // One stack of each kind: a second RTD record of a kind would have two transport
            // threads drive the same stack.
            if (entry.m_byType == COMM_TYPE_TCPIP && m_bErtdTcpBound == 0)
            {
                m_bErtdTcpBound = 1;
                m_ERTDTcpStack.ConfigureDriver(entry.m_wNumber);
            }
            else if (entry.m_byType == COMM_TYPE_UDPIP && m_bErtdUdpBound == 0)
            {
                m_bErtdUdpBound = 1;
                m_ERTDUdpStack.ConfigureDriver(entry.m_wNumber);
            }
            continue;
        }
        if (entry.m_byType != COMM_TYPE_TCPIP || entry.m_byProtocol != COMM_PROTOCOL_KEST)
            continue; // the other network protocols bind here once their stacks exist
        // Two TCP Kest stacks: a third TCP Kest port would share one with another port.
        CKestTcpStack* pStack = nullptr;
        bool bStart = false;
        if (m_bKestTcpBound == 0)
        {
            // The first TCP Kest record gets the stack whose serving thread starts at once; the
            // second waits for its first connection request. With 3001 in the fixed slot and 3002
            // appended, 3001 is the one started now.
            pStack = &m_KestTcpStack1;
            bStart = true;
            m_bKestTcpBound = 1;
        }
        else if (m_bKestTcp2Bound == 0)
        {
            pStack = &m_KestTcpStack2;
            m_bKestTcp2Bound = 1;
        }
        else
            continue;
        // The settings must be in place before ConfigureDriver, because the serving thread may
        // start inside that call and would otherwise work with the placeholders.
        pStack->m_DataLinkLayer.Configure(byAddress, false, bLogin, m_byKestMultiplier);
        pStack->m_ApplicationLayer.m_byMultiplier = m_byKestMultiplier;
        pStack->m_ApplicationLayer.SetPortName("TCP", entry.m_wNumber);
        pStack->ConfigureDriver(entry.m_wNumber, bStart);
    }
    mon_enawatchdog(255);
}

void CComm::TryEthernet()
{
    if (m_bNetworkUp != 0)
        return;
    // Zero means that no attempt is on record, so the first one is made without waiting. After an
    // attempt at 5000 the next is due at 5010. The subtraction is unsigned, so a clock set back to
    // 4990 gives a huge difference and the retry is due at once rather than held up.
    if (m_dwEthernetAttempt != 0 &&
        static_cast<uint32_t>(m_nLocalTime - m_dwEthernetAttempt) <= COMM_ETHERNET_RETRY_SECONDS)
        return;
    m_dwEthernetAttempt = m_nLocalTime;
    if (m_pfnEthernetLink != nullptr && m_pfnEthernetLink() == 0)
    {
        InitNetworkPorts();
        // Raised only after the ports have been handled, so IsNetworkUp does not report true while
        // binding is still going on. From then on TryEthernet returns at its first test.
        m_bNetworkUp = 1;
    }
}

void CComm::ServeSerialPorts()
{
    ULONG dwActual = 0;
    // Either flag ends the wait, and the flags are cleared before the stacks are drained, so a
    // byte that arrives during draining sets its flag again and the next wait returns at once. The
    // result is not examined: a wait that runs out does the same work as a wake.
    tx_event_flags_get(&m_RxEventFlags, COMM_RX_EVENT | COMM_KEST_TIMEOUT_EVENT, TX_OR_CLEAR, &dwActual,
                       kRxWaitTicks);
    m_nLocalTime = g_Peripheral.m_Clock.GetLocalTime(false);
    // Login time-outs expire in timer context; their lines are written here.
    m_KestSerialStack.m_ApplicationLayer.WritePendingTimeoutLog();
    m_KestTcpStack1.m_ApplicationLayer.WritePendingTimeoutLog();
    m_KestTcpStack2.m_ApplicationLayer.WritePendingTimeoutLog();
    // A serial transfer whose host went quiet ends here, also while the port stays silent.
    m_KestSerialStack.m_ApplicationLayer.Poll();
    // One wake drains every serial stack, one received byte per poll.
    while (m_KestSerialStack.Poll() != 0)
    {
    }
    while (m_DDSerialStack.Poll() != 0)
    {
    }
    // The console may sit on either port, so its stack is asked for the driver; real-time data
    // runs on port 2 only and is compared with that driver directly.
    if (!Tunnelled(m_MonitorSerialStack.Driver()))
        while (m_MonitorSerialStack.Poll() != 0)
        {
        }
    if (!Tunnelled(&m_SerialDriver[1]))
        while (m_ERTDSerialStack.Poll() != 0)
        {
        }
}

bool CComm::Tunnelled(const CSerialDriver* pDriver) const
{
    return g_DiagDB.m_bDDTunnel != 0 && pDriver == &m_SerialDriver[1];
}

void CComm::CommThreadProc(ULONG_PTR input)
{
    CComm* pThis = (CComm*)input;
    pThis->InitPorts();
    for (;;)
    {
        // The link attempt shares this thread with the serial stacks, so they are not served while
        // it runs. It comes before the wait, so the first attempt does not depend on received
        // bytes.
        pThis->TryEthernet();
        pThis->ServeSerialPorts();
    }
}
