// State the service console shares with the commands it runs.
#pragma once

// 1 while a command started from the console still prints its result from another thread.
extern volatile unsigned char bProcessingCommand;
// While set, the monitor's output stays redirected to the TCP console between commands.
extern unsigned char g_bTcpRedirectEnable;

// Clears bProcessingCommand: a request started from the console has printed its result.
void SarnikCommandFinished();
