// Files, scratch folders, test content and hex.
#include "file_tools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testsupport
{

// Reads and writes whole files as raw bytes, makes and removes scratch folders, and produces,
// compares and hex-codes test content. Both WriteFile overloads share WriteBytes, and the string
// forms of the hex functions go through the byte forms. A failed write or TempDir is reported to
// gtest without stopping the test, while ReadFile gives an empty string for a file that does not
// open.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

namespace
{

void WriteBytes(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    // Closing first flushes the buffer, so the check below also catches a write that fails only
    // then.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

} // namespace

void WriteFile(const std::string& path, const std::string& data)
{
    WriteBytes(path, data.data(), data.size());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    WriteBytes(path, reinterpret_cast<const char*>(data.data()), data.size());
}

std::string ScratchRoot()
{
    const char* root = std::getenv("TMPDIR");
    return root != nullptr && root[0] != 0 ? root : "/tmp";
}

std::string MakeTempDir(const std::string& prefix)
{
    std::string pattern = ScratchRoot() + "/" + prefix + "-XXXXXX";
    const char* dir = ::mkdtemp(pattern.data());
    return dir != nullptr ? dir : "";
}

void RemoveTree(const std::string& path)
{
    std::error_code ec;
    // An empty path is what MakeTempDir returns on failure. The error code form reports a failed
    // removal without throwing, which matters in ~TempDir.
    if (!path.empty())
        std::filesystem::remove_all(path, ec);
}

TempDir::TempDir(const std::string& prefix) : path(MakeTempDir(prefix))
{
    if (path.empty())
        ADD_FAILURE() << "cannot make a temporary folder";
}

TempDir::~TempDir()
{
    RemoveTree(path);
}

std::string Pattern(size_t size, uint32_t seed, uint32_t start)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + start;
    for (size_t i = 0; i < size; ++i)
    {
        x = x * 1103515245u + 12345u;
        // The byte comes from bits 16 to 23, as the low bits of this kind of generator repeat
        // quickly.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i])
        ++i;
    return ::testing::AssertionFailure()
           << "sizes " << actual.size() << " and " << expected.size() << ", first difference at byte " << i;
}

std::string ToHex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < length; ++i)
    {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

std::string ToHex(const std::string& bytes)
{
    return ToHex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // An odd last digit is dropped, and so is a lone "-": "12a" gives the one byte 0x12. A pair
    // that does not start as a number makes stoul throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string FromHexString(const std::string& hex)
{
    const std::vector<uint8_t> bytes = FromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace testsupport
