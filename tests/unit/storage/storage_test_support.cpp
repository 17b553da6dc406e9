// Helpers of the storage tests.
#include "storage_test_support.h"

#include "Managers.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace storage_test
{

namespace
{

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

std::string SourcePath(const std::string& relative)
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    std::string dir;
    if (pSource != nullptr && *pSource != '\0')
        dir = std::string(pSource) + "/tests/unit/storage";
    else
    {
        std::string file = __FILE__;
        dir = file.substr(0, file.find_last_of('/'));
    }
    return dir + "/" + relative;
}

std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    const char* pPython = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((pPython != nullptr && *pPython != '\0') ? pPython : "/usr/bin/python3");
    command += " " + Quote(SourcePath(script));
    for (const std::string& arg : args)
        command += " " + Quote(arg);
    std::vector<std::string> lines;
    FILE* pPipe = popen(command.c_str(), "r");
    if (pPipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pPipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pPipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << command << " failed: " << output;
        return lines;
    }
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string ToHex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes)
    {
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
    }
    return hex;
}

std::string FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

MonitorSandbox::MonitorSandbox()
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    char pattern[] = "/tmp/storage-test-XXXXXX";
    char* pDir = mkdtemp(pattern);
    EXPECT_NE(pDir, nullptr);
    m_dir = pDir != nullptr ? pDir : "";
    MonitorSettings settings;
    settings.state_dir = m_dir;
    settings.stdout_writer = [](const char*, size_t) {};
    EXPECT_TRUE(monitor_start(settings));
    monConnect(monitor_entry_point(), nullptr, nullptr);
}

MonitorSandbox::~MonitorSandbox()
{
    monitor_stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

std::string MonitorSandbox::FlashFile(const char* szName) const
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

std::string MonitorSandbox::Env(const char* szName) const
{
    const char* pValue = mon_getenv(szName);
    return pValue != nullptr ? pValue : "<unset>";
}

int ParseConfigText(const std::string& text, int* pState)
{
    g_ConfigFile.m_byParseState = XML_STATE_CONFIG_ROOT;
    const int nResult = g_ConfigFile.ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()),
                                                 static_cast<uint32_t>(text.size()));
    if (pState != nullptr)
        *pState = g_ConfigFile.m_byParseState;
    return nResult;
}

} // namespace storage_test
