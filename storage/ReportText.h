// Text of a report file (DIRECTORY.XML, STATUS.XML, DIAGNOSTICS.XML) built piece by piece in a
// borrowed buffer: every piece is printed whole or not at all, and text that comes from names
// and settings is escaped so the report stays well formed.
#pragma once

#include <cstdint>

// Room an escaped text may need: every byte can become a six-character reference.
#define REPORT_ESCAPE_FACTOR 6u

class CReportText
{
  public:
    // Builds into pData, at most dwSize - 1 characters and a terminator.
    CReportText(uint8_t* pData, uint32_t dwSize);
    virtual ~CReportText() {}

    // Appends one printed piece; a piece that does not fit whole marks the text as overflowed
    // and nothing more is appended.
    void Append(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    uint32_t GetLength() const { return m_dwLength; }
    bool IsOverflowed() const { return m_bOverflow != 0; }
    const uint8_t* GetData() const { return m_pData; }

    // Attribute text of a name or setting, at most nSize - 1 characters and a terminator:
    // "&", "<", ">" and '"' become entities, bytes from 0x80 (names on the card are Latin-1)
    // become character references, control bytes become "?". A piece that does not fit whole
    // ends the text. Returns the characters written.
    static uint32_t Escape(const char* szText, char* pOut, uint32_t nSize);

  private:
    uint8_t* m_pData;
    uint32_t m_dwSize;
    uint32_t m_dwLength;
    uint8_t m_bOverflow;
};
