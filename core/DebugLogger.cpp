// The debug log: writing, rotation to "Debug.log.previous", the time stamp and the console echo.
#include "DebugLogger.h"

#include "Managers.h"
#include "card_files.h"
#include "file_writers.h"
#include "mon_services.h"
#include "own_file_sizes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

constexpr uint32_t kPathSize = DEBUG_LOG_NAME_SIZE + sizeof(DEBUG_LOG_PREVIOUS_SUFFIX) + 1;
constexpr uint32_t kReportSize = 128;

FX_MEDIA* Media()
{
    return &g_FileSystem_SD.m_Media;
}

} // namespace

uint32_t debug_log_largest(uint32_t dwMax)
{
    // The line that finds the file at or below its maximum goes in; the next one moves it.
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{dwMax} + DEBUG_LOG_LINE_ROOM, UINT32_MAX));
}

CDebugLogger::CDebugLogger()
    : m_File{}, m_bSerialEcho(0), m_bIpEcho(0), m_bEnabled(0), m_dwMaxSize(1000000), m_Mutex{},
      m_bMutexCreated(0), m_bWriteFailureSaid(0)
{
    memset(m_szFileName, 0, sizeof m_szFileName);
}

bool CDebugLogger::Lock()
{
    if (tx_thread_identify() == nullptr)
        return false;
    if (m_bMutexCreated == 0)
    {
        // Made once, with no other thread able to come between the look and the creation.
        const UINT nPosture = tx_interrupt_control(TX_INT_DISABLE);
        if (m_bMutexCreated == 0 && tx_mutex_create(&m_Mutex, "Debug Log Mutex", TX_INHERIT) == TX_SUCCESS)
            m_bMutexCreated = 1;
        tx_interrupt_control(nPosture);
    }
    return m_bMutexCreated != 0 && tx_mutex_get(&m_Mutex, TX_WAIT_FOREVER) == TX_SUCCESS;
}

void CDebugLogger::Unlock(bool bLocked)
{
    if (bLocked)
        tx_mutex_put(&m_Mutex);
}

bool CDebugLogger::RootPath(char* pOut, uint32_t dwSize, const char* szSuffix) const
{
    // From the root, whatever folder the calling thread's console session has moved to.
    const char* szSeparator = (m_szFileName[0] == '\\' || m_szFileName[0] == '/') ? "" : "\\";
    const int n = snprintf(pOut, dwSize, "%s%s%s", szSeparator, m_szFileName, szSuffix);
    return n > 0 && static_cast<uint32_t>(n) < dwSize;
}

void CDebugLogger::Report(const std::string& sText)
{
    if (sText.empty())
        return;
    mon_printf("%s", sText.c_str());
    ip_printf("%s", sText.c_str());
}

std::string CDebugLogger::Timestamp()
{
    CClock& clock = g_Peripheral.m_Clock;
    uint32_t dwSeconds = clock.GetLocalTime(false);
    if (clock.IsDaylightSavings(nullptr))
        dwSeconds += 3600;
    struct tm t;
    clock.ConvertSecondsToStruct(dwSeconds, &t);
    // Room for any field values; the stamp itself is at most 31 characters.
    char szStamp[80];
    snprintf(szStamp, sizeof szStamp, "%02d/%02d/%d %02d:%02d:%02d   ", t.tm_mon + 1, t.tm_mday,
             t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return std::string(szStamp, strnlen(szStamp, 31));
}

void CDebugLogger::OpenLog()
{
    std::string sSaid;
    const bool bLocked = Lock();
    OpenLogLocked(sSaid);
    Unlock(bLocked);
    Report(sSaid);
}

void CDebugLogger::CloseLog()
{
    std::string sSaid;
    const bool bLocked = Lock();
    CloseLogLocked(sSaid);
    Unlock(bLocked);
    Report(sSaid);
}

void CDebugLogger::OpenLogLocked(std::string& sSaid)
{
    if (m_bEnabled == 0 || !g_SystemManager.IsCardReady())
        return;
    char szPath[kPathSize];
    if (!RootPath(szPath, sizeof szPath, ""))
        return;
    char szReport[kReportSize];
    UINT nStatus = fx_file_create(Media(), szPath);
    if (nStatus != FX_SUCCESS && nStatus != FX_ALREADY_CREATED)
    {
        snprintf(szReport, sizeof szReport, "Failed to created %s! err=%d\r\n", m_szFileName,
                 static_cast<int>(nStatus));
        sSaid += szReport;
        return;
    }
    // The log stays open for writing between its lines: no rewrite waits for it.
    nStatus = fx_file_open(Media(), &m_File, szPath, FX_OPEN_FOR_WRITE);
    if (nStatus != FX_SUCCESS)
    {
        snprintf(szReport, sizeof szReport, "Failed to open %s! err=%d\r\n", m_szFileName,
                 static_cast<int>(nStatus));
        sSaid += szReport;
        return;
    }
    file_writer_begin(FILE_STORE_CARD, szPath);
    const std::string sHeader = "\nLogging Started - " + Timestamp() + "\n";
    fx_file_write(&m_File, sHeader.data(), static_cast<ULONG>(sHeader.size()));
}

void CDebugLogger::CloseLogLocked(std::string& sSaid)
{
    if (m_bEnabled == 0)
        return;
    // A log that was never opened (or was closed already) has nothing to close.
    if (m_File.fx_file_id != FX_FILE_ID)
        return;
    if (fx_file_close(&m_File) != FX_SUCCESS)
        sSaid += "Failed to close debug log!\r\n";
    char szPath[kPathSize];
    if (RootPath(szPath, sizeof szPath, ""))
        file_writer_end(FILE_STORE_CARD, szPath);
}

bool CDebugLogger::Write(std::string sText, bool bTimestamp)
{
    if (m_bEnabled == 0)
        return false;
    // What is said about the file and the echo go to the consoles once the lock is given back: a
    // console may be a TCP peer that reads slowly, and every thread's debug line waits for the lock.
    std::string sSaid;
    const bool bLocked = Lock();
    const std::string sLine = bTimestamp ? Timestamp() + sText : sText;

    char szPath[kPathSize];
    char szPrevious[kPathSize];
    if (RootPath(szPath, sizeof szPath, "") &&
        RootPath(szPrevious, sizeof szPrevious, DEBUG_LOG_PREVIOUS_SUFFIX))
    {
        ULONG dwSize = 0;
        if (card_entry_attributes(szPath, nullptr, &dwSize) != FX_SUCCESS)
            dwSize = m_dwMaxSize;
        if (dwSize > m_dwMaxSize)
        {
            // Exactly one older log is kept; the line that found the file full begins the new one.
            // The older log takes the file's place in one step, waiting a little for a reader of
            // either; one that stays open leaves both as they are, and the log grows on.
            CloseLogLocked(sSaid);
            const UINT nMoved = card_replace_file(szPath, szPrevious);
            if (nMoved != FX_SUCCESS)
            {
                char szReport[kReportSize];
                snprintf(szReport, sizeof szReport, "Failed to move %s! err=%d\r\n", m_szFileName,
                         static_cast<int>(nMoved));
                sSaid += szReport;
            }
            OpenLogLocked(sSaid);
        }
    }

    UINT nWrite = fx_file_write(&m_File, sLine.data(), static_cast<ULONG>(sLine.size()));
    if (nWrite == FX_NOT_OPEN)
    {
        OpenLogLocked(sSaid);
        nWrite = fx_file_write(&m_File, sLine.data(), static_cast<ULONG>(sLine.size()));
    }
    const UINT nFlush = fx_media_flush(Media());
    const bool bWritten = nWrite == FX_SUCCESS && nFlush == FX_SUCCESS;
    // A log that cannot be written (no card) says so once, not at every line, until a line
    // reaches it again.
    if (!bWritten && m_bWriteFailureSaid == 0)
    {
        char szReport[kReportSize];
        snprintf(szReport, sizeof szReport, "Failed to write to debug log! err=%d\r\n",
                 static_cast<int>(nWrite | nFlush));
        sSaid += szReport;
    }
    m_bWriteFailureSaid = bWritten ? 0 : 1;
    Unlock(bLocked);
    Report(sSaid);
    if (!bWritten)
        return false;

    // The echo goes out in pieces: the monitor console first, then the TCP console.
    for (size_t at = 0; at < sLine.size(); at += DEBUG_LOG_ECHO_PIECE)
    {
        const std::string sPiece = sLine.substr(at, DEBUG_LOG_ECHO_PIECE);
        if (m_bSerialEcho != 0)
            mon_printf("%s", sPiece.c_str());
        if (m_bIpEcho != 0)
            ip_printf("%s", sPiece.c_str());
    }
    return m_bSerialEcho != 0;
}
