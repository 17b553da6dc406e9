// Start-up and application set-up: the kernel entry, the set-up hook that creates the shared
// kernel objects, binds the boot monitor, registers the console commands, protects the flash,
// arms the watchdog and starts the boot thread; the console puts, the monitor lock callbacks,
// the flash time-stamp hooks and strncmp_insensitive.
#include "startup.h"

#include "Managers.h"
#include "bootloader.h"
#include "mon_services.h"
#include "monitor_commands.h"
#include "shared_buffers.h"

#include <cstring>

TX_BYTE_POOL g_BytePool;
TX_MUTEX MicromonitorMutex;
char g_sBootString[32];
uint32_t g_ExternalTimeStamp = 0;

namespace
{

// The console's puts: the characters one by one through the monitor; nothing is appended.
// (Kept to this file: the host's C library has a puts of its own.)
int ConsolePuts(const char* s)
{
    while (*s != '\0')
        mon_putchar(*s++);
    return 0;
}

void TwoDigits(char* p, int value)
{
    p[0] = static_cast<char>('0' + value / 10 % 10);
    p[1] = static_cast<char>('0' + value % 10);
}

} // namespace

void firmware_main(void)
{
    _tx_initialize_kernel_enter();
}

// The shared locks made here and by the display, in the one order every path keeps: a thread
// that holds one of them may wait for a later one, never for an earlier one.
//   "LoadNextMutex" (its waits bounded) > "ScheduleManagerMutex" > "DirectoryFileMutex" >
//   "SystemFileMutex" > "Buff1 Mutex" > "Buff2 Mutex" > "Buff3 Mutex" > "Debug Log Mutex" >
//   "MicromonitorMutex"
// "SystemFileMutex" is the mirror's (the system files between the flash and the card): its holder
// borrows buffer 1 for a copy from the card, so a caller that holds buffer 1 gives it back first.
// "PlaylistManagerMutex" guards the playlist in memory only: its holder waits for no other lock
// (the file and the log are written once it is given back), so it may be taken whatever is held.
// "MicromonitorMutex" is held around one monitor call only; a console command the firmware
// registered runs with it given back. No lock is held while its holder waits for a peer (a host,
// a console client, a web service): every holder gives it back after bounded work, so every other
// caller waits its turn. A file transfer keeps its data in memory of its own and takes "Buff1
// Mutex", the XML files' lock, only for one request's file work.
extern "C" VOID tx_application_define(VOID* first_unused_memory)
{
    tx_byte_pool_create(&g_BytePool, "byte pool 0", first_unused_memory, BYTE_POOL_SIZE);
    tx_mutex_create(&MicromonitorMutex, "MicromonitorMutex", TX_NO_INHERIT);
    monConnect(monitor_entry_point(), monLock, monUnlock);
    mon_addcommand(FynMonitorCommands);
    tx_mutex_create(&g_PlaylistManager.m_PlaylistMutex, "PlaylistManagerMutex", TX_INHERIT);
    tx_mutex_create(&g_ScheduleManager.m_ScheduleMutex, "ScheduleManagerMutex", TX_INHERIT);
    tx_mutex_create(&g_Enet.m_DnsMutex, "DNS Mutex", TX_INHERIT);
    InitBuffers();
    mon_enawatchdog(0);
    if (program_bootloader() != 0)
        mon_restart(1);
    mon_docommand("flash prot 63", 0);
    mon_enawatchdog(255);
    mon_tfsctrl(11, (long)tfs_time_getter, (long)tfs_time_formatter);
    mon_watchdog();
    memset(g_sBootString, 0, sizeof g_sBootString);
    strncpy(g_sBootString, "Executing ", sizeof g_sBootString - 1);
    strncat(g_sBootString, FIRMWARE_PART_NUMBER, sizeof g_sBootString - strlen(g_sBootString) - 1);
    ConsolePuts(g_sBootString);
    g_SystemManager.Initialize();
}

int monLock(void)
{
    return (int)tx_mutex_get(&MicromonitorMutex, TX_WAIT_FOREVER);
}
int monUnlock(void)
{
    return (int)tx_mutex_put(&MicromonitorMutex);
}

int strncmp_insensitive(const char* a, const char* b, int n)
{
    for (int i = 0; i < n; ++i)
    {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb)
            return 1;
    }
    return 0;
}

uint32_t tfs_time_getter(void)
{
    if (g_ExternalTimeStamp != 0)
    {
        uint32_t dwStamp = g_ExternalTimeStamp;
        g_ExternalTimeStamp = 0;
        return dwStamp;
    }
    return g_Peripheral.m_Clock.GetGMTime(true);
}

// "%02d/%02d/%04d %02d:%02d\n": month, day, year, hours, minutes of the UTC time.
char* tfs_time_formatter(uint32_t seconds, char* buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return buffer;
    buffer[0] = '\0';
    if (size < 18 || seconds == 0xFFFFFFFFu)
        return buffer;
    struct tm t;
    g_Peripheral.m_Clock.ConvertSecondsToStruct(seconds, &t);
    const int year = t.tm_year + 1900;
    TwoDigits(buffer, t.tm_mon + 1);
    buffer[2] = '/';
    TwoDigits(buffer + 3, t.tm_mday);
    buffer[5] = '/';
    TwoDigits(buffer + 6, year / 100);
    TwoDigits(buffer + 8, year % 100);
    buffer[10] = ' ';
    TwoDigits(buffer + 11, t.tm_hour);
    buffer[13] = ':';
    TwoDigits(buffer + 14, t.tm_min);
    buffer[16] = '\n';
    buffer[17] = '\0';
    return buffer;
}
