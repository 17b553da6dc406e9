// Terminal routines on the SD card's media: list, rename, delete and folders. No console command
// leads to them; they print through the monitor's console and return the file system's status.
#pragma once

#include "fx_api.h"

// Prints the name of every entry of the media's current directory, one a line; the second
// argument is not used.
UINT list_directory_contents(FX_MEDIA* pMedia, char* szUnused);
UINT sd_terminal_sd_ls();
UINT sd_terminal_rename(char* szOldName, char* szNewName);
UINT sd_terminal_sd_rm(char* szName);
UINT sd_terminal_cd(char* szPath);
UINT sd_terminal_rmdir(char* szName);
UINT sd_terminal_mkdir(char* szName);
