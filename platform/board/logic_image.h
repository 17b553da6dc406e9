// The logic images that this host's display logic understands: a small header at the start of
// the file names the image and gives its revision and refresh code; the configuration bits
// follow (any bytes). The build's image generator writes images in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace logic_image
{

constexpr char kMagic[8] = {'S', 'F', 'W', 'L', 'O', 'G', 'I', 'C'};
constexpr size_t kRevisionOffset = 8; // u8: the logic's revision (low byte of 0xF040000E)
constexpr size_t kRefreshOffset = 9;  // u8: refresh code (high byte of 0xF040000E)
constexpr size_t kNameOffset = 10;    // the image's name, zero-padded
constexpr size_t kNameSize = 32;
constexpr size_t kHeaderSize = kNameOffset + kNameSize;

// What a loaded image tells the display logic. A file without the header is a logic of
// revision 0 with the refresh code 0 (which the firmware reads as 120 frames a second).
struct Info
{
    bool known = false;
    uint8_t revision = 0;
    uint8_t refresh_code = 0;
};

inline Info read_info(const uint8_t* data, size_t length)
{
    Info info;
    if (data == nullptr || length < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        return info;
    info.known = true;
    info.revision = data[kRevisionOffset];
    info.refresh_code = data[kRefreshOffset];
    return info;
}

// Writes the header into the first kHeaderSize bytes of an image.
inline void write_header(uint8_t* data, const char* name, uint8_t revision, uint8_t refresh_code)
{
    std::memcpy(data, kMagic, sizeof kMagic);
    data[kRevisionOffset] = revision;
    data[kRefreshOffset] = refresh_code;
    std::memset(data + kNameOffset, 0, kNameSize);
    const size_t n = std::strlen(name);
    std::memcpy(data + kNameOffset, name, n < kNameSize - 1 ? n : kNameSize - 1);
}

} // namespace logic_image
