// Whole files on the SD card, through the card's media of the SD-card file system object.
#include "card_files.h"

#include "Managers.h"
#include "file_writers.h"
#include "name_suffix.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Where the walk for working copies stands: the root, then each first-level folder.
FX_LOCAL_PATH s_RootPath;
FX_LOCAL_PATH s_FolderPath;

// The working copies among the files of the calling thread's current folder, each name after
// the prefix.
void NoteWorkingCopies(const char* szPrefix, std::vector<std::string>& copies)
{
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    CHAR szEntry[FX_MAX_LONG_NAME_LEN];
    UINT nAttributes = 0;
    UINT nStatus = fx_directory_first_full_entry_find(pMedia, szEntry, &nAttributes, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr, nullptr);
    while (nStatus == FX_SUCCESS)
    {
        if (card_is_working_entry(szEntry, nAttributes) != 0)
            copies.push_back(std::string(szPrefix) + szEntry);
        nStatus = fx_directory_next_full_entry_find(pMedia, szEntry, &nAttributes, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
    }
}

// How long a rewrite waits for a reader that has the file open: every reader holds a file open
// for bounded work only (a retrieval's block, a piece printed by the console's cat, the display
// loading a message). A writer that keeps its file open across its waits is not waited for
// (file_writers.h): an upload keeps its working file open across its host's pauses.
constexpr int kReplaceRetries = 10;
constexpr ULONG kReplaceRetryTicks = 10;
// The event-log type of a card file that could not be written.
constexpr unsigned char kLogSystemError = 11;

// The answer for a change to the card: the change's own status when it failed, else the status
// of the media flush that puts it on the card (what it left in the caches: its data, its tables,
// its entries). A change the card did not take is never answered as done.
UINT AnsweredFromFlush(UINT nChange)
{
    const UINT nFlush = fx_media_flush(&g_FileSystem_SD.m_Media);
    return nChange != FX_SUCCESS ? nChange : nFlush;
}

// The card operation again while it finds a file open by readers only, a bounded number of
// times.
template <typename Operation>
UINT WaitingForReaders(Operation operation, const char* szFirst, const char* szSecond = nullptr)
{
    UINT nStatus = operation();
    for (int i = 0; i < kReplaceRetries && nStatus == FX_ACCESS_ERROR; ++i)
    {
        if (file_writer_holds(FILE_STORE_CARD, szFirst) != 0 ||
            file_writer_holds(FILE_STORE_CARD, szSecond) != 0)
            break;
        tx_thread_sleep(kReplaceRetryTicks);
        nStatus = operation();
    }
    return nStatus;
}

} // namespace

int card_read_file(const char* szName, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead)
{
    if (pdwRead != nullptr)
        *pdwRead = 0;
    if (szName == nullptr || pBuffer == nullptr || dwSize == 0)
        return CARD_FILE_MISSING;
    FX_FILE file;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return CARD_FILE_MISSING;
    // A file of dwSize bytes or more fills the buffer: it does not fit.
    uint32_t dwDone = 0;
    int nResult = CARD_FILE_OK;
    while (dwDone < dwSize)
    {
        ULONG dwActual = 0;
        const UINT nStatus = fx_file_read(&file, pBuffer + dwDone, dwSize - dwDone, &dwActual);
        if (nStatus == FX_END_OF_FILE)
            break;
        if (nStatus != FX_SUCCESS)
        {
            nResult = CARD_FILE_ERROR;
            break;
        }
        dwDone += dwActual;
        if (dwActual == 0)
            break;
    }
    if (nResult == CARD_FILE_OK && dwDone >= dwSize)
        nResult = CARD_FILE_TOO_LARGE;
    fx_file_close(&file);
    if (nResult == CARD_FILE_OK && pdwRead != nullptr)
        *pdwRead = dwDone;
    return nResult;
}

int card_file_exists(const char* szName)
{
    if (szName == nullptr)
        return 0;
    FX_FILE file;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return 0;
    fx_file_close(&file);
    return 1;
}

int card_file_holds(const char* szName, const uint8_t* pData, uint32_t dwLength)
{
    if (szName == nullptr || (pData == nullptr && dwLength != 0))
        return 0;
    FX_FILE file;
    if (fx_file_open(&g_FileSystem_SD.m_Media, &file, szName, FX_OPEN_FOR_READ) != FX_SUCCESS)
        return 0;
    bool bSame = file.fx_file_current_file_size == dwLength;
    uint8_t abyPiece[512];
    for (uint32_t dwAt = 0; bSame && dwAt < dwLength;)
    {
        const ULONG dwWant = std::min<ULONG>(sizeof abyPiece, dwLength - dwAt);
        ULONG dwRead = 0;
        bSame = fx_file_read(&file, abyPiece, dwWant, &dwRead) == FX_SUCCESS && dwRead == dwWant &&
                memcmp(abyPiece, pData + dwAt, dwRead) == 0;
        dwAt += dwWant;
    }
    fx_file_close(&file);
    return bSame ? 1 : 0;
}

UINT card_entry_attributes(const char* szName, UINT* pnAttributes, ULONG* pdwSize)
{
    return card_entry_attributes(&g_FileSystem_SD.m_Media, szName, pnAttributes, pdwSize);
}

UINT card_entry_attributes(FX_MEDIA* pMedia, const char* szName, UINT* pnAttributes, ULONG* pdwSize)
{
    UINT nAttributes = 0, nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    ULONG dwSize = 0;
    const UINT nStatus = fx_directory_information_get(pMedia, szName, &nAttributes, &dwSize, &nYear, &nMonth,
                                                      &nDay, &nHour, &nMinute, &nSecond);
    if (nStatus != FX_SUCCESS)
        return nStatus;
    if (pnAttributes != nullptr)
        *pnAttributes = nAttributes;
    if (pdwSize != nullptr)
        *pdwSize = dwSize;
    return FX_SUCCESS;
}

UINT card_replace_file(const char* szCopy, const char* szName)
{
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    UINT nStatus = WaitingForReaders([&] { return fx_file_replace(pMedia, szCopy, szName); }, szCopy, szName);
    // No file of the name yet: the copy takes the name, as an ordinary file in the same step.
    if (nStatus == FX_NOT_FOUND && card_file_exists(szCopy))
        nStatus = fx_file_rename_with_attributes(pMedia, szCopy, szName, FX_ARCHIVE);
    return AnsweredFromFlush(nStatus);
}

UINT card_delete_file_waiting(const char* szName)
{
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    return AnsweredFromFlush(WaitingForReaders([&] { return fx_file_delete(pMedia, szName); }, szName));
}

UINT card_delete_file_at_once(const char* szName)
{
    if (szName == nullptr)
        return FX_PTR_ERROR;
    return AnsweredFromFlush(fx_file_delete(&g_FileSystem_SD.m_Media, szName));
}

UINT card_rename_file(const char* szOld, const char* szNew)
{
    return AnsweredFromFlush(fx_file_rename(&g_FileSystem_SD.m_Media, szOld, szNew));
}

UINT card_create_working_copy(const char* szCopy)
{
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    // The name an upload will give its file is taken as an ordinary file's.
    if (file_writer_targets(FILE_STORE_CARD, szCopy) != 0)
        return FX_ALREADY_CREATED;
    UINT nAttributes = 0;
    UINT nStatus = card_entry_attributes(szCopy, &nAttributes);
    if (nStatus == FX_SUCCESS)
    {
        if (card_is_working_entry(szCopy, nAttributes) == 0)
            return FX_ALREADY_CREATED;
        // What a cut left under the name goes; one that a writer holds stays.
        nStatus = fx_file_delete(pMedia, szCopy);
        if (nStatus != FX_SUCCESS)
            return nStatus;
    }
    else if (nStatus != FX_NOT_FOUND)
        return nStatus;
    return fx_file_create_with_attributes(pMedia, szCopy, FX_ARCHIVE | CARD_WORKING_ATTRIBUTES);
}

bool working_name(const char* szName, const char* szSuffix, int nTry, char* szOut, size_t nSize)
{
    if (nTry < 0 || nTry > WORKING_NAME_TRIES || nSize == 0)
        return false;
    const int n = nTry == 0 ? snprintf(szOut, nSize, "%s%s", szName, szSuffix)
                            : snprintf(szOut, nSize, "%s~%d%s", szName, nTry, szSuffix);
    return n > 0 && static_cast<size_t>(n) < nSize;
}

UINT card_make_working_copy(const char* szName, const char* szSuffix, char* szCopy, size_t nSize)
{
    if (szName == nullptr || szSuffix == nullptr || szCopy == nullptr || nSize == 0)
        return FX_PTR_ERROR;
    UINT nStatus = FX_ALREADY_CREATED;
    for (int nTry = 0; nTry <= WORKING_NAME_TRIES && nStatus == FX_ALREADY_CREATED; ++nTry)
        nStatus = working_name(szName, szSuffix, nTry, szCopy, nSize) ? card_create_working_copy(szCopy)
                                                                     : FX_INVALID_NAME;
    if (nStatus != FX_SUCCESS)
        szCopy[0] = '\0';
    return nStatus;
}

UINT card_write_through_copy(const char* szName, const std::function<long(const uint8_t** ppPiece)>& read)
{
    char szCopy[FX_MAXIMUM_PATH];
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    UINT nStatus = card_make_working_copy(szName, CARD_WORKING_SUFFIX, szCopy, sizeof szCopy);
    if (nStatus != FX_SUCCESS)
        return nStatus;
    FX_FILE file;
    nStatus = fx_file_open(pMedia, &file, szCopy, FX_OPEN_FOR_WRITE);
    if (nStatus == FX_SUCCESS)
    {
        for (;;)
        {
            const uint8_t* pPiece = nullptr;
            const long nPiece = read(&pPiece);
            if (nPiece <= 0)
            {
                nStatus = nPiece == 0 ? FX_SUCCESS : FX_IO_ERROR;
                break;
            }
            nStatus = fx_file_write(&file, pPiece, static_cast<ULONG>(nPiece));
            if (nStatus != FX_SUCCESS)
                break;
        }
        const UINT nClose = fx_file_close(&file);
        if (nStatus == FX_SUCCESS)
            nStatus = nClose;
    }
    if (nStatus == FX_SUCCESS)
        nStatus = card_replace_file(szCopy, szName);
    if (nStatus != FX_SUCCESS)
        fx_file_delete(pMedia, szCopy);
    return nStatus;
}

UINT card_rewrite_file(const char* szName, const uint8_t* pData, uint32_t dwLength)
{
    if (szName == nullptr || (pData == nullptr && dwLength != 0))
        return FX_PTR_ERROR;
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    // A file that is there takes the contents through its own entry, in one step.
    UINT nStatus =
        WaitingForReaders([&] { return fx_file_contents_replace(pMedia, szName, pData, dwLength); }, szName);
    if (nStatus == FX_NOT_FOUND)
    {
        // A file the card does not hold yet: its contents in one piece.
        bool bGiven = false;
        const auto whole = [&](const uint8_t** ppPiece) -> long
        {
            *ppPiece = pData;
            const long nLength = bGiven ? 0 : static_cast<long>(dwLength);
            bGiven = true;
            return nLength;
        };
        nStatus = card_write_through_copy(szName, whole);
    }
    return AnsweredFromFlush(nStatus);
}

int card_rewrite_file_logged(const char* szName, const uint8_t* pData, uint32_t dwLength)
{
    const UINT nStatus = card_rewrite_file(szName, pData, dwLength);
    if (nStatus == FX_SUCCESS)
        return 1;
    char szText[LOG_TEXT_LENGTH + 1];
    snprintf(szText, sizeof szText, "SDCARD WRITE ERROR = %u %s", static_cast<unsigned>(nStatus),
             szName != nullptr ? szName : "");
    g_Log.AddEntry(kLogSystemError, szText);
    return 0;
}

int card_is_working_entry(const char* szName, UINT nAttributes)
{
    if ((nAttributes & (CARD_WORKING_ATTRIBUTES | FX_DIRECTORY)) != CARD_WORKING_ATTRIBUTES ||
        szName == nullptr)
        return 0;
    // A working copy's name is a file's name and the suffix: the suffix alone names none.
    const size_t nLength = strnlen(szName, FX_MAXIMUM_PATH);
    for (const char* szSuffix : {CARD_WORKING_SUFFIX, CARD_UPLOAD_SUFFIX})
        if (nLength > strlen(szSuffix) && NameEndsWithAnyCase(szName, szSuffix))
            return 1;
    return 0;
}

int card_remove_working_copies()
{
    FX_MEDIA* pMedia = &g_FileSystem_SD.m_Media;
    std::vector<std::string> copies;
    if (fx_directory_local_path_set(pMedia, &s_RootPath, "\\") == FX_SUCCESS)
    {
        CHAR szFolder[FX_MAX_LONG_NAME_LEN];
        UINT nAttributes = 0;
        UINT nStatus = fx_directory_first_full_entry_find(pMedia, szFolder, &nAttributes, nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, nullptr, nullptr);
        while (nStatus == FX_SUCCESS)
        {
            const std::string folder = std::string("\\") + szFolder;
            if ((nAttributes & FX_DIRECTORY) != 0 && strcmp(szFolder, ".") != 0 &&
                strcmp(szFolder, "..") != 0 &&
                fx_directory_local_path_set(pMedia, &s_FolderPath, folder.c_str()) == FX_SUCCESS)
            {
                NoteWorkingCopies((folder + "\\").c_str(), copies);
                fx_directory_local_path_restore(pMedia, &s_RootPath);
            }
            nStatus = fx_directory_next_full_entry_find(pMedia, szFolder, &nAttributes, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        NoteWorkingCopies("\\", copies);
        fx_directory_local_path_clear(pMedia);
    }
    int nRemoved = 0;
    for (const std::string& copy : copies)
        if (fx_file_delete(pMedia, copy.c_str()) == FX_SUCCESS)
            nRemoved++;
    if (nRemoved != 0)
        fx_media_flush(pMedia);
    return nRemoved;
}
