// Driver for compilers without libFuzzer: runs the target on each file named on the command
// line (a folder: on every file in it, in name order), or, with --random, on a number of random
// inputs (seeded, repeatable). The test build replays the corpora with it.
//
// -timeout=N (seconds, as libFuzzer takes it) limits each input's processor time: one that uses
// more is named and the run ends with status 70, libFuzzer's status for a timeout.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size);

namespace
{

// Processor time this process has used, in seconds.
double CpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Watches the input that runs: when one has used more processor time than the limit, names it
// and ends the process (the input may be spinning where nothing else would stop it). Processor
// time, not the wall clock: a replay that waits for a processor while other work holds them
// (the test build runs it at the lowest priority) is not slow.
class InputTimer
{
  public:
    explicit InputTimer(unsigned long seconds) : m_limit(seconds)
    {
        if (m_limit != 0)
            std::thread([this] { Watch(); }).detach();
    }

    void Start(const std::string& name)
    {
        if (m_limit == 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_name = name;
        m_started = CpuSeconds();
        m_bRunning = true;
        m_changed.notify_all();
    }

    void Stop()
    {
        if (m_limit == 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bRunning = false;
    }

  private:
    [[noreturn]] void Watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            if (!m_bRunning)
            {
                m_changed.wait(lock);
                continue;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(250));
            if (m_bRunning && CpuSeconds() - m_started > static_cast<double>(m_limit))
            {
                const std::string line = "timeout: " + m_name + " used more than " + std::to_string(m_limit) +
                                         " s of processor time\n";
                [[maybe_unused]] const ssize_t n = write(2, line.data(), line.size());
                _exit(70);
            }
        }
    }

    const unsigned long m_limit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_name;
    double m_started = 0;
    bool m_bRunning = false;
};

} // namespace

int main(int argc, char** argv)
{
    namespace fs = std::filesystem;
    unsigned long timeout = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
    {
        const std::string arg = argv[i];
        if (arg.rfind("-timeout=", 0) == 0)
            timeout = std::strtoul(arg.c_str() + 9, nullptr, 10);
        else
            args.push_back(arg);
    }
    // Never destroyed: its thread waits on it until the process ends.
    static InputTimer* s_pTimer = new InputTimer(timeout);
    InputTimer& timer = *s_pTimer;

    if (!args.empty() && args[0] != "--random")
    {
        std::vector<fs::path> inputs;
        for (const std::string& arg : args)
        {
            if (!fs::is_directory(arg))
            {
                inputs.emplace_back(arg);
                continue;
            }
            std::vector<fs::path> folder;
            for (const auto& entry : fs::directory_iterator(arg))
                if (entry.is_regular_file())
                    folder.push_back(entry.path());
            std::sort(folder.begin(), folder.end());
            inputs.insert(inputs.end(), folder.begin(), folder.end());
        }
        if (inputs.empty())
        {
            fprintf(stderr, "no inputs to replay\n");
            return 2;
        }
        for (const fs::path& input : inputs)
        {
            std::ifstream file(input, std::ios::binary);
            if (!file)
            {
                fprintf(stderr, "cannot read %s\n", input.c_str());
                return 2;
            }
            std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                      std::istreambuf_iterator<char>());
            timer.Start(input.string());
            LLVMFuzzerTestOneInput(data.data(), data.size());
            timer.Stop();
        }
        printf("%zu inputs replayed\n", inputs.size());
        return 0;
    }
    // --random [COUNT [SEED]]
    const unsigned long count = (args.size() > 1) ? std::strtoul(args[1].c_str(), nullptr, 10) : 1000000;
    std::mt19937_64 random((args.size() > 2) ? std::strtoull(args[2].c_str(), nullptr, 10) : 1);
    // Inputs built from characters the parsers care about as well as from raw bytes.
    const std::string alphabet = "0123456789:,.-+/JMZ ESTDCAGBNovSunMonJanFebGMT=abcXYZ\t";
    std::vector<uint8_t> data;
    for (unsigned long n = 0; n < count; n++)
    {
        data.resize(random() % 96);
        const bool bText = (random() % 2) == 0;
        for (uint8_t& byte : data)
            byte = bText ? static_cast<uint8_t>(alphabet[random() % alphabet.size()])
                         : static_cast<uint8_t>(random());
        timer.Start("random input " + std::to_string(n));
        LLVMFuzzerTestOneInput(data.data(), data.size());
        timer.Stop();
    }
    printf("%lu random inputs passed\n", count);
    return 0;
}
