// The "xum" debug command tree run in the booted firmware: its menus and helps as the service
// staff's documentation gives them, the value conventions, and what the leaves do to the card,
// the module-link logic and the settings of the subsystems they reach.
#include "card_firmware_test.h"

#include "ConsoleState.h"
#include "Managers.h"
#include "XumCmd.h"
#include "XumSdTerminal.h"
#include "link_logic.h"
#include "module_2x14.h"
#include "monitor.h"
#include "register_trace.h"

#include <fstream>
#include <sstream>

using namespace testsupport;

namespace
{

// The documented texts.
const char* const kMenuWithoutSk4[] = {
    "\r------ Xum DEBUG MENU ------\r\n",
    "Debug Menu Commands\r\n",
    "xum -d sd          (issue debug command to the sd card)\r\n",
    "xum -d 2x14        (issue debug command for 2x14)\r\n",
    "xum -d system      (Displays System Commands\n\r",
    "xum -d autoup    (Displays Autoupdater Commands\n\r",
    "xum -d ulvo       (Display ULVO communication Commands\n\r",
};
// Kept out of the array because the menu has this line only when the firmware runs with the module
// link. MenuWithSk4 puts it in; the menu without the link must lack it.
const char kMenuSk4Line[] = "xum -d sk4         (issue debug command for Sarnik4)\r\n";

// Expected both for the bare group name and for "autoup STAT". As in the other tables, line ends
// are part of the expected text: some lines end in "\n\r" and others in "\r\n", and the comparison
// is byte for byte.
const char* const kAutoupHelp[] = {
    "\rAutoUpdater Commands\n\r",
    "xum -d autoup stat\t\t(view autoupdater statistics)\n\r",
};

// Expected twice: from "sd format ?" in the menu test, and again on a mounted card, where asking
// for the options must leave the card's contents as they were.
const char* const kFormatOptions[] = {
    "\rFormatting Options:\r\n",
    "\r\t -f0 -- AUTO Mode\r\n",
    "\r\t -f1 -- 512M DEFAULT Mode\r\n",
    "\r\t -f2 -- 2G DEFAULT Mode\r\n",
    "\r\t -f0xff -- MASTER BOOT RESTORE Mode\r\n",
    "\r\t no options specified -- AUTO Mode\r\n",
};

// Also the expected answer when reset_gp_mutexes or resetfontcache is typed without a value.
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

const char* const kUlvoHelp[] = {
    "\rULVO Commands\n\r",
    "xum -d ulvo stat\t\t(view ULVO communication statistics)\n\r",
    "xum -d ulvo schedule\t\t(view ULVO diagnostics schedule)\n\r",
    "xum -d ulvo debug_level X  (X = ulvo debug level)\n\r",
    "xum -d ulvo set_change_flag X  (X = ulvo change flag)\n\r",
};

// Only the heading ends in "\r\n\n", which gives the empty line before the commands.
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

// Also what the group prints for a leaf it does not take. Leaf names are case-sensitive:
// "poll_nodes" gets this whole text, while "Poll_Nodes" is carried out and prints nothing.
const char* const kSk4Help[] = {
    "\rSarnik4 Commands\r\n",
    "xum -d sk4 gammaf X Y   \t\t\t(X=File Name Y=debug level)\r\n",
    "xum -d sk4 gammav X Y   \t\t\t(X=Gamma Value (float) Y=debug level)\r\n",
    "xum -d sk4 ttable X Y  \t\t\t(X=File Name Y=debug level)\r\n",
    "xum -d sk4 pseudo X  \t\t\t(1 = disable 0 = enable)\r\n",
    "xum -d sk4 il_init X Y \t\t\t(X= 1-disable 0-enable Y=debug level)\r\n",
    "xum -d sk4 logicstatic X Y Z\t\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 logicdynamic X Y Z\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 logicvarious X Y Z\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 vantixstatic X Y Z\t\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 vantixdynamic X Y Z\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 vantixvarious X Y Z\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 MLCstatic X Y Z \t\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 MLCdynamic X Y Z\t\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 MLCvarious X Y Z\t\t(X=port Y=address Z=debug level)\r\n",
    "xum -d sk4 MLCmodstatic X Y Z \t(X=address Y=debug level)\r\n",
    "xum -d sk4 MLCmoddynamic X Y Z\t(X=address Y=debug level)\r\n",
    "xum -d sk4 MLCmodcreated X Y Z\t(X=address Y=debug level)\r\n",
    "xum -d sk4 BLsend X Y\t\t\t(X=file name Y=debug level)\n\r",
    "xum -d sk4 BLset_Diag_Node_Type X(X=SK4 Node Type)\n\r",
    "xum -d sk4 confignodes  \r\n",
    "xum -d sk4 Poll_Nodes   \r\n",
    "xum -d sk4 Stop_Polling \r\n",
    "xum -d sk4 Set_Debug X           (X = gDebug Level)\n\r",
    "xum -d sk4 GC          \n\r",
    "xum -d sk4 GS          \n\r",
    "xum -d sk4 Refresh X             (X=Refresh Rate)\n\r",
    "xum -d sk4 View_Headers (View the port Headers)\n\r",
    "xum -d sk4 Sync_Headers (Force a sync on the current sk4 headers)\n\r",
};

// The last 15 entries, 0 to 14, are the values of Y for mod_test. The register test relies on the
// same limit: 14 is sent to the module and 15 is refused.
const char* const k2x14Help[] = {
    "\r2x14 Module Diagnostics Commands\n\r",
    "xum -d 2x14 intensity X Y \t\t(X=intensity(0-100) Y=debug level)\r\n",
    "xum -d 2x14 disp_test\t \t\t(display pixel test\r\n",
    "xum -d 2x14 val_test\t\t \t\t(X=byModule[1] Y=Output[0]\r\n",
    "xum -d 2x14 mod_lod X Y \t\t\t(X=byModule[1] Y=LINE[0])\r\n",
    "xum -d 2x14 mod_id X Y \t\t\t(X=byModule[1] Y=Output[0])\r\n",
    "xum -d 2x14 pix_test X Y \t\t(X=byModule[1] Y=Test[0])\r\n",
    "xum -d 2x14 mod_data X Y \t\t(X=Start Addr  Y=Stop Addr)\r\n",
    "xum -d 2x14 mod_test X Y \t\t(X=byModule[1] Y=Test[0])\r\n",
    "\t  0 - Red0 CC/Checksum \r\n",
    "\t  1 - Red1 CC/Checksum \r\n",
    "\t  2 - Grn0 CC/Checksum \r\n",
    "\t  3 - Grn1 CC/Checksum \r\n",
    "\t  4 - Blu0 CC/Checksum \r\n",
    "\t  5 - Blu1 CC/Checksum \r\n",
    "\t  6 - Blank Check \r\n",
    "\t  7 - Return ID\r\n",
    "\t  8 - Mux0 \r\n",
    "\t  9 - Mux1 \r\n",
    "\t  10 - Mux2 \r\n",
    "\t  11 - VGB1 \r\n",
    "\t  12 - VGB2 \r\n",
    "\t  13 - VRed \r\n",
    "\t  14 - Mod_Temp \r\n",
};

// Takes the table by reference so that N is deduced from it and a table can grow without a count
// being kept elsewhere. No separator is added, as the entries bring their own line ends.
template <size_t N> std::string Join(const char* const (&lines)[N])
{
    std::string text;
    for (const char* line : lines)
        text += line;
    return text;
}

// Builds the menu from the shorter one, so the common lines exist once. The extra line follows
// index 2, the "sd" entry, and so stands between "sd" and "2x14"; a line added above that entry
// means changing the index.
std::string MenuWithSk4()
{
    std::string text;
    for (size_t i = 0; i < std::size(kMenuWithoutSk4); ++i)
    {
        text += kMenuWithoutSk4[i];
        if (i == 2)
            text += kMenuSk4Line;
    }
    return text;
}

class XumTreeTest : public CardFirmwareTest
{
  protected:
    // Runs one typed line through the command, in a kernel thread as the console runs it, and
    // gives back what it printed on the monitor's console.
    std::string Xum(const std::string& line, int* result = nullptr)
    {
        // Words are split at white space only, with no quoting, so an argument that holds a space
        // cannot be passed through this helper.
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            words.push_back(word);
        // The pointers are taken only after the last word is stored. A push_back into words may
        // move the strings, and a short string keeps its characters inside the object, so pointers
        // taken earlier could dangle.
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        // Ends the array with a null as for main's argv. The count handed to XumCmd is
        // words.size(), which leaves the null out.
        argv.push_back(nullptr);
        // The console text grows for as long as the firmware runs, so the length beforehand marks
        // where this command's output begins. Anything another thread prints on the console
        // meanwhile is returned with it.
        const size_t before = ConsoleText().size();
        // Starts at -1 so that a command that did not run cannot pass for one that returned 0.
        int status = -1;
        EXPECT_TRUE(InThread([&] { status = XumCmd(static_cast<int>(words.size()), argv.data()); })) << line;
        EXPECT_EQ(status, 0) << line;
        if (result != nullptr)
            *result = status;
        return ConsoleText().substr(before);
    }

    // Boots with the link logic switched off, the state in which the sk4 group is unknown. The
    // 2x14 register test uses it as well.
    void BootWithoutLink()
    {
        Options options;
        options.link_logic = false;
        Boot(options);
    }

    // One typed line and the exact text it must print; an empty text means that the command has to
    // stay silent.
    struct Case
    {
        std::string line;
        std::string printed;
    };
    // Runs the cases in order in the same booted firmware, so a case sees the settings left by
    // those before it: "getdebug" is checked against the "setdebug" just above it. Keep such pairs
    // together when adding cases. A mismatch is reported and the remaining cases still run.
    void ExpectPrints(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(Xum(c.line), c.printed) << c.line;
    }
};

} // namespace

TEST_F(XumTreeTest, BannerMenusAndHelpsWithTheModuleLink)
{
    Boot();
    // The switch has to be exactly "-d": "-D", "-d2" and "d" print nothing. Group names are
    // case-sensitive, so "SD" gets the menu as if no group had been given. The zentrion group
    // stays silent where the other groups would show a help text.
    ExpectPrints({
        {"xum", "Morvane Xum\r\n"},
        {"xum -D", ""},
        {"xum -d2", ""},
        {"xum d sd", ""},
        {"xum -d", MenuWithSk4()},
        {"xum -d SD", MenuWithSk4()},
        {"xum -d zentrion", ""},
        {"xum -d zentrion stray", ""},
        {"xum -d zentrion SetDebug 3", ""},
        {"xum -d system", Join(kSystemHelp)},
        {"xum -d system reset_gp_mutexes", Join(kSystemHelp)},
        {"xum -d system resetfontcache", Join(kSystemHelp)},
        {"xum -d autoup", Join(kAutoupHelp)},
        {"xum -d autoup STAT", Join(kAutoupHelp)},
        {"xum -d ulvo", Join(kUlvoHelp)},
        {"xum -d sd", Join(kSdHelp)},
        {"xum -d sd format ?", Join(kFormatOptions)},
        {"xum -d sk4", Join(kSk4Help)},
        {"xum -d sk4 pseudo 1", Join(kSk4Help)},
        {"xum -d sk4 il_init 0 1", Join(kSk4Help)},
        {"xum -d sk4 poll_nodes", Join(kSk4Help)},
        {"xum -d 2x14", Join(k2x14Help)},
        {"xum -d 2x14 mod_id 1 0", ""},
        {"xum -d 2x14 mod_data 0 16", ""},
    });
    // The comparison with Join would still pass if the table and the firmware had both lost the
    // same line; the fixed count catches that.
    EXPECT_EQ(std::size(k2x14Help), 24u);
}

TEST_F(XumTreeTest, WithoutTheModuleLinkTheSk4GroupIsUnknown)
{
    BootWithoutLink();
    // One answer for the whole group: a valid leaf with valid values is refused just like the bare
    // group name.
    const std::string unknown = "\tunknown command..\n\r";
    ExpectPrints({
        {"xum -d", Join(kMenuWithoutSk4)},
        {"xum -d sk4", unknown},
        {"xum -d sk4 Refresh", unknown},
        {"xum -d sk4 Refresh 120", unknown},
        {"xum -d sk4 MLCstatic 1 3 2", unknown},
    });
    // MLCstatic is a node query, and with the link present such a query may keep this flag set
    // until it is answered or times out. The refused one must not leave it set.
    EXPECT_EQ(bProcessingCommand, 0);
}

TEST_F(XumTreeTest, ValuesAreCutToTheirSettingsWidth)
{
    Boot();
    CDisplayDriver& driver = g_Display.m_DisplayDriver;
    CHttpDiagAppLayer& ulvo = g_WebClientManager.m_HttpDiagAppLayer;
    CZentrionModuleThermalControl& thermal = g_Peripheral.m_ZentrionThermalControl;

    // The link frame rate: the driver keeps 240, 120, 60, 50 or 30 and takes anything else as 60;
    // a value that is 0 in 16 bits prints the rate in force instead.
    struct Rate
    {
        const char* value;
        int requested, in_force;
    };
    // The second column is the low byte of the number typed, the third the rate that results. 256
    // is 0x100: not 0 in 16 bits, so it is taken as a setting, but its low byte is 0 and 60 comes
    // into force. -1 is stored as 255 and expected to run at 240. "+50xyz" reads as 50, as reading
    // stops at the first character that is not a digit.
    for (const Rate& r : std::vector<Rate>{{"120", 120, 120}, {"100", 100, 60}, {"256", 0, 60}, {"30", 30, 30},
                                           {"-1", 255, 240}, {"+50xyz", 50, 50}})
    {
        EXPECT_EQ(Xum(std::string("xum -d sk4 Refresh ") + r.value), "") << r.value;
        EXPECT_EQ(driver.m_byLinkFrameRate, r.requested) << r.value;
        EXPECT_EQ(driver.m_byLinkFrameRateInForce, r.in_force) << r.value;
        // Without a value the command reports the rate in force, not the one asked for: after
        // "Refresh 100" it prints 60.
        EXPECT_EQ(Xum("xum -d sk4 Refresh"), "\rSK4 Refresh = " + std::to_string(r.in_force) + "\n") << r.value;
    }
    // The 50 here and in the next check is left over from the last row of the loop, since a value
    // read as 0 sets nothing. Reordering the rows changes what these two lines must expect.
    EXPECT_EQ(Xum("xum -d sk4 Refresh 0x10"), "\rSK4 Refresh = 50\n") << "no hexadecimal form: 0x10 reads 0";
    EXPECT_EQ(Xum("xum -d sk4 Refresh 65536"), "\rSK4 Refresh = 50\n") << "0 in 16 bits";

    ExpectPrints({
        {"xum -d zentrion setdebug 300", ""},
        {"xum -d zentrion getdebug", "Zentrion Debug Level->0x2c\r\n"},
        {"xum -d zentrion setdebug -1", ""},
        {"xum -d zentrion getdebug", "Zentrion Debug Level->0xff\r\n"},
        // Back to no traces: the module diagnostics' own step runs every tick and traces at the
        // higher levels.
        {"xum -d zentrion setdebug 0", ""},
        {"xum -d zentrion getmodid", "Primary Module ID->0x60\r\n"},
        {"xum -d ulvo debug_level 300", ""},
        {"xum -d ulvo set_change_flag 65537", ""},
        {"xum -d sk4 Set_Debug 513", ""},
        {"xum -d sk4 BLset_Diag_Node_Type 65539", ""},
        {"xum -d sk4 Poll_Nodes", ""},
        {"xum -d zentrion setthermaldebug 258", ""},
    });
    // 258 is 0x102 and the setting is one byte wide, so 2 is kept.
    EXPECT_EQ(thermal.m_byDebugLevel, 2);
    thermal.m_byDebugLevel = 0; // the fan step traces from level 2 on
    // 300 is 0x12C; the low byte 0x2C is 44, the same cut that made the zentrion level print as
    // 0x2c.
    EXPECT_EQ(ulvo.m_byDebugLevel, 44);
    // 65537 is 0x10001. The value is cut to 16 bits before it is stored, which leaves 1.
    EXPECT_EQ(ulvo.m_dwChangeFlag, 1u);
    EXPECT_EQ(driver.m_Sarnik4DiagnosticsAPP.m_byDebugLevel, 1); // 513 = 0x201
    // 65539 is 0x10003, and 16 bits of it leave 3.
    EXPECT_EQ(driver.m_Sarnik4Bootload.m_wDiagNodeType, 3);
    // Poll_Nodes and Stop_Polling print nothing, so the state they set, 3 and then 4, is the only
    // sign that they were carried out.
    EXPECT_EQ(driver.m_Sarnik4DiagnosticsAPP.m_byPollingState, 3);
    EXPECT_EQ(Xum("xum -d sk4 Stop_Polling"), "");
    EXPECT_EQ(driver.m_Sarnik4DiagnosticsAPP.m_byPollingState, 4);

    // Fan overrides: the console's bit 2 of a face's masks; a face above 3 is only printed.
    ExpectPrints({
        {"xum -d zentrion fanson 2", "Forcing Fans For Face[2] On\r\n"},
        {"xum -d zentrion fansoff 1", "Forcing Fans For Face[1] Off\r\n"},
        {"xum -d zentrion fansnormal 2", "Disable Monitor Fan Override\r\n"},
        {"xum -d zentrion fanson 260", "Forcing Fans For Face[4] On\r\n"},
    });
    // "fansnormal" withdraws only the enable bit. The state bit set by "fanson 2" stays behind, so
    // face 2 ends with enable 0 and state 2, while "fansoff 1" leaves face 1 the other way round:
    // override on, fans off.
    EXPECT_EQ(thermal.m_abyOverrideEnable[2], 0);
    EXPECT_EQ(thermal.m_abyOverrideState[2], 2);
    EXPECT_EQ(thermal.m_abyOverrideEnable[1], 2);
    EXPECT_EQ(thermal.m_abyOverrideState[1], 0);
    // No command above named face 0 or 3. Face 260 is cut to 4, past the last face, so it must not
    // have spilled into these entries either.
    for (int face : {0, 3})
        EXPECT_EQ(thermal.m_abyOverrideEnable[face] | thermal.m_abyOverrideState[face], 0) << face;

    // Thermal dimming goes to the console and to the TCP console.
    EXPECT_EQ(Xum("xum -d zentrion getthermaldimming"), "Thermal Dimming Off\r\n");
    // Set directly in the controller's data. One face that is dimming, here the last, is enough
    // for the command to report "On".
    thermal.m_abyThermalDimming[3] = 1;
    EXPECT_EQ(Xum("xum -d zentrion getthermaldimming"), "Thermal Dimming On\r\n");
}

TEST_F(XumTreeTest, RefusedRequestsAndRangesKeepNothingWaiting)
{
    Boot();
    // The module configuration divides by the module size: 0 is refused.
    const std::string refused = "Module height and width must be 1 or more\r\n";
    // Sizes are cut to a byte before the check, so 256 counts as 0, and a missing value is refused
    // in the same way. For mod_data the length is stop minus start: 100 to 700 gives 600 and
    // passes, 100 to 701 gives 601 and is refused. A stop below the start prints nothing.
    ExpectPrints({
        {"xum -d zentrion configsk4 0 16", refused},
        {"xum -d zentrion configsk4 16 256", refused},
        {"xum -d zentrion configsk4", refused},
        {"xum -d zentrion configsk4 16 16", ""},
        // The scratch area of mod_data holds 600 words.
        {"xum -d 2x14 mod_data 100 700", ""},
        {"xum -d 2x14 mod_data 100 701", "Range too long: at most 600 words\r\n"},
        {"xum -d 2x14 mod_data 0 65535", "Range too long: at most 600 words\r\n"},
        {"xum -d 2x14 mod_data 700 100", ""},
        {"xum -d 2x14 intensity 101 1", "Outside Bounds (0-100)\n\r"},
    });
    // A node query is queued to the diagnostics; no node answers on this link, so the console
    // waits only until the node's time-out, never for ever.
    for (const char* line : {"xum -d sk4 MLCstatic 1 3 2", "xum -d sk4 logicvarious 0 1 9", "xum -d sk4 MLCmodcreated 1 2 1"})
    {
        EXPECT_EQ(Xum(line), "") << line;
        // The flag has to fall back to 0 within 20000 ticks before the next query is typed, so
        // each of the three starts with nothing pending.
        EXPECT_TRUE(AdvanceUntil([] { return bProcessingCommand == 0; }, 20000)) << line;
    }
}

TEST_F(XumTreeTest, SystemGroup)
{
    Boot();
    const std::string heap = Xum("xum -d system heap_stat");
    EXPECT_NE(heap.find("Used = "), std::string::npos) << heap;
    // The size is tested first because compare throws if its start lies beyond the end of the
    // string, and size() - 3 would wrap round for a very short text.
    EXPECT_TRUE(heap.size() > 14 && heap.compare(heap.size() - 3, 3, "%\n\r") == 0 &&
                heap.find("Heap Usage = ") != std::string::npos)
        << heap;
    EXPECT_EQ(Xum("xum -d system malloc"), "") << "no value word: nothing";
    // Numbers are read as decimal, so "0x100" stops at the x and gives 0, hence the size of 0 in
    // the answer.
    const std::string malloc0 = Xum("xum -d system malloc 0x100");
    EXPECT_NE(malloc0.find(", size = 0\n\r"), std::string::npos) << malloc0;
    EXPECT_EQ(Xum("xum -d system free"), "");
    EXPECT_EQ(Xum("xum -d system free"), "") << "a second free does nothing";
    EXPECT_EQ(Xum("xum -d system ping"), "");
    EXPECT_EQ(Xum("xum -d system traceroute"), "");
    // The count is read from the directory cache at the time of the check, so the test does not
    // depend on how many files a boot leaves there.
    EXPECT_EQ(Xum("xum -d system file_system"),
              "File Count: " + std::to_string(g_DirectoryFile.m_Cache.m_nCount) + "\n\r");
    const std::string threads = Xum("xum -d system threads_stat");
    EXPECT_NE(threads.find("name = System Management Task\n\r"), std::string::npos) << threads;
    const std::string resources = Xum("xum -d system resource_stats");
    EXPECT_NE(resources.find("Get Mutex Stat = "), std::string::npos);

    // With the redirection on, the monitor's output leaves the console for the TCP console.
    EXPECT_EQ(Xum("xum -d system tcp_redirect 1"), "");
    EXPECT_EQ(g_bTcpRedirectEnable, 1);
    // Xum reads only the monitor's console, so an empty result shows that the banner went
    // elsewhere.
    EXPECT_EQ(Xum("xum"), "") << "redirected";
    // 2 switches the redirection off just as 0 would. It has to be off again for the banner to be
    // seen by the last check.
    EXPECT_EQ(Xum("xum -d system tcp_redirect 2"), "");
    EXPECT_EQ(g_bTcpRedirectEnable, 0);
    EXPECT_EQ(Xum("xum"), "Morvane Xum\r\n");
}

TEST_F(XumTreeTest, GradientSweepsTheLinkTestRegister)
{
    Boot();
    struct Sweep
    {
        const char* x;
        uint32_t first;
    };
    // The first value follows 0x8000 | x << 12: 0 gives 0x8000, 7 gives 0xF000, and 9 gives
    // 0x9000, which already contains the 0x8000. The largest value sent is 0xF000 + 4095 = 0xFFFF,
    // so a sweep stays within 16 bits.
    for (const Sweep& s : std::vector<Sweep>{{"0", 0x8000}, {"7", 0xF000}, {"9", 0x9000}})
    {
        board::register_trace_enable(true);
        // Taking the trace empties it, so what is taken after the command holds only writes made
        // since this point.
        board::register_trace_take();
        const std::string printed = Xum(std::string("xum -d zentrion gradient ") + s.x);
        const auto trace = board::register_trace_take();
        board::register_trace_enable(false);

        // Other threads and other registers may be in the trace too. Only plain, non-DCR writes to
        // the test register are kept, in the order they were made.
        std::vector<uint32_t> written;
        for (const board::RegisterWrite& w : trace)
            if (!w.dcr && w.address == 0xF0500088u)
                written.push_back(w.value);
        // Must stop the test on failure, because the loop below indexes 4096 entries.
        ASSERT_EQ(written.size(), 4096u) << s.x;
        std::string want;
        char line[64];
        snprintf(line, sizeof line, "Starting Loop With 0x%08x\r\n", s.first);
        want += line;
        for (uint32_t i = 0; i < 4096; ++i)
        {
            EXPECT_EQ(written[i], s.first + i) << s.x << " step " << i;
            snprintf(line, sizeof line, "Sending 0x%04x\r\n", s.first + i);
            // Each step is announced twice, so the line is added twice.
            want += line;
            want += line;
        }
        // One starting line and two lines for each of the 4096 steps: 1 + 2 * 4096 = 8193.
        EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 8193) << s.x;
        // Compared inside EXPECT_TRUE so that a failure shows the first 200 characters and not two
        // texts of about 128 KB each.
        EXPECT_TRUE(printed == want) << s.x << ": " << printed.substr(0, 200);
        EXPECT_TRUE(monitor_watchdog_enabled()) << "the watchdog is on again after the sweep";
    }
}

namespace
{

// Reads numbers until the first word that is not one. A leading label would therefore give an
// empty result, which is why the caller strips "words " first.
std::vector<uint32_t> Numbers(const std::string& line)
{
    std::istringstream in(line);
    std::vector<uint32_t> out;
    for (uint32_t v; in >> v;)
        out.push_back(v);
    return out;
}

// Whether a trace holds a write of value to the link's control register.
bool WritesControl(const std::vector<board::RegisterWrite>& trace, uint32_t value)
{
    // The whole register value must match, not just some of its bits. DCR writes are passed over
    // even if their number equals the address.
    for (const board::RegisterWrite& w : trace)
        if (!w.dcr && w.address == 0xF0500004u && w.value == value)
            return true;
    return false;
}

} // namespace

// The sk4 loaders reached through the tree: a good table or gamma reaches the link logic whole,
// a refused one never starts a load there (no 0x11 or 0x0A) and leaves what was loaded.
TEST_F(XumTreeTest, Sk4TablesReachTheLinkWholeOrNotAtAll)
{
    const std::string py = "unit/modulelink/link_files.py";
    RunPython(py, {"tables", dir_, "both", "header-sum", "no-eof", "checksum", "block-too-big"});
    RunPython(py, {"gamma-hostiles", dir_, "checksum", "noeof", "over"});
    RunPython(py, {"gamma-intelhex", dir_ + "/ih.hex", "2.2"});
    // The expected tables come from the Python helper and not from the firmware's own parser, so a
    // mistake in that parser cannot confirm itself.
    const std::vector<uint32_t> from_file = Numbers(RunPython(py, {"gamma-read", dir_ + "/ih.hex"}).at(0));
    const std::vector<uint32_t> exponent = Numbers(RunPython(py, {"gamma-ref", "2.5"}).at(0));
    const std::string listed = RunPython(py, {"table", dir_ + "/again.hex", "both"}).at(0); // "words w0 w1 ..."
    ASSERT_EQ(listed.rfind("words ", 0), 0u);
    const std::vector<uint32_t> words = Numbers(listed.substr(6));
    ASSERT_EQ(from_file.size(), 256u);
    ASSERT_EQ(exponent.size(), 256u);

    Options options;
    // The configuration names TT.HEX as its translation table, so the boot itself loads the good
    // table; the checks right after Boot find it in place before any command is typed.
    options.flash_files.push_back({"CONFIG.XML",
                                   "<CFG type=\"16x32RGB16M.PLARN.Xum\"><SK4 ttable=\"TT.HEX\"/></CFG>", "p"});
    options.flash_files.push_back({"TT.HEX", ReadFile(dir_ + "/both.hex"), ""});
    for (const char* v : {"header-sum", "no-eof", "checksum", "block-too-big"})
        options.flash_files.push_back({std::string(v) + ".HEX", ReadFile(dir_ + "/" + v + ".hex"), ""});
    // Both lists have a file called "checksum". The G in front keeps the gamma files' names apart
    // from those of the tables in the flash.
    for (const char* k : {"checksum", "noeof", "over"})
        options.flash_files.push_back({std::string("G") + k + ".HEX", ReadFile(dir_ + "/" + k + ".hex"), ""});
    options.flash_files.push_back({"GIH.HEX", ReadFile(dir_ + "/ih.hex"), ""});
    Boot(options);
    // A failed ASSERT inside Boot returns only from Boot, so the test has to ask for it here
    // before it uses the firmware.
    ASSERT_FALSE(HasFatalFailure());
    CSarnikTranslation& tt = g_Display.m_DisplayDriver.m_SarnikTranslation;
    ASSERT_EQ(tt.m_byStatus, TT_SUCCESS);
    ASSERT_EQ(board::link_translation(), words);
    // The count of loads is needed besides the contents: reloading the same words would leave the
    // contents equal and still be a load.
    const int loads = board::link_translation_loads();

    board::register_trace_enable(true);
    for (const char* v : {"header-sum", "no-eof", "checksum", "block-too-big"})
    {
        // Drops the writes of the previous round, so that a 0x11 found below belongs to this file.
        board::register_trace_take();
        EXPECT_NE(Xum(std::string("xum -d sk4 ttable ") + v + ".HEX 1"), "") << v;
        EXPECT_FALSE(WritesControl(board::register_trace_take(), 0x11u)) << v;
        // The status tells of the refused attempt although the table loaded at boot stays in use.
        EXPECT_NE(tt.m_byStatus, TT_SUCCESS) << v;
        EXPECT_EQ(tt.m_Tables.m_Port[1].dwOutputEnable, 1u) << v << ": the loaded table's port 1 stays enabled";
        EXPECT_TRUE(monitor_watchdog_enabled()) << v << ": the watchdog is on again";
    }
    EXPECT_EQ(board::link_translation_loads(), loads);
    EXPECT_EQ(board::link_translation(), words);

    EXPECT_EQ(Xum("xum -d sk4 gammav 2.5 0"), "");
    EXPECT_EQ(board::link_gamma(), exponent);
    // A fixed point beside the Python reference: (128 / 255) ^ 2.5 * 65535 is about 11698.97, and
    // the fraction is dropped.
    EXPECT_EQ(board::link_gamma().at(128), 11698u);
    int gammas = board::link_gamma_loads();
    // The three values lie just above 4, below 0 and outside any order: comparisons with NaN are
    // false, so a check that only asks "too small or too large" would let it through. The three
    // files fail in their contents.
    for (const char* line : {"xum -d sk4 gammav 4.0001 1", "xum -d sk4 gammav -1 1", "xum -d sk4 gammav nan 1",
                             "xum -d sk4 gammaf Gchecksum.HEX 1", "xum -d sk4 gammaf Gnoeof.HEX 1",
                             "xum -d sk4 gammaf Gover.HEX 1"})
    {
        board::register_trace_take();
        EXPECT_NE(Xum(line), "") << line;
        EXPECT_FALSE(WritesControl(board::register_trace_take(), 0x0Au)) << line;
    }
    EXPECT_EQ(board::link_gamma_loads(), gammas);
    EXPECT_EQ(board::link_gamma(), exponent);
    EXPECT_EQ(Xum("xum -d sk4 gammaf GIH.HEX 0"), "");
    EXPECT_EQ(board::link_gamma(), from_file);
    // Exactly one more load than after the good exponent, so the six refused attempts added none.
    EXPECT_EQ(board::link_gamma_loads(), gammas + 1);
    board::register_trace_enable(false);
}

TEST_F(XumTreeTest, PollWaitsForADiagnosticStepUnderWay)
{
    Boot();
    CDiagnostic_Zentrion& diagnostics = g_Display.m_DisplayDriver.m_Diagnostic_Zentrion;
    // The lock is created by the first step, so one step has to run before another thread may take
    // the lock.
    ASSERT_TRUE(InThread([&] { diagnostics.DiagnosticTaskAPP(); })); // makes the step lock
    ASSERT_EQ(diagnostics.m_bStepMutexCreated, 1);

    // A low-priority thread is in the middle of a step (it holds the step lock) when the console
    // runs "poll": the console's steps wait until that step is over.
    uint64_t released = 0, polled = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            // Static because the kernel goes on using the control block and the stack for as long
            // as the thread exists, not just while this function runs.
            static TX_THREAD thread;
            static uint8_t stack[8192];
            tx_thread_create(
                &thread, const_cast<CHAR*>("step holder"),
                [](ULONG_PTR input)
                {
                    auto* at = reinterpret_cast<uint64_t*>(input);
                    CDiagnostic_Zentrion& d = g_Display.m_DisplayDriver.m_Diagnostic_Zentrion;
                    tx_mutex_get(&d.m_StepMutex, TX_WAIT_FOREVER);
                    // Keeps the lock for 50 ticks, well past the 5 ticks after which the console
                    // thread types its command.
                    tx_thread_sleep(50);
                    *at = tx_time_get();
                    // The time is stored before the lock is given up. Stored afterwards, the
                    // waiting console thread could run first and record an earlier tick than the
                    // holder.
                    tx_mutex_put(&d.m_StepMutex);
                },
                reinterpret_cast<ULONG_PTR>(&released), stack, sizeof stack, 16, 16, TX_NO_TIME_SLICE, TX_AUTO_START);
            // Lets the holder, at the low priority of 16, run and take the lock. Without this
            // pause "poll" could find the lock free and the test would show nothing.
            tx_thread_sleep(5);
            // Calls XumCmd directly, as Xum would start a kernel thread of its own. The command
            // has to follow the pause in this thread, with the time read as soon as it returns.
            char* argv[] = {const_cast<char*>("xum"), const_cast<char*>("-d"), const_cast<char*>("zentrion"),
                            const_cast<char*>("poll"), nullptr};
            XumCmd(4, argv);
            polled = tx_time_get();
        }));
    // Guards the next check: had the holder not run, released would still be 0 and the comparison
    // would hold for any time.
    EXPECT_NE(released, 0u);
    EXPECT_GE(polled, released);
}

namespace
{

// The first bytes of the card image, where the partition table, boot sector, tables and root
// folder lie.
std::string CardHead(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    // Room for 8 MiB. A shorter image ends the read early, and the resize to gcount then removes
    // the zeros that did not come from the card.
    std::string head(8u << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    return head;
}

// Sector n of the image as Python reads it, compared with a Python expression for its bytes.
bool SectorIs(const std::string& image, int sector, const std::string& expression)
{
    // With "-c", sys.argv[0] is "-c" itself, so the image is argument 1 and the sector number
    // argument 2. The sector is multiplied by 512 to give the byte offset.
    const std::string script = "import sys\n"
                               "f = open(sys.argv[1], 'rb'); f.seek(int(sys.argv[2]) * 512)\n"
                               "got = f.read(512)\n"
                               "want = " + expression + "\n"
                               "print('same' if got == want else 'differs: ' + got[:16].hex())\n";
    std::string output;
    Shell(Quote(PythonPath()) + " -c " + Quote(script) + " " + Quote(image) + " " + std::to_string(sector), &output);
    // The check is made here as well as returned, so a caller may ignore the result and still have
    // a mismatch reported.
    EXPECT_EQ(output, "same\n") << expression;
    return output == "same\n";
}

} // namespace

TEST_F(XumTreeTest, SdGroupOnTheCard)
{
    const std::string image = dir_ + "/sdcard.img";
    BootMounted(image, 512, true);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(InThread(
        [&]
        {
            PutMediaFile(&g_FileSystem_SD.m_Media, "A.TXT", "the same words", 0, true);
            PutMediaFile(&g_FileSystem_SD.m_Media, "B.TXT", "the same words", 0, true);
        }));

    // Raw sectors, read back from the image.
    for (const char* line : {"xum -d sd write 5", "xum -d sd fill 6 16909060", "xum -d sd fill 7 -1"})
    {
        // 16909060 is 0x01020304 and appears on the card with its highest byte first, 128 times in
        // the 512 bytes. -1 fills the sector with 0xff.
        const std::string printed = Xum(line);
        EXPECT_NE(printed.find("success\r\n"), std::string::npos) << line << ": " << printed;
    }
    SectorIs(image, 5, "bytes(i % 256 for i in range(512))");
    SectorIs(image, 6, "bytes.fromhex('01020304') * 128");
    SectorIs(image, 7, "b'\\xff' * 512");
    // Writes zeros over the 0 to 255 pattern just checked, which shows that a fill replaces what
    // the sector held.
    Xum("xum -d sd fill 5 0");
    SectorIs(image, 5, "bytes(512)");

    // Files.
    ExpectPrints({
        {"xum -d sd cmp A.TXT A.TXT", "\rfiles match\r\n"},
        {"xum -d sd cmp A.TXT B.TXT", "\rfiles match\r\n"},
        {"xum -d sd cmp A.TXT missing", "\rfiles differ\r\n"},
        {"xum -d sd cmp missing A.TXT", "\rfiles differ\r\n"},
        {"xum -d sd cp A.TXT 100%d%s%n.TXT", ""},
        {"xum -d sd cp NONE.TXT C.TXT", "failure\r\n"},
        {"xum -d sd rename NONE.TXT C.TXT", "failure\r\n"},
        {"xum -d sd rename B.TXT C.TXT", ""},
        {"xum -d sd mv C.TXT D.TXT", ""},
        {"xum -d sd mv C.TXT E.TXT", "failure\r\n"},
        {"xum -d sd rm %s%s%s", ""},
        {"xum -d sd delete 1", "Delete File Enabled\r\n"},
    });
    EXPECT_EQ(g_FileSystem_SD.m_byDelete, 1);
    // With no value the setting is taken as 0, so the bare command switches deleting off again.
    EXPECT_EQ(Xum("xum -d sd delete"), "Delete File Disabled\r\n");
    EXPECT_EQ(g_FileSystem_SD.m_byDelete, 0);
    // After the renames B.TXT has become C.TXT and then D.TXT, so A.TXT, D.TXT and the copy must
    // be listed. The copy's name contains %d, %s and %n and has to appear letter for letter: a
    // name used as a format string would come out changed or worse.
    const std::string listing = Xum("xum -d sd ls");
    for (const char* name : {"A.TXT", "100%d%s%n.TXT", "D.TXT"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << " in\n" << listing;
    for (const char* name : {"B.TXT", "C.TXT"})
        EXPECT_EQ(listing.find(std::string(" ") + name), std::string::npos) << name << " in\n" << listing;

    // The terminal routines print the file system's status of a failed call.
    UINT made = 99, again = 99, renamed = 99;
    std::string printed;
    const size_t before = ConsoleText().size();
    ASSERT_TRUE(InThread(
        [&]
        {
            // The terminal routines are called directly here because their return values are
            // wanted, which Xum does not pass on.
            made = sd_terminal_mkdir(const_cast<char*>("TDIR"));
            again = sd_terminal_mkdir(const_cast<char*>("TDIR"));
            renamed = sd_terminal_rename(const_cast<char*>("NONE"), const_cast<char*>("X"));
            sd_terminal_sd_ls();
        }));
    printed = ConsoleText().substr(before);
    EXPECT_EQ(made, 0u);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(renamed, static_cast<UINT>(FX_NOT_FOUND));
    char line[64];
    // The expected line is built from the status the second mkdir returned. The test asks that the
    // printed code be the returned one, without fixing which code it is.
    snprintf(line, sizeof line, "fx_directory_create error:0x%02X\r\n", again);
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
    EXPECT_NE(printed.find("renaming NONE to X\r\nfx_file_rename error:0x04\r\n"), std::string::npos) << printed;
    for (const char* name : {"\r\nA.TXT\n", "\nTDIR\n", "\nD.TXT\n"})
        EXPECT_NE(printed.find(name), std::string::npos) << name << " in\n" << printed;

    // "format ?" and a layout the card's size does not fit change nothing; "format" makes a
    // file system that fsck.fat passes.
    const std::string head = CardHead(image);
    // Asking for the options is followed by a refused format, and one comparison of the card's
    // first 8 MiB covers both.
    EXPECT_EQ(Xum("xum -d sd format ?"), Join(kFormatOptions));
    const std::string refused = Xum("xum -d sd format -f2");
    // rfind with position 0 asks whether the text starts this way. The mode is announced before
    // the layout is refused, so the heading alone does not mean that the card was formatted.
    EXPECT_EQ(refused.rfind("\r\tFormatting in 2G DEFAULT mode\r\n", 0), 0u) << refused;
    EXPECT_TRUE(CardHead(image) == head) << "the card was changed";
    const std::string formatted = Xum("xum -d sd format");
    EXPECT_EQ(formatted.rfind("\r\tFormatting in AUTO mode\r\n", 0), 0u) << formatted;
    EXPECT_TRUE(FsckClean(image));
    // The card held a file system before, so fsck.fat would also pass if "format" had done
    // nothing. The changed contents rule that out.
    EXPECT_TRUE(CardHead(image) != head) << "the card was not formatted";

    // The self-test takes the card from the rest of the system until the next restart.
    EXPECT_EQ(Xum("xum -d sd start"), "\rworker thread starting...(may take several seconds)\r\n");
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0);
    Advance(30);
    EXPECT_EQ(Xum("xum -d sd stop"), "\rworker thread stopping...(may take several seconds)\r\n");
    Advance(30);
    // Stopping the worker does not hand the card back, even after 30 more ticks.
    EXPECT_EQ(g_SystemManager.IsCardReady(), 0);
}

// The 2x14 group on the display logic's service registers: the intensity offset, the module
// self-test read-backs and the open-detect positions against a reading of the pixel maps
// written in Python.
TEST_F(XumTreeTest, Module2x14IntensityTestsAndOpenDetect)
{
    BootWithoutLink();
    ASSERT_TRUE(WaitForTheNetworkTest());
    // Intensity writes made before this point are skipped, so that only those of the four commands
    // below are compared.
    const size_t writes_before = board::module_2x14_intensity_writes().size();
    ExpectPrints({
        {"xum -d 2x14 intensity 50 2", "Value: 127\n\r"},
        {"xum -d 2x14 intensity 101 1", "Outside Bounds (0-100)\n\r"},
        {"xum -d 2x14 intensity 101 0", ""},
        {"xum -d 2x14 intensity 100 1", ""},
    });
    // The percentage is scaled to 255 and cut: 50 * 255 / 100 = 127.5 gives 127, and 100 gives
    // 255. Two writes for four commands show that 101 was refused both times, also with debug
    // level 0, where nothing is printed.
    const std::vector<uint16_t> writes = board::module_2x14_intensity_writes();
    EXPECT_EQ(std::vector<uint16_t>(writes.begin() + static_cast<long>(writes_before), writes.end()),
              (std::vector<uint16_t>{127, 255}));

    const std::string py = "unit/modulelink/older_display.py";
    // Gives the text expected for one plane of one module row: the open-detect words go to the
    // Python script as four-digit hex, and each line it returns gets the "\n\r" the firmware
    // prints.
    auto Reference = [&](int across, int type, int row, int plane, const std::vector<uint16_t>& words)
    {
        std::vector<std::string> args = {"pixels", std::to_string(across), std::to_string(type), std::to_string(row),
                                         std::to_string(plane)};
        for (uint16_t w : words)
        {
            char hex[8];
            snprintf(hex, sizeof hex, "%04x", w);
            args.push_back(hex);
        }
        std::string text;
        for (const std::string& line : RunPython(py, args))
            text += line + "\n\r";
        return text;
    };

    // A 112 x 32 sign of 8 x 16 modules (identify result 1): 7 modules across, two rows. Row 0
    // has open LEDs on two planes; row 1 reads a wrong word back from test 2.
    board::module_2x14_set_sign_size(112, 32);
    board::module_2x14_set_identify(1);
    // 56 words of 16 bits make 896 bits, one for each LED of 112 columns by 8 lines. Bit numbers
    // run on through the words: word 5 with 0x8000 is bit 5 * 16 + 15 = 95.
    std::vector<uint16_t> red0(56, 0), green1(56, 0);
    red0[0] = 0x0001;  // module 0, bit 0
    red0[5] = 0x8000;  // bit 95: module 0, right half
    red0[55] = 0x8000; // the last bit of module 6
    green1[20] = 0x0110;
    board::module_2x14_set_open_detect(0, 0, red0);
    board::module_2x14_set_open_detect(0, 3, green1);
    board::module_2x14_set_test_word(1, 2, 0x1234);
    // The order matters: row 0 first, its planes in ascending order, then row 1, which a wrong
    // read-back ends with "Mod Not Connected" in place of pixel positions.
    const std::string expected = Reference(7, 8, 0, 0, red0) + Reference(7, 8, 0, 3, green1) +
                                 "Test: 2 Data: 1234 Expected: 0080\n\rMod Not Connected Row: 1\n\r";
    EXPECT_EQ(Xum("xum -d 2x14 disp_test"), expected);
    // A position written out by hand, so that the test cannot pass merely because the reference
    // and the firmware were both empty.
    EXPECT_NE(expected.find("Red0: 111,7 \n\r"), std::string::npos);

    // 8 x 8 modules (identify result 6) run tests 0, 2 and 4 only: a wrong word from test 1 is
    // never read; bit 0 of a row of 14 lies at x 111.
    board::module_2x14_set_identify(6);
    board::module_2x14_set_test_word(0, 1, 0x0000);
    std::vector<uint16_t> blue0(56, 0);
    blue0[0] = 0x0001;
    board::module_2x14_set_open_detect(0, 4, blue0);
    // The words for red0 and green1 are still set from the sign above. Plane 3 is left out of the
    // expected text because modules of this type do not have it read.
    const std::string eight = Reference(14, 4, 0, 0, red0) + Reference(14, 4, 0, 4, blue0);
    EXPECT_EQ(Xum("xum -d 2x14 pix_test 14 0"), eight);
    EXPECT_NE(eight.find("Blue0: 111,7 \n\r"), std::string::npos);
    board::module_2x14_set_test_word(0, 2, 0x0000);
    // The read-back of test 2 fails, so the row is given up and none of its open LEDs are listed,
    // though they are still set.
    EXPECT_EQ(Xum("xum -d 2x14 pix_test 14 0"),
              "Test: 2 Data: 0000 Expected: 0002\n\rMod Not Connected Row: 0\n\r");

    // Identify results the type map does not know, and module rows beyond the expected words.
    for (uint8_t result : {0, 40, 41, 50, 255})
    {
        // Stays in force for later commands, which is why a known type is set again after the
        // loop.
        board::module_2x14_set_identify(result);
        const std::string printed = Xum("xum -d 2x14 disp_test");
        if (result == 40) // the last entry of the map: an 8 x 16 module
            EXPECT_EQ(printed.find("not supported"), std::string::npos);
        else
            EXPECT_EQ(printed, "Mod Type not supported.. Test not performed\n\r") << int(result);
    }
    board::module_2x14_set_identify(1);
    EXPECT_EQ(Xum("xum -d 2x14 pix_test 7 8"), "Mod Not Connected Row: 8\n\r");
    // A refused test prints nothing, and neither does an accepted one, so the number of commands
    // that reached the module tells them apart.
    const size_t commands = board::module_2x14_commands().size();
    EXPECT_EQ(Xum("xum -d 2x14 mod_test 1 15"), "");
    EXPECT_EQ(board::module_2x14_commands().size(), commands) << "test 15 is refused";
    EXPECT_EQ(Xum("xum -d 2x14 mod_test 3 14"), "");
    // 14 is the highest test in the help text. The last command recorded must be the one it
    // caused, as the refused 15 before it added none.
    const board::Module2x14Command last = board::module_2x14_commands().back();
    EXPECT_EQ(last.command, 0x0078);
    EXPECT_EQ(last.operand, 0x0803);
}
