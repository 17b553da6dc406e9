// Makes the boot-loader and logic images that the firmware carries, at build time: stand-in
// images of the right names and sizes (a logic image starts with the header the display-logic
// model reads: its revision and refresh code), compressed with zlib, written as a C++ source of
// byte arrays. Usage: make_builtin_images OUTPUT.cpp
#include "logic_image.h"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr size_t kBootLoaderSize = 262144;
constexpr size_t kLogicImageSize = 444027;
constexpr uint8_t kRefreshCode = 120; // the logic refreshes 120 times a second

struct Image
{
    const char* variable; // the firmware's name for it
    const char* name;     // the flash file it becomes
    size_t size;
    bool logic;
    uint8_t revision;
};

// The revisions meet the firmware's minimum for each name, so a stored copy is kept.
const Image kImages[] = {
    {"g_BootLoaderImage", "QF20108.BIN", kBootLoaderSize, false, 0},
    {"g_LogicImageQF20101", "QF20101.RBF", kLogicImageSize, true, 10},
    {"g_LogicImageKM4069185", "KM4069185.RBF", kLogicImageSize, true, 34},
    {"g_LogicImageQP2010801", "QP2010801.RBF", kLogicImageSize, true, 8},
    {"g_LogicImageQF20102", "QF20102.RBF", kLogicImageSize, true, 7},
    {"g_LogicImageQP2010401", "QP2010401.RBF", kLogicImageSize, true, 6},
};

// A repeating block drawn from the name, so that each image differs and compresses well.
std::vector<uint8_t> contents(const Image& image)
{
    std::vector<uint8_t> data(image.size);
    uint32_t seed = 2166136261u;
    for (const char* p = image.name; *p != '\0'; ++p)
        seed = (seed ^ static_cast<uint8_t>(*p)) * 16777619u;
    uint8_t block[509];
    for (uint8_t& b : block)
    {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = block[i % sizeof block];
    if (image.logic)
        logic_image::write_header(data.data(), image.name, image.revision, kRefreshCode);
    return data;
}

bool compress_image(const std::vector<uint8_t>& data, std::vector<uint8_t>& out)
{
    uLongf length = compressBound(static_cast<uLong>(data.size()));
    out.resize(length);
    if (compress2(out.data(), &length, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) !=
        Z_OK)
        return false;
    out.resize(length);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: make_builtin_images OUTPUT.cpp\n");
        return 2;
    }
    std::ostringstream src;
    src << "// Made by tools/make_builtin_images at build time: the boot loader and the logic images that\n"
           "// the firmware carries, zlib-compressed.\n"
           "#include \"builtin_images.h\"\n\n";
    for (const Image& image : kImages)
    {
        std::vector<uint8_t> packed;
        if (!compress_image(contents(image), packed))
        {
            std::fprintf(stderr, "make_builtin_images: cannot compress %s\n", image.name);
            return 1;
        }
        src << "static const uint8_t s_aby" << image.variable + 2 << "[" << packed.size() << "] = {";
        for (size_t i = 0; i < packed.size(); ++i)
        {
            if (i % 16 == 0)
                src << "\n   ";
            char hex[8];
            std::snprintf(hex, sizeof hex, " 0x%02X,", packed[i]);
            src << hex;
        }
        src << "\n};\n";
        src << "const BUILTIN_IMAGE " << image.variable << " = {\"" << image.name << "\", s_aby"
            << image.variable + 2 << ", " << packed.size() << "u, " << image.size << "u};\n\n";
    }
    // Rewrite the output only when it changes, so the firmware is not rebuilt for nothing.
    const std::string text = src.str();
    {
        std::ifstream in(argv[1], std::ios::binary);
        const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in && old == text)
            return 0;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
    {
        std::fprintf(stderr, "make_builtin_images: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
