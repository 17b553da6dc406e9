// Shared set-up of the FAT layer's tests: a card image in a temporary folder, the test driver
// over it, the media opened on it, and the outside checks.
#pragma once

#include "FatTools.h"
#include "ImageDriver.h"
#include "fx_api.h"
#include "tx_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace fattest
{

constexpr ULONG kMediaMemory = 51200; // the firmware's media buffer

// Image kinds the tests run on.
inline ImageSpec fat12_spec()
{
    return ImageSpec{4096, 0, "-F 12 -s 2"};
}
inline ImageSpec fat16_spec()
{
    return ImageSpec{32768, 63, "-F 16 -s 4"};
}
inline ImageSpec fat32_spec()
{
    return ImageSpec{70000, 0, "-F 32 -s 1"};
}

class FatTest : public ::testing::Test
{
  public:
    void SetUp() override
    {
        txhost::reset_for_tests();
        txhost::set_time_mode(txhost::TimeMode::Virtual);
        txhost::set_external_driver(true);
        fx_system_initialize();
        image = dir.path + "/card.img";
    }

    void TearDown() override
    {
        if (media.fx_media_id == FX_MEDIA_ID)
            fx_media_close(&media);
        txhost::reset_for_tests();
    }

    void make(const ImageSpec& s)
    {
        spec = s;
        make_image(image, spec);
    }

    UINT open(ULONG memory_size = kMediaMemory, bool wants_release = false)
    {
        disk = std::make_unique<ImageDisk>(image);
        disk->wants_release = wants_release;
        memory.assign(memory_size, 0);
        return fx_media_open(&media, "SD CARD", image_driver, disk.get(), memory.data(), memory_size);
    }

    // The image, its volume opened by the layer.
    void make_and_open(const ImageSpec& s)
    {
        make(s);
        ASSERT_EQ(open(), FX_SUCCESS);
    }

    std::string mimage() const { return MtoolsImage(image, spec.partition_start); }

    void expect_clean()
    {
        std::string report;
        EXPECT_EQ(Fsck(image, spec.partition_start, &report, false), 0) << report;
    }

    // A host file copied into the image with mcopy.
    void mcopy_in(const std::string& data, const std::string& target)
    {
        const std::string host = dir.path + "/in.bin";
        WriteFile(host, data);
        std::string out;
        ASSERT_EQ(Shell("mcopy -o -i " + mimage() + " " + Quote(host) + " " + Quote("::" + target), &out), 0)
            << out;
    }

    std::string mtype(const std::string& target)
    {
        const std::string host = dir.path + "/out.bin";
        std::remove(host.c_str());
        std::string out;
        EXPECT_EQ(Shell("mcopy -n -i " + mimage() + " " + Quote("::" + target) + " " + Quote(host), &out), 0)
            << target << ": " << out;
        return ReadFile(host);
    }

    // The full paths mtools lists below the root.
    std::vector<std::string> mdir_paths()
    {
        std::string out;
        EXPECT_EQ(Shell("mdir -/ -b -i " + mimage() + " ::/", &out), 0) << out;
        std::vector<std::string> paths;
        size_t at = 0;
        while (at < out.size())
        {
            size_t end = out.find('\n', at);
            if (end == std::string::npos)
                end = out.size();
            std::string line = out.substr(at, end - at);
            if (line.rfind("::/", 0) == 0)
                paths.push_back(line.substr(2));
            at = end + 1;
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Creates a file with the given contents through the layer, written in pieces.
    UINT put(const char* name, const std::string& data, size_t piece = 51200)
    {
        return testsupport::PutMediaFile(&media, name, data, piece);
    }

    // Reads a whole file through the layer in pieces until a short piece, as the firmware does.
    std::string get(const char* name, UINT* status = nullptr, size_t piece = 51200)
    {
        FX_FILE f{};
        UINT s = fx_file_open(&media, &f, name, FX_OPEN_FOR_READ);
        std::string data;
        if (s == FX_SUCCESS)
        {
            std::vector<char> buffer(piece);
            for (;;)
            {
                ULONG actual = 0;
                s = fx_file_read(&f, buffer.data(), static_cast<ULONG>(piece), &actual);
                if (s != FX_SUCCESS)
                {
                    if (s == FX_END_OF_FILE && actual == 0)
                        s = FX_SUCCESS;
                    break;
                }
                data.append(buffer.data(), actual);
                if (actual < piece)
                    break;
            }
            fx_file_close(&f);
        }
        if (status != nullptr)
            *status = s;
        return data;
    }

    TempDir dir;
    std::string image;
    ImageSpec spec;
    std::unique_ptr<ImageDisk> disk;
    std::vector<uint8_t> memory;
    FX_MEDIA media{};
};

} // namespace fattest
