// What the benchmarks share: the median of their runs, a scratch folder that is removed when
// the benchmark ends, and the boot monitor started silently in virtual time, with the benchmark
// itself driving the clock.
#pragma once

#include "mon_services.h"
#include "monitor.h"
#include "tx_host.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench
{

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A fresh folder under /tmp named after the pattern ("bench-NAME-XXXXXX"); empty path when it
// could not be made.
class ScratchFolder
{
  public:
    explicit ScratchFolder(const char* szPattern)
    {
        std::string pattern = std::string("/tmp/") + szPattern;
        if (::mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The boot monitor on a state folder, in virtual time that only the benchmark moves, its
// console output dropped: false when it could not start.
inline bool StartMonitor(const std::string& stateDir)
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = stateDir;
    monitor.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(monitor))
        return false;
    monConnect(monitor_entry_point(), nullptr, nullptr);
    return true;
}

} // namespace bench
