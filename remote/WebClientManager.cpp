// The web-client manager: start-up of the clients and the SNTP client.
#include "WebClientManager.h"

#include "Managers.h"
#include "tcp_client.h"

#include <cstdlib>

namespace
{
// These flags belong to the program, not to an object, so the one-time steps run once even if
// several managers exist.
uint8_t s_bAutoUpdaterInit = 1; // cleared by the first initialisation of the update client
uint8_t s_bMutexInit = 1;       // cleared when "http mutex" is created
uint8_t s_bUlvoInit = 1;        // cleared by the first initialisation of the diagnostics client
} // namespace

void CWebClientManager::Init_DiagHttp_Mutex()
{
    if (s_bMutexInit == 0)
        return;
    s_bMutexInit = 0;
    tx_mutex_create(&http_mutex, const_cast<CHAR*>("http mutex"), TX_NO_INHERIT);
}

void CWebClientManager::Init_ULVO_Services()
{
    if (s_bUlvoInit == 0)
        return;
    s_bUlvoInit = 0;
    // The mutex and the stack memory are set up before the client's Initialize. The allocated
    // block is handed to the client and not freed by this class.
    Init_DiagHttp_Mutex();
    m_HttpDiagAppLayer.SetMemArea(static_cast<unsigned char*>(malloc(DIAG_THREAD_STACK)));
    m_HttpDiagAppLayer.Initialize(nullptr, nullptr);
}

void CWebClientManager::Start_ULVO_Services()
{
    m_HttpDiagAppLayer.Run();
}

void CWebClientManager::SetGuid(const char* szGuid)
{
    if (szGuid == nullptr)
        return;
    // Clearing first and copying at most 36 characters keeps the text terminated. Both clients are
    // given the member copy, not the caller's pointer.
    memset(m_szGuid, 0, sizeof m_szGuid);
    strncpy(m_szGuid, szGuid, sizeof m_szGuid - 1);
    m_AutoUpdateHttpContext.UseDataCollectorId(m_szGuid);
    m_HttpDiagAppLayer.SetGUID(m_szGuid);
}

// The enable flags must be set before this call, because a client that is off here is not set up,
// while StartServices looks only at the flags.
void CWebClientManager::Initialize()
{
    if (m_bUlvoEnabled != 0)
        Init_ULVO_Services();
    if (m_bUpdateClientEnabled != 0)
        Init_AutoUpdater_Services();
    Init_SNTP_Services();
}

void CWebClientManager::StartServices()
{
    if (m_bUlvoEnabled != 0)
        Start_ULVO_Services();
    if (m_bUpdateClientEnabled != 0)
        Start_AutoUpdater_Services();
}

void CWebClientManager::Init_AutoUpdater_Services()
{
    if (s_bAutoUpdaterInit == 0)
        return;
    s_bAutoUpdaterInit = 0;
    // StartServices reads the same flag later, so a failure here also keeps Run from being called.
    if (m_AutoUpdateHttpHandler.Initialize() == 0)
        m_bUpdateClientEnabled = 0; // a client without its thread is never started
}

void CWebClientManager::Start_AutoUpdater_Services()
{
    m_AutoUpdateHttpHandler.Run();
}

// Unlike the two clients, this has no one-time guard and calls Run during Initialize, not in
// StartServices.
void CWebClientManager::Init_SNTP_Services()
{
    CClock& clock = g_Peripheral.m_Clock;
    if (clock.m_bSNTPEnabled != 0 && clock.m_szTimeServer1[0] != 0)
        clock.m_SNTPClient.Run();
}

// The port and timeout methods keep no copy here; they pass straight to tcp_client, so a change
// made through one manager holds for all of them.
uint32_t CWebClientManager::GetLowPort()
{
    return tcp_client_get_port_low();
}
uint32_t CWebClientManager::GetHighPort()
{
    return tcp_client_get_port_high();
}
void CWebClientManager::SetLowPort(uint32_t dwPort)
{
    tcp_client_set_port_low(dwPort);
}
void CWebClientManager::SetHighPort(uint32_t dwPort)
{
    tcp_client_set_port_high(dwPort);
}
uint32_t CWebClientManager::GetHttpTimeout()
{
    return tcp_client_get_timeout();
}
void CWebClientManager::SetHttpTimeout(uint32_t dwSeconds)
{
    tcp_client_set_timeout(dwSeconds);
}
