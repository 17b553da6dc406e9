// Shared set-up for the monitor's tests: a fresh state folder, the monitor started on it in
// virtual time with its console output captured, and the firmware's binding connected to it.
#pragma once

#include "file_tools.h"
#include "scratch_monitor.h"
#include "mon_services.h"
#include "monitor.h"
#include "tx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// 2024-03-01 12:00:00 UTC: the real-time clock's base at tick 0.
constexpr int64_t kTestEpoch = 1709294400;

using testsupport::ReadFile;
using testsupport::WriteFile;

class MonitorTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        settings.virtual_epoch = kTestEpoch;
        settings.stdout_writer = [this](const char* data, size_t length) { out.append(data, length); };
        ASSERT_TRUE(scratch.Start(settings, "monitor-test"));
        dir = scratch.Dir();
    }

    void TearDown() override
    {
        scratch.Stop();
        txhost::reset_for_tests();
    }

    // (Re)starts the monitor on the same state folder and binds the firmware to it.
    bool start()
    {
        if (!monitor_start(settings))
            return false;
        monConnect(monitor_entry_point(), nullptr, nullptr);
        return true;
    }

    // As after a power cycle: the running monitor is forgotten, the state folder stays.
    bool restart_monitor()
    {
        monitor_stop();
        return start();
    }

    std::string flash_path() const { return dir + "/flash.img"; }

    // Console output since the last call.
    std::string take_output()
    {
        std::string s;
        s.swap(out);
        return s;
    }

    testsupport::ScratchMonitor scratch;
    std::string dir;
    std::string out;
    MonitorSettings settings;
};

// Names of the files as mon_tfsnext walks them.
inline std::vector<std::string> walk_names()
{
    std::vector<std::string> names;
    for (tfshdr* h = mon_tfsnext(nullptr); h != nullptr; h = mon_tfsnext(h))
        names.push_back(tfshdr_name(h));
    return names;
}

inline std::string file_data(const char* name)
{
    tfshdr* h = mon_tfsstat(name);
    if (h == nullptr)
        return "<missing>";
    std::vector<char> buf(static_cast<size_t>(tfshdr_size(h)) + 1);
    const int n = mon_tfsopen(name, TFS_OPEN_COPY, buf.data());
    return n < 0 ? "<error>" : std::string(buf.data(), static_cast<size_t>(n));
}

inline int add_text(const char* name, const std::string& text, const char* flags = nullptr)
{
    return mon_tfsadd(name, nullptr, flags, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
}

// Writes bytes over the image file at an offset, as a cut or a running writer may leave it.
inline void patch_image(const std::string& path, uint32_t offset, const std::string& bytes)
{
    std::string image = ReadFile(path);
    image.replace(offset, bytes.size(), bytes);
    WriteFile(path, image);
}
