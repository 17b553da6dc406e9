// The web-client manager: the update client and the remote diagnostics client. This first
// form holds the clients' settings with their defaults and the controller's identity.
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
    CWebClientManager() : m_dwUpdatePort(0), m_bUpdateClientEnabled(0), m_bUlvoEnabled(0)
    {
        memset(m_szGuid, 0, sizeof m_szGuid);
    }
    virtual ~CWebClientManager() {}

    // Takes the 36-character identity for both clients, keeping its own copy.
    void SetGuid(const char* szGuid)
    {
        if (szGuid == nullptr)
            return;
        memset(m_szGuid, 0, sizeof m_szGuid);
        strncpy(m_szGuid, szGuid, sizeof m_szGuid - 1);
    }
    // One-shot start-up: the clients' threads (created suspended; least form: the clients come
    // with their own work, so none is created yet) and the SNTP client. Returns 1.
    int Initialize()
    {
        Init_SNTP_Services();
        return 1;
    }
    // Starts the clock's SNTP client when SNTP is on and a first time server is named.
    void Init_SNTP_Services();
    // Resumes the clients that are enabled (least form: none exists yet).
    void StartServices() {}
    // Switches the remote diagnostics client on or off.
    void EnableULVOServices(bool bOn) { m_bUlvoEnabled = bOn ? 1 : 0; }

    CHttpDiagAppLayer m_HttpDiagAppLayer;
    CAutoUpdateHttpHandler m_AutoUpdateHttpHandler;
    CAutoUpdateHttpContext m_AutoUpdateHttpContext;
    uint32_t m_dwUpdatePort;
    uint8_t m_bUpdateClientEnabled;
    uint8_t m_bUlvoEnabled;
    char m_szGuid[WEB_GUID_SIZE];
};
