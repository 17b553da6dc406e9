// DIRECTORY.XML: the memory figures, one "ENT" per file of the SD card (the files of each
// first-level folder, then the root's) and of the monitor's flash, then the two fixed entries.
// The builder only; the framework makes the report in shared buffer 1 and stores it in the
// flash or copies it out for a reader.
#include "Directory.h"

#include "Managers.h"
#include "ReportText.h"
#include "card_files.h"
#include "date_library.h"
#include "flash_files.h"
#include "fx_api.h"
#include "message_files.h"
#include "mon_services.h"
#include "report_memory.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace
{

// Work areas of the card walk, used while shared buffer 1 is held.
FX_LOCAL_PATH s_RootPath;
FX_LOCAL_PATH s_FolderPath;
char s_szFolder[FX_MAX_LONG_NAME_LEN];
char s_szEntry[FX_MAX_LONG_NAME_LEN];
char s_szPrefix[FX_MAX_LONG_NAME_LEN + 2];
char s_szEscapedPrefix[(FX_MAX_LONG_NAME_LEN + 2) * REPORT_ESCAPE_FACTOR];
char s_szEscapedName[(TFSHDR_NAME_SIZE > FX_MAX_LONG_NAME_LEN ? TFSHDR_NAME_SIZE : FX_MAX_LONG_NAME_LEN) *
                     REPORT_ESCAPE_FACTOR];

const uint32_t kSecondsPerHour = 3600;

// A card entry's time stamp as seconds since 1970, taking its fields as UTC; an hour is added
// when daylight saving time applies to that date.
uint32_t EntrySeconds(UINT nYear, UINT nMonth, UINT nDay, UINT nHour, UINT nMinute, UINT nSecond)
{
    const int32_t nDate = static_cast<int32_t>(nYear * 10000 + nMonth * 100 + nDay);
    const int32_t nTime = static_cast<int32_t>(nHour * 1000000 + nMinute * 10000 + nSecond * 100);
    int64_t qwSeconds = date_to_timer(nDate, nTime);
    struct tm fields;
    memset(&fields, 0, sizeof fields);
    fields.tm_year = static_cast<int>(nYear) - 1900;
    fields.tm_mon = static_cast<int>(nMonth) - 1;
    fields.tm_mday = static_cast<int>(nDay);
    fields.tm_hour = static_cast<int>(nHour);
    fields.tm_min = static_cast<int>(nMinute);
    fields.tm_sec = static_cast<int>(nSecond);
    if (g_Peripheral.m_Clock.IsDaylightSavings(&fields))
        qwSeconds += kSecondsPerHour;
    return qwSeconds < 0 ? 0u : static_cast<uint32_t>(qwSeconds);
}

// Appends one element per file (not folder, nor a rewrite's working copy) of the calling
// thread's current folder, each name after the prefix; returns the characters written.
uint32_t WriteDirectoryEntries(CReportText& text, const char* szPrefix)
{
    const uint32_t dwStart = text.GetLength();
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    CReportText::Escape(szPrefix, s_szEscapedPrefix, sizeof s_szEscapedPrefix);
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    UINT nStatus = fx_directory_first_full_entry_find(pMedia, s_szEntry, &nAttributes, &dwSize, &nYear,
                                                      &nMonth, &nDay, &nHour, &nMinute, &nSecond);
    while (nStatus == FX_SUCCESS && !text.IsOverflowed())
    {
        if ((nAttributes & FX_DIRECTORY) == 0 && card_is_working_entry(s_szEntry, nAttributes) == 0)
        {
            CReportText::Escape(s_szEntry, s_szEscapedName, sizeof s_szEscapedName);
            text.Append("<%s %s=\"%s%s\" %s=\"%u\" %s=\"%u\"/>\r\n", "ENT", "name", s_szEscapedPrefix,
                        s_szEscapedName, "size", static_cast<unsigned>(dwSize), "sec",
                        EntrySeconds(nYear, nMonth, nDay, nHour, nMinute, nSecond));
        }
        nStatus = fx_directory_next_full_entry_find(pMedia, s_szEntry, &nAttributes, &dwSize, &nYear, &nMonth,
                                                    &nDay, &nHour, &nMinute, &nSecond);
    }
    return text.GetLength() - dwStart;
}

// Appends the card's files: each first-level folder's, in the order of the root's directory,
// then the root's own. Deeper folders are not visited. The walk moves the calling thread's local
// path; the caller's own is given back at the end. Returns the characters written.
uint32_t WriteFileXDirectory(CReportText& text)
{
    const uint32_t dwStart = text.GetLength();
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    // The file system hands out the text inside the caller's local-path record; the record is
    // what gives the path back.
    CHAR* szCaller = nullptr;
    FX_LOCAL_PATH* pCaller = nullptr;
    if (fx_directory_local_path_get(pMedia, &szCaller) == FX_SUCCESS && szCaller != nullptr)
        pCaller = reinterpret_cast<FX_LOCAL_PATH*>(szCaller - offsetof(FX_LOCAL_PATH, fx_path_string));

    if (fx_directory_local_path_set(pMedia, &s_RootPath, "\\") == FX_SUCCESS)
    {
        UINT nAttributes = 0;
        UINT nStatus = fx_directory_first_full_entry_find(pMedia, s_szFolder, &nAttributes, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr, nullptr);
        while (nStatus == FX_SUCCESS && !text.IsOverflowed())
        {
            if ((nAttributes & FX_DIRECTORY) != 0 && strcmp(s_szFolder, ".") != 0 &&
                strcmp(s_szFolder, "..") != 0)
            {
                char szPath[FX_MAXIMUM_PATH];
                const int n = snprintf(szPath, sizeof szPath, "\\%s", s_szFolder);
                // A folder whose path cannot be set is left out rather than walked in its place.
                if (n > 0 && static_cast<size_t>(n) < sizeof szPath &&
                    fx_directory_local_path_set(pMedia, &s_FolderPath, szPath) == FX_SUCCESS)
                {
                    snprintf(s_szPrefix, sizeof s_szPrefix, "%s\\", s_szFolder);
                    WriteDirectoryEntries(text, s_szPrefix);
                }
                fx_directory_local_path_restore(pMedia, &s_RootPath);
            }
            nStatus = fx_directory_next_full_entry_find(pMedia, s_szFolder, &nAttributes, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        WriteDirectoryEntries(text, "");
    }

    if (pCaller != nullptr)
        fx_directory_local_path_restore(pMedia, pCaller);
    else
        fx_directory_local_path_clear(pMedia);
    return text.GetLength() - dwStart;
}

// One element per flash file (not an upload's in-place working file); with bPrefix, files
// without the own-name flag are listed under "_FLASH\".
void WriteFlashEntries(CReportText& text, bool bPrefix)
{
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr && !text.IsOverflowed();
         pHeader = mon_tfsnext(pHeader))
    {
        if (flash_is_working_file(pHeader) != 0)
            continue;
        CReportText::EscapeField(tfshdr_name(pHeader), TFSHDR_NAME_SIZE - 1, s_szEscapedName,
                                 sizeof s_szEscapedName);
        const bool bOwnName = !bPrefix || (tfshdr_flags(pHeader) & DIRECTORY_OWN_NAME_FLAG) != 0;
        text.Append("<%s %s=\"%s%s\" %s=\"%i\" %s=\"%u\"/>\r\n", "ENT", "name",
                    bOwnName ? "" : MESSAGE_FLASH_PREFIX, s_szEscapedName, "size",
                    static_cast<int>(tfshdr_size(pHeader)), "sec",
                    static_cast<unsigned>(tfshdr_mtime(pHeader)));
    }
}

} // namespace

int CFynXMLParser::BuildDirectory(CReportText& text)
{
    REPORT_MEMORY memory;
    if (!report_memory_figures(&memory))
        return 0;
    text.Append("<%s %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%u\" %s=\"%i\">\r\n", "DIR", "mem", memory.dwMem,
                "fmem", memory.dwFree, "dmem", memory.dwDead, "vmem", REPORT_VOLATILE_MEMORY, "vfmem",
                static_cast<int>(memory.nVolatile));
    if (memory.bCardReady)
        WriteFileXDirectory(text);
    WriteFlashEntries(text, memory.bCardReady != 0);
    text.Append("<%s %s=\"%s\"/>\r\n", "ENT", "name", g_szXmlFileNames[DIRECTORY_RTD_NAME_INDEX]);
    text.Append("<%s %s=\"%s\"/>\r\n", "ENT", "name", g_szXmlFileNames[DIRECTORY_DIAGDB_NAME_INDEX]);
    text.Append("</%s>", "DIR");
    return 1;
}
