// Helpers of the report files' tests.
#include "reports_test_support.h"

#include "Managers.h"
#include "mon_services.h"
#include "monitor.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace reports_test
{

namespace
{

TX_THREAD s_worker;
std::function<void()> s_job;
bool s_done = false;

void WorkerEntry(ULONG_PTR)
{
    s_job();
    s_done = true;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace

void ReportsTest::SetUp()
{
    txhost::reset_for_tests();
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    char pattern[] = "/tmp/reports-test-XXXXXX";
    char* pDir = mkdtemp(pattern);
    ASSERT_NE(pDir, nullptr);
    m_dir = pDir;
    MonitorSettings settings;
    settings.state_dir = m_dir;
    settings.stdout_writer = [](const char*, size_t) {};
    ASSERT_TRUE(monitor_start(settings));
    monConnect(monitor_entry_point(), nullptr, nullptr);
    tx_byte_pool_create(&g_BytePool, "byte pool 0", txhost::first_free_memory(), BYTE_POOL_SIZE);
    InitBuffers();
    txhost::start_scheduler();
}

void ReportsTest::TearDown()
{
    txhost::reset_for_tests();
    monitor_stop();
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

bool ReportsTest::RunInThread(const std::function<void()>& job, uint64_t max_ticks)
{
    s_job = job;
    s_done = false;
    txhost::with_cpu(
        []
        {
            tx_thread_delete(&s_worker);
            tx_thread_create(&s_worker, "reports test", WorkerEntry, 0, nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    return txhost::advance_until([] { return s_done; }, max_ticks);
}

std::string FlashFile(const char* szName)
{
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return "<missing>";
    std::string data(static_cast<size_t>(tfshdr_datalen(pHeader)) + 1, '\0');
    const int n = mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
    return n < 0 ? "<error>" : data.substr(0, static_cast<size_t>(n));
}

int PutFlashFile(const char* szName, const std::string& data, const char* szFlags)
{
    return mon_tfsadd(szName, nullptr, szFlags, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
}

std::string Element::Get(const std::string& name) const
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return value;
    return "<none>";
}

std::vector<std::string> Element::Names() const
{
    std::vector<std::string> names;
    for (const auto& attribute : attributes)
        names.push_back(attribute.first);
    return names;
}

std::vector<Element> Elements(const std::string& text)
{
    const std::string path = WriteTemp(text);
    const std::vector<std::string> lines = RunPython("report_reference.py", {"elements", path});
    std::remove(path.c_str());
    std::vector<Element> elements;
    for (const std::string& line : lines)
    {
        Element e;
        std::istringstream fields(line);
        std::string field;
        std::getline(fields, e.tag, '\t');
        while (std::getline(fields, field, '\t'))
        {
            const size_t eq = field.find('=');
            e.attributes.emplace_back(field.substr(0, eq),
                                      eq == std::string::npos ? "" : field.substr(eq + 1));
        }
        elements.push_back(e);
    }
    return elements;
}

std::string SourcePath(const std::string& relative)
{
    const char* pSource = std::getenv("SIGNFW_SOURCE_DIR");
    std::string dir;
    if (pSource != nullptr && *pSource != '\0')
        dir = std::string(pSource) + "/tests/unit/reports";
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
    command += " 2>&1";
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

std::string WriteTemp(const std::string& data)
{
    static int count = 0;
    const std::string path =
        "/tmp/reports-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".tmp";
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return path;
}

} // namespace reports_test
