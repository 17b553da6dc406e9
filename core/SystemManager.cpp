// The boot thread and the heartbeat; the SD card's readiness, whole-file reads and the
// identity file.
#include "SystemManager.h"

#include "Managers.h"
#include "card_files.h"
#include "sd_card_driver.h"
#include "mon_services.h"

#include <cstring>
#include <new>

namespace
{
constexpr ULONG kSystemStackSize = 8192;
constexpr UINT kSystemPriority = 2;
constexpr ULONG kHeartbeatTicks = 50;

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
} // namespace

CSystemManager::CSystemManager()
    : m_SystemThread{}, m_bCardMounted(0), m_dwSyncMode(0), m_bRewriteConfig(0), m_tmAutoReset{},
      m_nFrequencyDays(-1)
{
    m_tmAutoReset.tm_min = -1;
    m_tmAutoReset.tm_hour = -1;
    m_tmAutoReset.tm_mday = -1;
    m_tmAutoReset.tm_mon = -1;
    m_tmAutoReset.tm_year = -1;
    m_tmAutoReset.tm_isdst = 0;
}

void CSystemManager::Initialize()
{
    void* pStack = new (std::nothrow) uint8_t[kSystemStackSize];
    if (tx_thread_create(&m_SystemThread, "System Management Task", SystemManagerThreadProc, (ULONG_PTR)this,
                         pStack, kSystemStackSize, kSystemPriority, kSystemPriority, TX_NO_TIME_SLICE,
                         TX_AUTO_START) != TX_SUCCESS)
        g_Log.AddEntry(11, "tx_thread_create SystemManager ERROR");
}

void CSystemManager::SystemManagerThreadProc(ULONG_PTR input)
{
    CSystemManager* pThis = (CSystemManager*)input;
    // CONFIG.XML: each value goes to its owner (the factory file replaces a missing one).
    g_ConfigFile.FromFile(nullptr);
    g_Comm.Initialize();
    tx_thread_resume(&g_Comm.m_CommThread);
    pThis->SystemTask();
}

void CSystemManager::SystemTask()
{
    for (;;)
    {
        g_Display.Heartbeat();
        tx_thread_sleep(kHeartbeatTicks);
    }
}

// The card was mounted at boot and the SD logic still reports it present.
int CSystemManager::IsCardReady()
{
    return m_bCardMounted != 0 && sd_card_is_card_present() != 0 ? 1 : 0;
}

uint32_t CSystemManager::OpenFileToBuffer(const char* szName, uint8_t* pBuffer, unsigned long dwSize)
{
    if (szName == nullptr || pBuffer == nullptr || dwSize == 0)
        return 0;
    if (IsCardReady())
    {
        // A file that opens on the card decides, without falling back to the flash.
        uint32_t dwRead = 0;
        const int nResult = card_read_file(szName, pBuffer, dwSize, &dwRead);
        if (nResult != CARD_FILE_MISSING)
            return nResult == CARD_FILE_OK ? dwRead : 0;
    }
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
        return 0;
    const int32_t nLength = tfshdr_datalen(pHeader);
    if (nLength < 0 || static_cast<unsigned long>(nLength) >= dwSize)
        return 0;
    if (mon_tfsopen(szName, TFS_OPEN_COPY, pBuffer) < 0)
        return 0;
    return static_cast<uint32_t>(nLength);
}

// An identity is five groups of 8, 4, 4, 4 and 12 hexadecimal digits joined by "-"; any other
// text is refused, so that nothing but an identity reaches GUID.DAT and the web services'
// request headers.
int CSystemManager::WriteGUID(const char* szGuid)
{
    if (szGuid == nullptr || strnlen(szGuid, GUID_LENGTH + 1) != GUID_LENGTH)
        return 0;
    for (int i = 0; i < GUID_LENGTH; i++)
    {
        const bool bDash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (bDash ? szGuid[i] != '-' : !IsHexDigit(szGuid[i]))
            return 0;
    }
    m_bRewriteConfig = 1;
    mon_tfsadd("GUID.DAT", nullptr, "", reinterpret_cast<const unsigned char*>(szGuid), GUID_LENGTH);
    return 1;
}
