// The debug log in the booted firmware: Debug.log on the card read back with mtools, its move to
// "Debug.log.previous" past the maximum, the time stamp, the console echo, and what happens
// with the log off or without a card.
#include "actor.h"
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "card_files.h"
#include "daylight_saving.h"
#include "sd_logic.h"

#include <algorithm>
#include <sstream>

using namespace testsupport;

namespace
{

const std::string kHeader = "\nLogging Started - ";

class DebugLogInFirmware : public CardFirmwareTest
{
  protected:
    // Boots with a new card, mounts it and makes it the ready card.
    void BootWithCard()
    {
        m_image = dir_ + "/card.img";
        BootMounted(m_image, 64);
    }

    static CDebugLogger& Log() { return g_Log.m_DebugLogger; }

    static void Write(const std::string& text, bool stamp)
    {
        ASSERT_TRUE(InThread([&] { Log().Write(text, stamp); }));
    }

    // The Debug.log files on the card, by name.
    std::vector<std::string> DebugFiles()
    {
        std::string listing;
        EXPECT_EQ(Shell("mdir -b " + Mtools(m_image) + " ::/", &listing), 0) << listing;
        std::vector<std::string> names;
        std::istringstream in(listing);
        std::string line;
        while (std::getline(in, line))
            if (line.find("Debug.log") != std::string::npos)
                names.push_back(line.substr(line.find("Debug.log")));
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_image;
};

int log_count(const std::string& text, const std::string& piece)
{
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

std::string Numbered(int n, size_t size)
{
    std::string line = "line " + std::to_string(n) + " ";
    line.resize(size - 2, static_cast<char>('a' + n % 26));
    return line + "\r\n";
}

} // namespace

// Lines of 10,000 bytes with the default maximum of 1,000,000: the write that finds the file
// past the maximum moves it to "Debug.log.previous" (replacing the older one) and begins the
// new file with its header and that line. Each file holds an unbroken run of lines.
TEST_F(DebugLogInFirmware, MovesToPreviousPastTheMaximumAndLosesNoLine)
{
    BootWithCard();
    Log().m_bEnabled = 1;
    ASSERT_EQ(Log().m_dwMaxSize, 1000000u);
    constexpr int kLines = 250;
    ASSERT_TRUE(InThread(
        []
        {
            for (int i = 0; i < kLines; i++)
                Log().Write(Numbered(i, 10000), false);
        }));
    EXPECT_EQ(DebugFiles(), (std::vector<std::string>{"Debug.log", "Debug.log.previous"}));

    // A file: the header (with its stamp) and then the lines from first to last.
    auto check = [](const std::string& data, int first, int last)
    {
        ASSERT_EQ(data.rfind(kHeader, 0), 0u);
        const size_t body = data.find('\n', kHeader.size()) + 1;
        EXPECT_EQ(body, kHeader.size() + 22 + 1) << "a stamp of 22 characters";
        std::string expected;
        for (int i = first; i <= last; i++)
            expected += Numbered(i, 10000);
        EXPECT_TRUE(SameBytes(data.substr(body), expected)) << first << ".." << last;
    };
    const std::string previous = Mtype(m_image, "/Debug.log.previous");
    const std::string current = Mtype(m_image, "/Debug.log");
    // 100 lines and the header pass 1,000,000 bytes; the next write moves the file.
    check(previous, 100, 199);
    check(current, 200, kLines - 1);
    EXPECT_GT(previous.size(), 1000000u);
    EXPECT_TRUE(FsckClean(m_image));
}

// With a maximum of 100: a file of exactly 100 bytes is not moved; at 101 it is.
TEST_F(DebugLogInFirmware, MovesOnlyPastTheMaximum)
{
    BootWithCard();
    Log().m_bEnabled = 1;
    Log().m_dwMaxSize = 100;
    // The header is 42 bytes: "\nLogging Started - ", the 22-character stamp and "\n".
    Write(std::string(58, 'a'), false);
    Write("b", false);
    EXPECT_EQ(Mtype(m_image, "/Debug.log").size(), 101u);
    EXPECT_EQ(DebugFiles(), std::vector<std::string>{"Debug.log"}) << "100 bytes were not past the maximum";
    Write("c", false);
    const std::string previous = Mtype(m_image, "/Debug.log.previous");
    const std::string current = Mtype(m_image, "/Debug.log");
    EXPECT_EQ(previous.size(), 101u);
    EXPECT_EQ(previous.substr(42), std::string(58, 'a') + "b");
    EXPECT_EQ(current.rfind(kHeader, 0), 0u);
    EXPECT_EQ(current.substr(42), "c");
}

// A reader that has Debug.log.previous open for a moment (the console's cat reading a piece): the
// move waits for it and then takes place, and the line that found the file past the maximum
// begins the new one.
TEST_F(DebugLogInFirmware, TheMoveWaitsForAReaderOfTheOlderLog)
{
    BootWithCard();
    ASSERT_TRUE(WaitForTheNetworkTest()) << "its lines would go into the log";
    Log().m_bEnabled = 1;
    Log().m_dwMaxSize = 100;
    Write(std::string(58, 'a'), false);
    Write("b", false);
    Write("c", false); // moved: the older log exists now
    Write(std::string(60, 'd'), false);
    static system_test::Actor reader;
    static system_test::Actor writer;
    static FX_FILE file;
    static UINT opened = 99;
    reader.steps[0] = []
    { opened = fx_file_open(&g_FileSystem_SD.m_Media, &file, "Debug.log.previous", FX_OPEN_FOR_READ); };
    reader.steps[1] = []
    {
        tx_thread_sleep(30);
        fx_file_close(&file);
    };
    writer.steps[0] = [] { Log().Write("e", false); };
    reader.Start("reader");
    writer.Start("writer");
    ASSERT_TRUE(reader.Step());
    ASSERT_EQ(opened, static_cast<UINT>(FX_SUCCESS));
    reader.started = 2;
    ASSERT_TRUE(writer.Step(500));
    ASSERT_TRUE(InThread([] { g_FileSystem_SD.media_flush(); }));
    EXPECT_EQ(Mtype(m_image, "/Debug.log.previous").substr(42), "c" + std::string(60, 'd'));
    const std::string current = Mtype(m_image, "/Debug.log");
    EXPECT_EQ(current.rfind(kHeader, 0), 0u) << current;
    EXPECT_EQ(current.substr(42), "e");
}

// Debug.log stays open for writing between its lines: a file that would take its place (an upload
// named after it) is refused at once rather than after a second of tries that its writer would
// never let succeed, and the log goes on in the same file.
TEST_F(DebugLogInFirmware, TheOpenLogIsNotWaitedForByAReplace)
{
    BootWithCard();
    ASSERT_TRUE(WaitForTheNetworkTest()) << "its lines would go into the log";
    Log().m_bEnabled = 1;
    Write("a", false);
    static UINT replaced = 99;
    static ULONG waited = 99;
    ASSERT_TRUE(InThread(
        []
        {
            static const uint8_t kNew[] = "new";
            ASSERT_EQ(card_rewrite_file("NEW.TXT", kNew, sizeof kNew), static_cast<UINT>(FX_SUCCESS));
            const ULONG before = tx_time_get();
            replaced = card_replace_file("NEW.TXT", "debug.LOG");
            waited = tx_time_get() - before;
        }));
    EXPECT_EQ(replaced, static_cast<UINT>(FX_ACCESS_ERROR));
    EXPECT_EQ(waited, 0u) << "ticks waited for the log's writer";
    Write("b", false);
    EXPECT_EQ(Mtype(m_image, "/Debug.log").substr(42), "ab");
}

// The stamp shows the wall clock: the daylight-saving hour inside the period, standard time
// outside it. A line without the stamp is stored byte for byte. Echoed on the monitor console.
TEST_F(DebugLogInFirmware, StampsWithTheWallClockAndEchoesTheLine)
{
    BootWithCard();
    CClock& clock = g_Peripheral.m_Clock;
    SetDSTDates(3, 8, 2, 0, 11, 1, 2, 0);
    clock.EnableDaylightSavings(true);
    clock.SetTimeZoneOffset(-300);
    Log().m_bEnabled = 1;
    Log().m_bSerialEcho = 1;
    clock.SetGMTime(1784127600u); // 2026-07-15 10:00:00 standard time at UTC-5
    Write("summer\r\n", true);
    clock.SetGMTime(1797346800u); // 2026-12-15 10:00:00 standard time at UTC-5
    Write("winter\r\n", true);
    const std::string raw = std::string("raw \x01\xFF\n\r no stamp", 18);
    Write(raw, false);
    const std::string long_line(400, 'L');
    Write(long_line, false);

    const std::string data = Mtype(m_image, "/Debug.log");
    EXPECT_NE(data.find("07/15/2026 11:00:00   summer\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("12/15/2026 10:00:00   winter\r\n"), std::string::npos) << data;
    EXPECT_NE(data.find("winter\r\n" + raw + long_line), std::string::npos);
    EXPECT_EQ(data.rfind(kHeader + "07/15/2026 11:00:00   \n", 0), 0u)
        << "the header is stamped by the first write";
    const std::string console = ConsoleText();
    EXPECT_NE(console.find("07/15/2026 11:00:00   summer\r\n"), std::string::npos);
    EXPECT_NE(console.find(long_line), std::string::npos) << "a long line is echoed whole, in pieces";
}

// Switched off, nothing is written or echoed, even with both echoes on.
TEST_F(DebugLogInFirmware, OffWritesNothing)
{
    BootWithCard();
    Log().m_bSerialEcho = 1;
    Log().m_bIpEcho = 1;
    Write("nothing to see", true);
    EXPECT_TRUE(DebugFiles().empty());
    EXPECT_EQ(ConsoleText().find("nothing to see"), std::string::npos);
}

// Without a card the first line reports the failure on the console instead of being echoed (the
// file is not open, 7, and the card's media is not open for the flush, 0x11); the lines after it
// say nothing more, rather than fill the console with the same failure.
TEST_F(DebugLogInFirmware, WithoutACardTheFailureIsReportedOnce)
{
    Boot();
    Log().m_bEnabled = 1;
    Log().m_bSerialEcho = 1;
    Write("no card here", true);
    Write("nor here", false);
    Write("nor there", true);
    const std::string console = ConsoleText();
    EXPECT_EQ(console.find("no card here"), std::string::npos);
    EXPECT_EQ(console.find("nor here"), std::string::npos);
    EXPECT_EQ(log_count(console, "Failed to write to debug log! err=23\r\n"), 1) << console;
}
