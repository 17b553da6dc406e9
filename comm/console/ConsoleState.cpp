/*
 * Holds the console's shared state with its starting values; SarnikCommandFinished clears the flag
 * that CMonitorAppLayer::ExecuteLine polls, for a limited time, before prompting again.
 */
#include "ConsoleState.h"

volatile unsigned char bProcessingCommand = 0;
unsigned char g_bTcpRedirectEnable = 0;

unsigned char bPromptSent = 0;
CMonitorAppLayer* pStack = nullptr;
uint32_t nPendingDataCount = 0;
char cMonitorData[MONITOR_DATA_SIZE];

char g_szFileRedirectName[FILE_REDIRECT_NAME_SIZE];
int32_t g_nTotalRedirectWritten = 0;
int32_t g_nTotalRedirectAllowed = 0;
uint8_t* g_pbyTempRedirBuf = nullptr;
char cLastRedirectChar = ' ';

void SarnikCommandFinished()
{
    bProcessingCommand = 0;
}
