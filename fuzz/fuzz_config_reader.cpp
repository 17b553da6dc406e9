// Fuzz target of the XML file framework and the CONFIG.XML reader (storage/), linked with the
// whole firmware: the input is read as CONFIG.XML by the running configuration object, checked
// as an uploaded candidate (the check must agree with the reader), read by a candidate object
// of its own, and read from every start state of the state machine. Afterwards every record
// the reader fills must still be within its bounds.
#include "ConfigFile.h"
#include "Managers.h"
#include "fuzz_common.h"

#include <cstring>

namespace
{

class CAnyFile : public CFynXMLParser
{
  public:
    int GetFileType() override { return XML_FILE_DIRECTORY; }
};

bool Terminated(const char* p, size_t size)
{
    return strnlen(p, size) < size;
}

void CheckRecords()
{
    const CConfig& c = g_ConfigFile.m_Config;
    FUZZ_CHECK(Terminated(c.m_szDisplayName, sizeof c.m_szDisplayName));
    FUZZ_CHECK(Terminated(c.m_szACMan, sizeof c.m_szACMan));
    FUZZ_CHECK(Terminated(c.m_Sarnik4Config.m_szGammaTable, sizeof c.m_Sarnik4Config.m_szGammaTable));
    FUZZ_CHECK(
        Terminated(c.m_Sarnik4Config.m_szTranslationTable, sizeof c.m_Sarnik4Config.m_szTranslationTable));
    FUZZ_CHECK(static_cast<uint64_t>(c.m_dwRows) * c.m_dwCols <= CONFIG_MAX_PIXELS);
    FUZZ_CHECK(c.m_dwRows > 0 && c.m_dwCols > 0);
    FUZZ_CHECK(c.m_TurvoConfig.Get16(_Turvo4_SIGN_CONFIG::kModuleCount) <= _Turvo4_SIGN_CONFIG::kMaxModules);
    FUZZ_CHECK(c.m_TurvoConfig.Get16(_Turvo4_SIGN_CONFIG::kDdCount) <= _Turvo4_SIGN_CONFIG::kMaxDds);
    FUZZ_CHECK(g_Comm.m_nEntries <= COMM_MAX_ENTRIES);
    FUZZ_CHECK(Terminated(g_Comm.m_szModemInit, sizeof g_Comm.m_szModemInit));
    FUZZ_CHECK(g_Peripheral.m_IOManager.m_nPortCount <= IO_MAX_PORTS);
    FUZZ_CHECK(g_Display.m_StypeManager.m_nCount >= 0 &&
               g_Display.m_StypeManager.m_nCount <= STYPE_MAX_ENTRIES);
    FUZZ_CHECK(g_Display.m_byFrameRate >= 1 && g_Display.m_byFrameRate <= 120);
    FUZZ_CHECK(Terminated(g_Enet.m_szHostName, sizeof g_Enet.m_szHostName));
    FUZZ_CHECK(Terminated(g_Enet.m_szUser, sizeof g_Enet.m_szUser));
    FUZZ_CHECK(Terminated(g_Enet.m_szPassword, sizeof g_Enet.m_szPassword));
    FUZZ_CHECK(Terminated(g_Enet.m_szDynDnsHost, sizeof g_Enet.m_szDynDnsHost));
    FUZZ_CHECK(Terminated(g_Peripheral.m_Clock.m_szTimeZone, sizeof g_Peripheral.m_Clock.m_szTimeZone));
    FUZZ_CHECK(Terminated(g_Peripheral.m_Clock.m_szTimeServer1, sizeof g_Peripheral.m_Clock.m_szTimeServer1));
    FUZZ_CHECK(Terminated(g_WebClientManager.m_HttpDiagAppLayer.m_szServerURL,
                          sizeof g_WebClientManager.m_HttpDiagAppLayer.m_szServerURL));
    FUZZ_CHECK(
        Terminated(g_Display.m_DisplayDriver.m_szLogicName, sizeof g_Display.m_DisplayDriver.m_szLogicName));
    FUZZ_CHECK(g_SystemManager.m_tmAutoReset.tm_mon < 12 && g_SystemManager.m_tmAutoReset.tm_hour < 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > XML_MAX_FILE_SIZE)
        return 0;
    const uint32_t length = static_cast<uint32_t>(size);

    g_ConfigFile.m_byParseState = XML_STATE_CONFIG_ROOT;
    const int parsed = g_ConfigFile.ParseBuffer(data, length);
    const int state = g_ConfigFile.m_byParseState;
    FUZZ_CHECK(parsed == 0 || parsed == 1);
    FUZZ_CHECK(state == XML_STATE_CONFIG_ROOT || state == XML_STATE_IN_CONFIG ||
               state == XML_STATE_IN_TURVO || state == XML_STATE_ROOT_CLOSED);
    CheckRecords();

    // The candidate check and the reader agree: what the check accepts reads to its closed root,
    // what it refuses the reader refuses too.
    const int check = CFynXMLParser::CheckCandidate(data, length);
    CConfigFile candidate;
    candidate.m_byParseState = XML_STATE_CONFIG_ROOT;
    const int read = candidate.ParseBuffer(data, length);
    if (check == 1)
        FUZZ_CHECK(read == 1 && candidate.m_byParseState == XML_STATE_ROOT_CLOSED);
    else if (check == 0)
        FUZZ_CHECK(read == 0);
    else
        FUZZ_CHECK(read == 1 && candidate.m_byParseState == XML_STATE_CONFIG_ROOT);
    FUZZ_CHECK(read == parsed);
    CheckRecords();

    // Every start state, on an object whose file type writes nothing.
    CAnyFile any;
    for (int start = 1; start <= 12; start++)
    {
        any.m_byParseState = static_cast<uint8_t>(start);
        any.ParseBuffer(data, length);
    }
    CheckRecords();
    return 0;
}
