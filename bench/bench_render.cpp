// Render benchmark: frames per second of a full-size frame (the default sign, 64 x 256 at 24 bits)
// stepped through a travelling-text window and through each family of transition effects, one
// render tick per frame, beside the board's own pace of render ticks per second; then the cost of
// message play in the whole firmware: wall time per second of controller time while the default
// sign plays a message with the fixed-interval timer pacing the display (virtual time, in a
// child process). Prints medians of several rounds; it is not a test.
#include "BuiltinFonts.h"
#include "FynDisplay.h"
#include "Managers.h"
#include "board.h"
#include "monitor.h"
#include "startup.h"
#include "tx_host.h"
#include "Image.h"
#include "Message.h"
#include "OstrelFont.h"
#include "Render.h"
#include "TextFormat.h"
#include "Window.h"
#include "WindowState.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <malloc.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 256;
constexpr int kHeight = 64;
constexpr int kBits = 24;
constexpr int kRounds = 5;
constexpr double kRoundSeconds = 0.1;
constexpr uint8_t kEntry = 2, kHold = 3;

struct Picture
{
    Picture(uint8_t seed) : pixels(static_cast<size_t>(kWidth) * kHeight * 3)
    {
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i * 7 + seed * 31 + (i / 768) * 3);
        image.m_byBitsPerPixel = kBits;
        image.m_byBytesPerPixel = 3;
        image.m_wWidth = kWidth;
        image.m_wHeight = kHeight;
        image.AttachBuffer(pixels.data(), static_cast<uint32_t>(pixels.size()));
    }
    std::vector<uint8_t> pixels;
    CImage image;
};

struct Family
{
    const char* name;
    std::vector<uint8_t> ids;
    uint8_t phase;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Frames per second of one round: tick() renders one frame; rounds run for a fixed time.
template <typename Tick> double FramesPerSecond(Tick tick)
{
    std::vector<double> rounds;
    for (int r = 0; r < kRounds; ++r)
    {
        long frames = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do
        {
            for (int i = 0; i < 8; ++i, ++frames)
                tick();
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < kRoundSeconds);
        rounds.push_back(static_cast<double>(frames) / elapsed);
    }
    return Median(rounds);
}

// --- Message play in the whole firmware ---------------------------------------------------------

constexpr int kPlayRounds = 5;
constexpr uint64_t kPlayTicks = 2000; // 20 s of controller time a round
constexpr uint64_t kBootTicks = 200 * 100;

// Two frames on the default sign: text scrolling in over a coloured background and held, then
// text travelling through the hold.
const char kPlayMessage[] =
    "<MS type=\"RGB32K\"><FR ht=\"2\" bg=\"0\"><WD x=\"0\" y=\"0\" w=\"256\" h=\"32\" bg=\"31\" en=\"SLT\" "
    "enr=\"240\"><FO clr=\"32767\"/><JS h=\"C\"/>Messages play frame by frame</WD><WD x=\"0\" y=\"32\" "
    "w=\"256\" h=\"32\" bg=\"992\"><FO clr=\"31744\"/>from the playlist</WD></FR><FR ht=\"3\"><WD w=\"256\" "
    "h=\"64\" hd=\"TRL\" hdr=\"120\"><FO clr=\"32767\"/>Travelling text through the hold of the second frame"
    "</WD></FR></MS>";

bool s_bPlaySetUp = false;
TX_THREAD s_SetUpThread;

// Puts the message on the card and in the playlist (a kernel thread of the booted firmware).
void SetUpPlay(ULONG_PTR)
{
    FX_FILE file{};
    fx_file_create(&g_FileSystem_SD.m_Media, "BENCH.FYM");
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, "BENCH.FYM", FX_OPEN_FOR_WRITE) == FX_SUCCESS)
    {
        fx_file_write(&file, kPlayMessage, sizeof kPlayMessage - 1);
        fx_file_close(&file);
    }
    g_PlaylistManager.InsertEntry("BENCH.FYM", 0, 0, 0, 1, 0, 0, 0, 0);
    s_bPlaySetUp = true;
}

// One child process: boots, starts the message, then times kPlayRounds rounds of kPlayTicks.
[[noreturn]] void PlayChild(const std::string& state, int fd)
{
    // The memory settings signfw runs the firmware with.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    txhost::set_time_mode(txhost::TimeMode::Virtual);
    txhost::set_external_driver(true);
    MonitorSettings monitor;
    monitor.state_dir = state;
    monitor.stdout_writer = [](const char*, size_t) {};
    if (!monitor_start(monitor))
        _exit(2);
    board::Settings settings;
    settings.serial.ptys = false;
    settings.state_dir = state;
    settings.card_mb = 64;
    board::start(settings);
    firmware_main();
    if (!txhost::advance_until([] { return g_WebClientManager.m_szGuid[0] != '\0'; }, kBootTicks))
        _exit(3);
    txhost::with_cpu(
        []
        {
            tx_thread_create(&s_SetUpThread, "bench set-up", SetUpPlay, 0, nullptr, 0, 20, 20,
                             TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    if (!txhost::advance_until([] { return s_bPlaySetUp && g_Display.m_dwFrameIndex != 0; }, kBootTicks))
        _exit(4);
    double adRounds[kPlayRounds];
    for (double& dRound : adRounds)
    {
        const auto start = Clock::now();
        txhost::advance(kPlayTicks);
        dRound = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (std::strcmp(g_Display.m_szMessageName, "BENCH.FYM") != 0)
        _exit(5);
    if (write(fd, adRounds, sizeof adRounds) != static_cast<ssize_t>(sizeof adRounds))
        _exit(6);
    std::fflush(nullptr);
    _exit(0);
}

// Wall seconds per controller second of message play (median), or a negative value on failure.
double MessagePlayCost()
{
    char pattern[] = "/tmp/bench-render-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr)
        return -1;
    const std::string state = std::string(dir) + "/state";
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0)
    {
        close(fds[0]);
        PlayChild(state, fds[1]);
    }
    close(fds[1]);
    double adRounds[kPlayRounds];
    const bool bGot = read(fds[0], adRounds, sizeof adRounds) == static_cast<ssize_t>(sizeof adRounds);
    close(fds[0]);
    int nStatus = -1;
    waitpid(child, &nStatus, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!bGot || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
    {
        std::fprintf(stderr, "message play did not run (child status %d)\n", nStatus);
        return -1;
    }
    const double dControllerSeconds = static_cast<double>(kPlayTicks) * txhost::kTickMs / 1000.0;
    std::vector<double> costs;
    for (double dRound : adRounds)
        costs.push_back(dRound / dControllerSeconds);
    return Median(costs);
}

} // namespace

int main()
{
    CDisplay& display = *new CFynDisplay(); // kept for the process, as on the board
    CRender render(&display);
    uint8_t pending = 0;
    render.SetFrameEffectPendingFlag(&pending);
    Picture previous(1), shown(1), frame(2), work(3);

    std::printf("frame %dx%d at %d bits; board pace %d render ticks per second\n", kWidth, kHeight, kBits,
                display.m_byFrameRate);

    // Travelling text right to left through a window over the whole frame, fed a column a tick.
    {
        COstrelFont font;
        const BUILTIN_FONT& builtin = g_BuiltinFonts[BUILTIN_FONT_COUNT - 1];
        font.LoadInternalFont(builtin.pImage, builtin.pszName, builtin.dwSize);
        std::string text = "Travelling text through a full-size window of the default sign, 24 bits deep. ";
        CWindow window;
        window.m_wWidth = kWidth;
        window.m_wHeight = kHeight;
        window.m_dwEntryEffect = EFFECT_TRL;
        CTextFormat format;
        format.m_dwColor = COLOR_TYPE_RGB32K | 0x7FFF;
        render.GetColorValue(kBits, &format);
        CWindowState state;
        auto restart = [&]()
        {
            state.ResetWindowState(true);
            window.m_Lines[0].m_wWidth = 0;
            render.RenderTravelText(text.data(), static_cast<unsigned int>(text.size()), &window.m_Lines[0],
                                    &window, &format, nullptr, 0, 0, &state, &font);
        };
        restart();
        const double fps = FramesPerSecond(
            [&]()
            {
                state.m_dwTextBase = 0;
                render.RenderTravelText(text.data(), static_cast<unsigned int>(text.size()),
                                        &window.m_Lines[0], &window, &format, &work.image, 0, 0, &state,
                                        &font);
                if (render.RenderEffect(0, 0, kWidth, kHeight, EFFECT_TRL, 120, &state, kHold,
                                        &previous.image, &shown.image, &frame.image, &work.image, nullptr,
                                        true) == 1)
                    restart();
            });
        std::printf("%-22s %10.0f frames/s\n", "travelling text", fps);
    }

    const std::vector<Family> families = {
        {"change and blank", {0, 1}, kEntry},
        {"scroll roll wand unveil", {7, 11, 15, 23, 19, 22, 27, 30}, kEntry},
        {"splice", {41, 42, 54, 55}, kEntry},
        {"venetian", {3, 4, 5, 6}, kEntry},
        {"zoom", {31, 32, 33, 34, 35, 36}, kEntry},
        {"page turn", {37, 38, 39, 40}, kEntry},
        {"slot machine", {43}, kEntry},
        {"radar", {44}, kEntry},
        {"kaleidoscope coalesce", {2, 45, 46, 47, 48, 49}, kEntry},
        {"diamond wipes", {50, 51}, kEntry},
        {"gradient", {52, 67, 68, 69}, kEntry},
        {"fade", {53}, kEntry},
        {"rotations", {56, 57, 58, 59, 60, 61}, kEntry},
        {"wave", {70}, kEntry},
        {"flash holds", {73, 74, 75, 80}, kHold},
        {"twinkle", {72}, kHold},
        {"marquee", {76, 77, 78, 79}, kHold},
    };
    for (const Family& family : families)
    {
        CWindowState state;
        size_t next = 0, ticks = 0;
        const double fps = FramesPerSecond(
            [&]()
            {
                const uint8_t id = family.ids[next];
                // Hold effects run on; each is given 48 ticks before the next.
                const bool done =
                    render.RenderEffect(0, 0, kWidth, kHeight, id, 120, &state, family.phase, &previous.image,
                                        &shown.image, &frame.image, &work.image, nullptr, true) == 1;
                ++ticks;
                if ((family.phase == kEntry && done) || (family.phase == kHold && ticks % 48 == 0))
                {
                    state.ResetWindowState(true);
                    next = (next + 1) % family.ids.size();
                }
            });
        std::printf("%-22s %10.0f frames/s\n", family.name, fps);
    }

    const double dCost = MessagePlayCost();
    if (dCost < 0)
        return 1;
    std::printf(
        "message play, 64x256 at 24 bits with the timer pacing the display: %.2f ms of wall time per second "
        "of controller time (%.0fx faster than real time); median of %d rounds of %.0f s\n",
        dCost * 1000, dCost > 0 ? 1 / dCost : 0.0, kPlayRounds,
        static_cast<double>(kPlayTicks) * txhost::kTickMs / 1000.0);
    return 0;
}
