// The web-client manager: owner and starter of the update client and the remote diagnostics
// client, and the pass-through of the outgoing TCP settings.
#pragma once

#include "AutoUpdateHttpContext.h"
#include "AutoUpdateHttpHandler.h"
#include "HttpDiagAppLayer.h"

#include <cstdint>
#include <cstring>

#define WEB_GUID_SIZE 37

class CWebClientManager
{
  public:
    CWebClientManager() : m_bUlvoEnabled(0), m_bUpdateClientEnabled(0)
    {
        memset(m_szGuid, 0, sizeof m_szGuid);
    }
    virtual ~CWebClientManager() {}

    // Hands the 36-character identity to the update client (its MachineId) and the diagnostics
    // client, keeping a copy.
    void SetGuid(const char* szGuid);
    // One-shot start-up: the enabled clients' kernel objects (threads suspended), then the SNTP
    // client. An unsupported firmware switches the update client off here.
    void Initialize();
    // Resumes the enabled clients' threads.
    void StartServices();
    // Switches the remote diagnostics client on or off.
    void EnableULVOServices(bool bOn)
    {
        m_bUlvoEnabled = bOn ? 1 : 0;
        m_HttpDiagAppLayer.m_bEnabled = m_bUlvoEnabled;
    }

    // Once: "http mutex", the diagnostics client's stack and its kernel objects (thread
    // suspended).
    void Init_ULVO_Services();
    // Resumes the diagnostics thread.
    void Start_ULVO_Services();
    // Once: creates "http mutex".
    void Init_DiagHttp_Mutex();
    void Init_AutoUpdater_Services();
    void Start_AutoUpdater_Services();
    // Starts the clock's SNTP client when SNTP is on and a first time server is named.
    void Init_SNTP_Services();

    // The outgoing TCP settings of all clients.
    uint32_t GetLowPort();
    uint32_t GetHighPort();
    void SetLowPort(uint32_t dwPort);
    void SetHighPort(uint32_t dwPort);
    uint32_t GetHttpTimeout();
    void SetHttpTimeout(uint32_t dwSeconds);

    CHttpDiagAppLayer m_HttpDiagAppLayer;
    CAutoUpdateHttpHandler m_AutoUpdateHttpHandler;
    CAutoUpdateHttpContext m_AutoUpdateHttpContext;
    uint8_t m_bUlvoEnabled;
    uint8_t m_bUpdateClientEnabled; // configured on and the firmware is supported
    char m_szGuid[WEB_GUID_SIZE];
};
