// Kest uploads with no SD card, over a recording lower layer: a file written in place into the
// flash under its working name replaces the old one only with its last block, the display's
// in-place name covers the upload, and an abandoned or refused upload leaves the old file; a
// second layer's upload, rename or delete never takes the working file an upload is writing. Run
// in a kernel thread (the uploads take the shared buffers).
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

constexpr size_t kNameField = 110;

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

    uint8_t Command(const Bytes& payload) { return s.Answer(payload); }
    uint8_t OpenUpload(const std::string& name, uint32_t size, uint16_t blockSize)
    {
        return OpenUpload(s, name, size, blockSize);
    }
    static uint8_t OpenUpload(Stack& on, const std::string& name, uint32_t size, uint16_t blockSize)
    {
        return on.Answer(kesttest::UploadOpenRequest(name, size, blockSize, 1700000000));
    }
    uint8_t Block(uint32_t number, const Bytes& data) { return Block(s, number, data); }
    static uint8_t Block(Stack& on, uint32_t number, const Bytes& data)
    {
        return on.Answer(kesttest::UploadBlockRequest(number, data));
    }
    // 80 03 rename and 80 04 delete of a name (110-byte name fields).
    static uint8_t Rename(Stack& on, const std::string& from, const std::string& to)
    {
        Bytes request = {0x80, 3, 0};
        request.resize(3 + 2 * kNameField, 0);
        memcpy(request.data() + 3, from.data(), from.size());
        memcpy(request.data() + 3 + kNameField, to.data(), to.size());
        return on.Answer(request);
    }
    static uint8_t Delete(Stack& on, const std::string& name)
    {
        Bytes request = {0x80, 4, 0};
        request.resize(3 + kNameField, 0);
        memcpy(request.data() + 3, name.data(), name.size());
        return on.Answer(request);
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
    void TwoHosts();

    testsupport::ScratchMonitor m_monitor;
    Stack s;
    Stack other; // a second host's layer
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

TEST_F(KestUploadInPlace, AnotherHostNeverTakesTheWorkingFileOfAnUploadGoingOn)
{
    Serve([this] { TwoHosts(); });
}

void KestUploadInPlace::TwoHosts()
{
    other.app.m_bAuthenticated = 1;
    const Bytes fresh = Pattern(250, 5);
    ASSERT_EQ(OpenUpload("MSG.FYM", 250, 100), 0);
    ASSERT_EQ(Block(1, Bytes(fresh.begin(), fresh.begin() + 100)), 0);
    const Bytes written = Flash("MSG.FYM.UPL");

    // The other host's upload of the name, its own upload of a file of the working name (whose
    // commit would replace it: refused at its open), its rename of the working file, its rename
    // of a file of its own onto the working name, and its delete of the working file: each is
    // refused.
    const Bytes mine = Pattern(20, 7);
    ASSERT_EQ(mon_tfsadd("MINE.FYM", nullptr, "", mine.data(), static_cast<int>(mine.size())), 0);
    EXPECT_EQ(OpenUpload(other, "MSG.FYM", 10, 10), 2);
    EXPECT_EQ(OpenUpload(other, "MSG.FYM.UPL", 10, 10), 2);
    EXPECT_EQ(Rename(other, "MSG.FYM.UPL", "THEIRS.FYM"), 1);
    EXPECT_EQ(Rename(other, "MINE.FYM", "MSG.FYM.UPL"), 1);
    EXPECT_EQ(Delete(other, "MSG.FYM.UPL"), 1);
    EXPECT_EQ(Flash("MSG.FYM.UPL"), written);
    EXPECT_EQ(Flash("MINE.FYM"), mine);

    // The first upload goes on and ends whole; the name is free again after it.
    ASSERT_EQ(Block(2, Bytes(fresh.begin() + 100, fresh.begin() + 200)), 0);
    ASSERT_EQ(Block(3, Bytes(fresh.begin() + 200, fresh.end())), 0);
    EXPECT_EQ(Flash("MSG.FYM"), fresh);
    EXPECT_EQ(mon_tfsstat("MSG.FYM.UPL"), nullptr);
    ASSERT_EQ(OpenUpload(other, "MSG.FYM", 10, 10), 0);
    EXPECT_EQ(Block(other, 1, Bytes(10, 'y')), 0);
    EXPECT_EQ(Flash("MSG.FYM"), Bytes(10, 'y'));

    // An abandoned upload frees its name too.
    ASSERT_EQ(OpenUpload("NEXT.BIN", 20, 10), 0);
    s.app.ResetReceive();
    ASSERT_EQ(OpenUpload(other, "NEXT.BIN", 10, 10), 0);
    other.app.ResetReceive();

    // A working file that an upload cut off before left (marked as one, or an older
    // controller's, written in place and incomplete, no upload holds it) is taken over; a host's
    // own file of the working name, or a whole one written in place, is not: the working file
    // takes the next "~N" name, as on the card.
    for (const char* szFlags : {"iw", "i"})
    {
        SCOPED_TRACE(szFlags);
        ASSERT_EQ(mon_tfsadd("LEFT.BIN.UPL", nullptr, szFlags, nullptr, 40), 0);
        EXPECT_EQ(OpenUpload("LEFT.BIN", 10, 10), 0);
        EXPECT_EQ(mon_tfsstat("LEFT.BIN~1.UPL"), nullptr);
        s.app.ResetReceive();
        EXPECT_EQ(mon_tfsstat("LEFT.BIN.UPL"), nullptr);
    }
    const Bytes own = Pattern(30, 9);
    ASSERT_EQ(mon_tfsadd("OWN.BIN.UPL", nullptr, "", own.data(), static_cast<int>(own.size())), 0);
    ASSERT_EQ(mon_tfsadd("OWN.BIN~1.UPL", nullptr, "i", nullptr, 0), 0);
    ASSERT_EQ(OpenUpload("OWN.BIN", 10, 10), 0);
    EXPECT_NE(mon_tfsstat("OWN.BIN~2.UPL"), nullptr);
    EXPECT_EQ(Block(1, Bytes(10, 'z')), 0);
    EXPECT_EQ(Flash("OWN.BIN"), Bytes(10, 'z'));
    EXPECT_EQ(Flash("OWN.BIN.UPL"), own);
    EXPECT_NE(mon_tfsstat("OWN.BIN~1.UPL"), nullptr);
    EXPECT_EQ(mon_tfsstat("OWN.BIN~2.UPL"), nullptr);
}

} // namespace
