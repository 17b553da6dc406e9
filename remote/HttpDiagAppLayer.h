// The remote diagnostics client. This first form holds the service URL and the compression
// level of request bodies that the configuration gives it.
#pragma once

#include <cstdint>
#include <cstring>

#define DIAG_URL_SIZE 100

class CHttpDiagAppLayer
{
  public:
    CHttpDiagAppLayer() : m_nCompressLevel(9) { memset(m_szServerURL, 0, sizeof m_szServerURL); }
    virtual ~CHttpDiagAppLayer() {}

    // Clears the URL and copies the text (at most 99 characters).
    void SetServerURL(const char* szURL)
    {
        memset(m_szServerURL, 0, sizeof m_szServerURL);
        if (szURL != nullptr)
            strncpy(m_szServerURL, szURL, sizeof m_szServerURL - 1);
    }
    // Levels 0 to 9 are kept; any other value becomes 9.
    void UseHttpXmlCompressLevel(int nLevel) { m_nCompressLevel = (nLevel >= 0 && nLevel <= 9) ? nLevel : 9; }

    // Console views (least forms: the client keeps no poll state yet).
    void WriteStatus() {}
    void DisplaySchedule() {}

    char m_szServerURL[DIAG_URL_SIZE];
    int32_t m_nCompressLevel;
    uint32_t m_dwChangeFlag = 0; // sent in the "ChangeFlag" header of each poll
    uint8_t m_byDebugLevel = 0;  // 0 silent
};
