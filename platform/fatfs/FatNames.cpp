// Name rules of FAT volumes: long names, 8.3 short names and aliases.
#include "FatNames.h"

#include <cstring>

namespace fatfs
{

namespace
{

char upper(char c)
{
    // Folds ASCII letters only, whatever the locale. Bytes of multi-byte UTF-8 characters are 0x80
    // or above and pass through unchanged.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Characters a long name may not hold.
bool reserved_in_long(unsigned char c)
{
    // strchr also matches the terminator, but zero is already caught by the first test.
    return c < 0x20 || c == 0x7F || std::strchr("\"*/:<>?\\|", c) != nullptr;
}

// Characters a short name may hold (besides letters and digits); blanks only as padding.
bool valid_in_short(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // Without the zero test strchr would find the string's terminator and accept a zero byte.
    // Lower-case letters are refused; callers that want them must fold first.
    return c != 0 && std::strchr("$%'-_@~`!(){}^#&", c) != nullptr;
}

} // namespace

// Cuts the end only: "a. ." becomes "a", "..." becomes empty, and leading blanks or dots stay.
std::string trim_new_name(std::string_view name)
{
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.remove_suffix(1);
    return std::string(name);
}

bool valid_long_name(std::string_view name)
{
    // The length is counted in bytes of UTF-8, not in characters.
    if (name.empty() || name.size() > kMaxLongName || name == "." || name == "..")
        return false;
    for (char c : name)
        if (reserved_in_long(static_cast<unsigned char>(c)))
            return false;
    std::u16string units;
    // The units are thrown away; the conversion is run for its check that the name is well-formed
    // UTF-8.
    return to_units(name, units);
}

bool same_name(std::string_view a, std::string_view b)
{
    // Folding never changes a length, so names of different sizes cannot match. Non-ASCII
    // characters must agree byte for byte.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// Succeeds when name can be stored as it is in 8.3 form: upper case, at most 8 and 3 characters.
// "README.TXT" fits, "Readme.txt" does not. On false, out may be partly filled and must not be
// used.
bool exact_short_name(std::string_view name, ShortName& out)
{
    out.fill(' ');
    // Splits at the first dot; a second one lands in the extension, where valid_in_short refuses
    // it, so "A.B.C" fails.
    const size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3)
        return false;
    // A trailing dot has no place in the padded form, so "ABC." is not exact.
    if (dot != std::string_view::npos && ext.empty())
        return false;
    for (size_t i = 0; i < base.size(); ++i)
    {
        if (!valid_in_short(static_cast<unsigned char>(base[i])))
            return false;
        out[i] = static_cast<uint8_t>(base[i]);
    }
    for (size_t i = 0; i < ext.size(); ++i)
    {
        if (!valid_in_short(static_cast<unsigned char>(ext[i])))
            return false;
        out[8 + i] = static_cast<uint8_t>(ext[i]);
    }
    return true;
}

// Derives the 8.3 base for an alias and sets lossy when characters were dropped, replaced or cut.
// "My file.tar.gz" splits at the last dot and gives "MYFILETA" and "GZ", lossy. Folding to upper
// case alone does not count as a loss.
ShortName basis_name(std::string_view name, bool& lossy)
{
    ShortName out;
    out.fill(' ');
    lossy = false;
    const size_t last_dot = name.rfind('.');
    // A dot at the very start opens no extension: ".profile" is all base and becomes "PROFILE".
    const bool has_ext = last_dot != std::string_view::npos && last_dot > 0;
    const std::string_view base = has_ext ? name.substr(0, last_dot) : name;
    const std::string_view ext = has_ext ? name.substr(last_dot + 1) : std::string_view{};

    // Copies the usable characters of a part, up to max of them.
    auto fill = [&lossy](std::string_view part, uint8_t* dst, size_t max)
    {
        size_t n = 0;
        for (char raw : part)
        {
            if (raw == ' ' || raw == '.')
            {
                lossy = true;
                continue;
            }
            char c = upper(raw);
            if (!valid_in_short(static_cast<unsigned char>(c)))
            {
                // Works byte by byte, so a two-byte UTF-8 character turns into two underscores.
                c = '_';
                lossy = true;
            }
            // Tested before storing, so a part of exactly max characters is not marked lossy; the
            // next usable one is.
            if (n == max)
            {
                lossy = true;
                break;
            }
            dst[n++] = static_cast<uint8_t>(c);
        }
        return n;
    };
    // A base with nothing usable would leave the name blank, so an underscore takes its place.
    if (fill(base, out.data(), 8) == 0)
    {
        out[0] = '_';
        lossy = true;
    }
    fill(ext, out.data() + 8, 3);
    return out;
}

// Puts "~n" after as much of the base as still fits in eight characters, leaving the extension
// alone. "LONGFILE" with 12 keeps 5 and gives "LONGF~12"; "AB" with 1 gives "AB~1". n must have at
// most seven digits, or the unsigned 8 - tail.size() would wrap.
ShortName with_numeric_tail(const ShortName& basis, uint32_t n)
{
    const std::string tail = "~" + std::to_string(n);
    size_t base_len = 0;
    while (base_len < 8 && basis[base_len] != ' ')
        ++base_len;
    const size_t keep = std::min(base_len, 8 - tail.size());
    ShortName out = basis;
    for (size_t i = keep; i < 8; ++i)
        out[i] = ' ';
    for (size_t i = 0; i < tail.size(); ++i)
        out[keep + i] = static_cast<uint8_t>(tail[i]);
    return out;
}

std::string short_display(const uint8_t* entry)
{
    // Two bits of the case byte ask for lower case in the base and the extension separately:
    // "README" and "TXT" with 0x10 alone show as "README.txt".
    const bool lower_base = (entry[12] & 0x08) != 0;
    const bool lower_ext = (entry[12] & 0x10) != 0;
    std::string name;
    size_t base_len = 8;
    // Padding is cut from the end, so a blank inside the base survives.
    while (base_len > 0 && entry[base_len - 1] == ' ')
        --base_len;
    for (size_t i = 0; i < base_len; ++i)
    {
        // A first byte of 0xE5 would mark the entry deleted, so a name that really starts with it
        // is stored with 0x05 and turned back here.
        char c = static_cast<char>(i == 0 && entry[0] == 0x05 ? 0xE5 : entry[i]);
        name += lower_base ? lower(c) : c;
    }
    size_t ext_len = 3;
    while (ext_len > 0 && entry[8 + ext_len - 1] == ' ')
        --ext_len;
    if (ext_len > 0)
    {
        name += '.';
        for (size_t i = 0; i < ext_len; ++i)
        {
            const char c = static_cast<char>(entry[8 + i]);
            name += lower_ext ? lower(c) : c;
        }
    }
    return name;
}

// Rotates the sum right by one bit, then adds the next byte modulo 256, so the order of bytes
// matters: "A" gives 0x41, "B" after it 0xA0 + 0x42 = 0xE2. All 11 padded bytes count, without a
// dot.
uint8_t long_name_checksum(const uint8_t* short_name)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
    return sum;
}

// Strict UTF-8 to UTF-16. On false, out holds the units converted before the bad byte.
bool to_units(std::string_view name, std::u16string& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    // The bounds test comes first, so a sequence cut off by the end of the name is refused without
    // reading past it.
    auto continuation = [&](const unsigned char* at) { return at < end && (*at & 0xC0) == 0x80; };
    while (p < end)
    {
        const unsigned char c = *p;
        uint32_t code = 0;
        size_t length = 0;
        if (c < 0x80)
            code = c, length = 1;
        else if (c >= 0xC2 && c <= 0xDF && continuation(p + 1))
            code = c & 0x1Fu, length = 2;
        else if (c >= 0xE0 && c <= 0xEF && continuation(p + 1) && continuation(p + 2))
            code = c & 0x0Fu, length = 3;
        else if (c >= 0xF0 && c <= 0xF4 && continuation(p + 1) && continuation(p + 2) && continuation(p + 3))
            code = c & 0x07u, length = 4;
        else
            return false;
        for (size_t i = 1; i < length; ++i)
            code = (code << 6) | (p[i] & 0x3Fu);
        // No overlong forms, no surrogates, nothing beyond U+10FFFF, no U+0000.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // The bytes E0 80 AF, for instance, decode to 0x2F, below the 0x800 a three-byte form must
        // reach, and are refused; otherwise a slash could slip past the byte-wise test for
        // reserved characters.
        if (code == 0 || code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
            return false;
        if (code < 0x10000)
            out += static_cast<char16_t>(code);
        else
        {
            // Splits the value into two surrogates of 10 bits each: U+1F600 leaves 0xF600, giving
            // 0xD83D and 0xDE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        }
        p += length;
    }
    return true;
}

// Converts exactly count units; it does not stop at a terminator, so the caller must leave out
// padding.
std::string from_units(const uint16_t* units, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
    {
        uint32_t code = units[i];
        // A high surrogate followed by a low one makes one character, and ++i consumes the second
        // unit. A surrogate without its partner becomes U+FFFD, so the result is still valid
        // UTF-8.
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF)
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00u);
        else if (code >= 0xD800 && code <= 0xDFFF)
            code = 0xFFFD;
        // The first byte carries the top bits and the length, each later one six bits: U+00E9
        // becomes C3 A9.
        if (code < 0x80)
            out += static_cast<char>(code);
        else if (code < 0x800)
        {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        else
        {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

} // namespace fatfs
