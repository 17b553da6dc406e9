// The debug command tree: banner, menu, dispatch to the groups, and the small groups "system",
// "autoup" and "ulvo".
#include "XumCmd.h"

#include "ConsoleState.h"
#include "Managers.h"
#include "MonitorAppLayer.h"
#include "XumArgs.h"
#include "mon_services.h"

#include <cstdlib>
#include <cstring>

namespace
{

// The menu is kept in three pieces so that the "sk4" line can be left out of the middle.
const char* const kMenuHead[] = {
    "\r------ Xum DEBUG MENU ------\r\n",
    "Debug Menu Commands\r\n",
    "xum -d sd          (issue debug command to the sd card)\r\n",
};
const char kMenuSk4[] = "xum -d sk4         (issue debug command for Sarnik4)\r\n";
const char* const kMenuTail[] = {
    "xum -d 2x14        (issue debug command for 2x14)\r\n",
    "xum -d system      (Displays System Commands\n\r",
    "xum -d autoup    (Displays Autoupdater Commands\n\r",
    "xum -d ulvo       (Display ULVO communication Commands\n\r",
};

const char* const kSystemHelp[] = {
    "\rSystem Commands\n\r",
    "xum -d system heap_stat (Get the Heap usage statisics)\n\r",
    "xum -d system resource_stats (Who owns what mutex if any)\n\r",
    "xum -d system threads_stat (threadx thread's status)\n\r",
    "xum -d system reset_gp_mutexes (reset the general purpose mutexes\n\r",
    "xum -d system tcp_redirect (if set to 1, all debugging will be routed to tcp)\n\r",
    "xum -d system resetfontcache \n\r",
    "xum -d system killdisplaythread\n\r",
    "xum -d system restartdisplaythread\n\r",
    "xum -d system traceroute X (x=DHCP name or IP address)\n\r",
    "xum -d system ping X (x=DHCP name or IP address)\n\r",
    "xum -d system file_system \n\r",
};

const char* const kAutoupHelp[] = {
    "\rAutoUpdater Commands\n\r",
    "xum -d autoup stat\t\t(view autoupdater statistics)\n\r",
};

const char* const kUlvoHelp[] = {
    "\rULVO Commands\n\r",
    "xum -d ulvo stat\t\t(view ULVO communication statistics)\n\r",
    "xum -d ulvo schedule\t\t(view ULVO diagnostics schedule)\n\r",
    "xum -d ulvo debug_level X  (X = ulvo debug level)\n\r",
    "xum -d ulvo set_change_flag X  (X = ulvo change flag)\n\r",
};

void PrintMenu()
{
    XumPrintLines(kMenuHead);
    // Asked anew at each printing. It decides only whether the line is shown; XumCmd dispatches
    // "sk4" without this test.
    if (g_Display.m_DisplayDriver.Sarnik4_ID_Enable())
        mon_printf("%s", kMenuSk4);
    XumPrintLines(kMenuTail);
}

// Word 3 picks the action and word 4 is its one value. Actions that need a value do nothing when
// it is missing, except "tcp_redirect", which then switches off.
void SystemGroup(const CXumArgs& args)
{
    if (args.Is(3, "heap_stat"))
        mon_printf("Heap Usage = %d%%\n\r", g_SystemManager.GetHeapUsage());
    else if (args.Is(3, "malloc"))
    {
        // The number is read as signed and then taken as unsigned, so "-1" asks for 4294967295
        // bytes.
        if (!args.Empty(4))
            g_SystemManager.Malloc(args.Word32(4));
    }
    else if (args.Is(3, "free"))
        g_SystemManager.Free();
    else if (args.Is(3, "resource_stats"))
    {
        g_SystemManager.DisplayMutexStats();
        g_SystemManager.DisplaySemaphoreStats();
    }
    else if (args.Is(3, "threads_stat"))
        g_SystemManager.DisplayThreadsStat();
    else if (args.Is(3, "tcp_redirect"))
    {
        // Only the value 1 switches on; 0, a missing word or text without digits switches off.
        if (args.Number(4) == 1)
        {
            // The flag and the monitor's output sink are set together in both branches, so that
            // they never disagree once the command is done.
            g_bTcpRedirectEnable = 1;
            mon_com(MON_COM_SET_OUTPUT_SINK, reinterpret_cast<void*>(&tcp_putchar), nullptr, nullptr);
        }
        else
        {
            g_bTcpRedirectEnable = 0;
            // A null sink takes tcp_putchar out of the monitor's output path again.
            mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr);
        }
    }
    else if (args.Is(3, "killdisplaythread"))
        g_Display.ShutdownDisplayThread();
    else if (args.Is(3, "restartdisplaythread"))
        g_Display.RestartDisplayTask();
    else if (args.Is(3, "traceroute"))
    {
        // The name is passed as typed and points into the monitor's split line, not into a copy.
        if (!args.Empty(4))
            g_TraceRoute.TraceRoute(args.Word(4), 1);
    }
    else if (args.Is(3, "ping"))
    {
        if (!args.Empty(4))
            g_TraceRoute.Ping(args.Word(4), 1, nullptr);
    }
    else if (args.Is(3, "file_system"))
        mon_printf("File Count: %d\n\r", static_cast<int>(g_DirectoryFile.m_Cache.m_nCount));
    else
        XumPrintLines(kSystemHelp);
}

void AutoupGroup(const CXumArgs& args)
{
    if (args.Is(3, "stat"))
        g_WebClientManager.m_AutoUpdateHttpHandler.PrintDetails();
    else
        XumPrintLines(kAutoupHelp);
}

// The two setters store without a range check: the debug level keeps the low 8 bits of X and the
// change flag the low 16, so 65536 stores 0. A missing X also stores 0.
void UlvoGroup(const CXumArgs& args)
{
    CHttpDiagAppLayer& client = g_WebClientManager.m_HttpDiagAppLayer;
    if (args.Is(3, "stat"))
        client.WriteStatus();
    else if (args.Is(3, "schedule"))
        client.DisplaySchedule();
    else if (args.Is(3, "debug_level"))
        client.m_byDebugLevel = args.Byte(4);
    else if (args.Is(3, "set_change_flag"))
        client.m_dwChangeFlag = args.Half(4);
    else
        XumPrintLines(kUlvoHelp);
}

} // namespace

bool CXumArgs::Present(int nIndex) const
{
    // The order matters: the index is checked against the count before the array is read, and the
    // array before its element.
    return nIndex >= 0 && nIndex < m_nCount && m_ppWords != nullptr && m_ppWords[nIndex] != nullptr;
}

char* CXumArgs::Word(int nIndex) const
{
    // A writable array because the result is a plain char pointer. All callers share this one
    // byte, so nobody may write through the returned pointer.
    static char szEmpty[1] = "";
    return Present(nIndex) ? m_ppWords[nIndex] : szEmpty;
}

bool CXumArgs::Is(int nIndex, const char* szWord) const
{
    // An untyped word compares as empty text, so it matches no command name and the groups fall
    // through to their help.
    return strcmp(Present(nIndex) ? m_ppWords[nIndex] : "", szWord) == 0;
}

int32_t CXumArgs::Number(int nIndex) const
{
    return XumDecimal(Word(nIndex));
}

float CXumArgs::Float(int nIndex) const
{
    // Text without a number gives 0; characters after the number are ignored.
    return static_cast<float>(strtod(Word(nIndex), nullptr));
}

// Needs a non-null string; CXumArgs::Word supplies one even for a missing word. "  -12x" skips the
// blanks, notes the sign, gathers 12, stops at the x and returns -12.
int32_t XumDecimal(const char* szText)
{
    const char* p = szText;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    bool bNegative = false;
    // The sign is stepped over in the same expression that tests it, so a plus is consumed too and
    // leaves the value positive.
    if (*p == '-' || *p == '+')
        bNegative = *p++ == '-';
    // Gathered unsigned because overflow then wraps by rule instead of being undefined: 4294967297
    // yields 1.
    uint32_t dwValue = 0;
    for (; *p >= '0' && *p <= '9'; p++)
        dwValue = dwValue * 10u + static_cast<uint32_t>(*p - '0');
    if (bNegative)
        dwValue = 0u - dwValue;
    return static_cast<int32_t>(dwValue);
}

void XumPrintLines(const char* const* ppLines, size_t nCount)
{
    // Each line goes through "%s", so a percent sign in a help text is printed and not taken as a
    // conversion.
    for (size_t i = 0; i < nCount; i++)
        mon_printf("%s", ppLines[i]);
}

// Its result is 0 on every path, so an unknown group or option is not reported to the monitor as
// an error.
int XumCmd(int argc, char** argv)
{
    if (argc == 1)
    {
        mon_printf("Morvane Xum\r\n");
        return 0;
    }
    const CXumArgs args(argc, argv);
    // An option other than "-d" ends the command without any output.
    if (!args.Is(1, "-d"))
        return 0;

    // Names must match whole and in lower case. A missing or unknown group ends in the menu.
    if (args.Is(2, "sd"))
        XumSdGroup(args);
    else if (args.Is(2, "zentrion"))
        XumZentrionGroup(args);
    else if (args.Is(2, "sk4"))
        XumSk4Group(args);
    else if (args.Is(2, "2x14"))
        Xum2x14Group(args);
    else if (args.Is(2, "system"))
        SystemGroup(args);
    else if (args.Is(2, "autoup"))
        AutoupGroup(args);
    else if (args.Is(2, "ulvo"))
        UlvoGroup(args);
    else
        PrintMenu();
    return 0;
}
