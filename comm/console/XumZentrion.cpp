// "xum -d zentrion": the Zentrion display model's module diagnostics, fans and link test. The
// group is left out of the menu and has no help: an unknown word prints nothing.
#include "DebugLogger.h"
#include "Managers.h"
#include "XumArgs.h"
#include "mon_services.h"

#include "board_bus.h"

namespace
{

#define ZENTRION_TEST_REGISTER 0xF0500088u // module-link logic: the raw test word
#define ZENTRION_TEST_STEPS 4096u
#define ZENTRION_POLL_STEPS 100
#define ZENTRION_CONSOLE_FAN_OVERRIDE 2u // the console's bit of the fan override masks

// Writes every step value 0-4095 under the flag bits 12-14 taken from X, with bit 15 set.
void Gradient(const CXumArgs& args)
{
    mon_enawatchdog(0);
    const uint32_t dwX = args.Word32(4);
    uint32_t dwFlags = 0x8000u;
    if (dwX & 1u)
        dwFlags |= 0x1000u;
    if (dwX & 2u)
        dwFlags |= 0x2000u;
    if (dwX & 4u)
        dwFlags |= 0x4000u;
    mon_printf("Starting Loop With 0x%08x\r\n", static_cast<unsigned>(dwFlags));
    for (uint32_t i = 0; i < ZENTRION_TEST_STEPS; i++)
    {
        const uint32_t dwWord = dwFlags | i;
        bus_write32(ZENTRION_TEST_REGISTER, dwWord);
        mon_printf("Sending 0x%04x\r\n", static_cast<unsigned>(dwWord));
        mon_printf("Sending 0x%04x\r\n", static_cast<unsigned>(dwWord));
    }
    mon_enawatchdog(255);
}

// The Zentrion model's link configuration from the display's size and the module size. The
// display size is divided by the module size, so a module height or width of 0 is refused.
void ConfigSk4(const CXumArgs& args)
{
    const uint8_t byModuleHeight = args.Byte(4);
    const uint8_t byModuleWidth = args.Byte(5);
    if (byModuleHeight == 0 || byModuleWidth == 0)
    {
        mon_printf("Module height and width must be 1 or more\r\n");
        return;
    }
    CDisplay& display = g_Display;
    display.m_DisplayDriver.m_SarnikTranslation.ZentrionHack(static_cast<int>(display.GetHeight()),
                                                             static_cast<int>(display.GetWidth()),
                                                             byModuleHeight, byModuleWidth);
}

} // namespace

void XumZentrionGroup(const CXumArgs& args)
{
    CDiagnostic_Zentrion& diagnostics = g_Display.m_DisplayDriver.m_Diagnostic_Zentrion;
    CZentrionModuleThermalControl& thermal = g_Peripheral.m_ZentrionThermalControl;

    if (args.Is(3, "setdebug"))
        diagnostics.m_byDebugLevel = args.Byte(4);
    else if (args.Is(3, "gradient"))
        Gradient(args);
    else if (args.Is(3, "setthermaldebug"))
        thermal.m_byDebugLevel = args.Byte(4);
    else if (args.Is(3, "fansnormal"))
    {
        mon_printf("Disable Monitor Fan Override\r\n");
        thermal.DisableFanOverride(args.Byte(4), ZENTRION_CONSOLE_FAN_OVERRIDE);
    }
    else if (args.Is(3, "fanson"))
    {
        mon_printf("Forcing Fans For Face[%d] On\r\n", args.Byte(4));
        thermal.EnableFanOverride(args.Byte(4), ZENTRION_CONSOLE_FAN_OVERRIDE, true);
    }
    else if (args.Is(3, "fansoff"))
    {
        mon_printf("Forcing Fans For Face[%d] Off\r\n", args.Byte(4));
        thermal.EnableFanOverride(args.Byte(4), ZENTRION_CONSOLE_FAN_OVERRIDE, false);
    }
    else if (args.Is(3, "configsk4"))
        ConfigSk4(args);
    else if (args.Is(3, "poll"))
    {
        // Each step takes the diagnostics' step lock, so the diagnostics thread's own step never
        // runs in the middle of one of these.
        for (int i = 0; i < ZENTRION_POLL_STEPS; i++)
            diagnostics.DiagnosticTaskAPP();
    }
    else if (args.Is(3, "getthermaldimming"))
    {
        const char* szText = thermal.GetModuleThermalDimming() != 0 ? "Thermal Dimming On\r\n" : "Thermal Dimming Off\r\n";
        mon_printf("%s", szText);
        ip_printf("%s", szText);
    }
    else if (args.Is(3, "getdebug"))
        mon_printf("Zentrion Debug Level->0x%02x\r\n", diagnostics.m_byDebugLevel);
    else if (args.Is(3, "getmodid"))
        mon_printf("Primary Module ID->0x%02x\r\n", diagnostics.m_byPrimaryModuleID);
}
