// Decimal text of unsigned 64-bit numbers.
#include "int64.h"

char* int64::uint64tostr(const uint8_t* pBytes, char* szOut)
{
    if (szOut == nullptr)
        return nullptr;
    szOut[0] = 0;
    if (pBytes == nullptr)
        return szOut;
    uint32_t dwWords[2];
    // The low word goes first in the array, so it is built from the last four of the big-endian
    // bytes.
    dwWords[0] = (static_cast<uint32_t>(pBytes[4]) << 24) | (static_cast<uint32_t>(pBytes[5]) << 16) |
                 (static_cast<uint32_t>(pBytes[6]) << 8) | pBytes[7];
    dwWords[1] = (static_cast<uint32_t>(pBytes[0]) << 24) | (static_cast<uint32_t>(pBytes[1]) << 16) |
                 (static_cast<uint32_t>(pBytes[2]) << 8) | pBytes[3];
    vlong value;
    value.load(dwWords, 2);

    char szDigits[INT64_TEXT_SIZE];
    int nDigits = 0;
    // Digits come out lowest first: 258 yields 8, 5, 2 and is reversed below. The body runs before
    // the test, so zero gives "0". The digit must be taken before getdiv10data, which overwrites
    // value with the quotient.
    do
    {
        szDigits[nDigits++] = getmod10char(value);
    } while (getdiv10data(value) == 0 && nDigits < INT64_TEXT_SIZE - 1);
    for (int i = 0; i < nDigits; i++)
        szOut[i] = szDigits[nDigits - 1 - i];
    szOut[nDigits] = 0;
    return szOut;
}

char int64::getmod10char(const vlong& value) const
{
    return static_cast<char>('0' + (value % m_Ten).to_unsigned());
}

int int64::getdiv10data(vlong& value) const
{
    value = value / m_Ten;
    return value.is_zero() ? 1 : 0;
}
