// "xum -d sk4": the fourth-generation module link by hand: tables, node queries, polling, node
// loading, headers and the link frame rate.
#include "ConsoleState.h"
#include "Managers.h"
#include "XumArgs.h"
#include "mon_services.h"

#include <cstring>

namespace
{

// Drives the module link by hand from the console. The group handler first checks that the driver
// reports this link type as enabled, then looks word 3 up in a table of node queries, and after
// that in a chain of single commands for tables, polling, node loading, headers and frame rate.
// Node queries are queued and answered later, so they share a flag with the console that can hold
// its prompt back; the other commands just make their call or set a field. An unmatched word
// prints the help lines below.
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

// A pointer to a member function, so it needs an object to be called on. A query method must have
// exactly this signature to go into the table.
typedef uint8_t (CSarnik4DiagnosticsAPP::*NodeQuery)(uint16_t, uint16_t, uint8_t);

// Ties the word typed at the console to the method that sends the query. A further query of the
// same shape needs only a new row, since the handler walks the whole table.
struct NODE_QUERY_ROW
{
    const char* szWord;
    NodeQuery pQuery;
};

// The twelve node queries; they share one shape (port, address, debug level).
const NODE_QUERY_ROW kNodeQueries[] = {
    {"logicstatic", &CSarnik4DiagnosticsAPP::LogicCardStaticRequest},
    {"logicdynamic", &CSarnik4DiagnosticsAPP::LogicCardDynamicRequest},
    {"logicvarious", &CSarnik4DiagnosticsAPP::LogicCardVariousRequest},
    {"vantixstatic", &CSarnik4DiagnosticsAPP::VantixStaticRequest},
    {"vantixdynamic", &CSarnik4DiagnosticsAPP::VantixDynamicRequest},
    {"vantixvarious", &CSarnik4DiagnosticsAPP::VantixVariousRequest},
    {"MLCstatic", &CSarnik4DiagnosticsAPP::MLCStaticRequest},
    {"MLCdynamic", &CSarnik4DiagnosticsAPP::MLCDynamicRequest},
    {"MLCvarious", &CSarnik4DiagnosticsAPP::MLCVariousRequest},
    {"MLCmodstatic", &CSarnik4DiagnosticsAPP::MLC_Module_StaticRequest},
    {"MLCmoddynamic", &CSarnik4DiagnosticsAPP::MLC_Module_DynamicRequest},
    {"MLCmodcreated", &CSarnik4DiagnosticsAPP::MLC_Module_Created},
};

// The states the console can ask for: "confignodes" passes the first, "Poll_Nodes" the second and
// "Stop_Polling" the third.
#define SK4_POLL_CONFIGURE 1
#define SK4_POLL_NORMAL 3
#define SK4_POLL_OVERRIDE 4

// Queues one node query. At debug level 2 or more the console keeps its prompt back until the
// answer is printed; a query the diagnostics did not queue brings no answer, so the console is
// not kept waiting for it.
void NodeQueryLeaf(const CXumArgs& args, NodeQuery pQuery)
{
    CSarnik4DiagnosticsAPP& app = g_Display.m_DisplayDriver.m_Sarnik4DiagnosticsAPP;
    // The level is always word 6, the third operand. "logicstatic 1 2 3" queries port 1, address 2
    // at level 3 and waits; with a last operand of 1 it returns to the prompt at once.
    const bool bWait = args.Number(6) >= 2;
    // Raised before the query is queued, because the answer may be printed before the call
    // returns. Raised afterwards, it could miss that answer and hold the prompt back with nothing
    // left to release it.
    if (bWait)
        bProcessingCommand = 1;
    // A result other than 0 means that the query was not queued.
    const int nResult = (app.*pQuery)(args.Half(4), args.Half(5), args.Byte(6));
    // Undone only when this call raised the flag, so a query below level 2 never touches it.
    if (bWait && nResult != 0)
        bProcessingCommand = 0;
}

} // namespace

void XumSk4Group(const CXumArgs& args)
{
    CDisplayDriver& driver = g_Display.m_DisplayDriver;
    // With the link not enabled, even a correct command is answered as unknown and the help is not
    // shown, so nothing below reaches the link.
    if (!driver.Sarnik4_ID_Enable())
    {
        mon_printf("\tunknown command..\n\r");
        return;
    }
    CSarnik4DiagnosticsAPP& app = driver.m_Sarnik4DiagnosticsAPP;

    // The table is searched before the chain, so a word placed in both would run as a node query.
    for (const NODE_QUERY_ROW& row : kNodeQueries)
        if (args.Is(3, row.szWord))
        {
            NodeQueryLeaf(args, row.pQuery);
            return;
        }

    // The two gamma commands differ in their source: "gammaf" passes word 4 as a file name,
    // "gammav" reads it as a floating-point gamma value. Both take the debug level from word 5.
    if (args.Is(3, "ttable"))
        driver.m_SarnikTranslation.SendTranslationTable(args.Word(4), args.Byte(5));
    else if (args.Is(3, "gammaf"))
        driver.m_Gamma.SendGammaTableFile(args.Word(4), args.Byte(5));
    else if (args.Is(3, "gammav"))
        driver.m_Gamma.SendGammaTableArray(args.Float(4), args.Byte(5));
    else if (args.Is(3, "confignodes"))
        app.Set_Polling_State(SK4_POLL_CONFIGURE);
    else if (args.Is(3, "Poll_Nodes"))
        app.Set_Polling_State(SK4_POLL_NORMAL);
    else if (args.Is(3, "Stop_Polling"))
        app.Set_Polling_State(SK4_POLL_OVERRIDE);
    else if (args.Is(3, "Set_Debug"))
        app.m_byDebugLevel = args.Byte(4);
    else if (args.Is(3, "BLsend"))
        driver.m_Sarnik4Bootload.Send_Bootloader_Frames(args.Word(4), args.Byte(5));
    else if (args.Is(3, "BLset_Diag_Node_Type"))
        driver.m_Sarnik4Bootload.Set_Diag_Node_Type(args.Half(4));
    else if (args.Is(3, "GC"))
        driver.m_SarnikTranslation.Display_Config();
    else if (args.Is(3, "GS"))
        app.Display_Status();
    else if (args.Is(3, "Refresh"))
    {
        // An operand of 0 asks instead of sets. "Refresh 60" stores 60 and updates the registers,
        // while "Refresh 0" prints the rate in force, which the driver keeps in a field separate
        // from the requested one.
        if (args.Half(4) != 0)
        {
            // Stored first because the register call takes no rate as an argument.
            driver.m_byLinkFrameRate = args.Byte(4);
            driver.SetSarnik4SpeedRegisters();
        }
        else
            mon_printf("\rSK4 Refresh = %d\n", driver.m_byLinkFrameRateInForce);
    }
    else if (args.Is(3, "View_Headers"))
    {
        mon_printf("****SK4 HEADERS****\n\r");
        driver.PrintSarnik4Headers();
    }
    else if (args.Is(3, "Sync_Headers"))
    {
        driver.Syncronize_Sarnik4_Dual_Port();
        mon_printf("Headers Syncronized!\n\r");
    }
    else
        XumPrintLines(kSk4Help);
}
