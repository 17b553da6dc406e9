// The service console's protocol layer: echo and editing of the typed line, a short command
// history, each finished line run by the boot monitor's interpreter and, on a TCP console, the
// monitor's output sent back over the connection. A tunnel mode turns the TCP console into a
// transparent path to the device on serial port 2.
#pragma once

#include "Protocol.h"

#include <cstdint>

// The line buffer: 127 typed characters and the terminating zero.
#define MONITOR_LINE_SIZE 128
#define MONITOR_LINE_LIMIT (MONITOR_LINE_SIZE - 1)
#define MONITOR_HISTORY_ENTRIES 5
#define MONITOR_PROMPT "Xum>"

class CMonitorServer;

struct MonitorHistoryEntry
{
    char szCommand[MONITOR_LINE_SIZE];
    uint32_t nLength;
};

class CMonitorAppLayer : public CProtocol
{
  public:
    CMonitorAppLayer();
    ~CMonitorAppLayer() override {}

    // Nothing is polled or sent from above: the console is the top layer.
    int Poll() override { return 0; }
    unsigned long SendData(unsigned char*, unsigned long) override { return 0; }
    // Every received byte edited into the line, or passed through the tunnel; always 0.
    int ProcessData(unsigned char* pData, unsigned long dwLength) override;
    // The TCP console's connection ended. The tunnel to serial port 2 ends with it: the next
    // client would otherwise type blind into the device.
    void ResetReceive() override;

    // Sends text through the link below (on a TCP console under the console's send lock).
    void WriteString(const char* szText);
    void WriteChar(char c);
    void Send(const char* pData, unsigned long dwLength);

    char m_szLine[MONITOR_LINE_SIZE]; // the typed line; in tunnel mode the last four characters
    uint32_t m_nLineLength;
    uint8_t m_bTcp; // 1 for the TCP console, 0 for the serial console
    MonitorHistoryEntry m_History[MONITOR_HISTORY_ENTRIES]; // entry 0 the newest
    uint32_t m_nHistoryIndex;                               // the entry the next recall shows
    // The TCP console's link, which knows whether its client is still connected; null for the
    // serial console (and for a link that cannot tell).
    CMonitorServer* m_pTcpLink = nullptr;

  private:
    void ExecuteLine();
    void RecallHistory();
    // One byte in tunnel mode; false when "quit" ended the tunnel and the rest is dropped.
    bool TunnelByte(unsigned char c);
    // Shifts a typed byte into the tunnel's four-character window; true when it is the line
    // end after "quit", which it then carries out (the tunnel ends).
    bool TunnelQuit(unsigned char c);
    // Ends the tunnel mode without the device being told: its client is gone.
    void EndTunnel();
    // Whether the TCP console's client is still there (it may have closed its sending side and
    // still read the answers).
    bool ClientConnected() const;
    // Whether the TCP console's client can no longer receive: a send found it gone.
    bool ClientGone() const;
    // A whole line arrived: the link below is told (a TCP connection is kept by whole lines).
    void LineReceived();

    // A paste into the tunnel is cut: once one piece of input has waited its share for the
    // device's answers, input is dropped (only "quit" is still seen) until it pauses.
    uint8_t m_bTunnelCutting = 0;
    uint32_t m_dwTunnelLastCut = 0; // tick of the last input dropped
    // Input a closed connection left behind that has been served.
    uint32_t m_nLeftover = 0;
    // The last byte received was a CR: a LF right after it ends no second line.
    uint8_t m_bAfterCr = 0;
};

// The TCP console's output: characters the monitor prints while a TCP command runs (the sink
// installed with mon_com 300), and formatted traces from any thread. Both do nothing until a
// TCP console has received its first data.
char tcp_putchar(char c);
int ip_printf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// Sends what tcp_putchar holds (after a command).
void ConsoleFlushPending();

// Capture of the monitor's output into a flash file. EnableFileRedirect returns 1 when the
// capture started, 0 when it was refused (a capture already runs, a name of 40 characters or
// more, a capacity outside 1 .. 1 MiB - 1, no memory).
int EnableFileRedirect(const char* szName, int nCapacity);
char file_putchar(char c);
// Stores the captured characters as the flash file (flags "v") and ends the capture.
void EndFileRedirect();
