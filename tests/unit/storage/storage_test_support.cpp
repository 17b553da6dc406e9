// Helpers of the storage tests.
#include "storage_test_support.h"

#include "Managers.h"

namespace storage_test
{

MonitorSandbox::MonitorSandbox()
{
    MonitorSettings settings;
    // Drops the monitor's console output, which would otherwise mix with the test's own.
    settings.stdout_writer = [](const char*, size_t) {};
    EXPECT_TRUE(m_monitor.Start(settings, "storage-test"));
}

int ParseConfigText(const std::string& text, int* pState)
{
    // Parsing goes on from whatever state the object holds, and the global object keeps the one
    // its last parse reached, so the start state has to be set before each text.
    g_ConfigFile.m_byParseState = XML_STATE_CONFIG_ROOT;
    const int nResult = g_ConfigFile.ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                                                 static_cast<uint32_t>(text.size()));
    if (pState != nullptr)
        *pState = g_ConfigFile.m_byParseState;
    return nResult;
}

void ConfigReaderTest::SetUp()
{
    g_ConfigReaderState = CONFIG_READER_STATE();
    g_Comm.SetDefaultEntries();
    g_Peripheral.m_IOManager = CIOManager();
    g_SystemManager.m_bRewriteConfig = 0;
}

} // namespace storage_test
