// Helpers of the playlist and schedule tests: the boot monitor on a scratch state folder (its
// flash and real-time clock in virtual time), the kernel objects the managers use, running
// firmware code in a kernel thread, flash files, the event log and Python references.
#pragma once

#include "ScheduleServices.h"
#include "file_tools.h"
#include "firmware_state.h"
#include "scratch_monitor.h"
#include "mon_services.h"
#include "process_tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace content_test
{

// 12:00:00 on Monday 3 June 2024 (UTC, and local standard time with a zone offset of 0).
constexpr int64_t kEpoch = 1717416000;

class ContentTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs the job in a kernel thread and advances virtual time until it has finished.
    static bool RunInThread(const std::function<void()>& job, uint64_t max_ticks = 100000);
    static void Advance(uint64_t ticks);
    // Sets the real-time clock (local standard time).
    static void SetClock(int year, int month, int day, int hour, int minute, int second);

    std::string m_dir;
    testsupport::ScratchMonitor m_monitor;
};

// Flash files.
using testsupport::FlashFile;
using testsupport::PutFlashFile;
inline bool FlashHas(const char* szName)
{
    return mon_tfsstat(szName) != nullptr;
}

// Event-log entries of this type and text among the newest.
using testsupport::LogCount;
using testsupport::LogSize;

// Output lines of `python3 tests/unit/content/<script> <args...>`.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& args)
{
    return testsupport::RunPython("unit/content/" + script, args);
}
using testsupport::ToHex;

// Services that record what the schedule engine asks for; the clock and inputs are set by the
// test.
class RecordingServices : public CScheduleServices
{
  public:
    int GetLocalTime(struct tm* pTime) override;
    uint32_t GetGMTime() override { return gmt; }
    void SyncClock() override { Note("SyncClock"); }
    void Poll(uint8_t byDevice, uint32_t dwAddress, uint8_t byKind, uint8_t byData) override;
    uint32_t GetInputWord() override { return inputWord; }
    int SetLightMode(bool bAutomatic, uint8_t byLevel, bool bPercent) override;
    void GetDirectLight() override { Note("GetDirectLight"); }
    uint16_t GetLightLevel() override { return lightLevel; }
    int32_t GetCelsiusTemp() override { return celsius; }
    bool HasTemperatureReading() override { return hasTemperature; }
    void UpdateConnectionStatus() override { Note("UpdateConnectionStatus"); }
    CCounter* GetCounter(uint8_t byNumber) override;
    void ProcessDisplayThermals() override { Note("ProcessDisplayThermals"); }
    void UpdateFanState() override { Note("UpdateFanState"); }
    void SetDisplayMode(uint8_t byMode, uint8_t bySub, uint8_t bySource) override;
    uint8_t GetDisplayMode() override { return mode; }
    uint8_t GetTestPattern() override { return pattern; }
    void ResetDisplayLoopCounter() override { loopResets++; }
    int PollPhy() override { return phy; }
    int GetCableLengthCode() override { return cableCode; }
    bool IsDynDnsConfigured() override { return dynDns; }
    bool IsRouterPingConfigured() override { return routerPing; }
    int PingRouter() override;
    int GetRouterAddress() override;
    int IsDynDnsUpdateNeeded() override;
    int DynDnsUpdate() override;
    int DHCPRefresh() override;
    bool TakeDataReceived() override;
    void FlushCard() override { Note("FlushCard"); }
    void CheckAutoReboot(struct tm* pNow) override;
    void DebugLog(const char* szText) override { debug.push_back(szText); }
    long FlashControl(int nRequest, long lArg1, long lArg2) override;
    void EnableWatchdog(int nEnable) override { Note("EnableWatchdog " + std::to_string(nEnable)); }
    void StartCan() override { Note("StartCan"); }

    void Note(const std::string& s) { calls.push_back(s); }
    int Count(const std::string& s) const;
    void Clear()
    {
        calls.clear();
        debug.clear();
    }

    struct tm now = {};
    uint32_t gmt = static_cast<uint32_t>(kEpoch);
    uint32_t inputWord = 0;
    uint16_t lightLevel = 65535;
    int32_t celsius = 0;
    bool hasTemperature = true;
    CCounter counters[3];
    uint8_t mode = 0;
    uint8_t pattern = 0;
    int phy = 1;
    int cableCode = 0;
    bool dynDns = false;
    bool routerPing = false;
    int pingResult = 1;
    int updateNeeded = 0;
    bool dataReceived = false;
    std::map<int, long> flash; // FlashControl answers by request
    int loopResets = 0;
    std::vector<std::string> calls;
    std::vector<std::string> debug;
};

} // namespace content_test
