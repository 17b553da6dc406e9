// The display-health grading.
#include "Notifications.h"

#include "LogManager.h"
#include "Managers.h"
#include "Peripheral.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// Marks a counter without data. As the largest 32-bit value it would pass for a huge rise if it
// were graded like a reading, which is why the display-data graders test for it first.
const uint32_t kNoData = 0xFFFFFFFFu;

// The rate of an increase: per hour, over the two-minute grading window, times five.
uint32_t Rate(uint32_t dwIncrease)
{
    // One count in the window becomes 1 * 3600 / 120 = 30 per hour, times five 150. The result is
    // only meaningful when the graders run about every two minutes; another calling period needs
    // another divisor here.
    return (dwIncrease * 3600u / 120u) * 5u;
}

// The class of a rate against a threshold: 8, 7 or 6, or the level as it was.
uint32_t Classify(uint32_t dwRate, uint32_t dwThreshold, uint32_t dwLevel)
{
    // The tests run from the highest limit down, so the first match is the worst class. With
    // threshold 60 the limits are 60, 30 and 20: a rate of 45 gives 7, a rate of 20 gives 6.
    if (dwRate >= dwThreshold)
        return 8;
    if (dwRate >= dwThreshold / 2)
        return 7;
    // Integer division sets this limit: threshold 4 gives 1, and a threshold below 3 gives 0,
    // which every rate reaches.
    if (dwRate >= dwThreshold / 3)
        return 6;
    // A rate below all limits leaves the level the caller has gathered so far, so a quiet device
    // does not reset the finding of an earlier one.
    return dwLevel;
}

// A counter's rise since the last look; a counter that went down (a restart) rose by nothing.
uint32_t Increase(uint32_t dwNew, uint32_t dwOld)
{
    // The comparison comes before the unsigned subtraction; without it a counter going from 9 to 5
    // would wrap to a rise of 4294967292.
    return dwNew > dwOld ? dwNew - dwOld : 0;
}

// Returns a zeroed array, or null for a count of 0 or when the heap is exhausted. The empty
// parentheses do the zeroing, which the graders need as their first baseline, and the nothrow form
// lets the callers test for null instead of catching an exception.
template <typename T> T* NewZeroed(uint32_t dwCount)
{
    return dwCount != 0 ? new (std::nothrow) T[dwCount]() : nullptr;
}

// Words of the module link's blocks (host-order 16-bit words).
bool Sk4Word16(const uint8_t* pBlock, uint32_t dwBytes, uint32_t dwWord, uint16_t& rValue)
{
    // The word must lie wholly inside the block: word 3 occupies bytes 6 and 7 and so needs at
    // least 8 bytes. On failure the output keeps the value the caller gave it.
    if (pBlock == nullptr || 2u * (dwWord + 1u) > dwBytes)
        return false;
    rValue = reinterpret_cast<const uint16_t*>(pBlock)[dwWord];
    return true;
}

// Joins two neighbouring words, the high one first: 0x0001 followed by 0x0002 gives 0x00010002.
// Both words are read into locals, so a value that runs past the block end leaves the output
// untouched.
bool Sk4Word32(const uint8_t* pBlock, uint32_t dwBytes, uint32_t dwWord, uint32_t& rValue)
{
    uint16_t wHigh = 0, wLow = 0;
    if (!Sk4Word16(pBlock, dwBytes, dwWord, wHigh) || !Sk4Word16(pBlock, dwBytes, dwWord + 1, wLow))
        return false;
    rValue = (static_cast<uint32_t>(wHigh) << 16) | wLow;
    return true;
}

} // namespace

// Starts without arrays and with all slot counts at 0, which makes the slot-limited loops run
// empty until Init or InitSarnik4 succeeds. The thresholds are compared with the results of Rate,
// except the reset threshold, which is compared with a plain number of resets.
CNotifications::CNotifications()
    : m_byLogFlag(0), m_bPollingOff(0), m_pdwModDisplay(nullptr), m_pdwModDiagnostic(nullptr),
      m_pwModStatus(nullptr), m_pdwMLCResets(nullptr), m_pdwSk4MLCResets(nullptr), m_pdwDDResets(nullptr),
      m_pdwDDErrors(nullptr), m_pdwDDDisplay(nullptr), m_pdwMLCDisplay(nullptr), m_pdwSk4MLCDisplay(nullptr),
      m_bFirstPass(0), m_dwDisplayDataThreshold(60), m_dwDiagnosticDataThreshold(30),
      m_dwCommunicationThreshold(30), m_dwResetThreshold(4), m_dwOverTempThreshold(30), m_szText{},
      m_bDDTunnel(0), m_dwModSlots(0), m_dwMLCSlots(0), m_dwDDSlots(0), m_dwSk4MLCSlots(0)
{
    // These members belong to base classes, so they cannot stand in the initializer list above and
    // are assigned here.
    m_DisplayStatus.m_byCritical = 0;
    m_DisplayStatus.m_dwLevel = 1;
    m_bLocalGrading = 1;
}

CNotifications::~CNotifications()
{
    FreeArrays();
}

// Gives back every baseline array. It may run repeatedly and on partly allocated sets, since
// deleting a null pointer does nothing.
void CNotifications::FreeArrays()
{
    delete[] m_pdwModDisplay;
    delete[] m_pdwModDiagnostic;
    delete[] m_pwModStatus;
    delete[] m_pdwMLCResets;
    delete[] m_pdwSk4MLCResets;
    delete[] m_pdwDDResets;
    delete[] m_pdwDDErrors;
    delete[] m_pdwDDDisplay;
    delete[] m_pdwMLCDisplay;
    delete[] m_pdwSk4MLCDisplay;
    m_pdwModDisplay = m_pdwModDiagnostic = nullptr;
    m_pwModStatus = nullptr;
    m_pdwMLCResets = m_pdwSk4MLCResets = m_pdwDDResets = m_pdwDDErrors = nullptr;
    m_pdwDDDisplay = m_pdwMLCDisplay = m_pdwSk4MLCDisplay = nullptr;
    // The slot counts must fall together with the pointers: the loops that index the arrays are
    // bounded by these counts, and a stale count would send them through a null pointer.
    m_dwModSlots = m_dwMLCSlots = m_dwDDSlots = m_dwSk4MLCSlots = 0;
}

// Allocates the baselines for the older database, which must already be laid out because the sizes
// come from its device counts. Returns 1, or 0 with no arrays left when an allocation fails.
// Existing baselines are dropped, those of the module link included, since both forms share the
// module arrays.
uint32_t CNotifications::Init()
{
    FreeArrays();
    uint32_t dwMods = 0, dwMLCs = 0;
    const uint16_t wDrivers = GetNumDDs();
    for (uint16_t d = 0; d < wDrivers; d++)
    {
        dwMods += GetNumMods(d);
        dwMLCs += GetNumMLCs(d);
    }
    // Every array exists, even for no devices: one spare slot each.
    m_pdwModDisplay = NewZeroed<uint32_t>(dwMods + 1);
    m_pdwModDiagnostic = NewZeroed<uint32_t>(dwMods + 1);
    m_pwModStatus = NewZeroed<uint16_t>(dwMods + 1);
    // Two values per MLC: the last reading and the number of falls counted by ResetCount. The
    // display arrays hold three values per device, one for each counter DisplayData3 compares.
    m_pdwMLCResets = NewZeroed<uint32_t>(2 * dwMLCs + 2);
    m_pdwMLCDisplay = NewZeroed<uint32_t>(3 * dwMLCs + 3);
    m_pdwDDResets = NewZeroed<uint32_t>(2u * wDrivers + 2);
    m_pdwDDErrors = NewZeroed<uint32_t>(wDrivers + 1u);
    m_pdwDDDisplay = NewZeroed<uint32_t>(3u * wDrivers + 3);
    if (m_pdwModDisplay == nullptr || m_pdwModDiagnostic == nullptr || m_pwModStatus == nullptr ||
        m_pdwMLCResets == nullptr || m_pdwMLCDisplay == nullptr || m_pdwDDResets == nullptr ||
        m_pdwDDErrors == nullptr || m_pdwDDDisplay == nullptr)
    {
        FreeArrays();
        return 0;
    }
    // The counts are set only after every allocation has succeeded, and without the spare slots,
    // so the loops stay within real devices.
    m_dwModSlots = dwMods;
    m_dwMLCSlots = dwMLCs;
    m_dwDDSlots = wDrivers;
    return 1;
}

// The counterpart of Init for the module link, with devices counted port by port. The graders
// number their slots in the same order, so port 1's first module follows port 0's last one. No
// driver arrays are made here, and the driver slot count stays 0.
uint32_t CNotifications::InitSarnik4()
{
    FreeArrays();
    uint32_t dwMods = 0, dwMLCs = 0;
    for (uint32_t p = 0; p < m_dwPorts && p < SK4_DB_MAX_PORTS; p++)
    {
        dwMods += GetNumberMODs(p);
        dwMLCs += GetNumberMLCs(p);
    }
    m_pdwModDisplay = NewZeroed<uint32_t>(dwMods + 1);
    m_pdwModDiagnostic = NewZeroed<uint32_t>(dwMods + 1);
    m_pwModStatus = NewZeroed<uint16_t>(dwMods + 1);
    m_pdwSk4MLCResets = NewZeroed<uint32_t>(2 * dwMLCs + 2);
    // Eight values per MLC: four first counters, then the four second counters of the same pairs.
    m_pdwSk4MLCDisplay = NewZeroed<uint32_t>(8 * dwMLCs + 8);
    if (m_pdwModDisplay == nullptr || m_pdwModDiagnostic == nullptr || m_pwModStatus == nullptr ||
        m_pdwSk4MLCResets == nullptr || m_pdwSk4MLCDisplay == nullptr)
    {
        FreeArrays();
        return 0;
    }
    m_dwModSlots = dwMods;
    m_dwSk4MLCSlots = dwMLCs;
    return 1;
}

// Formats one finding into the member text buffer, cutting it at the buffer size. The arguments
// pass through a variable list without type conversion, so callers cast each 32-bit value to int
// to match %d.
void CNotifications::Report(uint32_t dwLevel, const char* szFormat, ...)
{
    if (m_byLogFlag == 0)
        return;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(m_szText, sizeof m_szText, szFormat, args);
    va_end(args);
    // A level of 1 means nothing was found; the text is still formatted into the buffer but makes
    // no log entry.
    if (dwLevel != 1)
        g_Log.AddEntry(NOTIFY_LOG_TYPE, m_szText);
}

// Reads four bytes of the older database and joins them from big-endian order. Returns false when
// the value could not be read, and the output then keeps its old content.
bool CNotifications::ReadOlder32(uint16_t wDriver, uint16_t wIndex, uint8_t byType, uint8_t byBlock,
                                 uint16_t wWord, uint32_t& rValue)
{
    uint8_t abyValue[4] = {};
    uint8_t byStatus = 0;
    // The qualified name goes straight to the older database's own read, past other functions of
    // the same name in the class hierarchy.
    if (CDiagDatabase::GetDataBaseValue(wDriver, wIndex, byType, byBlock, wWord, 12, &byStatus, abyValue) ==
        0)
        return false;
    rValue = (static_cast<uint32_t>(abyValue[0]) << 24) | (static_cast<uint32_t>(abyValue[1]) << 16) |
             (static_cast<uint32_t>(abyValue[2]) << 8) | abyValue[3];
    return true;
}

// The two-byte form of ReadOlder32, used for status and temperature words. The bytes 0x01 and 0x2C
// give 0x012C.
bool CNotifications::ReadOlder16(uint16_t wDriver, uint16_t wIndex, uint8_t byType, uint8_t byBlock,
                                 uint16_t wWord, uint16_t& rValue)
{
    uint8_t abyValue[2] = {};
    uint8_t byStatus = 0;
    if (CDiagDatabase::GetDataBaseValue(wDriver, wIndex, byType, byBlock, wWord, 10, &byStatus, abyValue) ==
        0)
        return false;
    rValue = static_cast<uint16_t>((abyValue[0] << 8) | abyValue[1]);
    return true;
}

// Compares a counter with its baseline, stores the new reading and returns the level, changed only
// if the rise reaches a class. A counter going from 10 to 11 rises by 1, which is a rate of 150;
// against threshold 30 that is level 8.
uint32_t CNotifications::GradeRise(uint32_t* pSlot, uint32_t dwValue, uint32_t dwThreshold, uint32_t dwLevel,
                                   const char* szFormat, uint32_t dwDevice)
{
    // The rise must be taken before the slot is overwritten. The slot is then updated even without
    // a rise, so a counter that restarted is measured from its new low value next time.
    const uint32_t dwIncrease = Increase(dwValue, *pSlot);
    *pSlot = dwValue;
    if (dwIncrease == 0)
        return dwLevel;
    dwLevel = Classify(Rate(dwIncrease), dwThreshold, dwLevel);
    Report(dwLevel, szFormat, static_cast<int>(dwDevice), static_cast<int>(dwIncrease),
           static_cast<int>(dwLevel));
    return dwLevel;
}

// --- Display drivers -------------------------------------------------------------------------

uint32_t CNotifications::GetDDCommunicationViolation()
{
    // With the module link in use there are no older drivers to grade, and 0 is returned;
    // GetDisplayHealth starts at 1, so a 0 changes nothing there. Without either database the
    // answer is the healthy level 1.
    if (!OlderReady())
        return m_bSarnik4Database != 0 ? 0 : 1;
    uint32_t dwLevel = 1;
    for (uint16_t d = 0; d < GetNumDDs() && d < m_dwDDSlots; d++)
    {
        uint32_t dwCount = 0;
        // Only the failed-poll count of the error word is wanted, hence no destinations for the
        // two flags.
        GetCommErr(d, &dwCount, nullptr, nullptr);
        dwLevel = GradeRise(&m_pdwDDErrors[d], dwCount, m_dwCommunicationThreshold, dwLevel,
                            "DDCV,n=%d,d=%d,l=%d\n\r", d);
    }
    return dwLevel;
}

// Looks at the present words only and keeps no baseline, so it needs no slots and grades a lasting
// fault anew on every pass.
uint32_t CNotifications::GetDDDiagnosticDataViolation()
{
    if (!OlderReady())
        return m_bSarnik4Database != 0 ? 0 : 1;
    uint32_t dwLevel = 1;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
    {
        uint32_t w26 = 0, w30 = 0, w32 = 0, w4 = 0;
        // A driver whose words cannot be read is passed over and does not affect the level.
        if (!ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 26, w26) || !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 30, w30) ||
            !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 32, w32) || !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 4, w4))
            continue;
        // Three words without data at the same time, or a zero in word 4, count as a violation.
        // One or two words without data are not enough.
        if ((w26 == kNoData && w30 == kNoData && w32 == kNoData) || w4 == 0)
        {
            dwLevel = 8;
            Report(dwLevel, "DD diag data violation %d\n\r", d);
        }
    }
    return dwLevel;
}

// Grades three related counters of one device. A rise counts only if the third counter rose along
// with at least one of the first two, and the larger of those two sets the rate: rises of 0, 2 and
// 5 give a rate of 300, while 4, 3 and 0 give nothing.
uint32_t CNotifications::DisplayData3(uint32_t* pSlot, const uint32_t (&adwNew)[3], uint32_t dwLevel,
                                      const char* szFormat, uint32_t dwDevice)
{
    const uint32_t d1 = Increase(adwNew[0], pSlot[0]);
    const uint32_t d2 = Increase(adwNew[1], pSlot[1]);
    const uint32_t d3 = Increase(adwNew[2], pSlot[2]);
    // All three baselines move forward even when nothing is graded below. The parameter is a
    // reference to an array of three, so sizeof yields the full 12 bytes and not the size of a
    // pointer.
    memcpy(pSlot, adwNew, sizeof adwNew);
    if (d3 == 0 || (d1 == 0 && d2 == 0))
        return dwLevel;
    dwLevel = Classify(Rate(d1 > d2 ? d1 : d2), m_dwDisplayDataThreshold, dwLevel);
    Report(dwLevel, szFormat, static_cast<int>(dwDevice), static_cast<int>(d1), static_cast<int>(d2),
           static_cast<int>(d3), static_cast<int>(dwLevel));
    return dwLevel;
}

uint32_t CNotifications::GetDDDisplayDataViolation()
{
    if (!OlderReady())
        return m_bSarnik4Database != 0 ? 0 : 1;
    uint32_t dwLevel = 1;
    for (uint16_t d = 0; d < GetNumDDs() && d < m_dwDDSlots; d++)
    {
        uint32_t adw[3] = {};
        // One missing value is enough to skip the driver. Its baselines then stay as they were, so
        // the next complete reading is compared with the last complete one.
        if (!ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 26, adw[0]) ||
            !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 30, adw[1]) ||
            !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 32, adw[2]) || adw[0] == kNoData || adw[1] == kNoData ||
            adw[2] == kNoData)
            continue;
        dwLevel =
            DisplayData3(m_pdwDDDisplay + 3 * d, adw, dwLevel, "DDDDE,n=%d,d1=%d,d2=%d,d3=%d,l=%d\n\r", d);
    }
    return dwLevel;
}

// Counts how often a device's value fell, as a running time does after a restart. Slot 0 holds the
// last value, slot 1 the number of falls. The first reading meets a zeroed slot and therefore
// cannot count as a fall.
uint32_t CNotifications::ResetCount(uint32_t* pSlot, uint32_t dwValue, uint32_t dwLevel, bool bReport,
                                    const char* szFormat, uint32_t dwDevice)
{
    if (dwValue < pSlot[0])
        pSlot[1]++;
    pSlot[0] = dwValue;
    if (pSlot[1] == 0)
        return dwLevel;
    // The count itself is graded, not an hourly rate. With threshold 4, one fall gives 6 (4 / 3 is
    // 1), two or three give 7 and four give 8.
    dwLevel = Classify(pSlot[1], m_dwResetThreshold, dwLevel);
    // With reporting on, the count is cleared once it has been graded, so each fall affects one
    // pass. With reporting off it is kept and goes on growing until a reporting call.
    if (bReport)
    {
        Report(dwLevel, szFormat, static_cast<int>(dwDevice), static_cast<int>(pSlot[1]));
        pSlot[1] = 0;
    }
    return dwLevel;
}

uint32_t CNotifications::GetDDResetViolation(bool bReport)
{
    if (!OlderReady())
        return m_bSarnik4Database != 0 ? 0 : 1;
    uint32_t dwLevel = 1;
    for (uint16_t d = 0; d < GetNumDDs() && d < m_dwDDSlots; d++)
    {
        uint32_t w26 = 0, w30 = 0, w32 = 0, w4 = 0;
        // Words 26, 30 and 32 only show whether the driver has delivered data; word 4 alone is
        // tracked. Skipping here keeps a meaningless word 4 out of the slot, where a large value
        // would make the next real one look like a reset.
        if (!ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 26, w26) || !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 30, w30) ||
            !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 32, w32) || !ReadOlder32(d, 0, DD_DEV_DRIVER, 1, 4, w4) ||
            w26 == kNoData || w30 == kNoData || w32 == kNoData)
            continue;
        dwLevel = ResetCount(m_pdwDDResets + 2 * d, w4, dwLevel, bReport, "DDRV dev=%d,num=%d\n\r", d);
    }
    return dwLevel;
}

// --- MLCs ------------------------------------------------------------------------------------

uint32_t CNotifications::GetMLCDiagnosticDataViolation()
{
    // The module link has its own word layout, so the MLC and module graders hand over to their
    // counterparts while that database is in use.
    if (m_bSarnik4Database != 0)
        return GetSarnik4MLCDiagnosticDataViolation();
    if (!OlderReady())
        return 1;
    // The running number n spans all drivers and appears in the report. It advances in the loop
    // header, so an MLC skipped by continue still uses up its number.
    uint32_t dwLevel = 1, n = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t i = 0; i < GetNumMLCs(d); i++, n++)
        {
            uint32_t w26 = 0, w28 = 0, w4 = 0;
            if (!ReadOlder32(d, i, DD_DEV_MLC, 1, 26, w26) || !ReadOlder32(d, i, DD_DEV_MLC, 1, 28, w28) ||
                !ReadOlder32(d, i, DD_DEV_MLC, 1, 4, w4))
                continue;
            // A zero in word 4 is a violation by itself; the no-data case needs all three words to
            // be without data.
            if (w4 == 0 || (w26 == kNoData && w28 == kNoData && w4 == kNoData))
            {
                dwLevel = 8;
                Report(dwLevel, "mlc diag violation %d\n\r", static_cast<int>(n));
            }
        }
    return dwLevel;
}

uint32_t CNotifications::GetMLCDisplayDataViolation()
{
    if (m_bSarnik4Database != 0)
        return GetSarnik4MLCDisplayDataViolation();
    if (!OlderReady())
        return 1;
    // Here n also selects the baseline slots, three per MLC. Its bound keeps the loop inside the
    // arrays if the database reports more MLCs than Init counted.
    uint32_t dwLevel = 1, n = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t i = 0; i < GetNumMLCs(d) && n < m_dwMLCSlots; i++, n++)
        {
            uint32_t adw[3] = {};
            if (!ReadOlder32(d, i, DD_DEV_MLC, 1, 26, adw[0]) ||
                !ReadOlder32(d, i, DD_DEV_MLC, 1, 28, adw[1]) ||
                !ReadOlder32(d, i, DD_DEV_MLC, 1, 30, adw[2]) || adw[0] == kNoData || adw[1] == kNoData ||
                adw[2] == kNoData)
                continue;
            dwLevel = DisplayData3(m_pdwMLCDisplay + 3 * n, adw, dwLevel,
                                   "MLCDDE,n=%d,d1=%d,d2=%d,d3=%d,l=%d\n\r", n);
        }
    return dwLevel;
}

uint32_t CNotifications::GetMLCResetViolation(bool bReport)
{
    if (m_bSarnik4Database != 0)
        return GetSarnik4MLCResetViolation(bReport);
    if (!OlderReady())
        return 1;
    uint32_t dwLevel = 1, n = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t i = 0; i < GetNumMLCs(d) && n < m_dwMLCSlots; i++, n++)
        {
            uint32_t w26 = 0, w28 = 0, w30 = 0, w4 = 0;
            if (!ReadOlder32(d, i, DD_DEV_MLC, 1, 26, w26) || !ReadOlder32(d, i, DD_DEV_MLC, 1, 28, w28) ||
                !ReadOlder32(d, i, DD_DEV_MLC, 1, 30, w30) || !ReadOlder32(d, i, DD_DEV_MLC, 1, 4, w4) ||
                w26 == kNoData || w28 == kNoData || w30 == kNoData)
                continue;
            // Two slots per MLC, addressed by the running number, so equal MLC indexes on
            // different drivers do not share a reset count.
            dwLevel = ResetCount(m_pdwMLCResets + 2 * n, w4, dwLevel, bReport, "MLCRV dev=%d,num=%d\n\r", n);
        }
    return dwLevel;
}

// --- Modules ---------------------------------------------------------------------------------

uint32_t CNotifications::OlderModCounterRises(uint16_t wWord, uint32_t* pSlots, uint32_t dwThreshold,
                                              const char* szFormat)
{
    // Shared by the two module counter graders, which differ in word, threshold, text and baseline
    // array. The array passed in must have m_dwModSlots entries, one for each module over all
    // drivers.
    if (!OlderReady())
        return 1;
    uint32_t dwLevel = 1, n = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t m = 0; m < GetNumMods(d) && n < m_dwModSlots; m++, n++)
        {
            uint32_t dwValue = 0;
            // A module without data keeps its baseline, so the rise over the gap is graded in one
            // step when data returns.
            if (!ReadOlder32(d, m, DD_DEV_MODULE, 2, wWord, dwValue) || dwValue == kNoData)
                continue;
            dwLevel = GradeRise(&pSlots[n], dwValue, dwThreshold, dwLevel, szFormat, n);
        }
    return dwLevel;
}

uint32_t CNotifications::GetModDiagnosticDataViolation()
{
    if (m_bSarnik4Database != 0)
        return GetSarnik4ModDiagnosticDataViolation();
    return OlderModCounterRises(2, m_pdwModDiagnostic, m_dwDiagnosticDataThreshold,
                                "MDGE,n=%d,d=%d,l=%d\n\r");
}

uint32_t CNotifications::GetModDisplayDataViolation()
{
    if (m_bSarnik4Database != 0)
        return GetSarnik4ModDisplayDataViolation();
    return OlderModCounterRises(10, m_pdwModDisplay, m_dwDisplayDataThreshold, "MDDE,n=%d,d=%d,l=%d\n\r");
}

namespace
{

// The over-temperature bit's change as a 16-bit difference, graded as a rate cut to 16 bits.
uint32_t OverTempRate(uint16_t wNew, uint16_t wOld, uint16_t wBit, uint16_t& rDifference)
{
    // The difference is 0 while the bit stays as it was, set or clear. For mask 0x8, a bit that
    // becomes set gives 8 and thus a rate of 8 * 150 = 1200.
    rDifference = static_cast<uint16_t>((wNew & wBit) - (wOld & wBit));
    return ((static_cast<uint32_t>(rDifference) * 3600u) / 120u * 5u) & 0xFFFFu;
}

} // namespace

uint32_t CNotifications::GetModOverTempViolation()
{
    if (m_bSarnik4Database != 0)
        return GetSarnik4ModOverTempViolation();
    if (!OlderReady())
        return 1;
    uint32_t dwLevel = 1, n = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t m = 0; m < GetNumMods(d) && n < m_dwModSlots; m++, n++)
        {
            uint16_t wStatus = 0, wDifference = 0;
            if (!ReadOlder16(d, m, DD_DEV_MODULE, 1, 3, wStatus))
                continue;
            // The rate is computed against the stored status before that status is replaced. A bit
            // that stays set is therefore graded once, at its change, and not on each pass.
            const uint32_t dwRate = OverTempRate(wStatus, m_pwModStatus[n], 0x8, wDifference);
            m_pwModStatus[n] = wStatus;
            if (wDifference == 0)
                continue;
            dwLevel = Classify(dwRate, m_dwOverTempThreshold, dwLevel);
            Report(dwLevel, "MOTE,n=%d,d=%d,l=%d\n\r", static_cast<int>(n), static_cast<int>(wDifference),
                   static_cast<int>(dwLevel));
        }
    return dwLevel;
}

// Averages the module temperatures and converts the result from Celsius to Fahrenheit. If no
// module supplies a reading, the previous display temperature is kept and returned.
uint32_t CNotifications::GetDisplayTemp()
{
    int32_t nSum = 0;
    uint32_t dwCount = 0;
    for (uint16_t d = 0; d < GetNumDDs(); d++)
        for (uint16_t m = 0; m < GetNumMods(d); m++)
        {
            uint16_t wTemperature = 0;
            // The value 0x7F7F is left out of the average, where it would outweigh real readings.
            // A reading of 0 does count here, unlike in GetSarnik4DisplayTemp.
            if (!ReadOlder16(d, m, DD_DEV_MODULE, 1, 4, wTemperature) || wTemperature == 0x7F7F)
                continue;
            nSum += static_cast<int16_t>(wTemperature);
            dwCount++;
        }
    // The count is cast to signed because an unsigned divisor would turn a negative sum into a
    // huge number. Multiplying by 9 before dividing by 5 keeps the fraction: an average of 25
    // gives 225 / 5 + 32 = 77.
    if (dwCount != 0)
        m_dwDisplayTemperature = static_cast<uint32_t>(nSum / static_cast<int32_t>(dwCount) * 9 / 5 + 32);
    return m_dwDisplayTemperature;
}

// --- The module link ---------------------------------------------------------------------------

namespace
{

// Word offsets of the first and second counter of each pair in an MLC's dynamic block. Every
// counter takes two words, so pair 0 reads words 20-21 and 24-25, with pair 1 interleaved at 22-23
// and 26-27.
const uint32_t kPairWords[4][2] = {{20, 24}, {22, 26}, {28, 32}, {30, 34}};

} // namespace

// Generates one reader per counter pair; N forms the method name and selects the row of
// kPairWords. Both flags must be true and both counters readable, otherwise it returns 0. The
// outputs are written only after both reads succeeded, which FirstCounters relies on to keep its
// preset values.
#define DD_DETECTION(N)                                                                                      \
    uint32_t CNotifications::GetDisplayDataViolationDetection##N(                                            \
        bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC, uint32_t& rFirst, uint32_t& rSecond)              \
    {                                                                                                        \
        if (!b1 || !b2)                                                                                      \
            return 0;                                                                                        \
        const CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwMLC);                                        \
        uint32_t dwFirst = 0, dwSecond = 0;                                                                  \
        if (pMLC == nullptr || !Sk4Word32(pMLC->m_pDynamic, SK4_DB_MLC_BLOCK, kPairWords[N][0], dwFirst) ||  \
            !Sk4Word32(pMLC->m_pDynamic, SK4_DB_MLC_BLOCK, kPairWords[N][1], dwSecond))                      \
            return 0;                                                                                        \
        rFirst = dwFirst;                                                                                    \
        rSecond = dwSecond;                                                                                  \
        return 1;                                                                                            \
    }

DD_DETECTION(0)
DD_DETECTION(1)
DD_DETECTION(2)
DD_DETECTION(3)

uint32_t CNotifications::GetLogicTimeSinceReset(bool b1, bool b2, uint32_t dwPort, uint32_t dwMLC,
                                                uint32_t& rTime)
{
    if (!b1 || !b2)
        return 0;
    // The null test comes first, so the block pointer is not touched for an MLC that does not
    // exist. The time is left unchanged when the result is 0.
    const CSK4DiagMLC* pMLC = GetMLCDeviceContext(dwPort, dwMLC);
    return pMLC != nullptr && Sk4Word32(pMLC->m_pDynamic, SK4_DB_MLC_BLOCK, 4, rTime) ? 1 : 0;
}

// Returns 1 only when all four values equal the first argument; callers pass the no-data value
// there to find an MLC that has delivered no counters at all.
uint32_t CNotifications::Defaults(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e)
{
    return b == a && c == a && d == a && e == a ? 1 : 0;
}

namespace
{

// The first counters of the four pairs of an MLC (no data where a pair cannot be read).
void FirstCounters(CNotifications& n, uint32_t p, uint32_t i, uint32_t (&adwFirst)[4],
                   uint32_t (&adwSecond)[4])
{
    // The presets must come before the four reads: a failed read writes nothing, and its pair then
    // still shows no data.
    for (int k = 0; k < 4; k++)
        adwFirst[k] = adwSecond[k] = 0xFFFFFFFFu;
    n.GetDisplayDataViolationDetection0(true, true, p, i, adwFirst[0], adwSecond[0]);
    n.GetDisplayDataViolationDetection1(true, true, p, i, adwFirst[1], adwSecond[1]);
    n.GetDisplayDataViolationDetection2(true, true, p, i, adwFirst[2], adwSecond[2]);
    n.GetDisplayDataViolationDetection3(true, true, p, i, adwFirst[3], adwSecond[3]);
}

} // namespace

uint32_t CNotifications::GetSarnik4MLCDiagnosticDataViolation()
{
    if (!Sarnik4Ready())
        return 1;
    uint32_t dwLevel = 1;
    for (uint32_t p = 0; p < m_dwPorts && p < SK4_DB_MAX_PORTS; p++)
        for (uint32_t i = 0; i < GetNumberMLCs(p); i++)
        {
            uint32_t adwFirst[4], adwSecond[4], dwTime = 0;
            FirstCounters(*this, p, i, adwFirst, adwSecond);
            // An MLC whose time cannot be read is skipped, which is different from a time that
            // reads 0: the latter is a violation.
            if (GetLogicTimeSinceReset(true, true, p, i, dwTime) == 0)
                continue;
            if (Defaults(kNoData, adwFirst[0], adwFirst[1], adwFirst[2], adwFirst[3]) != 0 || dwTime == 0)
            {
                dwLevel = 8;
                // The number reported is the MLC's position within its port, so MLCs on different
                // ports can appear under the same number.
                Report(dwLevel, "mlc diag violation %d\r\n", static_cast<int>(i));
            }
        }
    return dwLevel;
}

uint32_t CNotifications::GetSarnik4MLCDisplayDataViolation()
{
    if (!Sarnik4Ready())
        return 1;
    uint32_t dwLevel = 1, n = 0;
    for (uint32_t p = 0; p < m_dwPorts && p < SK4_DB_MAX_PORTS; p++)
        for (uint32_t i = 0; i < GetNumberMLCs(p) && n < m_dwSk4MLCSlots; i++, n++)
        {
            uint32_t adwFirst[4], adwSecond[4], adwIncrease[4] = {};
            FirstCounters(*this, p, i, adwFirst, adwSecond);
            uint32_t* pSlot = m_pdwSk4MLCDisplay + 8 * n;
            bool bAny = false;
            for (int k = 0; k < 4; k++)
            {
                // A pair without data has no rise. The no-data value still becomes its baseline
                // below, and since no reading exceeds it, the first good value afterwards only
                // sets a new baseline and is not graded.
                if (adwFirst[k] != kNoData)
                    adwIncrease[k] = Increase(adwFirst[k], pSlot[k]);
                pSlot[k] = adwFirst[k];
                pSlot[4 + k] = adwSecond[k];
                bAny = bAny || adwIncrease[k] != 0;
            }
            if (!bAny)
                continue;
            // Each of the four counters is graded on its own. A rate at the threshold sets 8
            // whatever came before; the lower classes apply only while the level is still 1, so
            // they cannot replace an earlier finding.
            for (uint32_t dwIncrease : adwIncrease)
            {
                if (dwIncrease == 0)
                    continue;
                const uint32_t dwRate = Rate(dwIncrease);
                if (dwRate >= m_dwDisplayDataThreshold)
                    dwLevel = 8;
                else if (dwLevel == 1)
                    dwLevel = Classify(dwRate, m_dwDisplayDataThreshold, dwLevel);
            }
            Report(dwLevel, "MLCDDE, n=%d, d1=%d, d2=%d, d3=%d, d4=%d, l=%d\r\n", static_cast<int>(i),
                   static_cast<int>(adwIncrease[0]), static_cast<int>(adwIncrease[1]),
                   static_cast<int>(adwIncrease[2]), static_cast<int>(adwIncrease[3]),
                   static_cast<int>(dwLevel));
        }
    return dwLevel;
}

uint32_t CNotifications::GetSarnik4MLCResetViolation(bool bReport)
{
    if (!Sarnik4Ready())
        return 1;
    uint32_t dwLevel = 1, n = 0;
    for (uint32_t p = 0; p < m_dwPorts && p < SK4_DB_MAX_PORTS; p++)
        for (uint32_t i = 0; i < GetNumberMLCs(p) && n < m_dwSk4MLCSlots; i++, n++)
        {
            uint32_t adwFirst[4], adwSecond[4], dwTime = 0;
            FirstCounters(*this, p, i, adwFirst, adwSecond);
            // The MLC is skipped only when all four first counters lack data; the older form
            // already skips when one of its words does. Its last time then stays in the slot
            // untouched.
            if (Defaults(kNoData, adwFirst[0], adwFirst[1], adwFirst[2], adwFirst[3]) != 0 ||
                GetLogicTimeSinceReset(true, true, p, i, dwTime) == 0)
                continue;
            dwLevel = ResetCount(m_pdwSk4MLCResets + 2 * n, dwTime, dwLevel, bReport,
                                 "MLCRV dev=%d, num=%d\r\n", i);
        }
    return dwLevel;
}

namespace
{

// Visits every module of the module link: port, number within the port, running slot, blocks.
template <typename F> void ForEachSk4Module(CNotifications& n, uint32_t dwSlots, F visit)
{
    // The slot number advances in the loop header, also for a module whose context cannot be
    // fetched. That keeps each module on the same slot from pass to pass, as InitSarnik4 counted
    // them.
    uint32_t dwSlot = 0;
    for (uint32_t p = 0; p < n.m_dwPorts && p < SK4_DB_MAX_PORTS; p++)
        for (uint32_t m = 0; m < n.GetNumberMODs(p) && dwSlot < dwSlots; m++, dwSlot++)
        {
            CSK4DiagMLCsMOD module{};
            if (n.GetMLCsMODDeviceContext(p, m, module) != 0)
                visit(m, dwSlot, module);
        }
}

} // namespace

uint32_t CNotifications::Sk4ModCounterRises(uint16_t wWord, uint32_t* pSlots, uint32_t dwThreshold,
                                            const char* szFormat)
{
    if (!Sarnik4Ready())
        return 1;
    uint32_t dwLevel = 1;
    // The visitor's return leaves only the current module, not the whole pass. Slot s selects the
    // baseline, while the number m within the port is what gets reported.
    ForEachSk4Module(*this, m_dwModSlots,
                     [&](uint32_t m, uint32_t s, const CSK4DiagMLCsMOD& module)
                     {
                         uint32_t dwValue = 0;
                         // The counters come from the created block, whereas status and
                         // temperature are read from the dynamic block.
                         if (!Sk4Word32(module.pCreated, SK4_DB_MODULE_BLOCK, wWord, dwValue) ||
                             dwValue == kNoData)
                             return;
                         dwLevel = GradeRise(&pSlots[s], dwValue, dwThreshold, dwLevel, szFormat, m);
                     });
    return dwLevel;
}

uint32_t CNotifications::GetSarnik4ModDiagnosticDataViolation()
{
    return Sk4ModCounterRises(6, m_pdwModDiagnostic, m_dwDiagnosticDataThreshold,
                              "MDGE, n=%d, d=%d, l=%d\r\n");
}

uint32_t CNotifications::GetSarnik4ModDisplayDataViolation()
{
    return Sk4ModCounterRises(14, m_pdwModDisplay, m_dwDisplayDataThreshold, "MDDE, n=%d, d=%d, l=%d\r\n");
}

uint32_t CNotifications::GetSarnik4ModOverTempViolation()
{
    if (!Sarnik4Ready())
        return 1;
    uint32_t dwLevel = 1;
    ForEachSk4Module(*this, m_dwModSlots,
                     [&](uint32_t m, uint32_t s, const CSK4DiagMLCsMOD& module)
                     {
                         uint16_t wStatus = 0, wDifference = 0;
                         if (!Sk4Word16(module.pDynamic, SK4_DB_MODULE_BLOCK, 3, wStatus))
                             return;
                         // The bit is 0x4 on this link and 0x8 in the older database. Both forms
                         // store the whole status word in the same array and mask it when
                         // comparing.
                         const uint32_t dwRate = OverTempRate(wStatus, m_pwModStatus[s], 0x4, wDifference);
                         m_pwModStatus[s] = wStatus;
                         if (wDifference == 0)
                             return;
                         dwLevel = Classify(dwRate, m_dwOverTempThreshold, dwLevel);
                         Report(dwLevel, "MOTE, n=%d, d=%d, l=%d\r\n", static_cast<int>(m),
                                static_cast<int>(wDifference), static_cast<int>(dwLevel));
                     });
    return dwLevel;
}

uint32_t CNotifications::GetSarnik4DisplayTemp()
{
    int32_t nSum = 0;
    uint32_t dwCount = 0;
    // No slot array is used here, so the limit is the largest possible value and every module is
    // visited even when InitSarnik4 has made no arrays.
    ForEachSk4Module(*this, 0xFFFFFFFFu,
                     [&](uint32_t, uint32_t, const CSK4DiagMLCsMOD& module)
                     {
                         uint16_t wTemperature = 0;
                         if (!Sk4Word16(module.pDynamic, SK4_DB_MODULE_BLOCK, 4, wTemperature) ||
                             wTemperature == 0 || wTemperature == 0x7F7F)
                             return;
                         nSum += static_cast<int16_t>(wTemperature);
                         dwCount++;
                     });
    if (dwCount != 0)
        m_dwDisplayTemperature = static_cast<uint32_t>(nSum / static_cast<int32_t>(dwCount) * 9 / 5 + 32);
    return m_dwDisplayTemperature;
}

// --- Passes ------------------------------------------------------------------------------------

uint32_t CNotifications::GetDisplayHealth()
{
    // With local grading off, the stored level is returned as it stands and no grader runs, so the
    // baselines do not move either.
    if (m_bLocalGrading == 0)
        return m_DisplayStatus.m_dwLevel;
    // Keeps the highest level over all graders, starting from healthy, so results of 0 or 1 change
    // nothing.
    uint32_t dwWorst = 1;
    auto Keep = [&dwWorst](uint32_t dwLevel)
    {
        if (dwLevel > dwWorst)
            dwWorst = dwLevel;
    };
    // Every grader runs even after an 8 was found, because each call also moves its baselines
    // forward. Skipping one would make its next rise cover more than one window and inflate the
    // rate.
    Keep(GetModDisplayDataViolation());
    Keep(GetModDiagnosticDataViolation());
    Keep(GetModOverTempViolation());
    Keep(GetMLCDisplayDataViolation());
    Keep(GetMLCDiagnosticDataViolation());
    Keep(GetMLCResetViolation(true));
    Keep(GetDDDisplayDataViolation());
    Keep(GetDDDiagnosticDataViolation());
    Keep(GetDDResetViolation(true));
    Keep(GetDDCommunicationViolation());
    m_DisplayStatus.m_dwLevel = dwWorst;
    // Only level 8 is critical; 6 and 7 show in the level alone.
    m_DisplayStatus.m_byCritical = dwWorst == 8 ? 1 : 0;
    return dwWorst;
}

// Runs once, when the database holds its first data. The arrays must have been allocated before,
// or the slot-limited graders have nowhere to keep a baseline.
void CNotifications::SetDBReady()
{
    if (m_bFirstPass != 0)
        return;
    m_bFirstPass = 1;
    // The levels are discarded; the calls serve to load the baselines. Without them the first
    // graded pass would compare with zeroed slots, and a counter standing at 5000 would count as a
    // rise of 5000.
    GetModDisplayDataViolation();
    GetModDiagnosticDataViolation();
    GetModOverTempViolation();
    GetMLCDisplayDataViolation();
    GetMLCDiagnosticDataViolation();
    GetMLCResetViolation(true);
    GetDDDisplayDataViolation();
    GetDDDiagnosticDataViolation();
    GetDDResetViolation(true);
    GetDDCommunicationViolation();
    // The display temperature is computed from whichever database is in use.
    if (m_bSarnik4Database != 0)
        GetSarnik4DisplayTemp();
    else
        GetDisplayTemp();
    g_Peripheral.m_Light.UpdateConnectionStatus();
    g_Peripheral.m_Temperature.UpdateCANConnectionStatus();
}
