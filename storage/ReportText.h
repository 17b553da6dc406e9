// Text of a file the controller writes (the reports DIRECTORY.XML, STATUS.XML, DIAGNOSTICS.XML,
// and CONFIG.XML, SYSTEM.XML, PLAYLIST.XML) built piece by piece in a borrowed buffer: every
// piece is printed whole or not at all, and text that comes from names and settings is escaped
// so the file stays well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

    // Stores the text as a file of the monitor's flash with the flags; a text that overflowed is
    // not stored, so the file's previous version stays. 1 when stored.
    int StoreInFlash(const char* szName, const char* szFlags) const;
    // Copies the text into copy in place of what it held; a text that overflowed is not copied
    // (copy is left empty). 1 when copied.
    int CopyTo(std::vector<uint8_t>& copy) const;

    uint32_t GetLength() const { return m_dwLength; }
    bool IsOverflowed() const { return m_bOverflow != 0; }
    const uint8_t* GetData() const { return m_pData; }

    // Attribute text of a name or setting, at most nSize - 1 characters and a terminator:
    // "&", "<", ">" and '"' become entities, bytes from 0x80 (names on the card are Latin-1)
    // become character references, control bytes become "?". A piece that does not fit whole
    // ends the text. Returns the characters written.
    static uint32_t Escape(const char* szText, char* pOut, uint32_t nSize);
    // Escape of the text held in a field of nSize bytes, which need not be terminated; at most
    // 255 characters of it are taken, and a missing field is an empty text.
    static uint32_t EscapeField(const char* pField, size_t nSize, char* pOut, uint32_t nOutSize);

  private:
    uint8_t* m_pData;
    uint32_t m_dwSize;
    uint32_t m_dwLength;
    uint8_t m_bOverflow;
};
