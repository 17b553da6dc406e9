// Test helpers: temporary folders, images and the outside tools.
#include "FatTools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>

namespace fattest
{

TempDir::TempDir()
{
    char name[] = "/tmp/fatfs-test-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = name;
}

TempDir::~TempDir()
{
    run("rm -rf " + quote(path));
}

std::string quote(const std::string& text)
{
    std::string q = "'";
    for (char c : text)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

int run(const std::string& command, std::string* output)
{
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output != nullptr)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string python()
{
    const char* p = std::getenv("SIGNFW_PYTHON");
    return p != nullptr && *p != '\0' ? p : "/usr/bin/python3";
}

static std::string script_dir()
{
    const char* src = std::getenv("SIGNFW_SOURCE_DIR");
    if (src != nullptr && *src != '\0')
        return std::string(src) + "/tests/unit/fatfs";
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}

void make_image(const std::string& path, const ImageSpec& spec)
{
    std::string out;
    std::remove(path.c_str());
    const uint64_t total = static_cast<uint64_t>(spec.partition_start) + spec.sectors;
    if (run("truncate -s " + std::to_string(total * 512) + " " + quote(path), &out) != 0)
        throw std::runtime_error("truncate: " + out);
    std::string command = "mkfs.fat " + spec.mkfs_options;
    if (spec.partition_start != 0)
        command += " --offset=" + std::to_string(spec.partition_start) + " -h " +
                   std::to_string(spec.partition_start);
    command += " " + quote(path);
    if (run(command, &out) != 0)
        throw std::runtime_error(command + ": " + out);
    if (spec.partition_start != 0)
    {
        // One FAT16 partition in the MBR.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        uint8_t entry[16] = {0};
        entry[4] = 0x06;
        for (int i = 0; i < 4; ++i)
        {
            entry[8 + i] = static_cast<uint8_t>(spec.partition_start >> (8 * i));
            entry[12 + i] = static_cast<uint8_t>(spec.sectors >> (8 * i));
        }
        f.seekp(446);
        f.write(reinterpret_cast<const char*>(entry), sizeof entry);
        f.seekp(510);
        f.write("\x55\xAA", 2);
    }
}

std::string mtools_image(const std::string& path, uint32_t partition_start)
{
    return quote(path + "@@" + std::to_string(static_cast<uint64_t>(partition_start) * 512));
}

int fsck(const std::string& path, uint32_t partition_start, std::string* report)
{
    std::string volume = path;
    if (partition_start != 0)
    {
        volume = path + ".part";
        run("dd if=" + quote(path) + " of=" + quote(volume) +
            " bs=512 skip=" + std::to_string(partition_start) + " conv=sparse status=none");
    }
    const int status = run("fsck.fat -n " + quote(volume), report);
    if (partition_start != 0)
        std::remove(volume.c_str());
    return status;
}

std::vector<std::string> listing(const std::string& path, uint32_t partition_start)
{
    std::string out;
    const int status = run(python() + " " + quote(script_dir() + "/fat_listing.py") + " " + quote(path) +
                               " " + std::to_string(partition_start),
                           &out);
    if (status != 0)
        throw std::runtime_error("fat_listing.py: " + out);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes instead of " << expected.size() << ", first difference at byte " << at;
}

std::string pattern(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

} // namespace fattest
