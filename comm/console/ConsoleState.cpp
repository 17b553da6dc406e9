#include "ConsoleState.h"

volatile unsigned char bProcessingCommand = 0;
unsigned char g_bTcpRedirectEnable = 0;

void SarnikCommandFinished()
{
    bProcessingCommand = 0;
}
