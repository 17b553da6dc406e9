// Kest uploads with no SD card, over a recording lower layer: a file written in place into the
// flash under its working name replaces the old one only with its last block, the display's
// in-place name covers the upload, and an abandoned or refused upload leaves the old file. Run in
// a kernel thread (the uploads take the shared buffers).
#include "kest_app_stack.h"

#include "Managers.h"
#include "kernel_jobs.h"
#include "mon_services.h"
#include "scratch_monitor.h"
#include "shared_buffers.h"
#include "startup.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

using kesttest::Bytes;
using kesttest::Stack;

class KestUploadInPlace : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        MonitorSettings settings;
        settings.stdout_writer = [](const char*, size_t) {};
        ASSERT_TRUE(m_monitor.Start(settings, "kest-upload-in-place"));
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        InitBuffers();
        txhost::start_scheduler();
        s.app.m_bAuthenticated = 1;
        // The flash takes its time stamps from the firmware, as at start-up.
        mon_tfsctrl(TFS_CTRL_TIMEHOOKS, reinterpret_cast<long>(tfs_time_getter),
                    reinterpret_cast<long>(tfs_time_formatter));
        g_Display.m_szTransferName[0] = '\0';
    }
    void TearDown() override
    {
        txhost::reset_for_tests();
        m_monitor.Stop();
    }

    uint8_t Command(const Bytes& payload)
    {
        Bytes buffer(payload);
        buffer.resize(payload.size() + 256, 0);
        uint8_t sum = 0;
        for (uint8_t b : payload)
            sum = static_cast<uint8_t>(sum + b);
        buffer[payload.size()] = static_cast<uint8_t>(0 - sum);
        s.link.replies.clear();
        s.app.ProcessData(buffer.data(), payload.size() + 1);
        return s.link.replies.empty() || s.link.replies.back().size() < 3 ? 0xFF : s.link.replies.back()[2];
    }
    uint8_t OpenUpload(const std::string& name, uint32_t size, uint16_t blockSize)
    {
        const uint32_t count = size == 0 || blockSize == 0 ? 1 : (size + blockSize - 1) / blockSize;
        Bytes request = {0x80, 1, 0};
        request.resize(131, 0);
        memcpy(request.data() + 3, name.data(), name.size());
        auto put = [&request](size_t at, uint32_t value, int bytes) {
            for (int i = 0; i < bytes; ++i)
                request[at + i] = static_cast<uint8_t>(value >> (8 * i));
        };
        put(113, 1700000000, 4);
        put(117, count & 0xFFFF, 2);
        put(119, blockSize, 2);
        put(121, size, 4);
        put(129, count >> 16, 2);
        return Command(request);
    }
    uint8_t Block(uint32_t number, const Bytes& data)
    {
        Bytes request = {0x80, 5, 0, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                         static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24), 0, 0};
        request.insert(request.end(), data.begin(), data.end());
        return Command(request);
    }
    static Bytes Flash(const char* szName)
    {
        tfshdr* pHeader = mon_tfsstat(szName);
        if (pHeader == nullptr)
            return {};
        Bytes data(static_cast<size_t>(tfshdr_datalen(pHeader)));
        mon_tfsopen(szName, TFS_OPEN_COPY, data.data());
        return data;
    }
    static Bytes Pattern(size_t n, int seed)
    {
        Bytes data(n);
        for (size_t i = 0; i < n; ++i)
            data[i] = static_cast<uint8_t>(i * 7 + seed);
        return data;
    }
    void Serve(const std::function<void()>& body)
    {
        ASSERT_TRUE(testsupport::RunInThread(body, 100000, {"Comm Tasks"}));
    }

    void Body();

    testsupport::ScratchMonitor m_monitor;
    Stack s;
};

TEST_F(KestUploadInPlace, TheOldFileStaysUntilTheLastBlock)
{
    Serve([this] { Body(); });
}

void KestUploadInPlace::Body()
{
    ASSERT_EQ(g_SystemManager.IsCardReady(), 0);
    const Bytes old = Pattern(120, 1);
    ASSERT_EQ(mon_tfsadd("MSG.FYM", nullptr, "", old.data(), static_cast<int>(old.size())), 0);
    const Bytes fresh = Pattern(250, 3); // blocks of 100, 100 and 50

    // Abandoned in its two ways: by the next open, and by the end of the connection.
    for (int way = 0; way < 2; ++way)
    {
        SCOPED_TRACE(way);
        ASSERT_EQ(OpenUpload("MSG.FYM", 250, 100), 0);
        EXPECT_STREQ(g_Display.m_szTransferName, "MSG.FYM");
        ASSERT_EQ(Block(1, Bytes(fresh.begin(), fresh.begin() + 100)), 0);
        EXPECT_EQ(Flash("MSG.FYM"), old);
        EXPECT_NE(mon_tfsstat("MSG.FYM.UPL"), nullptr);
        if (way == 0)
            EXPECT_EQ(OpenUpload("OTHER.BIN", 10, 0), 2); // refused, and still the old upload ends
        else
            s.app.ResetReceive();
        EXPECT_EQ(Block(2, Bytes(fresh.begin() + 100, fresh.begin() + 200)), 4);
        EXPECT_EQ(mon_tfsstat("MSG.FYM.UPL"), nullptr);
        EXPECT_EQ(g_Display.m_szTransferName[0], '\0');
        EXPECT_EQ(Flash("MSG.FYM"), old);
    }

    ASSERT_EQ(OpenUpload("MSG.FYM", 250, 100), 0);
    for (uint32_t n = 1; n <= 3; ++n)
    {
        const size_t from = (n - 1) * 100;
        const size_t to = n == 3 ? 250 : from + 100;
        EXPECT_EQ(Block(n, Bytes(fresh.begin() + from, fresh.begin() + to)), 0);
        EXPECT_EQ(Flash("MSG.FYM"), n < 3 ? old : fresh);
    }
    EXPECT_EQ(mon_tfsstat("MSG.FYM.UPL"), nullptr);
    EXPECT_EQ(g_Display.m_szTransferName[0], '\0');
    EXPECT_EQ(tfshdr_mtime(mon_tfsstat("MSG.FYM")), 1700000000u);
}

} // namespace
