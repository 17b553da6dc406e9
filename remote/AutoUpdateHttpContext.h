// The update client's connection data. This first form holds the service URL.
#pragma once

#include <cstring>

#define AU_URL_SIZE 256

class CAutoUpdateHttpContext
{
  public:
    CAutoUpdateHttpContext() { memset(m_szServerURL, 0, sizeof m_szServerURL); }
    virtual ~CAutoUpdateHttpContext() {}

    // Keeps the URL (at most 255 characters); a null argument changes nothing.
    void UseServerURL(const char* szURL)
    {
        if (szURL == nullptr)
            return;
        memset(m_szServerURL, 0, sizeof m_szServerURL);
        strncpy(m_szServerURL, szURL, sizeof m_szServerURL - 1);
    }
    // The URL, or one blank when none is set.
    const char* GetServerURL() const { return m_szServerURL[0] != '\0' ? m_szServerURL : " "; }

    char m_szServerURL[AU_URL_SIZE];
};
