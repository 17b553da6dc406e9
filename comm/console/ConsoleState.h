// State the service console shares with the commands it runs.
#pragma once

#include <cstdint>

class CMonitorAppLayer;

// 1 while a command started from the console still prints its result from another thread.
extern volatile unsigned char bProcessingCommand;
// While set, the monitor's output stays redirected to the TCP console between commands.
extern unsigned char g_bTcpRedirectEnable;

// Clears bProcessingCommand: a request started from the console has printed its result.
void SarnikCommandFinished();

// The TCP console's greeting has been sent (set at its first data, never cleared).
extern unsigned char bPromptSent;
// The TCP console's layer, recorded at its first data; its link carries the console output.
extern CMonitorAppLayer* pStack;
// Console output collected by tcp_putchar and not yet sent.
#define MONITOR_DATA_SIZE 400
extern uint32_t nPendingDataCount;
extern char cMonitorData[MONITOR_DATA_SIZE];

// The capture of the monitor's output into a flash file.
#define FILE_REDIRECT_NAME_SIZE 40
#define FILE_REDIRECT_MAX_CAPACITY (1024 * 1024)
extern char g_szFileRedirectName[FILE_REDIRECT_NAME_SIZE];
extern int32_t g_nTotalRedirectWritten;
extern int32_t g_nTotalRedirectAllowed;
extern uint8_t* g_pbyTempRedirBuf;
extern char cLastRedirectChar;
