// The booted firmware with an SD card, for the system tests.
#include "card_firmware_test.h"

#include "Managers.h"
#include "kernel_jobs.h"
#include "sd_logic.h"

namespace testsupport
{

bool InThread(const std::function<void()>& fn, uint64_t max_ticks, unsigned priority)
{
    return RunInThread(fn, max_ticks, {"sdcard test", priority, true});
}

void CardFirmwareTest::SetUp()
{
    dir_ = MakeTempDir("signfw-sdcard");
}

void CardFirmwareTest::TearDown()
{
    RemoveTree(dir_);
    FirmwareTest::TearDown();
}

void CardFirmwareTest::BootWithCard(const std::string& image, uint32_t card_mb)
{
    Boot();
    // An empty string means the card went in; any other text is the reason and shows in the
    // failure.
    ASSERT_EQ(board::sd_logic_insert(image, card_mb), "");
}

void CardFirmwareTest::BootCardInSlot(const std::string& image, uint32_t card_mb)
{
    Options options;
    options.card = true;
    options.card_image = image;
    options.card_mb = card_mb;
    Boot(options);
    ASSERT_EQ(g_SystemManager.IsCardReady(), 1) << ConsoleText();
}

UINT CardFirmwareTest::Mount()
{
    UINT result = 99;
    // EXPECT rather than ASSERT, since ASSERT can only return from a void function. After a
    // timeout the 99 goes back to the caller.
    EXPECT_TRUE(InThread([&] { result = g_FileSystem_SD.Init(); }));
    return result;
}

void CardFirmwareTest::BootMounted(const std::string& image, uint32_t card_mb, bool ready)
{
    BootWithCard(image, card_mb);
    // A failed ASSERT leaves only BootWithCard, so without this check the mount would run with no
    // card inserted.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Mount(), 0u) << ConsoleText();
    // With ready false the flag stays as the boot left it, though the file system is mounted.
    if (ready)
        g_SystemManager.m_bCardMounted = 1;
}

} // namespace testsupport
