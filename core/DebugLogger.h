// The debug log "Debug.log" on the SD card: diagnostic lines, time-stamped on request, each
// written and flushed at once and echoed to the consoles; moved to "Debug.log.previous" when it
// grows past its maximum.
#pragma once

#include "fx_api.h"
#include "tx_api.h"

#include <cstdint>
#include <string>

#define DEBUG_LOG_NAME_SIZE 32
#define DEBUG_LOG_PREVIOUS_SUFFIX ".previous"
#define DEBUG_LOG_ECHO_PIECE 168 // characters echoed per console print
// Room for one line: every writer makes its line in a buffer of at most 512 bytes, and the time
// stamp adds 31 characters.
#define DEBUG_LOG_LINE_ROOM 1024u

class CDebugLogger
{
  public:
    CDebugLogger();
    virtual ~CDebugLogger() {}

    // Writes the text (after the time stamp when bTimestamp is set), flushes the card and echoes
    // the line to the consoles as configured. Does nothing while the log is off. Whether the
    // line reached the monitor console (its echo there: the log on, "dlogserial", the line
    // written).
    bool Write(std::string sText, bool bTimestamp);
    // The wall-clock time as "MM/DD/YYYY hh:mm:ss   ".
    std::string Timestamp();
    // Creates the file when missing, opens it for appending and writes the header.
    void OpenLog();
    void CloseLog();

    char m_szFileName[DEBUG_LOG_NAME_SIZE]; // "Debug.log", set by the event log's constructor
    FX_FILE m_File;
    uint8_t m_bSerialEcho; // echo each line on the monitor console ("dlogserial")
    uint8_t m_bIpEcho;     // echo each line on the TCP service console ("dlogip")
    uint8_t m_bEnabled;    // the log is on ("dlog")
    uint32_t m_dwMaxSize;  // bytes ("dlogmax")

  private:
    // Writers come from many threads: one at a time inside Write, OpenLog and CloseLog. The
    // mutex is made at first use (constructors make no kernel objects). False when not taken
    // (outside a thread, where no other thread runs).
    bool Lock();
    void Unlock(bool bLocked);
    // The name from the card's root ("\" in front), with the suffix; false when it does not fit.
    bool RootPath(char* pOut, uint32_t dwSize, const char* szSuffix) const;
    // A message on the monitor console and on the TCP service console (none when empty); made
    // with the lock held, printed once it is given back.
    static void Report(const std::string& sText);
    // OpenLog and CloseLog with the lock held; what they have to say is added to sSaid.
    void OpenLogLocked(std::string& sSaid);
    void CloseLogLocked(std::string& sSaid);

    TX_MUTEX m_Mutex; // "Debug Log Mutex"
    uint8_t m_bMutexCreated;
    uint8_t m_bWriteFailureSaid; // the last line could not be written, and that was said
};

// The TCP service console's print (printf-style, at most 399 characters).
int ip_printf(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
