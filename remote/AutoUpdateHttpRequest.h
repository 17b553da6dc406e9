// The firmware the update client serves and the content of the latest poll reply: the offered
// image, its update window and the client settings the service sends.
#pragma once

#include <cstdint>
#include <ctime>

#define AU_FIRMWARE_ROWS 4
#define AU_FILE_NAME_SIZE 200
#define AU_FILE_HASH_SIZE 65 // 64 characters and the terminator
#define AU_START_TEXT_SIZE 80
#define AU_REQUEST_ID_SIZE 40

struct AU_SUPPORTED_FIRMWARE
{
    const char* szPartNumber;
    const char* szTypeName; // the request id of the poll body and of the replies' "an"
};

extern const AU_SUPPORTED_FIRMWARE g_SupportedAUFirmware[AU_FIRMWARE_ROWS];

class CAutoUpdateHttpRequest
{
  public:
    CAutoUpdateHttpRequest();
    virtual ~CAutoUpdateHttpRequest() {}

    void UseRequestId(const char* szId);
    const char* GetRequestId() const { return m_szRequestId; }
    // 1 (and the element counts as seen) when the value is exactly the request id.
    int ValidUttRequestId(const char* szValue) { return Valid(szValue, m_bUttSeen); }
    int ValidUopRequestId(const char* szValue) { return Valid(szValue, m_bUopSeen); }
    int ValidFdtRequestId(const char* szValue) { return Valid(szValue, m_bFdtSeen); }

    // Attribute lists of the four reply elements (expat's name/value list).
    void UseUttEntry(const char** atts);
    void UseUopEntry(const char** atts);
    void UseFdtEntry(const char** atts);
    void UseCltEntry(const char** atts);

    // "M/D/YYYY h:mm:ss AM|PM"; a text of 80 characters or more leaves the fields cleared.
    void UseUttUpdateStartTime(const char* szText);

    // Store a value and mark it changed when it differs from the kept one.
    void UseCltPollInterval(int32_t nValue) { Change(m_nPollInterval, m_bPollIntervalChanged, nValue); }
    void UseCltTimeBetweenDownloads(int32_t nValue)
    {
        Change(m_nTimeBetweenDownloads, m_bTimeBetweenDownloadsChanged, nValue);
    }
    void UseCltUpdateProcessTimeAllowance(int32_t nValue)
    {
        Change(m_nTimeAllowance, m_bTimeAllowanceChanged, nValue);
    }
    // The value; 1 when it changed in the latest reply.
    int GotCltPollInterval(int32_t* pnValue) const
    {
        return Got(m_nPollInterval, m_bPollIntervalChanged, pnValue);
    }
    int GotCltTimeBetweenDownloads(int32_t* pnValue) const
    {
        return Got(m_nTimeBetweenDownloads, m_bTimeBetweenDownloadsChanged, pnValue);
    }
    int GotCltUpdateProcessTimeAllowance(int32_t* pnValue) const
    {
        return Got(m_nTimeAllowance, m_bTimeAllowanceChanged, pnValue);
    }
    // 1 when the reply offered an image with its window.
    int GotUpdateRequest() const { return (m_bFdtSeen != 0 && m_bUttSeen != 0) ? 1 : 0; }

    // The file hash with "/" made "-" and cut at the first "=": the partial download's name.
    void GetFileHashName(char* pOut, size_t size) const;
    // The window's start hour on a 24-hour clock.
    uint32_t GetStartHour24() const;
    // Today's window start (the hour, minute 0) in seconds of the same zone-free count as the
    // given wall-clock time.
    int64_t GetTodaysStartTimestamp(const struct tm* pNow) const;

    // Resets what a reply sets; keeps the request id, the client settings, the file size and id,
    // the start time text and its second.
    void Clear();

    char m_szRequestId[AU_REQUEST_ID_SIZE];
    uint8_t m_bPollIntervalChanged;
    uint8_t m_bTimeBetweenDownloadsChanged;
    uint8_t m_bTimeAllowanceChanged;
    uint8_t m_bFdtSeen;
    uint8_t m_bUopSeen;
    uint8_t m_bUttSeen;
    int32_t m_nPollInterval; // minutes
    int32_t m_nTimeBetweenDownloads;
    int32_t m_nTimeAllowance;
    char m_szFileName[AU_FILE_NAME_SIZE];
    uint32_t m_dwFileSize;
    char m_szFileHash[AU_FILE_HASH_SIZE];
    uint32_t m_dwFileId;
    uint32_t m_dwAvid;
    uint32_t m_dwUpdateDuration; // seconds
    char m_szStartTime[AU_START_TEXT_SIZE];
    uint32_t m_dwMonth, m_dwDay, m_dwYear, m_dwHour, m_dwMinute, m_dwSecond;
    uint32_t m_dwPM;

  private:
    int Valid(const char* szValue, uint8_t& bSeen);
    static void Change(int32_t& nKept, uint8_t& bChanged, int32_t nValue)
    {
        if (nKept != nValue)
        {
            nKept = nValue;
            bChanged = 1;
        }
    }
    static int Got(int32_t nKept, uint8_t bChanged, int32_t* pnValue)
    {
        if (pnValue != nullptr)
            *pnValue = nKept;
        return bChanged != 0 ? 1 : 0;
    }
};
