// The event log: one global object through which every subsystem records what happened. Each
// entry that passes the level mask is stamped with local standard time and appended at once to
// LOG.XML, on the SD card when it is ready, else in the monitor's flash.
#pragma once

#include "DebugLogger.h"
#include "FynXMLParser.h"

#include <cstdint>

#define LOG_FILE_NAME "LOG.XML"
#define LOG_DEFAULT_MAX_SIZE 100000u
#define LOG_TEXT_LENGTH 110 // characters of an entry's text that are kept
// LOG.XML's first and last line; the closing line is always the last 8 bytes on the card.
#define LOG_OPEN_LINE "<LOG>\r\n"
#define LOG_CLOSE_LINE "</LOG>\r\n"
#define LOG_CLOSE_LINE_LENGTH 8u
// Room for one formatted entry line, its text escaped (every character may become an entity).
#define LOG_LINE_SIZE 1024u
// Codes the log writers use for their own lines.
#define LOG_CODE_FILE_BEGUN 7
#define LOG_CODE_FLASH_RESTARTED 8

// A run time handed in with an entry.
struct ExtTimer
{
    uint32_t dwSeconds;
    uint16_t wMilliseconds;
};

// The entry being written.
class CLogEntry
{
  public:
    CLogEntry();
    virtual ~CLogEntry() {}

    uint32_t m_dwTime; // local standard seconds
    uint8_t m_byType;
    char m_szText[LOG_TEXT_LENGTH + 1];
    uint32_t m_dwRunSeconds;
    uint16_t m_wRunMilliseconds;
};

class CLogManager : public CFynXMLParser
{
  public:
    CLogManager();
    ~CLogManager() override {}

    using CFynXMLParser::AddEntry;
    // Records an event: 0 when the level mask filters the type out (nothing is written), else 1.
    // A null text logs an empty text; a null run time logs none.
    uint8_t AddEntry(unsigned char byType, const char* szText, ExtTimer* pRunTime = nullptr);
    // The current entry, whatever the index (the LOG.XML writers ask for index 0).
    unsigned char* GetEntry(int nIndex) override;
    int GetFileType() override { return XML_FILE_LOG; }

    // The level mask and the largest LOG.XML (CONFIG.XML "loglevel", "logmax").
    void SetLogLevel(unsigned char byMask) { m_byLevelMask = byMask; }
    void SetMaxLogSize(unsigned int nBytes) { m_dwMaxLogSize = nBytes; }
    // While no card is ready the log lives in the flash: a maximum larger than the flash holds
    // beside its files is cut to what it holds (flash_room.h flash_log_max), and that is said on
    // the console, in the debug log and in the event log, with what it leaves for uploads. The
    // entries logged stay (the log begins again at its new size with them).
    void KeepWithinFlash();
    // Share of the maximum in use in the flash copy of LOG.XML, in percent.
    uint8_t GetPerLog();
    // Deletes LOG.XML from the monitor's flash; returns 1.
    int ClearLog();
    // 1 when the current entry's type passes the level mask.
    int CheckLevel();
    // Whether the mask lets the type through: 255 passes all, 0 none; bit 0 passes 1, 2, 9, 11,
    // 12 and 22, bit 1 passes 13-17, bit 2 passes 3-11, bit 3 passes 18.
    static bool LevelPasses(uint8_t byMask, uint8_t byType);

    // The newest entries that passed the mask, for the console and tests: index 0 is the newest;
    // null past the oldest kept.
    const CLogEntry* GetRecent(int nIndex) const;

    // One LOG.XML entry line into pOut (dwSize bytes, at least LOG_LINE_SIZE for a whole line):
    // time, code and text, and with bRunTime the run time when both its parts are non-zero. The
    // text is escaped so that any text leaves the file well formed. Returns the length.
    static uint32_t FormatEntryLine(char* pOut, uint32_t dwSize, uint32_t dwTime, uint8_t byCode,
                                    const char* szText, uint32_t dwRunSeconds, uint16_t wRunMilliseconds,
                                    bool bRunTime);
    // Attribute text for LOG.XML: "&", "<", ">" and '"' become entities, tab, line feed and
    // carriage return character references, other control characters "?", and bytes from 0x80
    // character references of the same code (so the file stays UTF-8 whatever the text holds).
    // A piece that does not fit whole ends the text. Returns the length.
    static uint32_t EscapeText(const char* szText, char* pOut, uint32_t dwSize);

    CDebugLogger m_DebugLogger;
    CLogEntry m_Entry;       // the entry being written
    uint32_t m_dwMaxLogSize; // bytes ("logmax")
    uint8_t m_byLevelMask;   // "loglevel"

  private:
    static const int kRecent = 32;
    CLogEntry m_Recent[kRecent];
    int m_nRecentCount;
    int m_nNewest;
};
