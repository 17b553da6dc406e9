// Helpers for the fuzz targets: reading fixed-width values off the front of the input and
// failing loudly when an invariant breaks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Unlike assert, this stays active when NDEBUG is defined. The do/while (0) makes it one
// statement, so it can stand unbraced between if and else.
#define FUZZ_CHECK(condition)                                                                                \
    do                                                                                                       \
    {                                                                                                        \
        if (!(condition))                                                                                    \
        {                                                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                    \
            abort();                                                                                         \
        }                                                                                                    \
    } while (0)

// A cursor over bytes it doesn't own: the buffer must outlive it, and the pointer and remaining
// size move together.
class FuzzInput
{
  public:
    FuzzInput(const uint8_t* pData, size_t size) : m_pData(pData), m_size(size) {}

    // Never fails on short input, so T must be a type that memcpy may fill.
    template <typename T> T Take()
    {
        // Zeroed first because a short input fills only the leading bytes: with 3 bytes left, a
        // uint32_t takes 3 and its last stays 0.
        T value{};
        const size_t n = (m_size < sizeof(T)) ? m_size : sizeof(T);
        if (n > 0)
            memcpy(&value, m_pData, n);
        m_pData += n;
        m_size -= n;
        return value;
    }

    // The rest as a zero-terminated text.
    std::string Rest() const { return std::string(reinterpret_cast<const char*>(m_pData), m_size); }
    // Points at the bytes not yet taken, with no terminator; use it together with Size().
    const uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_size; }

  private:
    const uint8_t* m_pData;
    size_t m_size;
};
