// A controller killed with SIGKILL in the middle of a large write, at many points: its card
// still passes fsck.fat (at most clusters to reclaim), and every file closed before the kill
// reads back intact with mtools. Each run is a forked child that boots the firmware.
#include "card_firmware_test.h"

#include "FileSystem_SD.h"
#include "Managers.h"
#include "sd_logic.h"

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace
{

constexpr size_t kLargeSize = 4u << 20;
constexpr size_t kPiece = 20000;

std::string SmallName(int n)
{
    return "Small file " + std::to_string(n) + ".txt";
}

std::string SmallData(int n)
{
    return Pattern(3000 + 7919 * static_cast<size_t>(n % 5), 100 + static_cast<uint32_t>(n));
}

std::string LargeData()
{
    return Pattern(kLargeSize, 99);
}

void Say(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    (void)!::write(fd, line.data(), line.size());
}

class SdKillTest : public CardFirmwareTest
{
  protected:
    // The child: boots on the image, mounts, and writes the large file piece by piece with a
    // flush after each, closing a small file every few pieces; it reports each closed file.
    [[noreturn]] void Child(const std::string& image, int fd, bool write)
    {
        Boot();
        if (!board::sd_logic_insert(image, 64).empty())
            ::_exit(3);
        InThread(
            [&]
            {
                if (g_FileSystem_SD.Init() != 0)
                    ::_exit(4);
                if (!write)
                    return;
                FX_MEDIA* media = &g_FileSystem_SD.m_Media;
                static FX_FILE large, small;
                const std::string data = LargeData();
                fx_file_create(media, "Large File.bin");
                fx_file_open(media, &large, "Large File.bin", FX_OPEN_FOR_WRITE);
                int n = 0;
                for (size_t at = 0; at < data.size(); at += kPiece)
                {
                    fx_file_write(&large, data.data() + at,
                                  static_cast<ULONG>(std::min(kPiece, data.size() - at)));
                    fx_media_flush(media);
                    if ((at / kPiece) % 3 == 0)
                    {
                        const std::string name = SmallName(++n);
                        const std::string text = SmallData(n);
                        fx_file_create(media, name.c_str());
                        fx_file_open(media, &small, name.c_str(), FX_OPEN_FOR_WRITE);
                        fx_file_write(&small, text.data(), static_cast<ULONG>(text.size()));
                        if (fx_file_close(&small) == FX_SUCCESS)
                            Say(fd, "S" + std::to_string(n));
                    }
                    Say(fd, "P" + std::to_string(at + kPiece));
                }
                fx_file_close(&large);
                Say(fd, "DONE");
            },
            100000000);
        ::_exit(0);
    }
};

} // namespace

TEST_F(SdKillTest, KilledInTheMiddleOfALargeWriteTheCardStaysCheckable)
{
    // The card is formatted once by a first child.
    const std::string base = dir_ + "/base.img";
    {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            Child(base, -1, false);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ASSERT_TRUE(FsckClean(base));

    const std::string large = LargeData();
    // Kill points: after so many reported steps, then a little later still.
    const std::vector<std::pair<int, int>> points = {{1, 0},    {3, 250}, {6, 900},   {10, 40},  {17, 1500},
                                                     {25, 333}, {40, 0},  {60, 2000}, {90, 777}, {130, 5}};
    for (const auto& [steps, delay_us] : points)
    {
        SCOPED_TRACE("kill after " + std::to_string(steps) + " steps and " + std::to_string(delay_us) +
                     " us");
        const std::string image = dir_ + "/kill.img";
        std::string out;
        ASSERT_EQ(Shell("cp --sparse=always " + Quote(base) + " " + Quote(image), &out), 0) << out;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ::close(fds[0]);
            Child(image, fds[1], true);
        }
        ::close(fds[1]);

        std::vector<int> closed;
        size_t flushed = 0;
        std::string pending;
        int seen = 0;
        bool done = false;
        while (seen < steps && !done)
        {
            char buffer[256];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
            {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line[0] == 'S')
                    closed.push_back(std::stoi(line.substr(1)));
                else if (line[0] == 'P')
                    flushed = std::stoul(line.substr(1));
                else if (line == "DONE")
                    done = true;
                ++seen;
            }
        }
        if (delay_us > 0)
            ::usleep(static_cast<useconds_t>(delay_us));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(fds[0]);
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the child failed on its own";

        EXPECT_TRUE(FsckClean(image, true));
        for (int n : closed)
            EXPECT_TRUE(SameBytes(Mtype(image, "/" + SmallName(n)), SmallData(n))) << SmallName(n);
        // The large file holds what was flushed, or more, and never anything else.
        const std::string got = Mtype(image, "/Large File.bin");
        EXPECT_GE(got.size(), std::min(flushed, large.size()));
        EXPECT_TRUE(SameBytes(got, large.substr(0, got.size())));
    }
}
