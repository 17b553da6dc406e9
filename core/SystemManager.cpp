// The boot thread and the heartbeat.
#include "SystemManager.h"

#include "Managers.h"

#include <new>

namespace
{
constexpr ULONG kSystemStackSize = 8192;
constexpr UINT kSystemPriority = 2;
constexpr ULONG kHeartbeatTicks = 50;
} // namespace

CSystemManager::CSystemManager() : m_SystemThread{} {}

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
