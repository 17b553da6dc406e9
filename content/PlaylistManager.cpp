// The playlist manager's construction and its message timer.
#include "PlaylistManager.h"

CPlaylistManager::CPlaylistManager() : m_PlaylistMutex{}, m_MessageTimer{}, m_dwMessageTicks(0)
{
    tx_timer_create(&m_MessageTimer, "Message Timer", MessageTimerProc, (ULONG_PTR)this, 10, 10,
                    TX_NO_ACTIVATE);
}

// Timer context: counts the message's run time in tenths of a second.
void CPlaylistManager::MessageTimerProc(ULONG_PTR input)
{
    CPlaylistManager* pThis = (CPlaylistManager*)input;
    pThis->m_dwMessageTicks++;
}
