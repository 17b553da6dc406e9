// The console command table registered with the boot monitor: "playlist", "DD", "quit",
// "nx_arp", "xum" and "date", and their handlers (but the debug tree's).
#include "monitor_commands.h"

#include "Managers.h"
#include "XumCmd.h"
#include "mon_services.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

// The interpreter gets only the array's address through the command table, with no count, so the
// closing null pointer is what marks the end of the text. Every help table in this file must keep
// it as its last element.
const char* const PlaylistHelp[] = {
    "View / Modify Playlist",
    "-[b:c:f:i:rs:] [filename]",
    " -b {adr}  specify buffer base address",
    " -c {cmd}  in-line command",
    " -f {flgs} file flags (see tfs)",
    " -i {info} file info (see tfs)",
    " -m {size} specify allocation size for buffer",
    " -r        do not automatically remove carriage returns from file",
    " -s {size} size of buffer",
    " -t        convert tabs to spaces",
    nullptr,
};

const char* const DD_TCP_TunnelHelp[] = {
    "DD Command allows the user to tunnel their commands to the DD via TCP<->serial.",
    "\n\rCommand              Action",
    "-------------------------------------------------------",
    "DD                   Enters DD tunneling mode.",
    "quit\t\t     Returns controller to normal mode.",
    nullptr,
};

const char* const QuitHelp[] = {
    "Ends DD tunneling mode: returns controller to normal mode.",
    "",
    nullptr,
};

const char* const ArpHelp[] = {"Prints the arp cache", " ", nullptr};

// The monitor's own "date" sets its real-time clock alone; the firmware's sets it through the
// clock, which the card's clock and the mains discipline follow.
const char* const DateHelp[] = {"Show or set the real-time clock (local standard time)",
                                "[YYYY-MM-DD HH:MM:SS]", nullptr};

// The handler compares the option with "-d" exactly, so the words after it are split by position:
// the group first, then the sub-command and its values.
const char* const XumCmdHelp[] = {
    "Firmware Specific Debug Cmds",
    " -[d] arguments",
    " -d {arguments} issue a debug command to the firmware",
    nullptr,
};

// "playlist add" and "playlist rm" with a missing or an extra name.
constexpr int kPlaylistUsage = -2;

// Returns a pointer to static text with the label and line end already in it, so the caller prints
// it as it is and frees nothing.
const char* ModeText(uint8_t byMode)
{
    // The position in the table is the mode's number, so the order must not change: mode 3 reads
    // DEFRAG.
    static const char* const kModes[] = {
        "Mode:\t\tNORMAL\r\n",  "Mode:\t\tSTANDBY\r\n", "Mode:\t\tTEST_PATTERN\r\n",
        "Mode:\t\tDEFRAG\r\n",  "Mode:\t\tBOOT\r\n",    "Mode:\t\tRESET\r\n",
        "Mode:\t\tDIP_SWITCH_TEST_PATTERN\r\n",
    };
    // The bound comes from the table itself, so appending a mode needs no second change. With
    // seven entries, 0 to 6 are looked up and 7 or more gives UNKNOWN.
    return byMode < sizeof kModes / sizeof kModes[0] ? kModes[byMode] : "Mode:\t\tUNKNOWN\r\n";
}

// Prints the display's state first and then one row per playlist entry. It runs without the
// monitor's lock, so output of other threads may fall between its lines.
void PrintPlaylistSummary()
{
    mon_printf("\r\n");
    // The height comes before the width: a sign 16 high and 112 wide shows as 16X112.
    mon_printf("Display:\t%dX%d\r\n", g_Display.GetHeight(), g_Display.GetWidth());
    mon_printf("Module:\t\t%d\r\n", g_Display.m_DisplayDriver.GetType());
    mon_printf("%s", ModeText(g_Display.m_byMode));
    mon_printf("Schedule:\t%s\r\n", g_ScheduleManager.GetRunningSchedule());
    unsigned long dwEntryId = 0;
    // The call wants a place for the entry's id, but only the name is printed. The name may be
    // null, which the next line turns into an empty string before it reaches %s.
    const char* szMessage = g_Display.GetCurrentMessageName(&dwEntryId);
    mon_printf("Message:\t%s Frame:\t%i\r\n", szMessage != nullptr ? szMessage : "",
               static_cast<int>(g_Display.m_dwFrameIndex));
    CLight& light = g_Peripheral.m_Light;
    // Both formats take exactly one int, so the single argument below fits whichever is chosen.
    mon_printf(light.GetMode() != 0 ? "Dimming:\tAUTO\t%i\r\n" : "Dimming:\tMANUAL\t%i\r\n",
               static_cast<int>(light.GetSignBrightness()));
    mon_printf(" Name                          ID   PR  NRT  OWN  OPT  FRQ  CNT\r\n");
    // The lock is taken anew for each index, so the rows are not one snapshot of the list.
    for (int i = 0; i < PLAYLIST_CAPACITY; i++)
    {
        // A copy taken under the playlist's lock: the entry may leave the list meanwhile.
        g_PlaylistManager.Lock();
        // The pointer may be followed only while the lock is held. After the unlock it serves
        // solely as the sign of whether there was an entry.
        const CPlaylistEntry* pEntry = reinterpret_cast<CPlaylistEntry*>(g_PlaylistManager.GetEntry(i));
        CPlaylistEntry entry;
        if (pEntry != nullptr)
            entry = *pEntry;
        // The lock is released before printing, because mon_printf takes the monitor's lock:
        // waiting for that with the playlist held could block against a thread that holds the
        // monitor and wants the playlist.
        g_PlaylistManager.Unlock();
        // The first index without an entry ends the listing; nothing behind it is looked at.
        if (pEntry == nullptr)
            break;
        // The casts to long match the %ld conversions whatever the width of the entry's fields.
        mon_printf(" %-23s  %7ld  %3ld  %3ld  %3ld  %3ld  %3ld  %3ld\r\n", entry.m_szName,
                   static_cast<long>(entry.m_dwId), static_cast<long>(entry.m_byPr), static_cast<long>(entry.m_byNrt),
                   static_cast<long>(entry.m_byOwn), static_cast<long>(entry.m_byOpt),
                   static_cast<long>(entry.m_byRot), static_cast<long>(entry.m_wCtr));
    }
}

// What "playlist add" did, on a line of its own.
void PrintAdded(const PlaylistInsertResult& added)
{
    const unsigned long dwId = added.dwId;
    // There is no default branch: an outcome added to the enumeration prints nothing until it gets
    // a case here.
    switch (added.eOutcome)
    {
    case PlaylistInsert::Added:
        mon_printf("added, id %lu\r\n", dwId);
        return;
    case PlaylistInsert::AddedNotSaved:
        mon_printf("added, id %lu, but PLAYLIST.XML could not be saved: gone after a restart\r\n", dwId);
        return;
    case PlaylistInsert::FileMissing:
        mon_printf("not added: no such file on the card or in the flash\r\n");
        return;
    case PlaylistInsert::ListFull:
        mon_printf("not added: the playlist is full (%d entries)\r\n", PLAYLIST_CAPACITY);
        return;
    }
}

} // namespace

// Without a further word it prints the summary. A second word other than "add" or "rm" is ignored
// with result 0, while these two need exactly one name, so "playlist add" alone and "playlist add
// a b" both return -2.
int Playlist(int argc, char** argv)
{
    if (argc < 2)
    {
        PrintPlaylistSummary();
        return 0;
    }
    const bool bAdd = strcmp(argv[1], "add") == 0;
    const bool bRemove = strcmp(argv[1], "rm") == 0;
    if (!bAdd && !bRemove)
        return 0;
    if (argc != 3)
        return kPlaylistUsage;
    const char* szName = argv[2];
    // An entry's name holds 110 characters; a longer one names no entry.
    if (strlen(szName) > PLAYLIST_NAME_LENGTH)
    {
        mon_printf("name longer than %d characters: %s\r\n", PLAYLIST_NAME_LENGTH, szName);
        return kPlaylistUsage;
    }
    if (bAdd)
    {
        mon_printf("add %s\r\n", szName);
        // Only the name and the append mode are chosen here; the other arguments are passed as
        // zero. The result is printed after the call has returned.
        const PlaylistInsertResult added =
            g_PlaylistManager.InsertEntry(szName, 0, 0, 0, PLAYLIST_MODE_APPEND, 0, 0, 0, 0);
        PrintAdded(added);
    }
    else if (strcmp(szName, "all") == 0)
        g_PlaylistManager.RemoveAllEntries();
    else
    {
        // Reached for a name other than "all", which is taken as the whole list in the branch
        // above.
        g_PlaylistManager.RemoveEntry(szName, 0, true);
        mon_printf("remove %s\r\n", szName);
    }
    return 0;
}

// One word shows the time; otherwise the date and the time must be two separate words. Bad input
// prints the usage and returns -1 before the clock is touched.
int Date(int argc, char** argv)
{
    // Zeroing matters for the fields that are never typed: tm_isdst stays 0, which means standard
    // time, as the help text promises.
    struct tm t = {};
    if (argc == 1)
    {
        mon_gettime(&t);
        mon_printf("%04d-%02d-%02d %02d:%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                   t.tm_min, t.tm_sec);
        return 0;
    }
    // Catches a character after the last number. "2024-05-17" converts three items and passes,
    // "2024-05-17x" converts four and is refused; the same holds for the time.
    char cTail = 0;
    if (argc != 3 || sscanf(argv[1], "%d-%d-%d%c", &t.tm_year, &t.tm_mon, &t.tm_mday, &cTail) != 3 ||
        sscanf(argv[2], "%d:%d:%d%c", &t.tm_hour, &t.tm_min, &t.tm_sec, &cTail) != 3 || t.tm_year < 1970 ||
        t.tm_year > 2105 || t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 ||
        t.tm_hour < 0 || t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59)
    {
        mon_printf("Usage: date %s\n", DateHelp[1]);
        return -1;
    }
    // The range checks above work on the typed values, so the change to struct tm's counting must
    // follow them: 2024-05 becomes year 124 and month 4.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    // Starts at zero, so only a code written by SetLTime brings up the message. The command's
    // result is 0 either way.
    int nStored = 0;
    g_Peripheral.m_Clock.SetLTime(&t, &nStored);
    if (nStored != 0)
        mon_printf("date: cannot store the clock offset\n");
    return 0;
}

// Only raises the shared flag and returns; no byte is moved here. The flag stays up after the
// command ends, until something clears it.
int DD_TCP_Tunnel_Open(int, char**)
{
    g_DiagDB.m_bDDTunnel = 1;
    return 0;
}

// Clearing the flag when no tunnel is open changes nothing, so "quit" can be typed at any time.
int DD_TCP_Tunnel_Close(int, char**)
{
    g_DiagDB.m_bDDTunnel = 0;
    return 0;
}

int Arp(int, char**)
{
    mon_printf("Internet Address\t\tPhysical Address\r\n");
    NX_IP* pIp = g_Enet.IpInstance();
    const NX_ARP* pEntry = pIp->nx_ip_arp_dynamic_list;
    // The active count bounds the walk and the null test ends it early should the chain be
    // shorter. With no active entries only the heading appears.
    for (ULONG i = 0; i < pIp->nx_ip_arp_dynamic_active_count && pEntry != nullptr; i++)
    {
        // The address is held as one number with the first octet on top: 0xC0A8010A prints as
        // 192.168.1.10.
        const ULONG dwAddress = pEntry->nx_arp_ip_address;
        // The upper word carries the first two bytes of the hardware address and the lower word
        // the other four: 0x0011 and 0x22334455 print as 00-11-22-33-44-55.
        const ULONG dwHigh = pEntry->nx_arp_physical_address_msw;
        const ULONG dwLow = pEntry->nx_arp_physical_address_lsw;
        mon_printf("%d.%d.%d.%d\t\t\t%02x-%02x-%02x-%02x-%02x-%02x\n\r", static_cast<int>((dwAddress >> 24) & 0xFF),
                   static_cast<int>((dwAddress >> 16) & 0xFF), static_cast<int>((dwAddress >> 8) & 0xFF),
                   static_cast<int>(dwAddress & 0xFF), static_cast<unsigned>((dwHigh >> 8) & 0xFF),
                   static_cast<unsigned>(dwHigh & 0xFF), static_cast<unsigned>((dwLow >> 24) & 0xFF),
                   static_cast<unsigned>((dwLow >> 16) & 0xFF), static_cast<unsigned>((dwLow >> 8) & 0xFF),
                   static_cast<unsigned>(dwLow & 0xFF));
        pEntry = pEntry->nx_arp_pool_next;
    }
    return 0;
}

namespace
{

// The monitor runs a command with its lock held; the firmware's handlers take the playlist's,
// the shared buffers' and other locks, whose holders may be waiting for the monitor. So each
// handler runs with the monitor's lock given back, and every monitor call it makes takes the
// lock for that call alone.
template <int (*Handler)(int, char**)> int WithoutMonitorLock(int argc, char** argv)
{
    // The value returned must reach MonLockResume unchanged, since it tells how the lock was held.
    // A handler therefore has to return normally; leaving it another way would skip the resume.
    const int nHeld = MonLockSuspend();
    const int nResult = Handler(argc, argv);
    MonLockResume(nHeld);
    return nResult;
}

} // namespace

// The entry of null pointers closes the table and must stay last. A new handler belongs in
// WithoutMonitorLock like the others, or it would take the firmware's locks with the monitor's
// held.
monCommand FynMonitorCommands[] = {
    {"playlist", WithoutMonitorLock<Playlist>, PlaylistHelp, 0},
    {"DD", WithoutMonitorLock<DD_TCP_Tunnel_Open>, DD_TCP_TunnelHelp, 0},
    {"quit", WithoutMonitorLock<DD_TCP_Tunnel_Close>, QuitHelp, 0},
    {"nx_arp", WithoutMonitorLock<Arp>, ArpHelp, 0},
    {"xum", WithoutMonitorLock<XumCmd>, XumCmdHelp, 0},
    {"date", WithoutMonitorLock<Date>, DateHelp, 0},
    {nullptr, nullptr, nullptr, 0},
};
