// The schedule engine: twice a second its thread evaluates every schedule entry's condition and
// performs its action. One user schedule file runs at a time (owner 0) beside the engine's own
// system entries (owner 1); once a night it checks the boot monitor's flash.
#pragma once

#include "FynXMLParser.h"
#include "Schedule.h"
#include "ScheduleEntry.h"
#include "ScheduleLoad.h"
#include "ScheduleServices.h"
#include "tx_api.h"

#include <cstdint>
#include <ctime>

#define SCHEDULE_CAPACITY 215
#define SCHEDULE_TICKS 50 // kernel ticks per schedule tick (0.5 s)
#define SCHEDULE_STACK_SIZE 2048
#define SCHEDULE_PRIORITY 12
#define SCHEDULE_EVENT_TICK 0x1u

class CScheduleManager : public CFynXMLParser
{
  public:
    CScheduleManager();
    ~CScheduleManager() override;

    // Adds the system entries and starts "Schedule Task" and "Schedule Timer"; 1, or 0 after
    // logging the kernel object that failed.
    int Initialize();

    // Runs the schedule file (a ".OSC" name: the legacy form) in place of the running one; 1
    // when it runs, 0 when it could not be loaded. A name that is not a schedule's (".FYQ",
    // ".OSC") is refused and logged, and so is a file that is not there (event type 6), one that
    // cannot be read (logged as the file framework does; the file stays as it is) and one that
    // has entries but none that can be read (each refused with an event, type 3): a run that
    // fails changes nothing, and the running schedule goes on.
    int RunSchedule(const char* szName);
    // As RunSchedule, for a legacy ".OSC" schedule in the monitor's flash.
    int RunOLDKestSchedule(const char* szName);
    // Stops the user schedule: its entries and the playlist entries the schedule added go.
    int StopSchedule();
    // The running schedule's name, empty when none runs.
    const char* GetRunningSchedule() const { return m_szRunningSchedule; }

    // Appends a copy of a schedule entry; 0 when the list is full.
    int AddEntry(unsigned char* pEntry) override;
    unsigned char* GetEntry(int nPosition) override;
    int GetFileType() override { return XML_FILE_SCHEDULE; }
    int RemoveEntry(uint8_t byPosition);

    // Schedule files read and written under the schedule's lock, which is always taken before
    // the playlist's lock and shared buffer 1.
    int FromFile(const char* szName);
    int ToFile(const char* szName, unsigned int nLimit);

    // "ScheduleManagerMutex", waiting for ever. Its holder may wait for the shared buffers, so a
    // thread never waits for it while it holds one.
    void Lock();
    void Unlock();

    // The three parts of the TIME condition against a wall-clock time.
    static int CheckTime(const CScheduleEntry* pEntry, const struct tm* pNow);
    static int CheckDate(const CScheduleEntry* pEntry, const struct tm* pNow);
    static int CheckMasks(const CScheduleEntry* pEntry, const struct tm* pNow);

    // One schedule tick, under the schedule's lock.
    void CheckSchedule();
    // Evaluates one entry's condition and performs its action. Returns 1 when the entry
    // removed itself from the list.
    int CheckScheduleEntry(CScheduleEntry* pEntry, struct tm* pNow);

    static void ScheduleThreadProc(ULONG_PTR input);
    static void ScheduleTimerProc(ULONG_PTR input);

    // The services the actions reach; null puts the global managers back.
    void SetServices(CScheduleServices* pServices);
    CScheduleServices* GetServices() { return m_pServices; }

    TX_MUTEX m_ScheduleMutex;          // "ScheduleManagerMutex", created by the application set-up
    int32_t m_nLinkState;              // the last Ethernet link poll (positive = up)
    uint32_t m_dwStartTime;            // GMT seconds at which the running schedule started or stopped
    TX_EVENT_FLAGS_GROUP m_EventFlags; // "SCHEDULE_EVENT_FLAGS"
    TX_THREAD m_ScheduleThread;        // "Schedule Task"
    TX_TIMER m_ScheduleTimer;          // "Schedule Timer"
    uint8_t m_bScheduleRunning;
    char m_szRunningSchedule[SCHEDULE_NAME_SIZE];
    uint32_t m_dwTickCount;
    uint16_t m_wNoDataCount; // ticks since the last Kest frame for this unit
    CSchedule m_Entries;
    // A schedule file being loaded, before its entries are taken on.
    CScheduleLoad m_Loaded;

    // Link-report state of the program: -1 nothing reported yet, 0 up reported, 1 down.
    static int8_t s_nLinkReport;

  private:
    int EvaluateCondition(const CScheduleEntry* pEntry);
    void RunMessage(CScheduleEntry* pEntry, bool bTrue);
    void Standby(CScheduleEntry* pEntry, bool bTrue);
    void CounterAction(CScheduleEntry* pEntry, bool bTrue);
    void LinkWatch();
    void NightlyFlashCheck(const struct tm* pNow);
    void AddSystemEntry(uint8_t byAction, uint32_t dwPeriod, uint8_t byDevice, uint32_t dwAddress);
    // 1 when the schedule file is there; otherwise logs it as missing (type 6) and gives 0.
    int ScheduleFileStored(const char* szName);
    // Loads the file beside the running schedule; once it has loaded, stops the running one and
    // runs the file's entries. 1 when it runs, 0 (nothing changed) when it could not be loaded.
    int LoadAndRun(const char* szName, bool bLegacy);
    // Copies a name into the running name; 0 when it is empty or too long for it.
    int SetRunningName(const char* szName);

    CScheduleServices* m_pServices;
};
