// Terminal routines on the SD card's media.
#include "XumSdTerminal.h"

#include "Managers.h"
#include "mon_services.h"

// Lists, renames and deletes through FileX on the media of the global file-system object. The
// rename, delete and folder routines each make one FileX call, print a status other than
// FX_SUCCESS in hexadecimal and return it unchanged. The listing walks the directory with a first
// and then repeated next calls, and leaves reporting an error to its caller.
UINT list_directory_contents(FX_MEDIA* pMedia, char*)
{
    CHAR szName[FX_MAX_LONG_NAME_LEN];
    // The null arguments tell FileX that attributes, size, date and time are not wanted; only the
    // name is filled in.
    UINT nStatus = fx_directory_first_full_entry_find(pMedia, szName, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr);
    while (nStatus == FX_SUCCESS)
    {
        mon_printf("%s\n", szName);
        nStatus = fx_directory_next_full_entry_find(pMedia, szName, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
    }
    // Running out of entries is the normal end of the walk, for an empty directory too, so it
    // becomes success. Another status means the walk broke off early.
    return nStatus == FX_NO_MORE_ENTRIES ? FX_SUCCESS : nStatus;
}

UINT sd_terminal_sd_ls()
{
    mon_printf("\r\n");
    return list_directory_contents(&g_FileSystem_SD.m_Media, nullptr);
}

UINT sd_terminal_rename(char* szOldName, char* szNewName)
{
    mon_printf("renaming %s to %s\r\n", szOldName, szNewName);
    const UINT nStatus = fx_file_rename(&g_FileSystem_SD.m_Media, szOldName, szNewName);
    if (nStatus != FX_SUCCESS)
        mon_printf("fx_file_rename error:0x%02X\r\n", nStatus);
    return nStatus;
}

UINT sd_terminal_sd_rm(char* szName)
{
    const UINT nStatus = fx_file_delete(&g_FileSystem_SD.m_Media, szName);
    if (nStatus != FX_SUCCESS)
        mon_printf("fx_file_delete: error:0x%02X, filename:%s\n", nStatus, szName);
    return nStatus;
}

UINT sd_terminal_cd(char* szPath)
{
    // The default directory belongs to the media, so this also changes where later calls with
    // relative names look.
    const UINT nStatus = fx_directory_default_set(&g_FileSystem_SD.m_Media, szPath);
    if (nStatus != FX_SUCCESS)
        mon_printf("fx_directory_default_set error:0x%02X\r\n", nStatus);
    return nStatus;
}

UINT sd_terminal_rmdir(char* szName)
{
    // FileX refuses to delete a directory that still has entries; that status is printed and
    // returned.
    const UINT nStatus = fx_directory_delete(&g_FileSystem_SD.m_Media, szName);
    if (nStatus != FX_SUCCESS)
        mon_printf("fx_directory_remove error:0x%02X\r\n", nStatus);
    return nStatus;
}

UINT sd_terminal_mkdir(char* szName)
{
    const UINT nStatus = fx_directory_create(&g_FileSystem_SD.m_Media, szName);
    if (nStatus != FX_SUCCESS)
        mon_printf("fx_directory_create error:0x%02X\r\n", nStatus);
    return nStatus;
}
