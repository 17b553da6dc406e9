// Names on a FAT volume: validation of long names, 8.3 short names and their aliases, the
// long-name checksum and case-insensitive comparison.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fatfs
{

using ShortName = std::array<uint8_t, 11>; // base (8) and extension (3), blank-padded

constexpr size_t kMaxLongName = 255;
constexpr size_t kLongNameCharsPerSlot = 13;

// Trailing blanks and dots are dropped from a new name, as other systems do.
std::string trim_new_name(std::string_view name);
// Whether a name may be stored (as a long name): 1..255 bytes of well-formed UTF-8, no control
// or reserved characters, not "." or "..".
bool valid_long_name(std::string_view name);
// Whether two names are equal ignoring ASCII case.
bool same_name(std::string_view a, std::string_view b);

// The stored 8.3 form of a name that fits it exactly (upper case, valid characters), or false.
bool exact_short_name(std::string_view name, ShortName& out);
// The upper-case basis of a short alias; lossy when characters had to be dropped or replaced.
ShortName basis_name(std::string_view name, bool& lossy);
// The basis with "~n" placed into its base part.
ShortName with_numeric_tail(const ShortName& basis, uint32_t n);

// The name a short entry shows ("NAME.EXT"), honouring the lower-case flags of byte 12.
std::string short_display(const uint8_t* entry);
uint8_t long_name_checksum(const uint8_t* short_name);

// Long names are UTF-16 on the card and UTF-8 in the firmware. A name that is not well-formed
// UTF-8 (or holds U+0000) has no UTF-16 form: false.
bool to_units(std::string_view name, std::u16string& out);
// A lone surrogate (no character) reads as U+FFFD.
std::string from_units(const uint16_t* units, size_t count);

} // namespace fatfs
