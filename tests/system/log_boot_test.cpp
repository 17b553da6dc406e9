// The event log in the booted firmware: "RESET" in a LOG.XML on the card that Python's
// ElementTree reads, the rewrite that keeps the newest entries about the maximum over 5,000
// entries, and, without a card, the log in the monitor's flash kept across a restart.
#include "card_firmware_test.h"

#include "../unit/log/log_support.h"
#include "FileSystem_SD.h"
#include "Managers.h"
#include "sd_logic.h"
#include "startup.h"

#include <map>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

class LogInFirmware : public CardFirmwareTest
{
  protected:
    // Boots with a new card, mounts it and makes it the ready card.
    void BootWithCard()
    {
        m_image = dir_ + "/card.img";
        BootMounted(m_image, 64);
    }

    std::string m_image;
};

// The entries of a log as ElementTree reads them: code and text.
std::vector<std::pair<int, std::string>> Entries(const log_test::ParsedLog& log)
{
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& e : log.entries)
        entries.emplace_back(e.code, e.ds);
    return entries;
}

// What the boot thread does once the card has been tried.
void LogReset()
{
    ASSERT_TRUE(InThread([] { g_Log.AddEntry(1, "RESET"); }));
}

} // namespace

TEST_F(LogInFirmware, ResetIsLoggedInAWellFormedLogXmlOnTheCard)
{
    BootWithCard();
    LogReset();
    const std::string text = Mtype(m_image, "/LOG.XML");
    const log_test::ParsedLog log = log_test::ParseWithElementTree(text);
    ASSERT_EQ(log.error, "") << text;
    EXPECT_EQ(log.root, "LOG");
    ASSERT_FALSE(log.entries.empty()) << text;
    EXPECT_EQ(log.entries.back().code, 1);
    EXPECT_EQ(log.entries.back().ds, "RESET");
    EXPECT_EQ(log.entries.front().code, 7);
    EXPECT_EQ(log.entries.front().ds, "LOG.XML");
    EXPECT_EQ(log.entries.back().sec, g_Peripheral.m_Clock.GetLocalTime(false))
        << "stamped with standard time";
    EXPECT_TRUE(FsckClean(m_image));
}

// 5,000 entries with the default maximum of 100,000 bytes: the file passes the maximum by no
// more than the one entry that found it below, it was rewritten several times, and it holds an
// unbroken run of the newest entries.
TEST_F(LogInFirmware, RewriteKeepsTheNewestEntriesAboutTheMaximum)
{
    BootWithCard();
    constexpr int kEntries = 5000;
    ULONG largest = 0;
    int rewrites = 0;
    ASSERT_TRUE(InThread(
        [&]
        {
            ULONG previous = 0;
            for (int i = 0; i < kEntries; i++)
            {
                char text[40];
                snprintf(text, sizeof text, "message %05d played", i);
                g_Log.AddEntry(4, text);
                UINT attributes, year, month, day, hour, minute, second;
                ULONG size = 0;
                fx_directory_information_get(&g_FileSystem_SD.m_Media, "LOG.XML", &attributes, &size, &year,
                                             &month, &day, &hour, &minute, &second);
                largest = std::max(largest, size);
                rewrites += size < previous ? 1 : 0;
                previous = size;
            }
        }));
    // An entry line here is about 63 bytes.
    EXPECT_LT(largest, 100000u + 63u + 8u);
    EXPECT_GE(rewrites, 3);

    const std::string text = Mtype(m_image, "/LOG.XML");
    EXPECT_LT(text.size(), 100000u + 63u + 8u);
    const log_test::ParsedLog log = log_test::ParseWithElementTree(text);
    ASSERT_EQ(log.error, "");
    const auto entries = Entries(log);
    ASSERT_GT(entries.size(), 300u) << "at least a third of the maximum in entries of about 63 bytes";
    char last[40];
    snprintf(last, sizeof last, "message %05d played", kEntries - 1);
    EXPECT_EQ(entries.back().second, last);
    // Every entry kept follows its predecessor: nothing in between was lost.
    const int first = std::stoi(entries.front().second.substr(8, 5));
    EXPECT_GT(first, 0);
    for (size_t i = 0; i < entries.size(); i++)
    {
        char expected[40];
        snprintf(expected, sizeof expected, "message %05d played", first + static_cast<int>(i));
        ASSERT_EQ(entries[i].second, expected) << i;
    }
    EXPECT_EQ(Mtype(m_image, "/LOG.XML.$$$").rfind("<mtype failed", 0), 0u) << "no copy is left";
    EXPECT_TRUE(FsckClean(m_image));
}

// Without a card the log goes to the monitor's flash. A second run on the same state folder (a
// restart) goes on with the same file: both runs' entries, one line that began it.
TEST(LogAcrossRestart, WithoutACardTheLogIsKeptInFlashAcrossARestart)
{
    const std::string dir = MakeTempDir("signfw-log");
    const std::string state = dir + "/state";
    // The controller's boot as the fixture does it, on a given state folder.
    auto boot = [&state]
    {
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        MonitorSettings monitor;
        monitor.state_dir = state;
        monitor.stdout_writer = [](const char*, size_t) {};
        if (!monitor_start(monitor))
            return false;
        board::Settings settings;
        settings.serial.ptys = false;
        board::start(settings);
        firmware_main();
        return true;
    };
    auto flash_log = []
    {
        tfshdr* pHeader = mon_tfsstat("LOG.XML");
        if (pHeader == nullptr)
            return std::string();
        std::string data(reinterpret_cast<const char*>(tfshdr_data(pHeader)),
                         static_cast<size_t>(tfshdr_size(pHeader)));
        while (!data.empty() && static_cast<unsigned char>(data.back()) == 0xFF)
            data.pop_back();
        return data;
    };

    // The first run, in a process of its own that ends as a controller is switched off.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // The boot sequence logs "RESET" itself.
        bool ok = boot() && txhost::advance_until(FirmwareTest::BootCompleted, 20000);
        ok = ok && InThread([] { g_Log.AddEntry(11, "first run"); }, 200000);
        ok = ok && !g_SystemManager.IsCardReady() && flash_log().find("first run") != std::string::npos;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run failed";

    ASSERT_TRUE(boot());
    ASSERT_TRUE(txhost::advance_until(FirmwareTest::BootCompleted, 20000));
    const std::string text = flash_log();
    const log_test::ParsedLog log = log_test::ParseWithElementTree(text + "</LOG>\r\n");
    ASSERT_EQ(log.error, "") << text;
    const auto entries = Entries(log);
    EXPECT_EQ(log_test::CountOf(text, "code=\"7\""), 1) << text;
    std::vector<std::string> mine;
    for (const auto& [code, ds] : entries)
        if (ds == "RESET" || ds == "first run")
            mine.push_back(ds);
    EXPECT_EQ(mine, (std::vector<std::string>{"RESET", "first run", "RESET"})) << text;
    RemoveTree(dir);
}

// Two threads log at once, the higher one waking in the middle of the lower one's entries,
// with rewrites happening often: every entry is written whole and once, in order.
TEST_F(LogInFirmware, EntriesFromSeveralThreadsAreWrittenOneAtATime)
{
    BootWithCard();
    g_Log.SetMaxLogSize(6000);
    struct Writer
    {
        TX_THREAD thread;
        const char* name;
        int count;
        ULONG pause;
        bool done;
    };
    static Writer writers[2] = {{{}, "low", 400, 0, false}, {{}, "high", 150, 1, false}};
    auto entry = [](ULONG_PTR input)
    {
        Writer* w = reinterpret_cast<Writer*>(input);
        for (int i = 0; i < w->count; i++)
        {
            char text[32];
            snprintf(text, sizeof text, "%s %03d", w->name, i);
            g_Log.AddEntry(4, text);
            if (w->pause != 0)
                tx_thread_sleep(w->pause);
        }
        w->done = true;
    };
    txhost::with_cpu(
        [&]
        {
            tx_thread_create(&writers[0].thread, "log writer low", entry,
                             reinterpret_cast<ULONG_PTR>(&writers[0]), nullptr, 0, 20, 20, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
            tx_thread_create(&writers[1].thread, "log writer high", entry,
                             reinterpret_cast<ULONG_PTR>(&writers[1]), nullptr, 0, 15, 15, TX_NO_TIME_SLICE,
                             TX_AUTO_START);
        });
    ASSERT_TRUE(AdvanceUntil([] { return writers[0].done && writers[1].done; }, 200000));

    const log_test::ParsedLog log = log_test::ParseWithElementTree(Mtype(m_image, "/LOG.XML"));
    ASSERT_EQ(log.error, "");
    std::map<std::string, int> next;
    bool interleaved = false;
    std::string previous;
    for (const auto& e : log.entries)
    {
        const std::string who = e.ds.substr(0, e.ds.find(' '));
        ASSERT_TRUE(who == "low" || who == "high") << e.ds;
        const int n = std::stoi(e.ds.substr(who.size() + 1));
        if (next.count(who) != 0)
        {
            EXPECT_EQ(n, next[who]) << "entries of " << who << " follow each other";
        }
        next[who] = n + 1;
        interleaved = interleaved || (!previous.empty() && previous != who);
        previous = who;
    }
    EXPECT_EQ(next["low"], 400);
    EXPECT_TRUE(interleaved) << "the threads' entries mix";
}
