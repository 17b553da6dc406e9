// DIAGNOSTICS.XML: the root "DIAGNOSTICS" with one "ENT" (label and value) per figure, the
// module-link statistics when the sign has the fourth-generation link, and the SD card's maker.
// The builder only; the framework makes the report in shared buffer 1 and stores it in the
// monitor's flash or copies it out for a reader.
#include "DiagnosticsFile.h"

#include "Managers.h"
#include "ReportText.h"
#include "board_bus.h"
#include "mon_services.h"
#include "sd_card_driver.h"

#include <cstring>

namespace
{

// Both link blocks use this label, so a reader tells them apart by the child elements, "MLC" or
// "PLC", not by "ds".
const char* const kModuleLinkLabel = "SK4 MLC COMM STATUS";

// The MLC data words (block 0) after port, addr and cstat, for an MLC whose status is not 0.
const struct
{
    const char* szName;
    // Index handed to GetMLCData. The table's order is the order of the attributes in the report,
    // not of the words: "epld_type" (word 4) is printed before "up_type" (word 2).
    uint16_t wWord;
} kMLCWords[] = {
    {"hdwr_id", 1},       {"epld_type", 4},    {"epld_rev", 5},    {"up_type", 2},    {"up_rev", 3},
    {"bl_epld_type", 13}, {"bl_epld_rev", 14}, {"bl_up_type", 11}, {"bl_up_rev", 12},
};

// Escaped texts of the report, used while shared buffer 1 is held.
char s_szText[256 * REPORT_ESCAPE_FACTOR];

// A text element; a missing text is printed empty.
void AppendText(CReportText& text, const char* szLabel, const char* szValue)
{
    // Only the value is escaped. The label goes into the attribute as it is, so callers must pass
    // text without quotes, ampersands or angle brackets. Each call overwrites s_szText, which is
    // why the element is appended before returning.
    CReportText::EscapeField(szValue, 255, s_szText, sizeof s_szText);
    text.Append("<%s %s=\"%s\" %s=\"%s\"/>\r\n", "ENT", "ds", szLabel, "val", s_szText);
}

// The MLC block: how many MLCs of all ports are not configured, then one "MLC" per MLC.
void WriteSK4MLCStats(CReportText& text)
{
    // The failure count is an attribute of the opening tag, which has to be written before its
    // children, so the MLCs are walked twice: once to count, once to print.
    const uint32_t dwPorts = g_DiagDB.m_dwPorts;
    int nFailed = 0;
    for (uint32_t p = 0; p < dwPorts; p++)
        for (uint32_t i = 0; i < g_DiagDB.GetNumberMLCs(p); i++)
            if (g_DiagDB.GetMLCsConfigStatus(p, i) != 0)
                nFailed++;
    // This "ENT" is left open, unlike the single-line ones, because the "MLC" elements nest inside
    // it; the closing tag after the loops must stay paired with it.
    text.Append("<%s %s=\"%s\" %s=\"%i\">\r\n", "ENT", "ds", kModuleLinkLabel, "val", nFailed);
    for (uint32_t p = 0; p < dwPorts; p++)
        for (uint32_t i = 0; i < g_DiagDB.GetNumberMLCs(p); i++)
        {
            // Read once per MLC, so the printed "cstat" and the decision to add the data words
            // rest on the same value.
            const uint32_t dwStatus = g_DiagDB.GetMLCsConfigStatus(p, i);
            text.Append("<%s", "MLC");
            text.Append(" %s=\"%i\"", "port", static_cast<int>(p));
            text.Append(" %s=\"%i\"", "addr", static_cast<int>(i));
            text.Append(" %s=\"%i\"", "cstat", static_cast<int>(dwStatus));
            // With status 0, the MLC at port 1, address 2 gives just port="1" addr="2" cstat="0";
            // with status 3, cstat="3" is followed by the nine attributes of kMLCWords.
            if (dwStatus != 0)
                for (const auto& word : kMLCWords)
                    text.Append(" %s=\"%i\"", word.szName,
                                static_cast<int>(g_DiagDB.GetMLCData(p, i, word.wWord, 0)));
            text.Append("/>\r\n");
        }
    text.Append("</%s>\r\n", "ENT");
}

// The pixel-driver card block, under the same label: one "PLC" per card.
void WriteSK4PLCStats(CReportText& text)
{
    // Two passes again, for the same reason. Two ports with 2 and 1 cards, one of them with a
    // nonzero status, give val="1" and three "PLC" elements. Cards carry no data words, whatever
    // their status.
    const uint32_t dwPorts = g_DiagDB.m_dwPorts;
    int nFailed = 0;
    for (uint32_t p = 0; p < dwPorts; p++)
        for (uint32_t i = 0; i < g_DiagDB.GetNumberVantixDrivers(p); i++)
            if (g_DiagDB.GetPLCsConfigStatus(p, i) != 0)
                nFailed++;
    text.Append("<%s %s=\"%s\" %s=\"%i\">\r\n", "ENT", "ds", kModuleLinkLabel, "val", nFailed);
    for (uint32_t p = 0; p < dwPorts; p++)
        for (uint32_t i = 0; i < g_DiagDB.GetNumberVantixDrivers(p); i++)
        {
            text.Append("<%s", "PLC");
            text.Append(" %s=\"%i\"", "port", static_cast<int>(p));
            text.Append(" %s=\"%i\"", "addr", static_cast<int>(i));
            text.Append(" %s=\"%i\"", "cstat", static_cast<int>(g_DiagDB.GetPLCsConfigStatus(p, i)));
            text.Append("/>\r\n");
        }
    text.Append("</%s>\r\n", "ENT");
}

} // namespace

// Appends the report from top to bottom. There is no return between the opening and closing root
// tags, so they stay balanced, and the result is 1 on every path.
int CFynXMLParser::BuildDiagnostics(CReportText& text)
{
    CDisplayDriver& driver = g_Display.m_DisplayDriver;
    CLight& light = g_Peripheral.m_Light;
    CTemperature& temperature = g_Peripheral.m_Temperature;
    // The node number is the CAN id's offset from its base, cut to 16 bits: base + 3 gives 3,
    // while an id one below the base wraps to 65535.
    const unsigned nLightNode = static_cast<uint16_t>(light.m_dwCanId - DIAG_LIGHT_NODE_BASE);
    const unsigned nTempNode = static_cast<uint16_t>(temperature.m_dwCanId - DIAG_TEMP_NODE_BASE);

    text.Append("<%s>\r\n", "DIAGNOSTICS");
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "INTERNAL TEMPERATURE", "val", mon_gettemp());
    char szLogic[sizeof driver.m_szLogicName];
    // Copies the whole array size without looking for a terminator, so the source must be readable
    // for that length. The last byte is then forced to zero, which costs the final character if
    // the name fills the array.
    memcpy(szLogic, driver.GetDisplayDriverVersion(), sizeof szLogic);
    szLogic[sizeof szLogic - 1] = 0;
    AppendText(text, "DISPLAY DRIVER VERSION", szLogic);
    AppendText(text, "BOOTLOADER VERSION", mon_mrvversion());
    text.Append("<%s %s=\"%s\" %s=\"%d\"/>\r\n", "ENT", "ds", "MLC MICRO TYPE", "val", DIAG_MLC_MICRO_TYPE);
    text.Append("<%s %s=\"%s\" %s=\"%d\"/>\r\n", "ENT", "ds", "MLC MICRO REV", "val", DIAG_MLC_MICRO_REV);
    text.Append("<%s %s=\"%s\" %s=\"%d\"/>\r\n", "ENT", "ds", "MLC EPLD TYPE", "val", DIAG_MLC_EPLD_TYPE);
    text.Append("<%s %s=\"%s\" %s=\"%d\"/>\r\n", "ENT", "ds", "MLC EPLD REV", "val", DIAG_MLC_EPLD_REV);
    AppendText(text, "MAC ADDRESS", mon_getenv("ETHERADD"));
    text.Append("<%s %s=\"%s %u\" %s=\"%u\"/>\r\n", "ENT", "ds", "LIGHT", nLightNode, "val",
                static_cast<unsigned>(light.GetLightLevel()));
    text.Append("<%s %s=\"%s %u\" %s=\"%i\"/>\r\n", "ENT", "ds", "TEMP", nTempNode, "val",
                temperature.GetCelsiusTemp());
    text.Append("<%s %s=\"%s %u\" %s=\"%u\"/>\r\n", "ENT", "ds", "LIGHT VERSION", nLightNode, "val",
                static_cast<unsigned>(light.m_wDeviceVersion));
    text.Append("<%s %s=\"%s %u\" %s=\"%u\"/>\r\n", "ENT", "ds", "TEMP VERSION", nTempNode, "val",
                static_cast<unsigned>(temperature.m_wDeviceVersion));
    text.Append("<%s %s=\"%s %u\" %s=\"%u\"/>\r\n", "ENT", "ds", "LIGHT TYPE", nLightNode, "val",
                static_cast<unsigned>(light.m_wDeviceType));
    text.Append("<%s %s=\"%s %u\" %s=\"%u\"/>\r\n", "ENT", "ds", "TEMP TYPE", nTempNode, "val",
                static_cast<unsigned>(temperature.m_wDeviceType));
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "MODULE TYPE", "val",
                static_cast<int>(driver.GetType()));
    AppendText(text, "IP ADDRESS", mon_getenv("IPADD"));
    AppendText(text, "NET MASK", mon_getenv("NETMASK"));
    // Unlike the address and mask, which are printed empty when unset, the gateway element is left
    // out altogether, so readers must treat it as optional.
    const char* szGateway = mon_getenv("GIPADD");
    if (szGateway != nullptr)
        AppendText(text, "GATEWAY ADDRESS", szGateway);
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "REFRESH RATE", "val",
                static_cast<int>(g_Display.m_byFrameRate));
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "DETECTED CLK", "val",
                static_cast<int>(g_Peripheral.m_Clock.m_byCurrentClockSource));
    text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "MEMORY MAP", "val", driver.GetMemoryMap(0));
    const bool bDvi = (bus_read16(DL_START_VALUE) & DIAG_DVI_SIGNAL_PRESENT) != 0;
    text.Append("<%s %s=\"%s\" %s=\"%s\"/>\r\n", "ENT", "ds", "DVI SIGNAL", "val",
                bDvi ? "PRESENT" : "NOT PRESENT");

    if (g_DiagDB.m_bSarnik4Database != 0)
    {
        // Port 0 alone picks the block, though the writers then cover all ports. MLCs take
        // precedence over pixel drivers, so at most one block appears, and none if port 0 has
        // neither.
        if (g_DiagDB.GetNumberMLCs(0) != 0)
            WriteSK4MLCStats(text);
        else if (g_DiagDB.GetNumberVantixDrivers(0) != 0)
            WriteSK4PLCStats(text);
    }

    const uint32_t dwVendor = sd_card_get_vender_id(&g_FileSystem_SD.m_SdCardInfo);
    // A vendor id of 0 is reported as the text NOT PRESENT; any other id is printed in decimal, so
    // 0x1B becomes "27".
    if (dwVendor == 0)
        text.Append("<%s %s=\"%s\" %s=\"NOT PRESENT\"/>\r\n", "ENT", "ds", "SD CARD VENDER ID", "val");
    else
        text.Append("<%s %s=\"%s\" %s=\"%i\"/>\r\n", "ENT", "ds", "SD CARD VENDER ID", "val",
                    static_cast<int>(dwVendor));
    // The root's closing tag ends the report without the line break that the other elements have.
    text.Append("</%s>", "DIAGNOSTICS");
    return 1;
}
