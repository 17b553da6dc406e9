// The boot monitor started by a test on a scratch state folder in virtual time.
#pragma once

#include "monitor.h"

#include <string>

namespace testsupport
{

// The boot monitor on a new scratch folder under /tmp (settings.state_dir: that folder, or the
// given folder in it), in virtual time, with the firmware's binding connected to it. The folder
// is removed by Stop.
class ScratchMonitor
{
  public:
    // Fills in the state folder of the settings and starts the monitor; false when it did not.
    bool Start(MonitorSettings& settings, const std::string& prefix, const std::string& state = "");
    void Stop();
    const std::string& Dir() const { return m_dir; }

  private:
    std::string m_dir;
};

} // namespace testsupport
