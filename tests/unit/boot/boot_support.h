// Shared set-up of the system manager's unit tests: the boot monitor on a scratch state folder
// in virtual time (with the firmware's flash time-stamp hooks), the shared buffers, work run in
// a kernel thread, and an SD card made by mkfs.fat and mtools, served from memory as the
// controller's ready card and saved back as an image for the outside tools.
#pragma once

#include "Managers.h"
#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "fx_api.h"
#include "mon_services.h"
#include "monitor.h"
#include "process_tools.h"
#include "ram_card.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boot_test
{

// 2026-03-01 12:00:00 UTC: the virtual clock's start.
constexpr int64_t kEpoch = 1772366400;

using testsupport::Quote;
using testsupport::ReadFile;
using testsupport::WriteFile;
// Output of a shell command (stdout and stderr); its exit status in *pStatus.
inline std::string Shell(const std::string& command, int* pStatus = nullptr)
{
    std::string output;
    const int status = testsupport::Shell(command, &output);
    if (pStatus != nullptr)
        *pStatus = status;
    return output;
}
// Output lines of `python3 tests/unit/boot/<script> <args...>` (standard error joined).
inline std::vector<std::string> Python(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/boot/" + script, args, true);
}
inline std::string SourcePath(const std::string& relative)
{
    return testsupport::TestsPath("unit/boot/" + relative);
}

class BootUnitTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs fn in a kernel thread and advances virtual time until it returns.
    void Run(const std::function<void()>& fn, uint64_t max_ticks = 100000);

    // The card: an image made by mkfs.fat (kib KiB) with the files given as (name, data) put
    // there by mcopy, then edited by the caller's hook, mounted as the ready card.
    void MountCard(int kib = 2048, const std::vector<std::pair<std::string, std::string>>& files = {},
                   const std::function<void(std::vector<uint8_t>&)>& edit = nullptr)
    {
        m_card.Mount(m_dir, kib, files, edit);
    }
    // The card's image as a file (flushed first), for fsck.fat and mtools.
    std::string SaveImage() { return m_card.Save(); }

    // Flash files: data, flags word and modification time; a file stored with a given time.
    static std::string FlashFile(const char* szName) { return testsupport::FlashFile(szName); }
    static uint32_t FlashFlags(const char* szName) { return testsupport::FlashFlags(szName); }
    static uint32_t FlashTime(const char* szName) { return testsupport::FlashTime(szName); }
    static int PutFlash(const char* szName, const std::string& data, const char* szFlags = "",
                        uint32_t dwTime = 0);
    // Card files through the FAT layer: data ("<missing>"), a file written with the given UTC
    // time as its stamp, its stamp as UTC seconds (0 when missing).
    std::string CardFile(const char* szName) { return m_card.File(szName); }
    static void PutCard(const char* szName, const std::string& data, uint32_t dwTime);
    static uint32_t CardTime(const char* szName);

    // The newest event-log entries' "type text" lines.
    static std::vector<std::string> RecentLog() { return testsupport::RecentLog(); }

    std::string m_dir;
    std::string m_console;
    MonitorSettings m_monitor;
    testsupport::ScratchMonitor m_scratch;
    testsupport::RamCard m_card{true};
};

} // namespace boot_test
