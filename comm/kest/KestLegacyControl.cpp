// The legacy Kest control commands: the status report, the one stored legacy schedule, dimming on
// the legacy 0-60 scale, blanking, the clock, test patterns, the reset, real-time data, and the
// three counters, which the schedule engine runs from the entries set-counter makes and the
// input bits start- and stop-counter flip.
#include "KestApplicationLayer.h"
#include "KestFileNames.h"

#include "CommEntry.h"
#include "Managers.h"
#include "RTD.h"
#include "SystemFile.h"
#include "mon_services.h"
#include "name_suffix.h"
#include "scalar_date.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Answers the legacy control commands: a handler takes the request frame with the command code in
// byte 0, picks operands from fixed byte offsets, acts on the global managers and sends a reply
// that echoes the code. Most replies carry one status byte, while the status report fills a fixed
// 128-byte block. Run, stop, dimming and blank report done only if SYSTEM.XML or PLAYLIST.XML also
// kept the change. Counters are split in two: set-counter writes schedule entries that watch an
// input, and start- and stop-counter only set or clear that input's bit in the shared input word.
constexpr unsigned char kDone = 0;
constexpr unsigned char kFailed = 2;
// Sent only by set-dimming, when the light refuses the mode; a dimming that was applied but not
// saved answers 2 instead.
constexpr unsigned char kDimmingRefused = 8;

// The status reply.
constexpr size_t kStatusSize = 128;
constexpr size_t kDisplayNameLength = 19;
constexpr int kStatusTime = 27;
constexpr int kStatusTimeAgain = 33;
constexpr int kStatusFahrenheit = 39;
constexpr int kStatusBrightnessMode = 41;
constexpr int kStatusBrightness = 42;
constexpr int kStatusHasMessage = 43;
constexpr int kStatusMessage = 44;
// Both name fields use this width. The message name fills bytes 44 to 60, so a longer copy would
// run into the schedule flag at 61.
constexpr size_t kStatusNameLength = 17;
constexpr int kStatusScheduleRuns = 61;
constexpr int kStatusSchedule = 62;
constexpr int kStatusHeight = 103;
constexpr int kStatusWidth = 105;
constexpr int kStatusRtdPort = 110;
constexpr int kStatusRtdSize = 111;
constexpr int kStatusTempOffset = 113;
constexpr int kStatusClockSource = 115;
constexpr uint8_t kLegacyBrightnessTop = 63;

// Set time.
constexpr int kTimeFields = 2;

// Reset.
constexpr int kResetClearContent = 2;
// Counted in ThreadX timer ticks, so the real delay depends on the tick rate.
constexpr ULONG kResetDelayTicks = 100;

// Real-time data.
constexpr int kRtdOffset = 10;
constexpr int kRtdLength = 12;
constexpr int kRtdData = 24;

// Set counter.
constexpr int kCounterSelector = 1;
constexpr int kCounterFlags = 2;
constexpr int kCounterTimeForm = 3;
constexpr int kCounterEndAction = 4;
constexpr int kCounterRtdOffset = 5;
constexpr int kCounterLeftAligned = 7;
constexpr int kCounterMessage = 8;
// The name field ends at byte 24, right before the start value at 25, and a full-length name has
// no zero byte behind it.
constexpr size_t kCounterMessageLength = 17;
constexpr int kCounterStart = 25;
constexpr int kCounterEnd = 29;
constexpr int kCounterIncrement = 33;
constexpr int kCounterPeriod = 34;
// A bit within the flags byte, unlike the three end actions below, which are whole values.
constexpr uint8_t kCountDown = 0x02;
constexpr uint8_t kEndBlank = 1;
constexpr uint8_t kEndRunMessage = 2;
constexpr uint8_t kEndBlankAndRun = 3;

uint16_t Little16(const unsigned char* p)
{
    // Built byte by byte, so the operand may lie at an odd address: 0x34 0x12 gives 0x1234.
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Little32(const unsigned char* p)
{
    // The upper half is widened before the shift, so a high top bit never lands in a signed int.
    return static_cast<uint32_t>(Little16(p)) | static_cast<uint32_t>(Little16(p + 2)) << 16;
}

// Stores only the low 16 bits. Signed values are cast to uint16_t by the caller and go out in
// two's complement: -5 becomes 0xFB 0xFF.
void PutLittle16(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The stored content the reset with clean-up deletes from the flash.
bool IsLegacyContent(const char* szName)
{
    // The XML files are not matched here; the reset deletes the ones it wants gone by name.
    static const char* const kEnds[] = {".OGR", ".OMS", ".FYM", ".FYQ", ".FNT", ".OSC"};
    for (const char* szEnd : kEnds)
        if (NameEndsWith(szName, szEnd))
            return true;
    return false;
}

// The legacy 0-60 scale to a level of 1-100: two thirds more, at least 1, at most 100.
uint8_t LegacyLevel(uint8_t byLegacy)
{
    // Multiplies before dividing, to lose less to rounding: 30 gives 30 + 20 = 50, and 60 gives 60
    // + 40 = 100. A byte above 60 is capped below, and 0 becomes 1.
    int nLevel = byLegacy + 2 * byLegacy / 3;
    if (nLevel > 100)
        nLevel = 100;
    return static_cast<uint8_t>(nLevel == 0 ? 1 : nLevel);
}

// The counter set-counter's selector names: 2 counter 2, 4 counter 3, anything else counter 1.
uint8_t SelectedCounter(uint8_t bySelector)
{
    // The selectors match the bits start-counter takes: 2 is bit 1 for counter 2, and 4 is bit 2
    // for counter 3. A combined value such as 6 falls to counter 1.
    return bySelector == 2 ? 2 : (bySelector == 4 ? 3 : 1);
}

// Whether a schedule entry belongs to the counter: one of its actions, or an end action that
// waits for it.
bool IsCounterEntry(const CScheduleEntry& entry, uint8_t byCounter)
{
    // The range test relies on the counter actions having consecutive values from CINC to CSET.
    // The counter number is read only once the action is known to be a counter action. The owner
    // is not looked at, so a matching entry counts whoever made it.
    if (entry.m_byAction >= SCHEDULE_ACT_CINC && entry.m_byAction <= SCHEDULE_ACT_CSET &&
        entry.m_Action.Counter.byCounter == byCounter)
        return true;
    return entry.m_byCondition == SCHEDULE_COND_CCMP && entry.m_Condition.byCounter == byCounter;
}

// Fills in what the entries of set-counter share. The counter number is stored only for counter
// actions; for an end action the caller must set it in the condition, or IsCounterEntry will not
// find the entry again.
CScheduleEntry CounterEntry(uint8_t byAction, uint8_t byCondition, uint8_t byCounter)
{
    CScheduleEntry entry;
    entry.m_byOwner = SCHEDULE_OWNER_SYSTEM;
    entry.m_byState = 0;
    entry.m_byAction = byAction;
    entry.m_byCondition = byCondition;
    if (byAction >= SCHEDULE_ACT_CINC && byAction <= SCHEDULE_ACT_CSET)
        entry.m_Action.Counter.byCounter = byCounter;
    return entry;
}

} // namespace

// Returns the first ".OSC" file of the flash walk, or nullptr when there is none. The result
// points into this layer's own member, so the next call overwrites it. The block upload relies on
// the walk too: it deletes the other schedules before it asks for the name to run.
char* CKestApplicationLayer::GetOldKestScheduleName()
{
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
    {
        const char* szName = tfshdr_name(pHeader);
        if (szName != nullptr && NameEndsWith(szName, ".OSC"))
        {
            snprintf(m_szOldScheduleName, sizeof m_szOldScheduleName, "%s", szName);
            return m_szOldScheduleName;
        }
    }
    return nullptr;
}

int CKestApplicationLayer::CmndGetStatus(unsigned char* pRequest)
{
    // The remaining bytes start as zero, so short names end in zeros and fields not set below read
    // as 0.
    unsigned char reply[kStatusSize] = {pRequest[0]};
    KestPutTextField(reinterpret_cast<char*>(reply + 1), kDisplayNameLength,
                     g_StatusFile.m_Config.m_szDisplayName);
    reply[21] = 3;
    reply[22] = 12;

    struct tm now
    {
    };
    g_Peripheral.m_Clock.GetLocalTime(&now);
    // These are raw struct tm values: the month counts from 0 and the year from 1900, so December
    // 2024 goes out as 11 and 124. CmndSetTime expects the same form.
    const int fields[6] = {now.tm_sec, now.tm_min, now.tm_hour, now.tm_mday, now.tm_mon, now.tm_year};
    for (int i = 0; i < 6; ++i)
    {
        reply[kStatusTime + i] = static_cast<unsigned char>(fields[i]);
        reply[kStatusTimeAgain + i] = static_cast<unsigned char>(fields[i]);
    }
    PutLittle16(reply + kStatusFahrenheit,
                static_cast<uint16_t>(g_Peripheral.m_Temperature.GetFahrenheitTemp()));

    CLight& light = g_Peripheral.m_Light;
    reply[kStatusBrightnessMode] = light.GetMode() != 0 ? 1 : 0;
    // The division comes first and drops the remainder: 50 gives 16, then 32. A brightness of 100
    // gives 66 and is cut to 63.
    const int nLegacy = 2 * (light.GetSignBrightness() / 3);
    reply[kStatusBrightness] =
        static_cast<unsigned char>(nLegacy > kLegacyBrightnessTop ? kLegacyBrightnessTop : nLegacy);

    // The message without its extension.
    const char* szMessage = g_Display.GetCurrentMessageName(nullptr);
    if (szMessage != nullptr && szMessage[0] != '\0')
    {
        size_t nLength = strlen(szMessage);
        // Takes the last four characters to be the extension. A name of 21 characters leaves
        // exactly 17; a longer one is simply cut to 17 below, which drops its ending as well.
        if (nLength >= 4 && nLength <= 21)
            nLength -= 4;
        if (nLength > kStatusNameLength)
            nLength = kStatusNameLength;
        memcpy(reply + kStatusMessage, szMessage, nLength);
        reply[kStatusHasMessage] = reply[kStatusMessage] != 0 ? 1 : 0;
    }

    reply[kStatusScheduleRuns] = g_ScheduleManager.GetRunningSchedule()[0] != '\0' ? 1 : 0;
    if (const char* szSchedule = GetOldKestScheduleName())
    {
        // Cuts at the first dot, where the message name above loses a fixed four characters.
        size_t nLength = strcspn(szSchedule, ".");
        if (nLength > kStatusNameLength)
            nLength = kStatusNameLength;
        memcpy(reply + kStatusSchedule, szSchedule, nLength);
    }
    reply[81] = 0x00;
    reply[82] = 0x3C;
    reply[102] = 3;
    PutLittle16(reply + kStatusHeight, static_cast<uint32_t>(g_Display.GetHeight()));
    PutLittle16(reply + kStatusWidth, static_cast<uint32_t>(g_Display.GetWidth()));
    reply[109] = 2;
    const CCommEntry* pSecondPort = g_Comm.GetEntry(1);
    // A second port that does not exist answers 3, the same as one running another protocol.
    reply[kStatusRtdPort] = pSecondPort != nullptr && pSecondPort->m_byProtocol == COMM_PROTOCOL_RTD ? 1 : 3;
    PutLittle16(reply + kStatusRtdSize, RTD_BUFFER_SIZE);
    PutLittle16(reply + kStatusTempOffset,
                static_cast<uint16_t>(g_Peripheral.m_Temperature.GetTemperatureOffset()));
    reply[kStatusClockSource] = g_Peripheral.m_Clock.m_byCurrentClockSource;
    SendBytes(reply, sizeof reply);
    return 0;
}

// SYSTEM.XML keeps the running schedule and the dimming across a restart: a change it could not
// keep answers 2 (it holds in memory until the restart).
int CKestApplicationLayer::CmndRunSchedule(unsigned char* pRequest)
{
    const char* szName = GetOldKestScheduleName();
    // A run that fails changes nothing, SYSTEM.XML included.
    const bool bRuns = szName != nullptr && g_ScheduleManager.RunOLDKestSchedule(szName) != 0;
    SendReply(pRequest[0], bRuns && SaveSystemFile() ? kDone : kFailed, 0);
    return 0;
}

int CKestApplicationLayer::CmndStopSchedule(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    // With no schedule running there is nothing to stop or save, and the answer is done.
    if (g_ScheduleManager.m_bScheduleRunning != 0)
    {
        if (g_ScheduleManager.StopSchedule() == 0)
            byStatus = kFailed;
        else
        {
            const bool bSaved = SaveSystemFile();
            if (!bSaved)
                byStatus = kFailed;
        }
    }
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}

int CKestApplicationLayer::CmndSetDimming(unsigned char* pRequest)
{
    unsigned char byStatus = kDone;
    // Any nonzero mode byte counts as on. SYSTEM.XML is written only if the light accepted the
    // setting.
    if (g_Peripheral.m_Light.SetMode(pRequest[1] != 0, LegacyLevel(pRequest[2]), true) == 0)
        byStatus = kDimmingRefused;
    else
    {
        const bool bSaved = SaveSystemFile();
        if (!bSaved)
            byStatus = kFailed;
    }
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}

// The legacy set has one failure for a playlist change: one that found nothing to change, and one
// that PLAYLIST.XML could not keep (taken back).
unsigned char CKestApplicationLayer::LegacyPlaylistAnswer(PlaylistResult eResult)
{
    return eResult == PlaylistResult::Saved ? kDone : kFailed;
}

// A blank that PLAYLIST.XML could not keep fails and leaves the playlist as it was; one that
// SYSTEM.XML could not keep fails (the schedule's stop holds in memory until a restart).
int CKestApplicationLayer::CmndBlankSign(unsigned char* pRequest)
{
    // Must exist before the entries go: it brackets the change, and its End tells whether the
    // playlist file kept it.
    CPlaylistPeerChange peer(g_PlaylistManager);
    g_PlaylistManager.RemoveAllEntries();
    const PlaylistResult eKept = peer.End();
    unsigned char byStatus = LegacyPlaylistAnswer(eKept);
    // Runs even if the playlist change failed, and a failed save can only turn the status to
    // failed, never back to done.
    if (g_ScheduleManager.m_bScheduleRunning != 0)
    {
        g_ScheduleManager.StopSchedule();
        const bool bSaved = SaveSystemFile();
        if (!bSaved)
            byStatus = kFailed;
    }
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}

int CKestApplicationLayer::CmndSetTime(unsigned char* pRequest)
{
    const unsigned char* p = pRequest + kTimeFields;
    struct tm when
    {
    };
    when.tm_sec = p[0];
    when.tm_min = p[1];
    when.tm_hour = p[2];
    when.tm_mday = p[3];
    when.tm_mon = p[4];
    when.tm_year = p[5];
    // The year byte counts from 1900, so 124 means 2024 and the largest value, 255, means 2155.
    const uint32_t dwYear = static_cast<uint32_t>(when.tm_year) + 1900;
    // A time that is no time leaves the clock alone.
    if (when.tm_sec > 59 || when.tm_min > 59 || when.tm_hour > 23 || when.tm_mon > 11 ||
        valiDate(dwYear, static_cast<uint32_t>(when.tm_mon) + 1, static_cast<uint32_t>(when.tm_mday)) == 0)
    {
        SendReply(pRequest[0], kFailed, 0);
        return 0;
    }
    when.tm_wday = dow(dwYear, static_cast<uint32_t>(when.tm_mon) + 1, static_cast<uint32_t>(when.tm_mday));
    when.tm_yday = 0;
    g_Peripheral.m_Clock.SetLTime(&when);
    SendReply(pRequest[0], kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndTestPattern(unsigned char* pRequest)
{
    const uint8_t byPattern = pRequest[1];
    // Pattern 0 returns to mode 0; the others are numbered from 1 in the request and from 0 in the
    // display, so request 1 selects pattern 0 of mode 2.
    if (byPattern == 0)
        g_Display.SetMode(0, 0, 0);
    else
        g_Display.SetMode(2, static_cast<unsigned char>(byPattern - 1), 0);
    SendReply(pRequest[0], kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndResetSign(unsigned char* pRequest)
{
    // Without this flag the sign only restarts and keeps its playlist, settings and files.
    if (pRequest[kResetClearContent] != 0)
    {
        g_PlaylistManager.RemoveAllEntries();
        g_ScheduleManager.StopSchedule();
        mon_tfsunlink("SYSTEM.XML");
        mon_tfsunlink("TIMER.XML");
        // The names are gathered first so that no deletion disturbs the walk.
        std::vector<std::string> names;
        for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
        {
            const char* szName = tfshdr_name(pHeader);
            if (szName != nullptr && IsLegacyContent(szName))
                names.emplace_back(szName);
        }
        for (const std::string& name : names)
            mon_tfsunlink(name.c_str());
    }
    SendReply(pRequest[0], kDone, 0);
    // The reply goes out before the controller restarts.
    tx_thread_sleep(kResetDelayTicks);
    g_Display.Reset(1);
    return 0;
}

int CKestApplicationLayer::CmndSendRTD(unsigned char* pRequest)
{
    const uint16_t wOffset = Little16(pRequest + kRtdOffset);
    const uint16_t wLength = Little16(pRequest + kRtdLength);
    unsigned char byStatus = kFailed;
    // The data must lie inside the frame as well as inside the buffer.
    if (static_cast<unsigned long>(kRtdData) + wLength <= m_dwRequestLength &&
        WriteToRTDBuffer(wOffset, reinterpret_cast<char*>(pRequest + kRtdData), wLength, true) != 0)
        byStatus = kDone;
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}

int CKestApplicationLayer::CmndStartCounter(unsigned char* pRequest)
{
    // Only the low three bits count, one for each counter: 5 starts counters 1 and 3. The other
    // bits of the input word stay as they are, and a request that names no counter writes no file.
    const uint32_t dwBits = pRequest[1] & 0x07u;
    g_Peripheral.m_dwInputWord |= dwBits;
    if (dwBits != 0)
        SaveSystemFile();
    SendReply(pRequest[0], kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndStopCounter(unsigned char* pRequest)
{
    const uint32_t dwBits = pRequest[1] & 0x07u;
    // Clears only the named inputs; the counter's entries stay in the schedule, so a later
    // start-counter can trigger them again.
    g_Peripheral.m_dwInputWord &= ~dwBits;
    if (dwBits != 0)
        SaveSystemFile();
    SendReply(pRequest[0], kDone, 0);
    return 0;
}

int CKestApplicationLayer::CmndSetCounter(unsigned char* pRequest)
{
    const uint8_t byCounter = SelectedCounter(pRequest[kCounterSelector]);
    // The counter stops until a start-counter sets its input again.
    g_Peripheral.m_dwInputWord &= ~(1u << (byCounter - 1));
    SaveSystemFile();
    g_Peripheral.m_Counters[byCounter - 1].SetActivationTime(0);

    // Its old entries go.
    for (int nPosition = 0;;)
    {
        const CScheduleEntry* pEntry =
            reinterpret_cast<const CScheduleEntry*>(g_ScheduleManager.GetEntry(nPosition));
        if (pEntry == nullptr)
            break;
        // After a removal the position stays put, because the next entry moves into the freed
        // place; stepping on would skip it.
        if (IsCounterEntry(*pEntry, byCounter))
            g_ScheduleManager.RemoveEntry(static_cast<uint8_t>(nPosition));
        else
            ++nPosition;
    }

    uint8_t byFlags = pRequest[kCounterFlags];
    if (pRequest[kCounterTimeForm] != 0)
        byFlags |= COUNTER_FLAG_TIME;
    if (pRequest[kCounterLeftAligned] != 0)
        byFlags |= COUNTER_FLAG_LEFT;
    // The increment is one unsigned byte, and its sign comes from the flags: 5 with the count-down
    // bit becomes -5. The bit itself also stays in the flags passed on.
    int32_t nIncrement = pRequest[kCounterIncrement];
    if ((pRequest[kCounterFlags] & kCountDown) != 0)
        nIncrement = -nIncrement;

    std::vector<CScheduleEntry> entries;
    // Carries the counter's whole set-up under the always condition; the entries after it only
    // step, start or stop the counter.
    CScheduleEntry setUp = CounterEntry(SCHEDULE_ACT_CSET, SCHEDULE_COND_ALW, byCounter);
    setUp.m_Action.Counter.nStart = static_cast<int32_t>(Little32(pRequest + kCounterStart));
    setUp.m_Action.Counter.nEnd = static_cast<int32_t>(Little32(pRequest + kCounterEnd));
    setUp.m_Action.Counter.nIncrement = nIncrement;
    setUp.m_Action.Counter.byFlags = byFlags;
    setUp.m_Action.Counter.wRtdOffset = Little16(pRequest + kCounterRtdOffset);
    entries.push_back(setUp);

    CScheduleEntry step = CounterEntry(SCHEDULE_ACT_CINC, SCHEDULE_COND_FRQ, byCounter);
    // The request's period is doubled for the schedule: 5 becomes 10. It comes from 16 bits, so
    // the product cannot overflow.
    step.m_Condition.dwPeriod = 2u * Little16(pRequest + kCounterPeriod);
    entries.push_back(step);

    CScheduleEntry start = CounterEntry(SCHEDULE_ACT_CSRT, SCHEDULE_COND_IN, byCounter);
    start.m_Action.Counter.byRestart = 0;
    // The input has the counter's own number, which is the bit start-counter sets; the stop entry
    // below waits for the same input at 0.
    start.m_Condition.In = {byCounter, 1, 1};
    entries.push_back(start);

    CScheduleEntry stop = CounterEntry(SCHEDULE_ACT_CSTP, SCHEDULE_COND_IN, byCounter);
    stop.m_Condition.In = {byCounter, 0, 0};
    entries.push_back(stop);

    const uint8_t byEnd = pRequest[kCounterEndAction];
    // Any other end action adds no entry, so nothing further happens when the counter reaches its
    // end.
    if (byEnd == kEndBlank || byEnd == kEndRunMessage || byEnd == kEndBlankAndRun)
    {
        const uint8_t byAction = byEnd == kEndBlank
                                     ? SCHEDULE_ACT_BLA
                                     : (byEnd == kEndRunMessage ? SCHEDULE_ACT_MS : SCHEDULE_ACT_BLR);
        CScheduleEntry end = CounterEntry(byAction, SCHEDULE_COND_CCMP, byCounter);
        end.m_Condition.byCounter = byCounter;
        if (byEnd != kEndBlank)
        {
            const char* szMessage = reinterpret_cast<const char*>(pRequest + kCounterMessage);
            // The length is bounded because a 17-character name is followed directly by the start
            // value, not by a zero byte.
            const std::string name =
                std::string(szMessage, strnlen(szMessage, kCounterMessageLength)) + ".OMS";
            end.SetMessageName(name.c_str());
            end.m_Action.Message.byPr = byEnd == kEndRunMessage ? 1 : 0;
        }
        entries.push_back(end);
    }

    // The host hears whether the schedule took every entry.
    unsigned char byStatus = kDone;
    // A refusal does not end the loop: the remaining entries are still offered, and those already
    // taken stay, so a failed answer can leave a partly set-up counter.
    for (CScheduleEntry& entry : entries)
        if (g_ScheduleManager.AddEntry(reinterpret_cast<unsigned char*>(&entry)) == 0)
            byStatus = kFailed;
    SendReply(pRequest[0], byStatus, 0);
    return 0;
}
