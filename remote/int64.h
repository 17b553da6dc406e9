// Decimal text of unsigned 64-bit big-endian numbers, made through vlong.
#pragma once

#include "vlong.h"

// Digits of 2^64 - 1 plus the terminating zero.
#define INT64_TEXT_SIZE 21

class int64
{
  public:
    int64() : m_Ten(10) {}
    virtual ~int64() {}

    // The decimal digits of the number whose eight big-endian bytes are given, into out (which
    // holds INT64_TEXT_SIZE bytes). Returns null for a null out; writes "" for null bytes.
    char* uint64tostr(const uint8_t* pBytes, char* szOut);

    // The digit character of value mod 10.
    char getmod10char(const vlong& value) const;
    // value := value / 10; 1 when the quotient is 0.
    int getdiv10data(vlong& value) const;

  private:
    vlong m_Ten;
};
