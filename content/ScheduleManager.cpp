// The schedule engine: its thread and timer, the system entries, running and stopping schedule
// files, and the evaluation of every entry's condition and action at each schedule tick.
#include "ScheduleManager.h"

#include "Managers.h"
#include "name_suffix.h"
#include "startup.h"

#include <cstdio>
#include <cstring>

// Drives a list of condition and action entries at a fixed tick. The timer callback sets an event
// flag, the schedule thread waits for it, and CheckSchedule walks the list, letting each entry's
// condition start, hold or end its action. System entries and those of the running schedule file
// share that list; the file's are skipped while m_bScheduleRunning is 0. LoadAndRun reads a file
// into m_Loaded first, then stops the old schedule and copies the new entries over. The schedule
// lock is taken before the playlist's lock.
int8_t CScheduleManager::s_nLinkReport = -1;

namespace
{

CScheduleServices s_DefaultServices;

// A schedule file's own names: ".FYQ" (in any case, as the card keeps names) and the legacy
// ".OSC". Anything else named as a schedule is refused before the file framework could replace
// it with an empty schedule.
bool IsScheduleName(const char* s)
{
    return NameEndsWithAnyCase(s, ".FYQ") || NameEndsWith(s, ".OSC");
}

// The nightly flash check runs from 02:05:00 to 02:05:03.
const int kFlashCheckHour = 2;
const int kFlashCheckMinute = 5;
const int kFlashCheckLastSecond = 3;

} // namespace

CScheduleManager::CScheduleManager()
    : m_ScheduleMutex{}, m_nLinkState(0),
      m_dwStartTime(0), m_EventFlags{}, m_ScheduleThread{}, m_ScheduleTimer{}, m_bScheduleRunning(0),
      m_dwTickCount(0), m_wNoDataCount(0), m_Entries(SCHEDULE_CAPACITY), m_Loaded(SCHEDULE_CAPACITY),
      m_pServices(&s_DefaultServices)
{
    memset(m_szRunningSchedule, 0, sizeof m_szRunningSchedule);
}

CScheduleManager::~CScheduleManager() {}

void CScheduleManager::SetServices(CScheduleServices* pServices)
{
    // Null brings back the default services, so the engine can use m_pServices unchecked.
    m_pServices = pServices != nullptr ? pServices : &s_DefaultServices;
}

// A ThreadX mutex may be taken again by the thread that holds it. LoadAndRun relies on this when
// it calls StopSchedule; each Lock needs its own Unlock.
void CScheduleManager::Lock()
{
    tx_mutex_get(&m_ScheduleMutex, TX_WAIT_FOREVER);
}

void CScheduleManager::Unlock()
{
    tx_mutex_put(&m_ScheduleMutex);
}

int CScheduleManager::FromFile(const char* szName)
{
    // The lock spans the whole read, so a tick cannot evaluate a partly read list.
    Lock();
    const int nResult = CFynXMLParser::FromFile(szName);
    Unlock();
    return nResult;
}

int CScheduleManager::ToFile(const char* szName, unsigned int nLimit)
{
    Lock();
    const int nResult = CFynXMLParser::ToFile(szName, nLimit);
    Unlock();
    return nResult;
}

// Builds a periodic entry on the stack, of which the list keeps a copy. dwPeriod counts ticks of
// 0.5 s: 10 is 5 s, 600 is 5 minutes and 28800 is four hours. Device and address are stored for
// polls alone, as they share a union with the other actions' parameters.
void CScheduleManager::AddSystemEntry(uint8_t byAction, uint32_t dwPeriod, uint8_t byDevice,
                                      uint32_t dwAddress)
{
    CScheduleEntry entry;
    entry.m_byOwner = SCHEDULE_OWNER_SYSTEM;
    entry.m_byAction = byAction;
    entry.m_byCondition = SCHEDULE_COND_FRQ;
    entry.m_Condition.dwPeriod = dwPeriod;
    if (byAction == SCHEDULE_ACT_POLL)
    {
        entry.m_Action.Poll.byDevice = byDevice;
        entry.m_Action.Poll.dwAddress = dwAddress;
    }
    AddEntry(reinterpret_cast<unsigned char*>(&entry));
}

// The order matters: the entries and the event flags are there before the thread starts, because
// it may run at once and waits on those flags. The timer, which sets them, comes last.
int CScheduleManager::Initialize()
{
    AddSystemEntry(SCHEDULE_ACT_POLL, 10, 1, 0x42101);
    AddSystemEntry(SCHEDULE_ACT_POLL, 10, 2, 0x42002);
    AddSystemEntry(SCHEDULE_ACT_POLL, 20, 3, 0x42801);
    AddSystemEntry(SCHEDULE_ACT_POLL, 10, 4, 0x42901);
    AddSystemEntry(SCHEDULE_ACT_THERMAL, 2, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_LIGHT_SAMPLE, 10, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_LINK_WATCH, 3, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_MEDIA_FLUSH, 40, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_CLOCK_SYNC, 600, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_SENSOR_CHECK, 600, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_FAN_STATE, 10, 0, 0);
    AddSystemEntry(SCHEDULE_ACT_AUTO_REBOOT, 110, 0, 0);
    if (m_pServices->IsDynDnsConfigured())
        AddSystemEntry(SCHEDULE_ACT_DYNDNS, 28800, 0, 0);

    if (tx_event_flags_create(&m_EventFlags, "SCHEDULE_EVENT_FLAGS") != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_event_flags_create SCHEDULE ERROR");
        return 0;
    }
    void* pStack = nullptr;
    if (tx_byte_allocate(&g_BytePool, &pStack, SCHEDULE_STACK_SIZE, TX_NO_WAIT) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_byte_allocate SCHEDULE ERROR");
        return 0;
    }
    if (tx_thread_create(&m_ScheduleThread, "Schedule Task", ScheduleThreadProc, (ULONG_PTR)this, pStack,
                         SCHEDULE_STACK_SIZE, SCHEDULE_PRIORITY, SCHEDULE_PRIORITY, TX_NO_TIME_SLICE,
                         TX_AUTO_START) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_thread_create SCHEDULE ERROR");
        return 0;
    }
    if (tx_timer_create(&m_ScheduleTimer, "Schedule Timer", ScheduleTimerProc, (ULONG_PTR)this,
                        SCHEDULE_TICKS, SCHEDULE_TICKS, TX_AUTO_ACTIVATE) != TX_SUCCESS)
    {
        g_Log.AddEntry(11, "tx_timer_create SCHEDULE ERROR");
        return 0;
    }
    return 1;
}

// Timer context: only the tick flag is set.
void CScheduleManager::ScheduleTimerProc(ULONG_PTR input)
{
    CScheduleManager* pThis = reinterpret_cast<CScheduleManager*>(input);
    // Setting a flag that is still set changes nothing, so ticks that pass during a long
    // evaluation merge into one. m_dwTickCount therefore counts passes, not elapsed time.
    tx_event_flags_set(&pThis->m_EventFlags, SCHEDULE_EVENT_TICK, TX_OR);
}

void CScheduleManager::ScheduleThreadProc(ULONG_PTR input)
{
    CScheduleManager* pThis = reinterpret_cast<CScheduleManager*>(input);
    CScheduleServices* pServices = pThis->m_pServices;
    pServices->StartCan();
    pServices->Poll(2, 0x42002, 2, 0);
    pServices->Poll(1, 0x42101, 2, 0);
    pServices->GetDirectLight();
    for (;;)
    {
        ULONG dwActual = 0;
        // TX_OR_CLEAR removes the flag as the wait ends; otherwise the next wait would return at
        // once.
        if (tx_event_flags_get(&pThis->m_EventFlags, SCHEDULE_EVENT_TICK, TX_OR_CLEAR, &dwActual,
                               TX_WAIT_FOREVER) != TX_SUCCESS)
            continue;
        pThis->m_pServices->ResetDisplayLoopCounter();
        pThis->CheckSchedule();
    }
}

int CScheduleManager::SetRunningName(const char* szName)
{
    // The limit of 111 tells a name that fits from one too long: 110 characters give 110, anything
    // longer gives 111 and is refused with the old name still in place.
    const size_t n = strnlen(szName, SCHEDULE_NAME_SIZE);
    if (n == 0 || n > SCHEDULE_NAME_LENGTH)
        return 0;
    memset(m_szRunningSchedule, 0, sizeof m_szRunningSchedule);
    memcpy(m_szRunningSchedule, szName, n);
    return 1;
}

int CScheduleManager::RunSchedule(const char* szName)
{
    if (szName == nullptr)
        return 0;
    // A legacy schedule is converted, not parsed.
    if (NameEndsWith(szName, ".OSC"))
        return RunOLDKestSchedule(szName);
    if (szName[0] == '\0' || strnlen(szName, SCHEDULE_NAME_SIZE) > SCHEDULE_NAME_LENGTH)
        return 0;
    if (!IsScheduleName(szName))
    {
        char szText[LOG_TEXT_LENGTH + 1];
        // The fixed text takes 15 characters, so the shortened name completes a line that fits the
        // buffer.
        snprintf(szText, sizeof szText, "NOT A SCHEDULE %.*s", LOG_TEXT_LENGTH - 15, szName);
        g_Log.AddEntry(3, szText);
        return 0;
    }
    if (!ScheduleFileStored(szName))
        return 0;
    return LoadAndRun(szName, false);
}

int CScheduleManager::RunOLDKestSchedule(const char* szName)
{
    // RunSchedule hands legacy names over before its own tests for empty and overlong names, so
    // they are made here.
    if (szName == nullptr || szName[0] == '\0' || strnlen(szName, SCHEDULE_NAME_SIZE) > SCHEDULE_NAME_LENGTH)
        return 0;
    if (!ScheduleFileStored(szName))
        return 0;
    return LoadAndRun(szName, true);
}

int CScheduleManager::LoadAndRun(const char* szName, bool bLegacy)
{
    // The schedule's lock first: the file's entries arrive under shared buffer 1, and actions
    // that run meanwhile take the playlist's lock and then shared buffer 1.
    Lock();
    // The file loads beside the running schedule, which stops only once the file has loaded:
    // a file that cannot be loaded changes nothing.
    if (!m_Loaded.Load(szName, bLegacy))
    {
        Unlock();
        return 0;
    }
    // The stop must come before the copying, since it removes all user-owned entries, and before
    // SetRunningName, since it clears the name and the running flag. System entries stay, and the
    // file's entries are appended behind them.
    StopSchedule();
    // A list too full for the whole file runs with the entries that fit.
    for (int i = 0; i < m_Loaded.GetSize(); i++)
        m_Entries.AddEntry(reinterpret_cast<unsigned char*>(m_Loaded.GetScheduleEntry(i)));
    m_Loaded.SetCounterActivations();
    m_Loaded.RemoveAllEntries();
    // A legacy schedule keeps the start time its stop gave.
    if (!bLegacy)
        m_dwStartTime = m_pServices->GetGMTime();
    // Both callers have already refused empty names and names over 110 characters, so the result
    // is not needed.
    SetRunningName(szName);
    m_bScheduleRunning = 1;
    g_Log.AddEntry(4, m_szRunningSchedule);
    Unlock();
    return 1;
}

int CScheduleManager::ScheduleFileStored(const char* szName)
{
    // A run of a file that is not there is refused before anything changes: the running
    // schedule runs on, and no empty file is made under the name.
    if (IsFileStored(szName))
        return 1;
    g_Log.AddEntry(6, szName);
    return 0;
}

// Also serves as a step of LoadAndRun, under the lock held there. With no running name nothing is
// logged, but the time is still recorded and the entries are still removed.
int CScheduleManager::StopSchedule()
{
    Lock();
    m_bScheduleRunning = 0;
    if (m_szRunningSchedule[0] != '\0')
        g_Log.AddEntry(5, m_szRunningSchedule);
    m_dwStartTime = m_pServices->GetGMTime();
    memset(m_szRunningSchedule, 0, sizeof m_szRunningSchedule);
    m_Entries.RemoveAllOwnerEntries(SCHEDULE_OWNER_USER);

    // The playlist entries the schedule added go too (schedule lock, then the playlist's).
    g_PlaylistManager.Lock();
    const CPlaylistEntry* pRotating =
        reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(PLAYLIST_ROTATING_INDEX));
    if (pRotating != nullptr && pRotating->m_byOwn == 1)
    {
        // Name and id are copied first, because RemoveEntry may alter the entry that pRotating
        // points to while it still needs them.
        const CPlaylistEntry copy = *pRotating;
        g_PlaylistManager.RemoveEntry(copy.m_szName, copy.m_dwId, true);
    }
    // The index passes entries that stay and holds still after a removal, when the next entry
    // takes the freed place. With schedule entries at 0 and 1, removing the first brings the
    // second to 0, where the same index finds it.
    for (int i = 0;;)
    {
        const CPlaylistEntry* pEntry = reinterpret_cast<const CPlaylistEntry*>(g_PlaylistManager.GetEntry(i));
        if (pEntry == nullptr)
            break;
        if (pEntry->m_byOwn != 1)
        {
            i++;
            continue;
        }
        const CPlaylistEntry copy = *pEntry;
        const PlaylistResult eRemoved = g_PlaylistManager.RemoveEntry(copy.m_szName, copy.m_dwId, true);
        // An entry that was not removed is passed over; otherwise the loop would meet it again
        // without end.
        if (eRemoved == PlaylistResult::NotChanged)
            i++;
    }
    g_PlaylistManager.Unlock();
    Unlock();
    return 1;
}

int CScheduleManager::AddEntry(unsigned char* pEntry)
{
    Lock();
    const int nResult = m_Entries.AddEntry(pEntry);
    Unlock();
    return nResult;
}

unsigned char* CScheduleManager::GetEntry(int nPosition)
{
    // The lock covers the lookup alone, not the caller's later use of the pointer.
    Lock();
    unsigned char* pEntry = m_Entries.GetEntry(nPosition);
    Unlock();
    return pEntry;
}

int CScheduleManager::RemoveEntry(uint8_t byPosition)
{
    Lock();
    const int nResult = m_Entries.RemoveEntry(byPosition);
    Unlock();
    return nResult;
}

// Compares minutes since midnight, both ends included. From 08:00 to 17:30 is 480 to 1050, so the
// window holds through 17:30:59.
int CScheduleManager::CheckTime(const CScheduleEntry* pEntry, const struct tm* pNow)
{
    const SCHEDULE_TIME_PARAMS& t = pEntry->m_Condition.Time;
    const int nNow = pNow->tm_hour * 60 + pNow->tm_min;
    const int nStart = t.byStartHour * 60 + t.byStartMinute;
    const int nStop = t.byStopHour * 60 + t.byStopMinute;
    return (nNow >= nStart && nNow <= nStop) ? 1 : 0;
}

// Dates are judged apart from the time of day: 1 to 5 March with 08:00 to 10:00 means that window
// on each of the five days, not one long span.
int CScheduleManager::CheckDate(const CScheduleEntry* pEntry, const struct tm* pNow)
{
    const SCHEDULE_TIME_PARAMS& t = pEntry->m_Condition.Time;
    // Year, then month, then day, as one number.
    const int64_t nNow = (static_cast<int64_t>(pNow->tm_year) * 12 + pNow->tm_mon) * 32 + pNow->tm_mday;
    // The factor 32 exceeds the highest day, so months do not overlap: 31 January 2024 is (124 *
    // 12 + 0) * 32 + 31 = 47647 and 1 February is 47649.
    const int64_t nStart = (static_cast<int64_t>(t.byStartYear) * 12 + t.byStartMonth) * 32 + t.byStartDay;
    const int64_t nStop = (static_cast<int64_t>(t.byStopYear) * 12 + t.byStopMonth) * 32 + t.byStopDay;
    return (nNow >= nStart && nNow <= nStop) ? 1 : 0;
}

// All three masks must have their bit set, so an empty mask matches no day. Sunday 1 March tests
// weekday bit 0, day bit 0 and month bit 2.
int CScheduleManager::CheckMasks(const CScheduleEntry* pEntry, const struct tm* pNow)
{
    const SCHEDULE_TIME_PARAMS& t = pEntry->m_Condition.Time;
    // Keeps the shifts below within 0 to 30. It also turns away a time still zeroed by
    // CheckSchedule, whose day of the month is 0.
    if (pNow->tm_wday < 0 || pNow->tm_wday > 6 || pNow->tm_mday < 1 || pNow->tm_mday > 31 ||
        pNow->tm_mon < 0 || pNow->tm_mon > 11)
        return 0;
    return ((t.byWeekdayMask & (1u << pNow->tm_wday)) != 0 &&
            (t.dwDayOfMonthMask & (1u << (pNow->tm_mday - 1))) != 0 &&
            (t.wMonthMask & (1u << pNow->tm_mon)) != 0)
               ? 1
               : 0;
}

void CScheduleManager::NightlyFlashCheck(const struct tm* pNow)
{
    if (pNow->tm_hour != kFlashCheckHour || pNow->tm_min != kFlashCheckMinute ||
        pNow->tm_sec > kFlashCheckLastSecond)
        return;
    // The flash queries sit between the two EnableWatchdog calls, so a new way out of this block
    // must still reach the second one.
    m_pServices->EnableWatchdog(0);
    static const char kSystemFilesPrefix[] = "//SF/";
    const bool bNearlyFull =
        m_pServices->FlashControl(10, 0, 0) < 2000000 && m_pServices->FlashControl(3, 0, 0) > 500000;
    const bool bManySystemFiles =
        m_pServices->FlashControl(20, reinterpret_cast<long>(kSystemFilesPrefix), 0) > 1000;
    if (bNearlyFull || bManySystemFiles)
        m_pServices->SetDisplayMode(3, 0, 0);
    m_pServices->EnableWatchdog(255);
}

void CScheduleManager::CheckSchedule()
{
    Lock();
    struct tm now;
    memset(&now, 0, sizeof now);
    // Read once per pass, so the entries are all judged against the same moment however long the
    // actions take.
    m_pServices->GetLocalTime(&now);
    NightlyFlashCheck(&now);

    // Counted before the entries are judged, so the first pass is 1. At 0 each non-zero period
    // would divide evenly and the periodic entries would all fire at once.
    m_dwTickCount++;
    // The count stops at 65535, about nine hours of ticks, instead of wrapping to 0, which would
    // end a no-data condition while data is still missing.
    if (m_pServices->TakeDataReceived())
        m_wNoDataCount = 0;
    else if (m_wNoDataCount < 0xFFFF)
        m_wNoDataCount++;

    // An entry that removes itself lets the next one move into its place, which then waits for
    // the next tick.
    for (int i = 0; i < m_Entries.GetSize(); i++)
        CheckScheduleEntry(m_Entries.GetScheduleEntry(i), &now);
    Unlock();
}

int CScheduleManager::EvaluateCondition(const CScheduleEntry* pEntry)
{
    const SCHEDULE_CONDITION_PARAMS& c = pEntry->m_Condition;
    switch (pEntry->m_byCondition)
    {
    case SCHEDULE_COND_IN:
    {
        if (c.In.byPort < 1 || c.In.byPort > 32)
            return 0;
        // Port 1 is bit 0. The bit must lie between low and high: 1 and 1 means input on, 0 and 0
        // means off, low 0 with high 1 holds either way.
        const uint32_t dwBit = (m_pServices->GetInputWord() >> (c.In.byPort - 1)) & 1u;
        return (c.In.byLow <= dwBit && dwBit <= c.In.byHigh) ? 1 : 0;
    }
    case SCHEDULE_COND_FRQ:
        // A period of 10 is true on passes 10, 20 and 30 and false in between. Zero is tested
        // first to keep it out of the modulo.
        return (c.dwPeriod != 0 && m_dwTickCount % c.dwPeriod == 0) ? 1 : 0;
    case SCHEDULE_COND_CCMP:
    {
        const CCounter* pCounter = m_pServices->GetCounter(c.byCounter);
        return (pCounter != nullptr && pCounter->m_bFinished != 0) ? 1 : 0;
    }
    case SCHEDULE_COND_ALW:
        return 1;
    case SCHEDULE_COND_CTO:
        return m_wNoDataCount >= c.dwLimit ? 1 : 0;
    default:
        return 0;
    }
}

// m_byState turns the condition into edges: the message is inserted as the condition becomes true
// and removed as it ends. The id is kept in the entry so that the removal names the same playlist
// entry.
void CScheduleManager::RunMessage(CScheduleEntry* pEntry, bool bTrue)
{
    SCHEDULE_MESSAGE_PARAMS& m = pEntry->m_Action.Message;
    if (bTrue && pEntry->m_byState == 0)
    {
        if (pEntry->m_byAction == SCHEDULE_ACT_BLR)
            g_PlaylistManager.RemoveAllEntries();
        const PlaylistInsertResult inserted = g_PlaylistManager.InsertEntry(
            m.szName, m.byOpt, 1, m.byPr, m.byMode, m.byPosition, m.byNrt, m.byRot, m.dwDuration);
        m.dwId = inserted.dwId;
        // Without an id the state stays 0, so the next pass tries again while the condition holds.
        if (m.dwId != 0)
            pEntry->m_byState = 1;
    }
    else if (!bTrue && pEntry->m_byState == 1)
    {
        // With a periodic condition the message stays: each firing adds it again.
        if (pEntry->m_byCondition != SCHEDULE_COND_FRQ)
            g_PlaylistManager.RemoveEntry(m.szName, m.dwId, true);
        // A period of 2 or more ticks is false on the pass after it fired, which leads here and
        // arms the entry for its next firing.
        pEntry->m_byState = 0;
    }
}

// Mode and test pattern must be saved before the switch to mode 1 replaces them. If the display
// was already in mode 1, that is what gets restored, and it stays there.
void CScheduleManager::Standby(CScheduleEntry* pEntry, bool bTrue)
{
    SCHEDULE_STANDBY_PARAMS& s = pEntry->m_Action.Standby;
    if (bTrue && pEntry->m_byState == 0)
    {
        s.byMode = m_pServices->GetDisplayMode();
        s.byTestPattern = m_pServices->GetTestPattern();
        m_pServices->SetDisplayMode(1, 0, 0);
        pEntry->m_byState = 1;
    }
    else if (!bTrue && pEntry->m_byState == 1)
    {
        // The display returns to the mode it had before, unless something else changed the
        // mode during the standby.
        if (m_pServices->GetDisplayMode() == 1)
            m_pServices->SetDisplayMode(s.byMode, s.byTestPattern, 0);
        pEntry->m_byState = 0;
    }
}

// Increment, start and stop act on each pass on which the condition holds, not just when it turns
// true; a periodic condition spaces them out. m_byState is not reset when the condition ends, so
// the steps it guards run once per entry.
void CScheduleManager::CounterAction(CScheduleEntry* pEntry, bool bTrue)
{
    SCHEDULE_COUNTER_PARAMS& c = pEntry->m_Action.Counter;
    CCounter* pCounter = m_pServices->GetCounter(c.byCounter);
    if (pCounter == nullptr || !bTrue)
        return;
    switch (pEntry->m_byAction)
    {
    case SCHEDULE_ACT_CINC:
        if (pEntry->m_byCondition == SCHEDULE_COND_FRQ && pEntry->m_byState == 0)
        {
            pCounter->Init();
            pEntry->m_byState = 1;
        }
        pCounter->Increment();
        break;
    case SCHEDULE_ACT_CSRT:
        pCounter->Start(c.byRestart != 0);
        break;
    case SCHEDULE_ACT_CSTP:
        pCounter->m_bRunning = 0;
        break;
    case SCHEDULE_ACT_CSET:
        if (pEntry->m_byState == 0)
        {
            pCounter->Set(c.nIncrement, c.nStart, c.nEnd, c.byFlags, c.wRtdOffset);
            pEntry->m_byState = 1; // once for the life of the entry
        }
        break;
    default:
        break;
    }
}

// s_nLinkReport is the last state reported: -1 none yet, 0 up, 1 down. Text is written on a
// change, so results 1, 1, 0, 0 give one up and one down report, and a new error code while the
// link is down adds none. m_nLinkState is renewed on each call for the DynDNS action.
void CScheduleManager::LinkWatch()
{
    const int nResult = m_pServices->PollPhy();
    m_nLinkState = nResult;
    char szLine[80];
    if (nResult > 0)
    {
        if (s_nLinkReport == 1 || s_nLinkReport == -1)
        {
            s_nLinkReport = 0;
            m_pServices->DebugLog("Ethernet Link Up\r\n");
            snprintf(szLine, sizeof szLine, "Estimated Cable Length (resolution 10m) %dm\r\n\r\n",
                     m_pServices->GetCableLengthCode() * 10);
            m_pServices->DebugLog(szLine);
        }
        return;
    }
    if (s_nLinkReport == 0 || s_nLinkReport == -1)
    {
        s_nLinkReport = 1;
        m_pServices->DebugLog("\r\n");
        switch (nResult)
        {
        case -1:
            m_pServices->DebugLog("Ethernet Link Down - ERROR reading phy\r\n");
            break;
        case -2:
            m_pServices->DebugLog("Ethernet Link Down - ERROR during auto-negotiation\r\n");
            break;
        case -3:
            m_pServices->DebugLog("Ethernet Link Down - not initialized yet\r\n");
            break;
        default:
            m_pServices->DebugLog("Ethernet Link Down\r\n");
            break;
        }
    }
}

// Passes a false condition on to the action as well, because latching actions need it to undo or
// re-arm themselves. Returns 1 when the entry has removed itself, otherwise 0.
int CScheduleManager::CheckScheduleEntry(CScheduleEntry* pEntry, struct tm* pNow)
{
    if (pEntry == nullptr)
        return 0;
    // User entries are skipped before their condition is judged, and their state stays as it was;
    // system entries go on.
    if (m_bScheduleRunning == 0 && pEntry->m_byOwner == SCHEDULE_OWNER_USER)
        return 0;
    bool bTrue;
    if (pEntry->m_byCondition == SCHEDULE_COND_TIME)
        bTrue = CheckTime(pEntry, pNow) && CheckDate(pEntry, pNow) && CheckMasks(pEntry, pNow);
    else
        bTrue = EvaluateCondition(pEntry) != 0;

    switch (pEntry->m_byAction)
    {
    case SCHEDULE_ACT_MS:
    case SCHEDULE_ACT_BLR:
        RunMessage(pEntry, bTrue);
        break;
    case SCHEDULE_ACT_DIM:
        // Set once as the condition turns true. Its end re-arms the entry but does not bring back
        // the earlier brightness.
        if (bTrue && pEntry->m_byState == 0)
        {
            m_pServices->SetLightMode(pEntry->m_Action.Dim.byAutomatic != 0, pEntry->m_Action.Dim.byLevel,
                                      false);
            pEntry->m_byState = 1;
        }
        else if (!bTrue)
            pEntry->m_byState = 0;
        break;
    case SCHEDULE_ACT_OUT:
        pEntry->m_byState = bTrue ? 1 : 0; // no output is driven
        break;
    case SCHEDULE_ACT_STB:
        Standby(pEntry, bTrue);
        break;
    case SCHEDULE_ACT_POLL:
        // Only the six kinds of CAN device exist.
        if (bTrue && pEntry->m_Action.Poll.byDevice >= SCHEDULE_POLL_FIRST_DEVICE &&
            pEntry->m_Action.Poll.byDevice <= SCHEDULE_POLL_LAST_DEVICE)
            m_pServices->Poll(pEntry->m_Action.Poll.byDevice, pEntry->m_Action.Poll.dwAddress, 0, 0);
        break;
    case SCHEDULE_ACT_LOG:
        // No state is kept, so a line is logged on each pass on which the condition holds; a
        // period of 120 gives one a minute.
        if (bTrue && pEntry->m_Action.Log.dwVariable <= 1)
        {
            char szText[32];
            if (pEntry->m_Action.Log.dwVariable == 0 && !m_pServices->HasTemperatureReading())
                snprintf(szText, sizeof szText, "%s:%s", "TEMP", "N/A");
            else if (pEntry->m_Action.Log.dwVariable == 0)
                snprintf(szText, sizeof szText, "%s:%i", "TEMP",
                         static_cast<int>(m_pServices->GetCelsiusTemp()));
            else
                snprintf(szText, sizeof szText, "%s:%i", "LIGHT",
                         static_cast<int>(m_pServices->GetLightLevel()));
            g_Log.AddEntry(10, szText);
        }
        break;
    case SCHEDULE_ACT_CINC:
    case SCHEDULE_ACT_CSRT:
    case SCHEDULE_ACT_CSTP:
    case SCHEDULE_ACT_CSET:
        CounterAction(pEntry, bTrue);
        break;
    case SCHEDULE_ACT_BLA:
        // Clears once per true phase, so messages added while the condition still holds stay in
        // the playlist.
        if (bTrue && pEntry->m_byState == 0)
        {
            g_PlaylistManager.RemoveAllEntries();
            pEntry->m_byState = 1;
        }
        else if (!bTrue)
            pEntry->m_byState = 0;
        break;
    case SCHEDULE_ACT_THERMAL:
        if (bTrue)
            m_pServices->ProcessDisplayThermals();
        break;
    case SCHEDULE_ACT_LIGHT_SAMPLE:
        if (bTrue)
            m_pServices->GetDirectLight();
        break;
    case SCHEDULE_ACT_LINK_WATCH:
        if (bTrue)
            LinkWatch();
        break;
    case SCHEDULE_ACT_DYNDNS:
        // LinkWatch supplies the link state. In the system entries 28800 is a multiple of its
        // period of 3, so both fire on the same pass, and the link entry, added earlier, is judged
        // first. With the link down this firing is skipped, not postponed.
        if (bTrue && m_nLinkState > 0)
        {
            if (m_pServices->IsRouterPingConfigured() && !m_pServices->PingRouter())
                m_pServices->GetRouterAddress();
            if (m_pServices->IsDynDnsUpdateNeeded())
                m_pServices->DynDnsUpdate();
        }
        break;
    case SCHEDULE_ACT_MEDIA_FLUSH:
        if (bTrue)
            m_pServices->FlushCard();
        break;
    case SCHEDULE_ACT_CLOCK_SYNC:
        if (bTrue)
            m_pServices->SyncClock();
        break;
    case SCHEDULE_ACT_SENSOR_CHECK:
        if (bTrue)
            m_pServices->UpdateConnectionStatus();
        break;
    case SCHEDULE_ACT_DHCP_REFRESH:
        if (bTrue)
        {
            m_pServices->DHCPRefresh();
            // The entry removes itself (it may have moved if the refresh changed the list).
            for (int i = 0; i < m_Entries.GetSize(); i++)
                if (m_Entries.GetScheduleEntry(i) == pEntry)
                {
                    // Found by its address, as the position is not passed in. After the removal
                    // pEntry is no longer in the list, so the method returns at once.
                    m_Entries.RemoveEntry(static_cast<uint8_t>(i));
                    return 1;
                }
        }
        break;
    case SCHEDULE_ACT_FAN_STATE:
        if (bTrue)
            m_pServices->UpdateFanState();
        break;
    case SCHEDULE_ACT_AUTO_REBOOT:
        if (bTrue)
            m_pServices->CheckAutoReboot(pNow);
        break;
    default:
        break; // 0, 17, 18, 23, 25 and unknown actions do nothing
    }
    return 0;
}
