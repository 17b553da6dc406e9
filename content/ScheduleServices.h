// What the schedule engine asks of the other subsystems: the clock, the sensors and counters,
// thermal and fan control, the display, the network, the protocols, the system manager and the
// monitor's flash and watchdog. The engine reaches them only through this class: the default
// object calls the global managers, and a test may put its own in place.
#pragma once

#include "Counter.h"

#include <cstdint>
#include <ctime>

class CScheduleServices
{
  public:
    CScheduleServices() {}
    virtual ~CScheduleServices() {}

    // Clock: wall-clock local time (1 on success), UTC seconds, the mains discipline.
    virtual int GetLocalTime(struct tm* pTime);
    virtual uint32_t GetGMTime();
    virtual void SyncClock();

    // Sensors and counters.
    virtual void Poll(uint8_t byDevice, uint32_t dwAddress, uint8_t byKind, uint8_t byData);
    // The input word of the IN condition.
    virtual uint32_t GetInputWord();
    virtual int SetLightMode(bool bAutomatic, uint8_t byLevel, bool bPercent);
    virtual void GetDirectLight();
    virtual uint16_t GetLightLevel();
    virtual int32_t GetCelsiusTemp();
    // False while the temperature sensor has given no reading (none yet, or it was lost).
    virtual bool HasTemperatureReading();
    // The light sensor's connection check, then the temperature sensor's.
    virtual void UpdateConnectionStatus();
    // Counter 1, 2 or 3, or null for any other number.
    virtual CCounter* GetCounter(uint8_t byNumber);

    // Thermal dimming and fans.
    virtual void ProcessDisplayThermals();
    virtual void UpdateFanState();

    // Display: mode changes, the mode now in force, the render loop counter.
    virtual void SetDisplayMode(uint8_t byMode, uint8_t bySub, uint8_t bySource);
    virtual uint8_t GetDisplayMode();
    virtual uint8_t GetTestPattern();
    virtual void ResetDisplayLoopCounter();

    // Network.
    virtual int PollPhy();
    virtual int GetCableLengthCode();
    // Host, user and password of the dynamic-DNS account are all set.
    virtual bool IsDynDnsConfigured();
    // The router is pinged before a dynamic-DNS check.
    virtual bool IsRouterPingConfigured();
    virtual int PingRouter();
    virtual int GetRouterAddress();
    virtual int IsDynDnsUpdateNeeded();
    virtual int DynDnsUpdate();
    virtual int DHCPRefresh();

    // Protocols: a Kest frame arrived for this unit since the last look (the flag is cleared).
    virtual bool TakeDataReceived();

    // System: the SD card's media flush when the card is ready, the automatic reboot, the debug
    // log.
    virtual void FlushCard();
    virtual void CheckAutoReboot(struct tm* pNow);
    virtual void DebugLog(const char* szText);

    // Boot monitor: flash control requests, the watchdog enable, the CAN bus start.
    virtual long FlashControl(int nRequest, long lArg1, long lArg2);
    virtual void EnableWatchdog(int nEnable);
    virtual void StartCan();
};
