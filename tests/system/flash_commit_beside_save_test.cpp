// A Kest upload to the flash commits under shared buffer 1, the XML files' lock, as every flash
// save does: so the host's time stamp it hands the flash file system goes on its own file and no
// other. The commit meets another thread's flash save: the monitor is busy with a slow console
// print when the upload's last block comes, and a saver of higher priority then wants buffer 1 to
// add a file of its own. The saver waits for the commit; the uploaded file carries the host's
// stamp and the saved file the controller's clock. A commit that gave buffer 1 back at once (the
// lock written as an unnamed temporary) waited for the monitor with its stamp handed over; the
// saver took buffer 1, came first to the monitor, and its file got the host's stamp while the
// upload got the controller's clock.
#include "actor.h"
#include "card_firmware_test.h"
#include "kest_app_stack.h"

#include "Managers.h"
#include "mon_services.h"
#include "monitor_abi.h"
#include "shared_buffers.h"

#include <string>
#include <vector>

using namespace testsupport;
using system_test::Actor;

namespace
{

constexpr uint32_t kHostStamp = 1700000000; // 2023-11-14 22:13:20 UTC
constexpr uint16_t kBlock = 246;
// How long the monitor stays busy with the console's line, in ticks.
constexpr ULONG kBusyTicks = 300;
// The saver comes before the host's thread (priority 20) in every wait.
constexpr UINT kSaverPriority = 15;

// The console's peer: the holder's line waits kBusyTicks at its end, inside the monitor's call.
TX_THREAD* s_pMonitorHolder = nullptr;
std::string s_sHeld;

char BusyPeer(char c)
{
    if (s_pMonitorHolder == nullptr || tx_thread_identify() != s_pMonitorHolder)
        return c;
    s_sHeld += c;
    if (c == '\n')
        tx_thread_sleep(kBusyTicks);
    return c;
}

// The host's requests over a recording link, each with its checksum byte behind it.
kesttest::Stack s_Uploader;

uint8_t OpenUpload(const std::string& name, uint32_t size)
{
    return s_Uploader.Answer(kesttest::UploadOpenRequest(name, size, kBlock, kHostStamp));
}

uint8_t SendBlock(uint32_t number, const std::string& data)
{
    return s_Uploader.Answer(
        kesttest::UploadBlockRequest(number, data.substr((number - 1) * kBlock, kBlock)));
}

// A flash file's contents and stamp.
struct StoredFlashFile
{
    std::string data;
    uint32_t mtime = 0;
};

StoredFlashFile ReadFlash(const char* szName)
{
    StoredFlashFile file;
    txhost::with_cpu(
        [&]
        {
            tfshdr* pHeader = mon_tfsstat(szName);
            if (pHeader == nullptr)
                return;
            file.data.resize(static_cast<size_t>(tfshdr_datalen(pHeader)));
            mon_tfsopen(szName, TFS_OPEN_COPY, file.data.data());
            file.mtime = tfshdr_mtime(pHeader);
        });
    return file;
}

class FlashCommitBesideSave : public CardFirmwareTest
{
  protected:
    void TearDown() override
    {
        txhost::with_cpu([] { mon_com(MON_COM_SET_OUTPUT_SINK, nullptr, nullptr, nullptr); });
        s_pMonitorHolder = nullptr;
        CardFirmwareTest::TearDown();
    }
};

} // namespace

TEST_F(FlashCommitBesideSave, TheUploadKeepsTheHostsStampAndTheSaveTheControllersClock)
{
    Boot();
    system_test::HoldTheDisplay();
    s_Uploader.app.m_bAuthenticated = 1;
    static std::string uploaded;
    for (int i = 0; uploaded.size() < 600; i++)
        uploaded += "uploaded line " + std::to_string(i) + "\r\n";
    uploaded.resize(600); // blocks of 246, 246 and 108
    static const std::string saved = "<SAVED/>";
    // All but the last block first: the open asks the monitor for the free space.
    ASSERT_TRUE(InThread(
        []
        {
            ASSERT_EQ(OpenUpload("_FLASH\\LOGO.BIN", static_cast<uint32_t>(uploaded.size())), 0);
            ASSERT_EQ(SendBlock(1, uploaded), 0);
            ASSERT_EQ(SendBlock(2, uploaded), 0);
        }));

    static Actor holder;
    static Actor saver;
    static Actor host;
    static int saverAdded = -1;
    static uint8_t lastAnswer = 0xFF;
    holder.steps[0] = [] { mon_printf("the monitor is busy\n"); };
    saver.steps[0] = []
    {
        CBuffer1Lock lock;
        saverAdded =
            mon_tfsadd("SAVED.XML", nullptr, "", reinterpret_cast<const unsigned char*>(saved.data()),
                       static_cast<int>(saved.size()));
    };
    host.steps[0] = [] { lastAnswer = SendBlock(3, uploaded); };
    holder.Start("monitor holder");
    saver.Start("flash saver", kSaverPriority);
    host.Start("uploading host");
    s_pMonitorHolder = &holder.thread;
    txhost::with_cpu(
        [] { mon_com(MON_COM_SET_OUTPUT_SINK, reinterpret_cast<void*>(&BusyPeer), nullptr, nullptr); });
    holder.started = 1;
    ASSERT_TRUE(AdvanceUntil([] { return s_sHeld.find("busy\n") != std::string::npos; }, 100));
    host.started = 1;
    Advance(5);
    ASSERT_EQ(host.finished, 0) << "the commit did not wait for the monitor";
    saver.started = 1;
    Advance(5);
    ASSERT_EQ(saver.finished, 0) << "the saver waited for nothing";
    ASSERT_TRUE(AdvanceUntil([] { return holder.finished == 1 && saver.finished == 1 && host.finished == 1; },
                             3 * kBusyTicks));

    EXPECT_EQ(lastAnswer, 0);
    EXPECT_EQ(saverAdded, 0);
    const StoredFlashFile upload = ReadFlash("LOGO.BIN");
    const StoredFlashFile save = ReadFlash("SAVED.XML");
    EXPECT_EQ(upload.data, uploaded);
    EXPECT_EQ(save.data, saved);
    EXPECT_EQ(upload.mtime, kHostStamp) << "the uploaded file lost the host's stamp";
    EXPECT_NE(save.mtime, kHostStamp) << "the saved file took the upload's stamp";
    EXPECT_NEAR(static_cast<double>(save.mtime), static_cast<double>(g_Peripheral.m_Clock.GetGMTime(true)),
                10.0)
        << "the saved file carries the controller's clock";
}
