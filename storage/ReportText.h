// Text of a file the controller writes (the reports DIRECTORY.XML, STATUS.XML, DIAGNOSTICS.XML,
// and CONFIG.XML, SYSTEM.XML, PLAYLIST.XML) built piece by piece in a borrowed buffer: every
// piece is printed whole or not at all, and text that comes from names and settings is escaped
// so the file stays well formed.
#pragma once

#include "own_flash_files.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

// Room an escaped text may need: every byte can become a six-character reference.
#define REPORT_ESCAPE_FACTOR 6u

// The longest text that Append makes of szFormat when each conversion's argument prints at its
// longest, that many characters for each conversion in order ("%%" prints one and takes none):
// the size a writer's format gives its file at the most.
constexpr uint32_t report_longest(std::string_view format, std::initializer_list<uint32_t> longest)
{
    uint32_t dwLength = 0;
    const uint32_t* pNext = longest.begin();
    for (size_t i = 0; i < format.size(); ++i)
    {
        if (format[i] != '%' || i + 1 == format.size())
        {
            ++dwLength;
            continue;
        }
        if (format[++i] == '%')
        {
            ++dwLength;
            continue;
        }
        // Flags, width, precision and length, then the conversion.
        while (i + 1 < format.size() &&
               std::string_view("-+ #0123456789.hlzjt").find(format[i]) != std::string_view::npos)
            ++i;
        dwLength += pNext != longest.end() ? *pNext++ : 0;
    }
    return dwLength;
}
// The most characters a number of the type prints in decimal, its sign counted.
template <class T> constexpr uint32_t report_digits()
{
    return std::numeric_limits<T>::digits10 + 1 + (std::is_signed_v<T> ? 1 : 0);
}
// The characters a literal prints.
template <size_t N> constexpr uint32_t report_text(const char (&)[N])
{
    return N - 1;
}

class CReportText
{
  public:
    // Builds into pData, at most dwSize - 1 characters and a terminator.
    CReportText(uint8_t* pData, uint32_t dwSize);
    virtual ~CReportText() {}

    // Appends one printed piece; a piece that does not fit whole marks the text as overflowed
    // and nothing more is appended.
    void Append(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

    // Stores the text as the controller's own flash file of that kind (own_flash_files.h) with the
    // flags; a text that overflowed is not stored (RoomShort), so the file's previous version stays.
    FlashWrite StoreInFlash(OwnFlash eKind, const char* szName, const char* szFlags) const;
    // StoreInFlash for a save whose change a host is answered for: a file the flash did not take
    // is logged (event-log type 11, "FLASH WRITE ERROR = <status> <name>", -2 when it had no
    // room), as a card's is. 1 when stored, else 0.
    int StoreInFlashLogged(OwnFlash eKind, const char* szName, const char* szFlags) const;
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
