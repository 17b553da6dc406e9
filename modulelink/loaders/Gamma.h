// The module link's gamma table: 256 entries that the link logic applies to pixel values,
// computed from a gamma exponent or read from an Intel HEX file in flash. A file is checked
// whole before the logic hears of it, so a refused file leaves the table loaded before. The
// file's bytes are placed by their addresses, counted from the lowest address the file gives:
// entry i is the big-endian word at bytes 2i and 2i + 1 from there, and the file must give each
// of the 512 bytes once.
#pragma once

#include <cstdint>

#define GAMMA_REFUSED 4
#define GAMMA_ENTRIES 256
#define GAMMA_LINE_SIZE 100

// Link-logic registers of the gamma table.
#define SK4_LINK_CONTROL 0xF0500004u
#define SK4_GAMMA_DATA 0xF050000Cu
#define SK4_LOAD_GAMMA 0x0Au
#define SK4_LOAD_DONE 0x12u

// Results of SendGammaTableFile.
#define GAMMA_FILE_LOADED 0
#define GAMMA_FILE_NOT_FOUND 1
#define GAMMA_FILE_CHECKSUM 2
#define GAMMA_FILE_NO_EOF 3

class CGamma
{
  public:
    CGamma() {}
    virtual ~CGamma() {}

    // 0 when written; GAMMA_REFUSED for a gamma outside 0 to 4.0 (or not a number).
    int SendGammaTableArray(float fGamma, unsigned char byDebug);
    // 0 loaded, 1 not found, 2 a bad record (checksum, line, outside the table or given twice)
    // or a table not given whole, 3 no end record.
    int SendGammaTableFile(const char* pszName, unsigned char byDebug);
    // The two's complement of the sum of the bytes in the first nChars characters.
    unsigned char CalcHexFileChecksum(const char* pChars, int nChars, unsigned char byDebug);
    static unsigned char Char2Hex(unsigned char byChar);

    // The entries for a gamma (no range check).
    static void ComputeTable(float fGamma, uint16_t* pwEntries);
};
