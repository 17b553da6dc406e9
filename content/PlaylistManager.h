// The playlist manager. This first form holds the playlist's mutex and its "Message Timer".
#pragma once

#include "tx_api.h"

#include <cstdint>

class CPlaylistManager
{
public:
    CPlaylistManager();
    virtual ~CPlaylistManager() {}

    static void MessageTimerProc(ULONG_PTR input);

    TX_MUTEX m_PlaylistMutex;
    TX_TIMER m_MessageTimer;
    uint32_t m_dwMessageTicks;
};
