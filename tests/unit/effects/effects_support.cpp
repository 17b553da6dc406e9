// Helpers of the effect tests: the reference runner, owned images, hex, tick positions.
#include "effects_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

namespace effectstest
{

namespace
{

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ScriptPath()
{
    const char* source = std::getenv("SIGNFW_SOURCE_DIR");
    if (source != nullptr && *source != '\0')
        return std::string(source) + "/tests/unit/effects/effect_reference.py";
    std::string file = __FILE__;
    return file.substr(0, file.find_last_of('/')) + "/effect_reference.py";
}

} // namespace

std::vector<std::string> RunReference(const std::vector<std::string>& args)
{
    const char* python = std::getenv("SIGNFW_PYTHON");
    std::string command = Quote((python != nullptr && *python != '\0') ? python : "/usr/bin/python3");
    command += " " + Quote(ScriptPath());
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
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pclose(pipe);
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
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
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

OwnedImage::OwnedImage(uint8_t bits, uint16_t width, uint16_t height, const std::vector<uint8_t>& data)
    : OwnedImage(bits, width, height)
{
    if (data.size() == pixels.size())
        pixels.assign(data.begin(), data.end());
    else
        ADD_FAILURE() << "picture of " << data.size() << " bytes for " << pixels.size();
}

std::vector<unsigned int> TickPositions(unsigned int count, unsigned int d, bool hold, unsigned int holdTicks)
{
    std::vector<unsigned int> positions;
    unsigned int position = 0;
    if (hold)
    {
        for (unsigned int i = 0; i < holdTicks; ++i)
            positions.push_back(position += d);
        return positions;
    }
    do
    {
        position = position + d < count ? position + d : count;
        positions.push_back(position);
    } while (position < count);
    return positions;
}

void CopyBack(CRender& render, CImage* previous, CImage* display, const Window& win)
{
    render.BitBltIt(previous, win.x, win.y, static_cast<unsigned int>(win.w),
                    static_cast<unsigned int>(win.h), display, win.x, win.y, 0, 0x2104);
}

} // namespace effectstest
