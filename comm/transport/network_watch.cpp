// The idle wait of a server thread with its network self-test, link renegotiation and counter
// watch. Every line goes to the debug log, formatted into SERVER_LINE_SIZE bytes.
#include "network_watch.h"

#include "Managers.h"
#include "network_status.h"
#include "nx_ppc405_ether.h"

#include <cstdio>
#include <iterator>

// Decides when an idle server thread checks the network and what follows from the verdict.
// server_thread_entry calls WaitForConnection, which counts one-second sleeps and from time to
// time enters RunNetworkTest; a local address that stays silent leads on to ReconfigureEthernet,
// whose result comes back through bError and makes the wait renegotiate again on its next pass.
// syn_received cuts these steps short, so that a client need not sit out a whole test. The two
// globals below, the lock and the PHY are shared by the server threads, while the counter
// baselines live in the caller's vector.
uint8_t first_network_test = 1;
// In metres, a multiple of 10. It stays 0 until a first wait has ended, and up to then
// ReconfigureLocked turns down an estimate of 50 m or more.
int last_good_cable_length = 0;

namespace
{

// A plain function, so that a function pointer can hold the member call. bAbort has to travel on
// as a reference: a copy would freeze the flag at its value on entry.
int DefaultPing(unsigned long dwAddress, const bool& bAbort)
{
    return g_TraceRoute.Ping(dwAddress, 1, nullptr, bAbort);
}

void DefaultTraceRoute(unsigned long dwAddress, const bool& bAbort)
{
    g_TraceRoute.TraceRoute(dwAddress, 1, bAbort);
}

// The listen callback sets syn_received to 1 from the stack's thread; the ping and trace route
// read it between echoes through this view, so that they see it change.
static_assert(sizeof(bool) == sizeof(uint8_t), "syn_received is read as a bool");
// Hands out the live byte and not a copy, so a bAbort taken before a loop shows a request that
// arrives in the middle of it. The record must outlive the reference, and syn_received may hold
// only 0 or 1, the two values a bool can have.
const bool& AbortFlag(const SERVER_THREAD_STRUCT* pRecord)
{
    return *reinterpret_cast<const bool*>(&pRecord->syn_received);
}

void LogLine(const char* szText, bool bTimestamp = true)
{
    ServerLog(szText, bTimestamp);
}

// szFormat must hold exactly one %d, which takes the port. Text too long for szLine is cut by
// snprintf.
void LogPort(const SERVER_THREAD_STRUCT* pRecord, const char* szFormat)
{
    char szLine[SERVER_LINE_SIZE];
    snprintf(szLine, sizeof szLine, szFormat, static_cast<int>(pRecord->port));
    LogLine(szLine);
}

void LogCableLength(int nMetres)
{
    char szLine[SERVER_LINE_SIZE];
    snprintf(szLine, sizeof szLine, "Estimated Cable Length (resolution 10m) %dm\r\n", nMetres);
    LogLine(szLine);
}

// Renegotiations run one at a time over the ten server threads: they share one PHY.
TX_MUTEX s_ReconfigureMutex;

} // namespace

// RunNetworkTest and ReconfigureLocked both read 0 as silence and any other value as an answer, so
// a replacement has to keep to that. It should also return soon after bAbort turns true, or a
// waiting client is held up.
int (*g_pfnNetworkPing)(unsigned long dwAddress, const bool& bAbort) = DefaultPing;
void (*g_pfnNetworkTraceRoute)(unsigned long dwAddress, const bool& bAbort) = DefaultTraceRoute;

// The member's name serves as display name and as address, so the two cannot drift apart:
// IP_ROW(nx_ip_pings_sent) gives the text "nx_ip_pings_sent", a last value of 0 and the address of
// that field in g_Enet.m_IP. CheckDebugVars compares against this exact text when it is given a
// name.
#define IP_ROW(member) {#member, 0, &g_Enet.m_IP.member}
#define DRIVER_ROW(text, counter) {text, 0, &counter}

// Appends without clearing, so a second call on the same vector would double its rows. The rows
// point at the live counters but carry their own last values, which lets several threads watch one
// counter without disturbing each other's differences.
void CreateDebugVars(std::vector<DebugVar>& vars)
{
    const DebugVar aRows[] = {
        IP_ROW(nx_ip_pings_received),
        IP_ROW(nx_ip_pings_responded_to),
        IP_ROW(nx_ip_pings_sent),
        IP_ROW(nx_ip_ping_timeouts),
        IP_ROW(nx_ip_ping_threads_suspended),
        IP_ROW(nx_ip_ping_responses_received),
        IP_ROW(nx_ip_packets_forwarded),
        IP_ROW(nx_ip_packets_reassembled),
        IP_ROW(nx_ip_reassembly_failures),
        IP_ROW(nx_ip_invalid_packets),
        IP_ROW(nx_ip_invalid_transmit_packets),
        IP_ROW(nx_ip_invalid_receive_address),
        IP_ROW(nx_ip_unknown_protocols_received),
        IP_ROW(nx_ip_transmit_resource_errors_1),
        IP_ROW(nx_ip_transmit_resource_errors_2),
        IP_ROW(nx_ip_transmit_resource_errors_3),
        IP_ROW(nx_ip_transmit_resource_errors_4),
        IP_ROW(nx_ip_transmit_resource_errors_5),
        IP_ROW(nx_ip_transmit_resource_errors_6),
        IP_ROW(nx_ip_transmit_resource_errors_7),
        IP_ROW(nx_ip_transmit_no_route_errors),
        IP_ROW(nx_ip_receive_packets_dropped),
        IP_ROW(nx_ip_receive_checksum_errors),
        IP_ROW(nx_ip_send_packets_dropped),
        IP_ROW(nx_ip_total_fragment_requests),
        IP_ROW(nx_ip_successful_fragment_requests),
        IP_ROW(nx_ip_fragment_failures),
        IP_ROW(nx_ip_total_fragments_sent),
        IP_ROW(nx_ip_total_fragments_received),
        IP_ROW(nx_ip_arp_requests_sent),
        IP_ROW(nx_ip_arp_requests_received),
        IP_ROW(nx_ip_arp_responses_sent),
        IP_ROW(nx_ip_arp_responses_received),
        IP_ROW(nx_ip_arp_aged_entries),
        IP_ROW(nx_ip_arp_invalid_messages),
        IP_ROW(nx_ip_arp_static_entries),
        IP_ROW(nx_ip_udp_packets_sent),
        IP_ROW(nx_ip_udp_packets_received),
        IP_ROW(nx_ip_udp_invalid_packets),
        IP_ROW(nx_ip_udp_no_port_for_delivery),
        IP_ROW(nx_ip_udp_receive_packets_dropped),
        IP_ROW(nx_ip_udp_checksum_errors),
        IP_ROW(nx_ip_tcp_packets_sent),
        IP_ROW(nx_ip_tcp_packets_received),
        IP_ROW(nx_ip_tcp_invalid_packets),
        IP_ROW(nx_ip_tcp_receive_packets_dropped),
        IP_ROW(nx_ip_tcp_checksum_errors),
        IP_ROW(nx_ip_tcp_connections),
        IP_ROW(nx_ip_tcp_passive_connections),
        IP_ROW(nx_ip_tcp_active_connections),
        IP_ROW(nx_ip_tcp_disconnections),
        IP_ROW(nx_ip_tcp_connections_dropped),
        IP_ROW(nx_ip_tcp_retransmit_packets),
        IP_ROW(nx_ip_tcp_resets_received),
        IP_ROW(nx_ip_tcp_resets_sent),
        IP_ROW(nx_ip_icmp_total_messages_received),
        IP_ROW(nx_ip_icmp_checksum_errors),
        IP_ROW(nx_ip_icmp_invalid_packets),
        IP_ROW(nx_ip_icmp_unhandled_messages),
        IP_ROW(nx_ip_igmp_invalid_packets),
        IP_ROW(nx_ip_igmp_reports_sent),
        IP_ROW(nx_ip_igmp_queries_received),
        IP_ROW(nx_ip_igmp_checksum_errors),
        IP_ROW(nx_ip_igmp_groups_joined),
        IP_ROW(nx_ip_rarp_requests_sent),
        IP_ROW(nx_ip_rarp_responses_received),
        IP_ROW(nx_ip_rarp_invalid_messages),
        DRIVER_ROW("EMAC RX: FIFO Overrun Error", g_rxOverrunError),
        DRIVER_ROW("EMAC RX: Pause Packet Received", g_rxPausePacket),
        DRIVER_ROW("EMAC RX: Bad Packet", g_rxBadPacket),
        DRIVER_ROW("EMAC RX: Runt Packet", g_rxRuntPacket),
        DRIVER_ROW("EMAC RX: Short Event", g_rxShortEvent),
        DRIVER_ROW("EMAC RX: Alignment Error", g_rxAlignmentError),
        DRIVER_ROW("EMAC RX: Bad FCS", g_rxBadFCS),
        DRIVER_ROW("EMAC RX: Packet Too Long", g_rxPacketTooLong),
        DRIVER_ROW("EMAC RX: Out of Range Error", g_rxOutOfRangeError),
        DRIVER_ROW("EMAC RX: In Range Error", g_rxInRangeError),
        DRIVER_ROW("EMAC RX: Over Max MTU", g_rxOverMTU),
        DRIVER_ROW("EMAC RX: Dropped Packet", g_rxDroppedPacket),
        DRIVER_ROW("EMAC TX: Bad FCS", g_txBadFCS),
        DRIVER_ROW("EMAC TX: Bad Previous Packet", g_txBadPreviousPacket),
        DRIVER_ROW("EMAC TX: Loss of Carrier Sense", g_txLossOfCarrierSense),
        DRIVER_ROW("EMAC TX: Excessive Deferral", g_txExcessiveDeferral),
        DRIVER_ROW("EMAC TX: Excessive Collisions", g_txExcessiveCollisions),
        DRIVER_ROW("EMAC TX: Late Collision", g_txLateCollision),
        DRIVER_ROW("EMAC TX: Multiple Collision", g_txMultipleCollision),
        DRIVER_ROW("EMAC TX: Single Collision", g_txSingleCollision),
        DRIVER_ROW("EMAC TX: FIFO Underrun", g_txUnderrun),
        DRIVER_ROW("EMAC TX: Signal Quality Error", g_txSignalQualityError),
        DRIVER_ROW("EMAC IRQ: Overrun", g_emacIsr_Overrun),
        DRIVER_ROW("EMAC IRQ: Pause Packet", g_emacIsr_PausePacket),
        DRIVER_ROW("EMAC IRQ: Bad Packet", g_emacIsr_BadPacket),
        DRIVER_ROW("EMAC IRQ: Runt Packet", g_emacIsr_RuntPacket),
        DRIVER_ROW("EMAC IRQ: Short Event", g_emacIsr_ShortEvent),
        DRIVER_ROW("EMAC IRQ: Alignment Error", g_emacIsr_AlignmentError),
        DRIVER_ROW("EMAC IRQ: Bad FCS", g_emacIsr_BadFCS),
        DRIVER_ROW("EMAC IRQ: Packet Too Long Error", g_emacIsr_PacketTooLongError),
        DRIVER_ROW("EMAC IRQ: Out of Range Error", g_emacIsr_OutOfRangeError),
        DRIVER_ROW("EMAC IRQ: In Range Error", g_emacIsr_InRangeError),
        DRIVER_ROW("EMAC IRQ: Dead Bit Dependent Mode", g_emacIsr_DeadBitDependentMode),
        DRIVER_ROW("EMAC IRQ: Dead Bit 0", g_emacIsr_DeadBit0),
        DRIVER_ROW("EMAC IRQ: SQE Error 0", g_emacIsr_SQEError0),
        DRIVER_ROW("EMAC IRQ: Transmit Error 0", g_emacIsr_TransmitError0),
        DRIVER_ROW("EMAC IRQ: Dead Bit 1", g_emacIsr_DeadBit1),
        DRIVER_ROW("EMAC IRQ: SQE Error 1", g_emacIsr_SQEError1),
        DRIVER_ROW("EMAC IRQ: TransmitError 1", g_emacIsr_TransmitError1),
        DRIVER_ROW("EMAC IRQ: MMA Operation Succeeded", g_emacIsr_MMAOperationSucceeded),
        DRIVER_ROW("EMAC IRQ: MMA Operation Failed", g_emacIsr_MMAOperationFailed),
        DRIVER_ROW("MAL IRQ: TX Descriptor Error", g_malISR_txde),
        DRIVER_ROW("MAL IRQ: RX Descriptor Error", g_malISR_rxde),
        DRIVER_ROW("MAL IRQ: RX System Error", g_malISR_Serr_rx),
        DRIVER_ROW("MAL IRQ: TX System Error", g_malISR_Serr_tx),
        DRIVER_ROW("MAL IRQ: System Error PLB", g_malISR_plb),
        DRIVER_ROW("PHY ERR: Remote Fault", g_phyRemoteFault),
        DRIVER_ROW("PHY ERR: Jabber Detect", g_phyJabberDetect),
        DRIVER_ROW("PHY ERR: RX Err Counter", g_phyReceiveErrorCounter),
    };
    // Adding or dropping a row stops the build here until the number is changed too, which keeps
    // it in step with the count given in the header.
    static_assert(sizeof aRows / sizeof aRows[0] == 116, "the watch has 116 counters");
    vars.insert(vars.end(), std::begin(aRows), std::end(aRows));
}

// The iterator must point at a row, not at end(). A counter that has not moved costs one
// comparison and logs nothing.
unsigned CompareDebugVar(SERVER_THREAD_STRUCT* pRecord, std::vector<DebugVar>::iterator& it, bool bPrint)
{
    // Read once, so that the test, the printed value and the difference agree even if the driver
    // counts on meanwhile.
    const uint32_t dwValue = *it->counter;
    if (dwValue == it->last_value)
        return 0;
    if (!bPrint)
    {
        // Taking the value in silently sets the baseline: a counter that stood at 40 after
        // start-up is stored as 40, so a later 42 is logged as (+2) and not as (+42).
        it->last_value = dwValue;
        return 0;
    }
    char szLine[SERVER_LINE_SIZE];
    // The subtraction runs in 32 unsigned bits and so survives a wrap: a last value of 0xFFFFFFFE
    // and a current value of 1 give 3. In the plain case, 10 followed by 13 ends the line with "=
    // 13 (+3)".
    const int nLength = snprintf(szLine, sizeof szLine, "%d: %s = %d (+%d)\r\n", static_cast<int>(pRecord->port),
                                 it->name.c_str(), static_cast<int>(dwValue),
                                 static_cast<int>(static_cast<int32_t>(dwValue - it->last_value)));
    LogLine(szLine);
    // The counter may have moved meanwhile: the next comparison starts from where it is now.
    it->last_value = *it->counter;
    if (nLength < 0)
        return 0;
    // snprintf returns the length the full text would have had. If the text was cut, only sizeof
    // szLine - 1 characters were logged, and that number is returned instead.
    return static_cast<unsigned>(nLength) < sizeof szLine ? static_cast<unsigned>(nLength) : sizeof szLine - 1;
}

// WaitForConnection uses the total to learn whether anything was printed. It is 0 when bPrint is
// off, even if counters moved, and also when no row has the given name.
unsigned CheckDebugVars(SERVER_THREAD_STRUCT* pRecord, std::vector<DebugVar>& vars, bool bPrint, std::string name)
{
    unsigned nTotal = 0;
    for (auto it = vars.begin(); it != vars.end(); ++it)
    {
        if (name.empty())
            nTotal += CompareDebugVar(pRecord, it, bPrint);
        else if (it->name == name)
            return CompareDebugVar(pRecord, it, bPrint);
    }
    return nTotal;
}

namespace
{

// Must run with s_ReconfigureMutex held. Negotiation result, cable estimate and pings are judged
// in that order, and the first that fails ends the function with true, so pings go out only over a
// link that has passed the other two.
bool ReconfigureLocked(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                       int nLastGoodCableLength)
{
    char szLine[SERVER_LINE_SIZE];
    const int nResult = nx_negotiate_link_speed_and_configure();
    if (nResult < 0)
    {
        snprintf(szLine, sizeof szLine, "FAILED to Reconfigure Ethernet. err=%d\r\n\r\n", nResult);
        LogLine(szLine);
        return true;
    }
    // 1 is the timeout result. A value that is neither negative nor 1 goes on as a success.
    if (nResult == 1)
    {
        LogLine("Auto-negotiation has FAILED (timeout). Link should transition down.\r\n\r\n");
        return true;
    }
    // The PHY's estimate counts in steps of 10 m: a reading of 4 becomes 40 m.
    const int nLength = 10 * nx_get_phy_estimated_cable_length();
    LogLine("Auto-negotiation says it succeeded...\r\n");
    LogCableLength(nLength);
    snprintf(szLine, sizeof szLine, "Last Known Good Connection Estimated Cable Length was %dm\r\n",
             nLastGoodCableLength);
    LogLine(szLine);
    // Both conditions must hold to reject the link. With a last good length of 30 m, a reading of
    // 60 m is rejected, while 40 m goes on to the pings because it is under 50. With a last good
    // length of 80 m, a reading of 70 m passes since it is no longer than before.
    if (nLength > nLastGoodCableLength && nLength >= 50)
    {
        LogLine("Don't trust a cable reading > the last known good one. If it is greater, check if it is under "
                "50. Seen this with false positives. Keep trying.\r\n\n");
        return true;
    }
    LogLine("Attempting to ping something...\r\n");
    const bool& bAbort = AbortFlag(pRecord);
    // One silent address is enough to fail the link. If no ping is sent, because the list holds
    // just the outside address or a request is already waiting, the link is judged on the
    // negotiation and the cable estimate alone.
    for (uint32_t dwAddress : testAddresses)
    {
        // The outside address proves nothing about the link: a sign without outside access
        // would renegotiate forever.
        if (bAbort || dwAddress == NETWORK_OUTSIDE_ADDRESS)
            break;
        // A ping cut short by a connection request is no verdict on the link.
        if (g_pfnNetworkPing(dwAddress, bAbort) == 0 && !bAbort)
            return true;
    }
    LogLine("Link should be good...\r\n\n");
    return false;
}

} // namespace

// The lock is held through the negotiation and the pings that follow, so another server thread
// cannot restart the PHY while this one is still judging it.
bool ReconfigureEthernet(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                         int nLastGoodCableLength)
{
    // The first caller creates the lock (the server threads never preempt one another while they
    // wait, threshold 1, so it does so alone). The kernel itself says whether it holds the lock,
    // so a kernel started afresh, as the in-process tests start one, gets it made again.
    if (tx_mutex_info_get(&s_ReconfigureMutex, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) !=
        TX_SUCCESS)
        tx_mutex_create(&s_ReconfigureMutex, "network test mutex", TX_NO_INHERIT);
    // A connection request aborts the wait for the lock: the link stays as it was judged.
    if (tx_mutex_get(&s_ReconfigureMutex, TX_WAIT_FOREVER) != TX_SUCCESS)
        return true;
    const bool bFailed = ReconfigureLocked(pRecord, testAddresses, nLastGoodCableLength);
    tx_mutex_put(&s_ReconfigureMutex);
    return bFailed;
}

namespace
{

// The self-test proper: the ARP table, one ping per test address until one fails, the trace
// route, with the counters logged after each step when bDebug is on.
void RunNetworkTest(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                    std::vector<DebugVar>& vars, bool& bError, bool bDebug)
{
    char szLine[SERVER_LINE_SIZE];
    const int nPort = static_cast<int>(pRecord->port);
    // The end of the start-up screens sets off the first test, not idle time, hence the 0 minutes
    // in its line.
    snprintf(szLine, sizeof szLine, "%d: No activity for %d mins. Running network testing.\r\n", nPort,
             first_network_test != 0 ? 0 : static_cast<int>(g_Enet.m_dwPingInterval));
    LogLine(szLine);
    // Cleared before the pings, because the flag is shared: while this thread waits for an echo,
    // another server thread would otherwise take the first test for its own as well. From here on
    // counter changes are logged too.
    first_network_test = 0;
    if (bDebug)
        PrintArpCache();
    const bool& bAbort = AbortFlag(pRecord);
    for (uint32_t dwAddress : testAddresses)
    {
        // Checked again before each address, so a request that came while the counters were being
        // logged starts no further ping.
        if (bAbort)
            break;
        const int nAnswered = g_pfnNetworkPing(dwAddress, bAbort);
        if (bDebug)
        {
            LogLine("\r\n", false);
            CheckDebugVars(pRecord, vars, true, "");
            LogLine("\r\n", false);
        }
        if (nAnswered != 0)
            continue;
        // A connection request that cut the ping short says nothing about the link.
        if (bAbort)
            break;
        if (dwAddress == NETWORK_OUTSIDE_ADDRESS)
        {
            snprintf(szLine, sizeof szLine, "%d: No answer from outside the local network.\r\n", nPort);
            LogLine(szLine);
            break;
        }
        snprintf(szLine, sizeof szLine, "%d: TEST FAILED. Reconfiguring Ethernet.\r\n", nPort);
        LogLine(szLine);
        // The loop ends after this whatever the result, since ReconfigureEthernet pings the list
        // again itself. If the link has recovered bError becomes false; if not, the next pass of
        // WaitForConnection renegotiates once more.
        bError = ReconfigureEthernet(pRecord, testAddresses, last_good_cable_length);
        break;
    }
    // back() on an empty vector is undefined, hence the second condition. The list that
    // server_thread_entry builds ends with the outside address, so that is where the trace route
    // is aimed.
    if (bDebug && !testAddresses.empty())
    {
        g_pfnNetworkTraceRoute(testAddresses.back(), bAbort);
        LogLine("\r\n", false);
        CheckDebugVars(pRecord, vars, true, "");
        LogLine("\r\n", false);
    }
    snprintf(szLine, sizeof szLine, "%d: Network testing completed.\r\n\r\n", nPort);
    LogLine(szLine);
}

} // namespace

// Returns at once if syn_received is already set, but still takes the cable length and clears
// bError on the way out. It leaves syn_received as it is; the caller resets it.
void WaitForConnection(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>& testAddresses,
                       std::vector<DebugVar>& vars, bool& bError)
{
    const bool bDebug = g_Enet.m_bNetworkDebug != 0;
    // In passes of about one second: an interval of 5 minutes gives 300. The setting is read once
    // per wait, so a change counts from the next wait on.
    const uint32_t dwLimit = g_Enet.m_dwPingInterval * 60;
    uint32_t dwIdle = 0;
    while (pRecord->syn_received == 0)
    {
        // While the flag stays true the link is renegotiated on each pass, without regard to the
        // ping interval. The flag may come from the last connection of this thread or from a test
        // in this wait.
        if (bError)
        {
            LogPort(pRecord, "%d: There was an error previously detected. Reconfiguring Ethernet.\r\n");
            bError = ReconfigureEthernet(pRecord, testAddresses, last_good_cable_length);
        }
        // True on the first pass only. A test also sets dwIdle to 0, but the increment below makes
        // it 1 before the next pass, so the line is logged once per wait.
        if (dwIdle == 0)
            LogPort(pRecord,
                    "%d: No detected pending connection. SLEEPING thread and re-checking. 1s intervals.\r\n\n");
        // An interval of 0 turns off the self-test and the counter watch. Without this condition a
        // limit of 0 would equal dwIdle on the first pass and start a test at once.
        if (dwLimit != 0)
        {
            // Before the first test this call only moves the baselines and returns 0, so start-up
            // traffic leaves neither lines nor blank lines in the log.
            if (bDebug && CheckDebugVars(pRecord, vars, first_network_test == 0, "") != 0)
                LogLine("\r\n", false);
            // With a limit of 300, passes see dwIdle run from 0 to 300, so the test comes after
            // 300 sleeps. It then restarts at 0 and is raised to 1 before the next sleep, which
            // again puts 300 sleeps before the following test.
            if (dwIdle == dwLimit || (first_network_test != 0 && g_Display.m_bBootDone != 0))
            {
                dwIdle = 0;
                RunNetworkTest(pRecord, testAddresses, vars, bError, bDebug);
            }
        }
        dwIdle++;
        // A request that came during the test is served at once.
        if (pRecord->syn_received != 0)
            break;
        // A result other than TX_SUCCESS means the sleep was cut short.
        // server_thread_listen_callback does this when a request arrives, so the wait ends without
        // using up the second.
        if (tx_thread_sleep(100) != TX_SUCCESS)
        {
            LogPort(pRecord, "%d: Sleeping thread woken by NetX.\r\n");
            break;
        }
    }
    // The reading becomes the yardstick for later estimates of all the server threads, as the
    // variable is shared. It is taken here, after the wait, and not after a renegotiation, whose
    // own reading is still in doubt.
    last_good_cable_length = 10 * nx_get_phy_estimated_cable_length();
    LogCableLength(last_good_cable_length);
    // A flag raised during this wait ends here. What the next wait finds set comes from the
    // accept, serve and close steps in server_thread_entry.
    bError = false;
}
