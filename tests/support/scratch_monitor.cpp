// The scratch monitor of the tests.
#include "scratch_monitor.h"

#include "file_tools.h"
#include "mon_services.h"
#include "tx_host.h"

namespace testsupport
{

// Puts the host in virtual time with the test as its driver before the monitor starts, then
// connects the entry point; Stop ends the monitor before its folder is deleted.
bool ScratchMonitor::Start(MonitorSettings& settings, const std::string& prefix, const std::string& state)
{
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    m_dir = MakeTempDir(prefix);
    if (m_dir.empty())
        return false;
    // A named state folder is only put into the settings here, not created.
    settings.state_dir = state.empty() ? m_dir : m_dir + "/" + state;
    if (!monitor_start(settings))
        return false;
    monConnect(monitor_entry_point(), nullptr, nullptr);
    return true;
}

void ScratchMonitor::Stop()
{
    monitor_stop();
    RemoveTree(m_dir);
}

} // namespace testsupport
