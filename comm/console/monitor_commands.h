// The console commands the firmware adds to the boot monitor's interpreter, and the SD-card
// terminal routines that no command row leads to.
#pragma once

#include "fx_api.h"
#include "monitor_abi.h"

extern monCommand FynMonitorCommands[];

int Playlist(int argc, char** argv);
int DD_TCP_Tunnel_Open(int argc, char** argv);
int DD_TCP_Tunnel_Close(int argc, char** argv);
int Arp(int argc, char** argv);

// The SD card's FileX media: a listing and the file and folder operations, each printing the
// FileX status of a failed call and returning it.
UINT list_directory_contents(FX_MEDIA* pMedia, char* szUnused);
UINT sd_terminal_sd_ls();
UINT sd_terminal_rename(char* szOld, char* szNew);
UINT sd_terminal_sd_rm(char* szName);
UINT sd_terminal_cd(char* szPath);
UINT sd_terminal_rmdir(char* szPath);
UINT sd_terminal_mkdir(char* szPath);
