// The idle wait of a server thread: one-second sleeps until a connection request comes.
#include "network_watch.h"

#include <cstdio>

void CreateDebugVars(std::vector<DebugVar>&) {}

void WaitForConnection(SERVER_THREAD_STRUCT* pRecord, std::vector<uint32_t>&, std::vector<DebugVar>&,
                       bool& bError)
{
    char szLine[SERVER_LINE_SIZE];
    const int nPort = static_cast<int>(pRecord->port);
    for (bool bFirst = true; pRecord->syn_received == 0; bFirst = false)
    {
        if (bError)
        {
            snprintf(szLine, sizeof szLine,
                     "%d: There was an error previously detected. Reconfiguring Ethernet.\r\n", nPort);
            ServerLog(szLine);
            bError = false;
        }
        if (bFirst)
        {
            snprintf(
                szLine, sizeof szLine,
                "%d: No detected pending connection. SLEEPING thread and re-checking. 1s intervals.\r\n\n",
                nPort);
            ServerLog(szLine);
        }
        if (tx_thread_sleep(100) != TX_SUCCESS)
        {
            snprintf(szLine, sizeof szLine, "%d: Sleeping thread woken by NetX.\r\n", nPort);
            ServerLog(szLine);
            break;
        }
    }
    bError = false;
}
