// The system manager: the boot thread "System Management Task" and the heartbeat. This first
// form reads the configuration, starts the serial ports and then beats the heartbeat every 50
// ticks; it answers whether the SD card is ready and reads whole files for other parts.
#pragma once

#include "tx_api.h"

#include <cstdint>
#include <ctime>

#define GUID_LENGTH 36

class CSystemManager
{
  public:
    CSystemManager();
    virtual ~CSystemManager() {}

    // Creates the boot thread.
    void Initialize();
    static void SystemManagerThreadProc(ULONG_PTR input);
    // The heartbeat for ever.
    void SystemTask();

    // 1 when the SD card was mounted at boot and is still present, else 0.
    int IsCardReady();
    // Reads a whole file from the SD card when it is ready (and the file opens there), else from
    // the monitor's flash; returns its size, or 0 when it is missing or not smaller than dwSize.
    uint32_t OpenFileToBuffer(const char* szName, uint8_t* pBuffer, unsigned long dwSize);
    // Stores a 36-character identity as "GUID.DAT" and marks the configuration for rewriting;
    // 1 when stored, 0 (nothing changed) for any text that is not an identity.
    int WriteGUID(const char* szGuid);
    // Restarts the controller when the automatic-reboot time has come; pNow is the local wall
    // time (least form: the automatic reboot is not checked yet).
    int CheckAutoReboot(struct tm* pNow)
    {
        (void)pNow;
        return 0;
    }

    TX_THREAD m_SystemThread;
    uint8_t m_bCardMounted;   // 1 once the SD card's media was opened at boot
    uint32_t m_dwSyncMode;    // CONFIG.XML "sdmode": 1 flash-to-SD first, 2 no mirroring, 10 no card
    uint8_t m_bRewriteConfig; // CONFIG.XML supplied a new identity
    struct tm m_tmAutoReset;  // the automatic-reboot reference time (CONFIG.XML "AUTORESET")
    int32_t m_nFrequencyDays; // the automatic-reboot interval in days; -1 = off
};
