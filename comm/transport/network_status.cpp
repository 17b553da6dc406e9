// Network status printouts: text blocks formatted into 512 bytes and written to the debug log.
#include "network_status.h"

#include "Managers.h"
#include "nx_ppc405_ether.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns NetX counters, peer addresses, the ARP cache and the PHY's speed and duplex codes into
// readable text. The Print functions query the stack, build their lines in a CBlock on the
// caller's stack and pass it to ServerLog. That goes to g_pfnServerLogWrite while this pointer is
// set, else to the debug logger. The two link functions return their text instead of logging it.
void (*g_pfnServerLogWrite)(const char* szText, bool bTimestamp) = nullptr;

// The hook replaces the debug logger rather than adding to it: with a hook set, nothing from here
// reaches g_Log.
void ServerLog(const char* szText, bool bTimestamp)
{
    if (g_pfnServerLogWrite != nullptr)
    {
        g_pfnServerLogWrite(szText, bTimestamp);
        return;
    }
    g_Log.m_DebugLogger.Write(std::string(szText), bTimestamp);
}

namespace
{

// A text block of SERVER_BLOCK_SIZE bytes; each piece is appended only as far as it has room.
class CBlock
{
  public:
    CBlock() : m_nLength(0) { m_szText[0] = '\0'; }

    // Keeps m_nLength at most one less than the buffer size, so the text stays terminated. The
    // format attribute counts the hidden this as argument 1, which makes szFormat number 2.
    void Append(const char* szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        const size_t nRoom = sizeof m_szText - m_nLength;
        // One byte left is the terminator's, so the block is full and further pieces are dropped.
        if (nRoom <= 1)
            return;
        va_list args;
        va_start(args, szFormat);
        const int n = vsnprintf(m_szText + m_nLength, nRoom, szFormat, args);
        va_end(args);
        // vsnprintf returns the length the whole piece needed, not what was written. With 10 bytes
        // of room and a piece of 25, only 9 characters went in, so the length grows by 9.
        if (n > 0)
            m_nLength += static_cast<size_t>(n) < nRoom ? static_cast<size_t>(n) : nRoom - 1;
    }
    // The room includes the terminator's byte: an empty block reports its full size.
    size_t Room() const { return sizeof m_szText - m_nLength; }
    void Clear()
    {
        m_nLength = 0;
        m_szText[0] = '\0';
    }
    const char* Text() const { return m_szText; }

  private:
    char m_szText[SERVER_BLOCK_SIZE];
    size_t m_nLength;
};

// The table follows the order of NetX's state numbers from NX_TCP_CLOSED to NX_TCP_LAST_ACK. Each
// text brings its own line end, so the caller's format has none; a state outside the range gives
// an empty text.
const char* StateText(ULONG dwState)
{
    static const char* const s_aszStates[] = {"CLOSED\r\n",       "LISTEN_STATE\r\n", "SYN_SENT\r\n",
                                              "SYN_RECEIVED\r\n", "ESTABLISHED\r\n",  "CLOSE_WAIT\r\n",
                                              "FIN_WAIT_1\r\n",   "FIN_WAIT_2\r\n",   "CLOSING\r\n",
                                              "TIMED_WAIT\r\n",   "LAST_ACK\r\n"};
    if (dwState < NX_TCP_CLOSED || dwState > NX_TCP_LAST_ACK)
        return "";
    return s_aszStates[dwState - NX_TCP_CLOSED];
}

// Octet(0x12345678, 16) gives 0x34, printed as 52.
int Octet(ULONG dwValue, int nShift)
{
    return static_cast<int>((dwValue >> nShift) & 0xFF);
}

} // namespace

// Brief output is the state line alone; otherwise a heading precedes it and the ten counters
// follow. A failed query logs one line naming the port.
void PrintSocketStats(SERVER_THREAD_STRUCT* pRecord, bool bBrief)
{
    const int nPort = static_cast<int>(pRecord->port);
    ULONG adwValue[11] = {};
    CBlock block;
    const UINT nStatus = nx_tcp_socket_info_get(&pRecord->socket, &adwValue[0], &adwValue[1], &adwValue[2],
                                                &adwValue[3], &adwValue[4], &adwValue[5], &adwValue[6],
                                                &adwValue[7], &adwValue[8], &adwValue[9], &adwValue[10]);
    if (nStatus != NX_SUCCESS)
    {
        block.Append("%d: Failed to retrieve socket stats!\r\n", nPort);
        ServerLog(block.Text(), true);
        return;
    }
    if (!bBrief)
        block.Append("%d: TCP Socket Stats\r\n", nPort);
    block.Append("%d: tcp_socket_state         = %s", nPort, StateText(adwValue[7]));
    if (!bBrief)
    {
        // nIndex is the position among the values of nx_tcp_socket_info_get. It skips 7, the
        // state, which is already printed as text.
        static const struct
        {
            const char* szFormat;
            int nIndex;
        } s_aLines[] = {
            {"%d: tcp_packets_sent         = %d\r\n", 0}, {"%d: tcp_bytes_sent           = %d\r\n", 1},
            {"%d: tcp_packets_received     = %d\r\n", 2}, {"%d: tcp_bytes_received       = %d\r\n", 3},
            {"%d: tcp_retransmit_packets   = %d\r\n", 4}, {"%d: tcp_packets_queued       = %d\r\n", 5},
            {"%d: tcp_checksum_errors      = %d\r\n", 6}, {"%d: tcp_transmit_queue_depth = %d\r\n", 8},
            {"%d: tcp_transmit_window      = %d\r\n", 9}, {"%d: tcp_receive_window       = %d\r\n", 10},
        };
        for (const auto& line : s_aLines)
            block.Append(line.szFormat, nPort, static_cast<int>(adwValue[line.nIndex]));
    }
    ServerLog(block.Text(), true);
}

void PrintTCPSocketClient(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>&)
{
    const int nPort = static_cast<int>(pRecord->port);
    ULONG dwAddress = 0;
    ULONG dwPeerPort = 0;
    CBlock block;
    if (nx_tcp_socket_peer_info_get(&pRecord->socket, &dwAddress, &dwPeerPort) != NX_SUCCESS)
        block.Append("%d: Failed to retrieve client stats!\r\n", nPort);
    else
        block.Append("%d: client = %d.%d.%d.%d:%d\r\n", nPort, Octet(dwAddress, 24), Octet(dwAddress, 16),
                     Octet(dwAddress, 8), Octet(dwAddress, 0), static_cast<int>(dwPeerPort));
    ServerLog(block.Text(), true);
}

void PrintArpCache(void)
{
    // The walk takes no lock; it reads the stack's own list in place.
    NX_IP* pIp = g_Enet.IpInstance();
    CBlock block;
    block.Append("\r\nInternet Address        Physical Address\r\n");
    // The count, read again after each entry, bounds the walk.
    NX_ARP* pEntry = pIp->nx_ip_arp_dynamic_list;
    for (ULONG i = 0; pEntry != nullptr && i < pIp->nx_ip_arp_dynamic_active_count; i++)
    {
        const ULONG dwIp = pEntry->nx_arp_ip_address;
        // The upper word holds the first two bytes of the physical address and the lower word the
        // other four: 0x1122 and 0x33445566 print as 11-22-33-44-55-66.
        const ULONG dwMsw = pEntry->nx_arp_physical_address_msw;
        const ULONG dwLsw = pEntry->nx_arp_physical_address_lsw;
        block.Append("%3d.%3d.%3d.%3d        %02x-%02x-%02x-%02x-%02x-%02x\r\n", Octet(dwIp, 24),
                     Octet(dwIp, 16), Octet(dwIp, 8), Octet(dwIp, 0), Octet(dwMsw, 8), Octet(dwMsw, 0),
                     Octet(dwLsw, 24), Octet(dwLsw, 16), Octet(dwLsw, 8), Octet(dwLsw, 0));
        // An entry takes 42 characters plus the terminator, so 48 bytes always hold one more. In a
        // 512-byte block the 44-character heading leaves 468; ten entries bring that to exactly
        // 48, the eleventh still goes in, and the 6 bytes left cause the flush. Later blocks,
        // without the heading, take twelve entries.
        if (block.Room() < 48)
        {
            ServerLog(block.Text(), false);
            block.Clear();
        }
        pEntry = pEntry->nx_arp_pool_next;
    }
    block.Append("\r\n");
    ServerLog(block.Text(), false);
}

// The counters cover the whole IP instance; the record supplies only the port number that starts
// each line.
void PrintIPStats(SERVER_THREAD_STRUCT* pRecord)
{
    const int nPort = static_cast<int>(pRecord->port);
    ULONG adwValue[11] = {};
    CBlock block;
    if (nx_tcp_info_get(g_Enet.IpInstance(), &adwValue[0], &adwValue[1], &adwValue[2], &adwValue[3],
                        &adwValue[4], &adwValue[5], &adwValue[6], &adwValue[7], &adwValue[8], &adwValue[9],
                        &adwValue[10]) != NX_SUCCESS)
    {
        block.Append("%d: Failed to retrieve ip stats!\r\n", nPort);
        ServerLog(block.Text(), true);
        return;
    }
    // These lines stand in the order in which nx_tcp_info_get fills adwValue, so one index serves
    // both arrays; a line moved here alone would show another counter's value.
    static const char* const s_aszLines[] = {
        "%d: tcp_packets_sent            = %d\r\n", "%d: tcp_bytes_sent              = %d\r\n",
        "%d: tcp_packets_received        = %d\r\n", "%d: tcp_bytes_received          = %d\r\n",
        "%d: tcp_invalid_packets         = %d\r\n", "%d: tcp_receive_packets_dropped = %d\r\n",
        "%d: tcp_checksum_errors         = %d\r\n", "%d: tcp_connections             = %d\r\n",
        "%d: tcp_disconnections          = %d\r\n", "%d: tcp_connections_dropped     = %d\r\n",
        "%d: tcp_retransmit_packets      = %d\r\n",
    };
    block.Append("%d: Total TCP IP Stats\r\n", nPort);
    for (int i = 0; i < 11; i++)
        block.Append(s_aszLines[i], nPort, static_cast<int>(adwValue[i]));
    ServerLog(block.Text(), true);
}

// Any code but 101 and 102 is returned in the text, so -1 reads "Error -1".
std::string GetLinkSpeed(void)
{
    const int nSpeed = nx_get_phy_speed();
    if (nSpeed == 101)
        return "100Mbps";
    if (nSpeed == 102)
        return "10Mbps";
    return "Error " + std::to_string(nSpeed);
}

// Works like GetLinkSpeed, with 20 and 10 as the known codes.
std::string GetLinkDuplex(void)
{
    const int nDuplex = nx_get_phy_duplex();
    if (nDuplex == 20)
        return "Full";
    if (nDuplex == 10)
        return "Half";
    return "Error " + std::to_string(nDuplex);
}
