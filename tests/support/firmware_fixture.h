// Boots the whole firmware in this process, in virtual time, on a fresh state folder: the
// boot monitor, the board's device models and the firmware's start-up, as signfw does. Each
// system test runs in a process of its own (the test program starts one per case, as CTest
// does), since the firmware's managers are process-wide objects.
#pragma once

#include "board.h"
#include "file_tools.h"
#include "monitor.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class FirmwareTest : public ::testing::Test
{
public:
    struct Options
    {
        bool ptys = false;
        int address = 1;
        int mains_hz = 0;
        // An SD card in the slot from the start: card_image (empty: "sdcard.img" in the state
        // folder), made new with card_mb MB when missing. Without it the slot is empty (a test
        // may insert a card later).
        bool card = false;
        std::string card_image;
        uint32_t card_mb = 64;
        // The file calls both stores make on their images (none: the host's own), for a test's
        // disk model, one for the state folder so that a cut takes the flash and the card back
        // together: the flash file system on its image and journal, and the card model on the
        // card image when there is a card. It outlives the process's controller (the test takes
        // the card out, board::sd_logic_remove, before it goes).
        hostdisk::DiskFiles* disk_files = nullptr;
        // The fourth-generation module-link logic answers (else the older module interface).
        bool link_logic = true;
        // Boot() returns once the boot sequence has reached its steady heartbeat (the identity
        // handed to the web services); false returns as soon as the scheduler has started, for
        // tests that watch the boot sequence itself.
        bool until_steady = true;
        // Files in the flash file system before the firmware starts: name, contents, flags.
        std::vector<std::array<std::string, 3>> flash_files;
    };

    // Boots up to the steady state (or, without until_steady, to the point where the kernel's
    // scheduler has started); time then moves only with advance().
    void Boot(const Options& options);
    void Boot() { Boot(Options{}); }

    static void Advance(uint64_t ticks) { txhost::advance(ticks); }
    static bool AdvanceUntil(const std::function<bool()>& predicate, uint64_t max_ticks)
    {
        return txhost::advance_until(predicate, max_ticks);
    }

    // What the monitor console printed so far.
    std::string ConsoleText() const { return *console_; }
    // The first idle network self-test of a boot prints its pings on the monitor console, the
    // last one to an address outside the test's networks that never answers (four echoes of
    // five seconds). Tests that read the console's UART wait until it is over.
    bool WaitForTheNetworkTest(uint64_t max_ticks = 120 * 100)
    {
        return AdvanceUntil(
            [this]
            {
                const std::string text = ConsoleText();
                const size_t at = text.rfind("Pinging [192.0.2.1]");
                return at != std::string::npos && text.find("Ping failed", at) != std::string::npos;
            },
            max_ticks);
    }
    std::optional<MonitorRestartRequest> RestartRequest() const { return monitor_restart_request(); }
    // Whether the boot sequence has reached its steady heartbeat.
    static bool BootCompleted();

    const std::string& StateDir() const { return state_dir_; }

private:
    // The test's temporary folder, made with the fixture in the test's own process (before any
    // child it forks) and removed whole with it: every boot's state folder is made inside it.
    testsupport::TempDir root_{"signfw-system"};
    std::string state_dir_;
    std::shared_ptr<std::string> console_ = std::make_shared<std::string>();
};
