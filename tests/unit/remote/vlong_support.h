// Signed hexadecimal text of vlong values ("-" for negatives), as the Python references print.
#pragma once

#include "vlong.h"

#include "file_tools.h"

#include <string>
#include <vector>

inline vlong VlongFromHex(const std::string& text)
{
    // Only a leading "-" sets the sign. The magnitude is loaded unsigned and then subtracted from
    // zero, so "-5" becomes "05", 5 and finally 0 - 5.
    const bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    if (digits.size() % 2 != 0)
        digits = "0" + digits;
    const std::vector<uint8_t> bytes = testsupport::FromHex(digits);
    vlong v;
    v.load_bytes(bytes.data(), static_cast<unsigned>(bytes.size()));
    return negative ? vlong(0) - v : v;
}

inline std::string VlongToHex(const vlong& v)
{
    const unsigned n = v.bytes();
    // Zero has no bytes, and hex[0] below needs at least one digit.
    if (n == 0)
        return "0";
    std::vector<uint8_t> bytes(n);
    v.store_bytes(bytes.data(), n);
    std::string hex = testsupport::ToHex(bytes.data(), n);
    // Two digits per byte leave at most one leading zero: 65537 gives "010001", then "10001".
    if (hex[0] == '0')
        hex.erase(0, 1);
    return (v.is_negative() ? "-" : "") + hex;
}
