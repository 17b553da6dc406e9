// The word positions and value conventions shared by every group of the "xum -d" tree.
#pragma once

#include <cstddef>
#include <cstdint>

// The typed line as the monitor split it: word 0 "xum", 1 the option, 2 the group, 3 the
// sub-command, 4-6 the values X, Y and Z. A word that was not typed reads as empty.
class CXumArgs
{
  public:
    CXumArgs(int argc, char** argv) : m_nCount(argc), m_ppWords(argv) {}

    // The word, or "" past the count.
    char* Word(int nIndex) const;
    bool Is(int nIndex, const char* szWord) const;
    bool Empty(int nIndex) const { return Word(nIndex)[0] == '\0'; }
    // The word read as a signed decimal integer (0 without digits; no hexadecimal form).
    int32_t Number(int nIndex) const;
    uint8_t Byte(int nIndex) const { return static_cast<uint8_t>(Number(nIndex)); }
    uint16_t Half(int nIndex) const { return static_cast<uint16_t>(Number(nIndex)); }
    uint32_t Word32(int nIndex) const { return static_cast<uint32_t>(Number(nIndex)); }
    float Float(int nIndex) const;

  private:
    // A word is there at the index.
    bool Present(int nIndex) const;

    int m_nCount;
    char** m_ppWords;
};

// Leading blanks skipped, an optional sign, then decimal digits up to the first other character,
// kept in 32 bits.
int32_t XumDecimal(const char* szText);

// Prints each line of a help table as it stands.
void XumPrintLines(const char* const* ppLines, size_t nCount);
template <size_t N> void XumPrintLines(const char* const (&apLines)[N])
{
    XumPrintLines(apLines, N);
}

// The groups; each compares word 3 and runs one leaf or prints its help.
void XumSdGroup(const CXumArgs& args);
void XumZentrionGroup(const CXumArgs& args);
void XumSk4Group(const CXumArgs& args);
void Xum2x14Group(const CXumArgs& args);
