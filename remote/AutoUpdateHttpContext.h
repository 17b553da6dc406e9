// The update client's connection data and counters: the service URL and the host taken from it,
// the server address and port, the identity texts of the requests, and the client's counters
// that the console and the module diagnostics read.
#pragma once

#include <cstdint>
#include <cstring>

#define AU_URL_SIZE 256
#define AU_ID_SIZE 64
#define AU_DEFAULT_PORT 80
#define AU_DEFAULT_POLL_INTERVAL 300

// The client's counters, in the order the module diagnostics read them.
class CAutoUpdateHttpMetrics
{
  public:
    CAutoUpdateHttpMetrics()
        : m_dwReserved(0), m_dwPollErrors(0), m_dwLastPoll(0), m_dwPollInterval(AU_DEFAULT_POLL_INTERVAL),
          m_dwLastActivity(0), m_dwDownloadErrors(0), m_dwUpdateErrors(0), m_dwSecurityErrors(0)
    {
    }
    virtual ~CAutoUpdateHttpMetrics() {}

    void UsePollInterval(uint32_t dwSeconds) { m_dwPollInterval = dwSeconds; }

    uint32_t m_dwReserved;
    uint32_t m_dwPollErrors;     // failed polls and failed name look-ups
    uint32_t m_dwLastPoll;       // UTC seconds of the last successful poll
    uint32_t m_dwPollInterval;   // seconds between passes
    uint32_t m_dwLastActivity;   // UTC seconds of the start of the last pass
    uint32_t m_dwDownloadErrors; // failed chunk exchanges and failed downloads
    uint32_t m_dwUpdateErrors;   // failed commits
    uint32_t m_dwSecurityErrors; // failed SecurityInit exchanges
};

class CAutoUpdateHttpContext
{
  public:
    CAutoUpdateHttpContext();
    virtual ~CAutoUpdateHttpContext() {}

    // Text setters keep their own copy, cut to the field; a null argument changes nothing.
    void UseClientType(const char* szText) { Keep(m_szClientType, sizeof m_szClientType, szText); }
    void UseDataCollectorId(const char* szText) { Keep(m_szMachineId, sizeof m_szMachineId, szText); }
    void UseDataCollectorName(const char* szText) { Keep(m_szClientName, sizeof m_szClientName, szText); }
    void UseSessionName(const char* szText) { Keep(m_szSessionName, sizeof m_szSessionName, szText); }
    // Keeps the URL and takes the host from it: the text after the first "://" up to the first
    // ":" or "/" or the end. Without "://" the host stays unset; the port is never taken from it.
    void UseServerURL(const char* szURL);
    void UseServerPort(uint32_t dwPort) { m_dwServerPort = dwPort; }

    // Getters give the text, or one blank when it is not set.
    const char* GetServerURL() const { return m_szServerURL[0] != '\0' ? m_szServerURL : m_szFallback; }
    const char* GetHost() const { return m_bHostSet ? m_szHost : m_szFallback; }
    const char* GetSessionName() const { return Text(m_szSessionName); }
    const char* GetDataCollectorName() const { return Text(m_szClientName); }
    const char* GetClientType() const { return Text(m_szClientType); }
    const char* GetMachineId() const { return Text(m_szMachineId); }
    uint32_t GetServerIPAddress() const { return m_dwServerAddress; }
    uint32_t GetServerPort() const { return m_dwServerPort; }

    // Resolves the host into the server address (dotted text directly, else through DNS):
    // 1 on success; 0 counts a poll error and keeps the previous address.
    int UseDNS();

    CAutoUpdateHttpMetrics m_Metrics;
    char m_szClientType[8];
    char m_szMachineId[AU_ID_SIZE];
    char m_szClientName[AU_ID_SIZE];
    char m_szHost[AU_URL_SIZE];
    char m_szServerURL[AU_URL_SIZE];
    char m_szSessionName[AU_ID_SIZE];
    uint32_t m_dwServerAddress; // most significant byte first
    char m_szFallback[4];
    uint32_t m_dwServerPort;
    uint8_t m_bHostSet;

  private:
    static void Keep(char* pField, size_t size, const char* szText)
    {
        if (szText == nullptr)
            return;
        memset(pField, 0, size);
        strncpy(pField, szText, size - 1);
    }
    const char* Text(const char* szField) const { return szField[0] != '\0' ? szField : m_szFallback; }
};
