// Writes pictures as PNG files (8-bit RGB), replacing the file in one step so that a reader
// never sees half a picture.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace board
{

// rgb holds width x height pixels of three bytes (red, green, blue). False when the file could
// not be written.
// text: keyword and value pairs stored as PNG text chunks.
bool write_png(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb,
               const std::vector<std::pair<std::string, std::string>>& text = {});

} // namespace board
