// "xum -d sd": the SD card, its file system and its self-test from the console.
#include "Managers.h"
#include "XumArgs.h"
#include "mon_services.h"
#include "sd_card_driver.h"
#include "sd_card_format.h"

#include <cstdint>
#include <vector>

namespace
{

// Runs the SD card commands of the console. The group handler matches word 3 against one chain of
// names and passes words 4 and 5 on as operands, to the card driver for raw sectors, registers and
// commands, or to the global file-system object for files and folders. Both sides work on the same
// card record, which lives inside that object. Formatting and printing a file go through local
// helpers because they first have to choose between cases. A word that no branch matches prints
// the help lines below.
const char* const kSdHelp[] = {
    "\rSD card commands..\r\n\n",
    "xum -d sd card\t\t(print status register contents)\r\n",
    "xum -d sd cat X\t\t(X=filename)\r\n",
    "xum -d sd cd X         \t(X=directory)\r\n",
    "xum -d sd cmd X Y     \t(X=dword cmd1,Y=dword cmd2)\r\n",
    "xum -d sd cmp X Y     \t(X=filename,Y=filename)\r\n",
    "xum -d sd cp X Y\t\t(X=path/file Y=path/file)\r\n",
    "xum -d sd fill X Y     \t(X=physical sector,Y=fill value)\r\n",
    "xum -d sd format [-fX]\t(?=display options)\r\n",
    "xum -d sd free\t\t(display free and used bytes on sd card)\r\n",
    "xum -d sd fsck\t\t(run the file system check disk utility on the sd card)\r\n",
    "xum -d sd fxinit\t\t(initialize the sd card filesystem)\r\n",
    "xum -d sd init         \t(initialize the sd card)\r\n",
    "xum -d sd ls           \t(list the files on the sd disk)\r\n",
    "xum -d sd mkdir X       \t(X=directory)\r\n",
    "xum -d sd rmdir X       \t(X=directory)\r\n",
    "xum -d sd mv X Y\t\t(X=path/file Y=path/file)\r\n",
    "xum -d sd open\t\t(open the sd card)\r\n",
    "xum -d sd close\t\t(close the sd card)\r\n",
    "xum -d sd protect      \t(places the card in read only access)\r\n",
    "xum -d sd unprotect    \t(places the card in read/write access)\r\n",
    "xum -d sd pwd\t\t(print the current working directory)\r\n",
    "xum -d sd read X       \t(X=physical sector)--read & print\r\n",
    "xum -d sd write X      \t(X=physical sector)--write w/generated pattern\r\n",
    "xum -d sd registers    \t(prints register info read during init)\r\n",
    "xum -d sd rename X Y     (X=old filename, Y=new filename)\r\n",
    "xum -d sd reset\t\t(reset logic)\r\n",
    "xum -d sd rm X         \t(X=filename)\r\n",
    "xum -d sd start\t\t(Activate the sd card filesystem timer)\r\n",
    "xum -d sd stop\t\t(Deactivate the sd card filesystem timer)\r\n",
};

// Shown only for "?". "-f0" and a missing option lead to the same mode because Format treats
// whatever it does not match as automatic, so "-f0" has no branch of its own.
const char* const kFormatOptions[] = {
    "\rFormatting Options:\r\n",
    "\r\t -f0 -- AUTO Mode\r\n",
    "\r\t -f1 -- 512M DEFAULT Mode\r\n",
    "\r\t -f2 -- 2G DEFAULT Mode\r\n",
    "\r\t -f0xff -- MASTER BOOT RESTORE Mode\r\n",
    "\r\t no options specified -- AUTO Mode\r\n",
};

// The console's cat: a report (DIRECTORY.XML, STATUS.XML, DIAGNOSTICS.XML) is made now, as
// every reader gets it, and printed whole; any other name is the card's file.
void Cat(CFileSystem_SD& fs, const char* szName)
{
    // A null result means the name is not one of the reports. The lookup comes first, so a report
    // name gives the report even when the card holds a file of that name.
    CFynXMLParser* pReport = CFynXMLParser::ReportNamed(szName);
    if (pReport == nullptr)
    {
        fs.cat(szName);
        return;
    }
    // The report is built whole in memory before its first character is printed, so a failure
    // gives one message and no half-printed text. The buffer is released on return.
    std::vector<uint8_t> report;
    // Here 0 is the failure value, unlike the file-system calls in this group, where 0 is success.
    if (pReport->ReportToMemory(report) == 0)
    {
        mon_printf("\r\n%s could not be made\r\n", szName);
        return;
    }
    mon_printf("\r\n");
    for (const uint8_t byChar : report)
    {
        // Done once per byte, since the loop lasts as long as the report is and nothing else in it
        // services the watchdog.
        mon_watchdog();
        // The vector carries no terminating zero, so it can't be printed as a string. Passing each
        // byte as a "%c" value also keeps a '%' in the report from being read as a format.
        mon_printf("%c", byChar);
    }
    mon_printf("\r\n");
}

// Picks the mode from word 4 and then formats straight away, with no question to the user. Only
// "?" leaves without formatting. For example, "xum -d sd format -f2" announces the 2G mode, sets
// SD_FORMAT_2GB and reaches the driver call at the end.
void Format(const CXumArgs& args)
{
    // This value stands unless a branch below replaces it; the final else only prints its message
    // and relies on it.
    uint32_t dwMode = SD_FORMAT_AUTOMATIC;
    if (args.Is(4, "-f1"))
    {
        mon_printf("\r\tFormatting in 512M DEFAULT mode\r\n");
        dwMode = SD_FORMAT_512MB;
    }
    else if (args.Is(4, "-f2"))
    {
        mon_printf("\r\tFormatting in 2G DEFAULT mode\r\n");
        dwMode = SD_FORMAT_2GB;
    }
    else if (args.Is(4, "-f0xff"))
    {
        mon_printf("\r\tFormatting in MASTER BOOT RESTORE mode\r\n");
        dwMode = SD_FORMAT_RESTORE_BOOT_SECTORS;
    }
    else if (args.Is(4, "?"))
    {
        // Returning here is what keeps a request for the options from reaching the format call
        // below.
        XumPrintLines(kFormatOptions);
        return;
    }
    else
        mon_printf("\r\tFormatting in AUTO mode\r\n"); // "-f0", another option or none
    sd_new_card_format(&g_FileSystem_SD.m_SdCardInfo, dwMode);
}

// Turns a status into console text for rename, cp and mv. Success prints nothing, so silence after
// one of these commands means that it returned 0.
void PrintFailure(UINT nResult)
{
    if (nResult != 0)
        mon_printf("failure\r\n");
}

} // namespace

// Names are handed on as typed; the file-system operations take them as formats, so each goes
// in as the value of "%s" and a '%' in a typed name stays a character.
void XumSdGroup(const CXumArgs& args)
{
    CFileSystem_SD& fs = g_FileSystem_SD;
    // The driver calls get the record that belongs to the file-system object, not a copy, so what
    // they change in it is what the file system sees.
    SD_CARD_INFO* pInfo = &fs.m_SdCardInfo;
    // Both operands are fetched as text before the command is known. Commands that need numbers
    // read the same word positions again through Word32 or Number.
    const char* szX = args.Word(4);
    const char* szY = args.Word(5);

    // The first match wins and the last else is the help, so a new command has to be added ahead
    // of it. "fill" and "write" share one driver routine: "fill" passes the typed value and a last
    // argument of 1, while "write" passes 0 for both, which its help line describes as a generated
    // pattern.
    if (args.Is(3, "init"))
        sd_card_init(pInfo);
    else if (args.Is(3, "fxinit"))
        fs.Init();
    else if (args.Is(3, "fill"))
        sd_debug_prompt_write_sector(pInfo, args.Word32(4), args.Word32(5), 1);
    else if (args.Is(3, "write"))
        sd_debug_prompt_write_sector(pInfo, args.Word32(4), 0, 0);
    else if (args.Is(3, "read"))
        sd_debug_prompt_read_sector(pInfo, args.Word32(4));
    else if (args.Is(3, "format"))
        Format(args);
    else if (args.Is(3, "registers"))
        sd_debug_prompt_dump_registers(pInfo);
    else if (args.Is(3, "protect"))
        sd_debug_prompt_write_protect(pInfo);
    else if (args.Is(3, "unprotect"))
        sd_debug_prompt_write_unprotect(pInfo);
    else if (args.Is(3, "cmd"))
        sd_debug_prompt_send_cmd(pInfo, args.Word32(4), args.Word32(5));
    else if (args.Is(3, "ls"))
        fs.ls();
    else if (args.Is(3, "rm"))
        fs.rm("%s", szX);
    else if (args.Is(3, "start"))
    {
        // The self-test takes the card away from the rest of the system until the next restart.
        g_SystemManager.m_bCardMounted = 0;
        mon_printf("\rworker thread starting...(may take several seconds)\r\n");
        // Activated last, after the mounted flag is cleared, so the flag is already down when the
        // timer first expires.
        tx_timer_activate(&fs.m_WorkerTimer);
    }
    else if (args.Is(3, "stop"))
    {
        mon_printf("\rworker thread stopping...(may take several seconds)\r\n");
        // Only the timer is stopped. The mounted flag stays 0, so the card is not given back to
        // the rest of the system here.
        tx_timer_deactivate(&fs.m_WorkerTimer);
    }
    else if (args.Is(3, "rename"))
        PrintFailure(fs.rename(szX, szY));
    else if (args.Is(3, "cd"))
        fs.cd(szX, nullptr);
    else if (args.Is(3, "mkdir"))
        fs.mkdir(szX);
    else if (args.Is(3, "rmdir"))
        fs.rmdir(szX);
    else if (args.Is(3, "delete"))
    {
        // This command removes no file itself; it switches a flag in the file-system object. The
        // flag holds just 0 or 1: "delete 5" stores 1 and "delete 0" stores 0.
        if (args.Number(4) != 0)
        {
            fs.m_byDelete = 1;
            mon_printf("Delete File Enabled\r\n");
        }
        else
        {
            fs.m_byDelete = 0;
            mon_printf("Delete File Disabled\r\n");
        }
    }
    else if (args.Is(3, "pwd"))
        fs.pwd();
    else if (args.Is(3, "cat"))
        Cat(fs, szX);
    else if (args.Is(3, "cp"))
        PrintFailure(fs.cp(szX, "%s", szY));
    else if (args.Is(3, "mv"))
        PrintFailure(fs.mv(szX, "%s", szY));
    else if (args.Is(3, "cmp"))
        mon_printf(fs.cmp(szX, "%s", szY) == 0 ? "\rfiles match\r\n" : "\rfiles differ\r\n");
    else if (args.Is(3, "reset"))
        sd_card_reset_logic();
    else if (args.Is(3, "card"))
        mon_printf("card status:0x%08X\r\n", static_cast<unsigned>(sd_card_get_card_status(pInfo)));
    else if (args.Is(3, "free"))
        fs.media_free();
    else if (args.Is(3, "fsck"))
        fs.media_fsck();
    else if (args.Is(3, "open"))
        fs.media_open();
    else if (args.Is(3, "close"))
        fs.media_close();
    else
        XumPrintLines(kSdHelp);
}
