// Helpers of the renderer's tests: the reference runner, owned images, hex.
#include "render_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>

namespace rendertest
{

namespace
{

// Wraps the text in single quotes so the shell passes it on as one literal word. A quote inside
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ScriptDirectory()
{
    const char* source = std::getenv("SIGNFW_SOURCE_DIR");
    // An empty variable counts as unset; the fallback is the folder part of this source's
    // compile-time path.
    if (source != nullptr && *source != '\0')
        return std::string(source) + "/tests/unit/render";
    std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/'));
}

} // namespace

// Each part of the command is quoted, so spaces or shell characters in paths and arguments stay
// literal. ADD_FAILURE does not stop the test, so after a failure the caller goes on with an empty
// vector and must check before indexing.
std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    const char* python = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((python != nullptr && *python != '\0') ? python : "/usr/bin/python3");
    command += " " + Quote(ScriptDirectory() + "/" + script);
    for (const std::string& arg : args)
        command += " " + Quote(arg);

    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
    {
        ADD_FAILURE() << "cannot run " << command;
        return lines;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    // Drains the pipe to its end before pclose, so the script can write all its output before its
    // exit status is collected.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
    // Death by a signal counts as failure too, and output already read is then dropped.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        ADD_FAILURE() << "reference script failed: " << command;
        return {};
    }
    std::istringstream stream(output);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Fields(const std::string& line)
{
    std::istringstream stream(line);
    std::vector<std::string> fields;
    std::string field;
    while (stream >> field)
        fields.push_back(field);
    return fields;
}

std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    // Takes two digits per byte, so "0aff" gives 10 and 255; an odd last digit is ignored, and
    // std::stoul throws if a pair does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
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

TempDir::TempDir()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, copied to path
    // only afterwards.
    char pattern[] = "/tmp/render-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        ADD_FAILURE() << "cannot make a temporary folder";
    path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

OwnedImage::OwnedImage(uint8_t bits, uint16_t width, uint16_t height, uint8_t fill)
    : bytes(bits == 15   ? 2
            : bits == 24 ? 3
                         : 1),
      pixels(static_cast<size_t>(width) * height * bytes, fill)
{
    image.m_byBitsPerPixel = bits;
    image.m_byBytesPerPixel = static_cast<uint8_t>(bytes);
    image.m_wWidth = width;
    image.m_wHeight = height;
    image.AttachBuffer(pixels.data(), static_cast<uint32_t>(pixels.size()));
    image.m_dwDataSize = static_cast<uint32_t>(pixels.size());
}

// Indexes one byte per pixel, so it suits depths where bytes is 1: at width 10, x 5 of row 1 is
// pixels[15].
std::vector<std::string> OwnedImage::Rows(uint8_t background) const
{
    std::vector<std::string> rows;
    for (int y = 0; y < image.m_wHeight; ++y)
    {
        std::string row;
        for (int x = 0; x < image.m_wWidth; ++x)
            row += pixels[static_cast<size_t>(y) * image.m_wWidth + x] == background ? '.' : '#';
        rows.push_back(row);
    }
    return rows;
}

} // namespace rendertest
