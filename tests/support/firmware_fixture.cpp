// The in-process firmware boot shared by the system tests.
#include "firmware_fixture.h"

#include "Managers.h"
#include "net_namespaces.h"
#include "nx_host.h"
#include "monitor_state.h"
#include "startup.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

void FirmwareTest::Boot(const Options& options)
{
    // The firmware's managers are built once per process: one boot per process. The test program
    // runs each case in a process of its own; a second boot in one process ends the case at once.
    static bool booted = false;
    if (booted)
        throw std::logic_error("this process has booted its controller already: one process boots one "
                               "controller, so each system test runs in a process of its own");
    booted = true;

    // A folder of this boot's own inside the test's: a case that boots a second controller in a
    // child process (which ends with _exit, or is killed) leaves nothing the test does not remove.
    ASSERT_FALSE(root_.path.empty()) << "cannot make the test's temporary folder";
    std::string pattern = root_.path + "/boot-XXXXXX";
    char* dir = ::mkdtemp(pattern.data());
    ASSERT_NE(dir, nullptr);
    state_dir_ = std::string(dir) + "/state";

    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    // The controller's ports are real ones, on a loopback address of this test's own.
    nxhost::set_bind_address(testsupport::OwnLoopbackAddress());

    MonitorSettings monitor;
    monitor.state_dir = state_dir_;
    monitor.address = options.address;
    auto console = console_;
    monitor.stdout_writer = [console](const char* data, size_t length) { console->append(data, length); };
    monitor.files = options.disk_files;
    ASSERT_TRUE(monitor_start(monitor));
    for (const auto& [name, data, flags] : options.flash_files)
        ASSERT_EQ(monhost::state()->tfs.add(name.c_str(), 0, flags.c_str(),
                                            reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()), 0),
                  0)
            << name;

    board::Settings settings;
    settings.serial.ptys = options.ptys;
    settings.mains_hz = options.mains_hz;
    settings.link_logic_present = options.link_logic;
    if (options.card)
    {
        settings.state_dir = state_dir_;
        settings.card_image = options.card_image;
        settings.card_mb = options.card_mb;
        settings.card_files = options.disk_files;
    }
    board::start(settings);

    firmware_main();
    // The boot sequence waits at least 2 s and at most 120 s for the display and the network.
    if (options.until_steady)
    {
        ASSERT_TRUE(AdvanceUntil(BootCompleted, 200 * 100)) << "the boot never reached its steady state\n"
                                                            << *console_;
    }
}

bool FirmwareTest::BootCompleted()
{
    return g_WebClientManager.m_szGuid[0] != '\0';
}
