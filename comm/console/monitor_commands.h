// The console commands the firmware adds to the boot monitor's interpreter. (The SD-card
// terminal routines are in XumSdTerminal.h.)
#pragma once

#include "monitor_abi.h"

extern monCommand FynMonitorCommands[];

int Playlist(int argc, char** argv);
int DD_TCP_Tunnel_Open(int argc, char** argv);
int DD_TCP_Tunnel_Close(int argc, char** argv);
int Arp(int argc, char** argv);
int Date(int argc, char** argv);
