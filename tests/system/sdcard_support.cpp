// Helpers of the SD-card tests.
#include "sdcard_support.h"

#include "tx_api.h"
#include "tx_host.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace sdtest
{

// Runs the command through popen and returns its exit status. The result is -1 when the pipe can't
// be opened, leaving output untouched, or when the shell doesn't exit normally.
int Shell(const std::string& command, std::string* output)
{
    const std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    std::array<char, 4096> buffer{};
    size_t n = 0;
    // Reading to the end before pclose keeps a command with much output from blocking on a full
    // pipe. Appending by count keeps zero bytes.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        text.append(buffer.data(), n);
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wraps text as one shell word. Nothing can be escaped inside single quotes, so each quote closes
// the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
std::string Quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
    {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string TempDir()
{
    // mkdtemp writes the chosen name into this array, so it must be writable; the name is copied
    // into the returned string before the array goes. Failure gives an empty string, which
    // RemoveTree ignores.
    char pattern[] = "/tmp/signfw-sdcard-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

void RemoveTree(const std::string& path)
{
    // With an error code, remove_all reports failures here instead of throwing, and cleanup drops
    // them.
    std::error_code ec;
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

namespace
{

struct Job
{
    std::function<void()> fn;
    bool done = false;
    TX_THREAD thread{};
};

// The thread's input carries the Job pointer. The flag is set only once the function has returned,
// since InThread waits on it.
void JobEntry(ULONG_PTR input)
{
    Job* job = reinterpret_cast<Job*>(input);
    job->fn();
    job->done = true;
}

} // namespace

// Runs fn on a new ThreadX thread and returns whether it finished within max_ticks. A job that
// runs out of ticks is not terminated here, so whatever fn captured by reference must outlive it.
bool InThread(const std::function<void()>& fn, uint64_t max_ticks, unsigned priority)
{
    // Jobs stay allocated: the kernel keeps its record of a thread that ended.
    static std::vector<std::unique_ptr<Job>> jobs;
    // Each Job has its own allocation, so the address given to the kernel stays valid when the
    // vector grows.
    jobs.push_back(std::make_unique<Job>());
    Job* job = jobs.back().get();
    job->fn = fn;
    static int count = 0;
    static std::vector<std::string> names;
    names.push_back("sdcard test " + std::to_string(++count));
    txhost::with_cpu(
        [&]
        {
            // The priority is passed again as the preemption threshold, which leaves the threshold
            // without effect.
            tx_thread_create(&job->thread, names.back().c_str(), JobEntry, reinterpret_cast<ULONG_PTR>(job),
                             nullptr, 0, priority, priority, TX_NO_TIME_SLICE, TX_AUTO_START);
        });
    return txhost::advance_until([job] { return job->done; }, max_ticks);
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A repeatable byte sequence: the same seed gives the same bytes, and a shorter size gives a
// prefix of a longer one. Seed 0 starts with x = 1, then 0x41C67EA6, whose first byte is 0xC6.
std::string Pattern(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat very quickly, so bits 16 to 23 are used; these
        // repeat only after 16 MiB.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    // When one string is a prefix of the other, the reported position is the shorter size.
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte " << i;
}

// Returns the first partition's start sector from the MBR entry at byte 446: its type is at 450,
// its start at 454. No signature, a zero type or an unreadable image gives 0, meaning the file
// system begins at sector 0.
uint32_t PartitionStart(const std::string& image)
{
    std::ifstream in(image, std::ios::binary);
    unsigned char s[512] = {};
    in.read(reinterpret_cast<char*>(s), sizeof s);
    if (s[510] != 0x55 || s[511] != 0xAA || s[450] == 0)
        return 0;
    // Little-endian: bytes 00 08 00 00 give 2048. The top byte is widened first so the shift can't
    // reach an int's sign bit.
    return s[454] | (s[455] << 8) | (s[456] << 16) | (static_cast<uint32_t>(s[457]) << 24);
}

// Mtools takes a byte offset after @@, so start 2048 becomes 1048576. The 64-bit product keeps
// starts from 4 GiB upward from wrapping.
std::string Mtools(const std::string& image)
{
    return "-i " + Quote(image + "@@" + std::to_string(static_cast<uint64_t>(PartitionStart(image)) * 512));
}

// Start 0 makes an image without a partition table. A failed ASSERT returns from this function
// only, so the calling test goes on unless it checks for fatal failures.
void MakeImage(const std::string& image, uint32_t sectors, uint32_t start, const std::string& mkfs_options)
{
    std::string out;
    const std::string script = "import struct,sys\n"
                               "p,n,s=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
                               "f=open(p,'wb'); f.truncate(n*512)\n"
                               "if s:\n"
                               "  m=bytearray(512); m[450]=6; struct.pack_into('<II',m,454,s,n-s)\n"
                               "  m[510]=0x55; m[511]=0xAA; f.seek(0); f.write(m)\n"
                               "f.close()\n";
    ASSERT_EQ(Shell("/usr/bin/python3 -c " + Quote(script) + " " + Quote(image) + " " +
                        std::to_string(sectors) + " " + std::to_string(start),
                    &out),
              0)
        << out;
    // The offset is in sectors but the size in 1024-byte blocks: 131072 sectors starting at 2048
    // leave 129024, or 64512 blocks.
    ASSERT_EQ(Shell("mkfs.fat " + mkfs_options + " --offset=" + std::to_string(start) + " " + Quote(image) +
                        " " + std::to_string((static_cast<uint64_t>(sectors) - start) / 2),
                    &out),
              0)
        << out;
}

// The partition is copied out so that fsck.fat sees a file system at byte 0. With -n nothing is
// repaired, and the copy is deleted afterwards.
int Fsck(const std::string& image, std::string* report)
{
    const std::string part = image + ".part";
    std::string out;
    Shell("dd if=" + Quote(image) + " of=" + Quote(part) +
              " bs=512 skip=" + std::to_string(PartitionStart(image)) + " conv=sparse status=none",
          &out);
    const int status = Shell("fsck.fat -n -v " + Quote(part), report);
    std::remove(part.c_str());
    return status;
}

::testing::AssertionResult FsckClean(const std::string& image, bool lost_clusters_ok)
{
    std::string report;
    const int status = Fsck(image, &report);
    // An allow list: a report line matching none of these whole-line patterns fails the check, so
    // unfamiliar messages count as damage.
    static const std::vector<std::regex> always = {
        std::regex(R"(fsck\.fat \d.*)"),
        std::regex(R"(Checking we can access the last sector of the filesystem)"),
        std::regex(R"(Boot sector contents:)"),
        std::regex(R"(System ID ".*")"),
        std::regex(R"(Media byte 0x[0-9a-f]+ .*)"),
        std::regex(R"(\s*\d+ bytes per logical sector)"),
        std::regex(R"(\s*\d+ bytes per cluster)"),
        std::regex(R"(\s*\d+ reserved sectors?)"),
        std::regex(R"(First FAT starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ FATs, \d+ bit entries)"),
        std::regex(R"(\s*\d+ bytes per FAT \(= \d+ sectors\))"),
        std::regex(R"(Root directory starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ root directory entries)"),
        std::regex(R"(Data area starts at byte \d+ \(sector \d+\))"),
        std::regex(R"(\s*\d+ data clusters \(\d+ bytes\))"),
        std::regex(R"(\d+ sectors/track, \d+ heads)"),
        std::regex(R"(\s*\d+ hidden sectors)"),
        std::regex(R"(\s*\d+ sectors total)"),
        std::regex(R"(Reading directory .*)"),
        std::regex(R"(Checking file .*)"),
        std::regex(R"(Checking for unused clusters\.)"),
        std::regex(R"(Checking free cluster summary\.)"),
        std::regex(R"(Checking for bad clusters\.)"),
        std::regex(R"(Label in boot sector is '.*', but there is no volume label in root directory\.)"),
        std::regex(R"(\s*Auto-removing label from boot sector\.)"),
        std::regex(R"(\s*Remove label from boot sector\?)"),
        std::regex(R"(Leaving filesystem unchanged\.)"),
        std::regex(R"(.*: \d+ files, \d+/\d+ clusters)"),
        std::regex(R"(\s*)"),
    };
    // Accepted only when the caller allows for an interrupted write; otherwise these lines fail
    // too.
    static const std::vector<std::regex> after_kill = {
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\)\.)"),
        std::regex(R"(Reclaimed \d+ unused clusters? \(\d+ bytes\) in \d+ chains?\.)"),
        std::regex(R"(FATs differ but appear to be intact\.( Using first FAT\.)?)"),
        std::regex(R"(\s*Using first FAT\.)"),
        // A chain already grown past the size its entry still gives: the clusters past it go.
        std::regex(R"(/.*)"),
        std::regex(R"(\s*File size is \d+ bytes, cluster chain length is > \d+ bytes\.)"),
        std::regex(R"(\s*Truncating file to \d+ bytes\.)"),
    };
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line))
    {
        bool allowed = false;
        for (const std::regex& r : always)
            allowed = allowed || std::regex_match(line, r);
        if (lost_clusters_ok)
            for (const std::regex& r : after_kill)
                allowed = allowed || std::regex_match(line, r);
        if (!allowed)
            return ::testing::AssertionFailure()
                   << "fsck.fat exit " << status << ", line \"" << line << "\":\n"
                   << report;
    }
    // Exit 1 also covers findings the patterns above already accepted, so the lines decide there;
    // other codes fail regardless.
    if (status != 0 && status != 1)
        return ::testing::AssertionFailure() << "fsck.fat exit " << status << ":\n" << report;
    return ::testing::AssertionSuccess();
}

std::string Mtype(const std::string& image, const std::string& path)
{
    const std::string out = image + ".mtype";
    std::string text;
    // A failure returns a marker text, so it can't pass for an empty file when compared.
    if (Shell("mtype " + Mtools(image) + " " + Quote("::" + path) + " > " + Quote(out), &text) != 0)
        return "<mtype failed: " + text + ">";
    std::string data = ReadFile(out);
    std::remove(out.c_str());
    return data;
}

} // namespace sdtest
