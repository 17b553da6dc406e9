// "xum -d 2x14": hand tests of the 2x14 module interface.
#include "Managers.h"
#include "XumArgs.h"
#include "mon_services.h"

namespace
{

// Passed to the LOD and output validation calls only; the other tests take no module type.
#define X2X14_MODULE_TYPE 8
#define X2X14_DATA_WORDS 600 // the scratch area of "mod_data": 1,200 bytes

// Unlike the monitor's help tables this one has no closing null pointer: XumPrintLines takes the
// count from the array's type, and a null element would be handed to %s.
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

// Reads the words of addresses X up to, not including, Y into the scratch area, which bounds
// the range; the words are not shown.
void ModuleData(CDiagnostics_2x14& diagnostics, uint16_t wStart, uint16_t wStop)
{
    // The order is tested first so that the difference is a positive count of words. The stop
    // address is excluded, so 0 to 600 just fits with 600 words and 0 to 601 is refused.
    if (wStop > wStart && wStop - wStart > X2X14_DATA_WORDS)
    {
        mon_printf("Range too long: at most %d words\r\n", X2X14_DATA_WORDS);
        return;
    }
    // The buffer is on this function's stack and gone when it returns, so no pointer to it may be
    // kept. The size handed over with it counts words, not bytes.
    uint16_t awData[X2X14_DATA_WORDS];
    Display_Pixels data{awData, X2X14_DATA_WORDS};
    diagnostics.GetModule_Data(wStart, wStop, &data);
}

} // namespace

// Runs the one test named by word 3; a missing or unknown name prints the help instead.
void Xum2x14Group(const CXumArgs& args)
{
    CDiagnostics_2x14& diagnostics = g_Display.m_DisplayDriver.m_Diagnostics_2x14;
    // Both values are read before the name is known, which is harmless because a missing word
    // gives 0. Only the low eight bits stay: 300 becomes 44. Addresses need more, so "mod_data"
    // reads the same words again as 16-bit values.
    const uint8_t byX = args.Byte(4);
    const uint8_t byY = args.Byte(5);

    if (args.Is(3, "mod_test"))
        diagnostics.GetModule_Test(byX, 0, byY);
    else if (args.Is(3, "mod_lod"))
        diagnostics.GetModule_LOD(byX, 0, byY, X2X14_MODULE_TYPE);
    else if (args.Is(3, "mod_data"))
        ModuleData(diagnostics, args.Half(4), args.Half(5));
    else if (args.Is(3, "pix_test"))
        diagnostics.Selective_Pixel_Test(byX, byY);
    else if (args.Is(3, "disp_test"))
        diagnostics.Pixel_Test();
    else if (args.Is(3, "val_test"))
        diagnostics.Validate_Output(byX, byY, X2X14_MODULE_TYPE);
    else if (args.Is(3, "mod_id"))
        diagnostics.GetModule_ID(byX, byY);
    else if (args.Is(3, "intensity"))
        diagnostics.Intensity_Offset_Modify(byX, byY);
    else
        XumPrintLines(k2x14Help);
}
