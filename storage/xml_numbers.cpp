// Numbers in the attribute values of the playlist, schedule and configuration files.
#include "xml_numbers.h"

// Parses decimal text into a signed 64-bit value that cannot overflow, which the narrower readers
// then clamp to the range of their own field.
int64_t xml_read_decimal(const char* s, const char** ppEnd)
{
    if (s == nullptr)
        return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        s++;
    bool bNegative = false;
    if (*s == '+' || *s == '-')
        bNegative = *s++ == '-';
    const int64_t qwLimit = static_cast<int64_t>(1) << 40;
    int64_t qwValue = 0;
    // Digits past the limit are still consumed, so *ppEnd lands behind the whole number, while the
    // value stays below 10 * 2^40.
    for (; *s >= '0' && *s <= '9'; s++)
        if (qwValue < qwLimit)
            qwValue = qwValue * 10 + (*s - '0');
    if (ppEnd != nullptr)
        *ppEnd = s;
    return bNegative ? -qwValue : qwValue;
}

uint32_t xml_read_u32(const char* s)
{
    const int64_t v = xml_read_decimal(s);
    // "-1" gives 0xFFFFFFFF and "-2147483648" gives 0x80000000; anything lower gives 0.
    if (v < 0)
        return v >= INT32_MIN ? static_cast<uint32_t>(static_cast<int32_t>(v)) : 0;
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

int32_t xml_read_i32(const char* s)
{
    const int64_t v = xml_read_decimal(s);
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

uint16_t xml_read_u16(const char* s)
{
    const int64_t v = xml_read_decimal(s);
    return static_cast<uint16_t>(v < 0 ? 0 : v > UINT16_MAX ? UINT16_MAX : v);
}

uint8_t xml_read_u8(const char* s)
{
    const int64_t v = xml_read_decimal(s);
    return static_cast<uint8_t>(v < 0 ? 0 : v > UINT8_MAX ? UINT8_MAX : v);
}
