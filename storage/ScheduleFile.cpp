// Schedule files: the reader of the "SCH" root's entries (one action element, then one condition
// element per "ENT"), the writer of a schedule file into the monitor's flash (in the form the
// reader reads), and the converter of the older binary ".OSC" schedules.
#include "FynXMLParser.h"

#include "KestApplicationLayer.h"
#include "Managers.h"
#include "ScheduleEntry.h"
#include "content_time.h"
#include "flash_pieces.h"
#include "hex_digit.h"
#include "mon_services.h"
#include "shared_buffers.h"
#include "xml_numbers.h"
#include "xml_text.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

// The schedule record of the reader, kept across elements and parses (an attribute an element
// leaves out keeps the value of the previous element of that kind).
CScheduleEntry& ScheduleRecord()
{
    static CScheduleEntry s_record;
    return s_record;
}

// Why the entry being read cannot be taken (a value that cannot be read, a message name it cannot
// hold whole); empty while it can. The first fault found is the one told.
char s_szRecordFault[80] = "";

void RecordFault(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void RecordFault(const char* szFormat, ...)
{
    if (s_szRecordFault[0] != '\0')
        return;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(s_szRecordFault, sizeof s_szRecordFault, szFormat, args);
    va_end(args);
}

// Whether a schedule file's entry is taken: a system entry only with an action from the counter
// actions on (the others are the engine's own, which it makes itself).
bool TakenFromFile(const CScheduleEntry& e)
{
    return e.m_byOwner != SCHEDULE_OWNER_SYSTEM || e.m_byAction >= SCHEDULE_ACT_CINC;
}

// A value as a fault shows it: cut short, so that the fault stays readable, and "..." where it
// was cut.
constexpr int kShownValue = 16;
const char* CutMark(const char* v)
{
    return strnlen(v, kShownValue + 1) > kShownValue ? "..." : "";
}

bool Match(const char* szName, const char* szKeyword)
{
    return szName != nullptr && strncmp(szName, szKeyword, strlen(szKeyword)) == 0;
}

// The counter of a counter action or condition, when it is one of counters 1 to 3.
CCounter* Counter(uint8_t byNumber)
{
    if (byNumber < 1 || byNumber > CPeripheral::kCounterCount)
        return nullptr;
    return &g_Peripheral.m_Counters[byNumber - 1];
}

uint8_t U8(int64_t v)
{
    return static_cast<uint8_t>(v < 0 ? 0 : v > UINT8_MAX ? UINT8_MAX : v);
}

// Two-digit numbers separated by one character each ("hh:mm", "mm/dd/yy"), the value nothing
// more: true with the numbers, in order, when the text has exactly that form.
bool ReadPairs(const char* v, char cSeparator, int nPairs, int* pNumbers)
{
    for (int i = 0; i < nPairs; i++)
    {
        const char* p = v + 3 * i;
        if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])))
            return false;
        pNumbers[i] = (p[0] - '0') * 10 + (p[1] - '0');
        if (p[2] != (i + 1 < nPairs ? cSeparator : '\0'))
            return false;
    }
    return true;
}

// "hh:mm", a time of day from 00:00 to 23:59, or "hh:mm:ss", whose seconds the window does not
// look at; a stop time may also be 24:00, the end of the day, as schedules written for earlier
// builds have it. A value of another form (or out of the day) is the entry's fault: read as it
// stood, "noon" or "1pm" gave a window that never opened.
void ReadClock(const char* a, const char* v, uint8_t* pHour, uint8_t* pMinute)
{
    int n[3];
    const bool bEndOfDay = Match(a, "stpt") && (strcmp(v, "24:00") == 0 || strcmp(v, "24:00:00") == 0);
    const bool bTime = ReadPairs(v, ':', 2, n) || (ReadPairs(v, ':', 3, n) && n[2] <= 59);
    if (!bEndOfDay && (!bTime || n[0] > 23 || n[1] > 59))
    {
        RecordFault("%s '%.*s%s' is not a time HH:MM", a, kShownValue, v, CutMark(v));
        return;
    }
    *pHour = static_cast<uint8_t>(bEndOfDay ? 24 : n[0]);
    *pMinute = static_cast<uint8_t>(bEndOfDay ? 0 : n[1]);
}

// "mm/dd/yy", month 01-12, day 01-31, year 00-99 (2000-2099): the month kept 0-based, the year
// as years since 1900.
void ReadDate(const char* a, const char* v, uint8_t* pMonth, uint8_t* pDay, uint8_t* pYear)
{
    int n[3];
    if (!ReadPairs(v, '/', 3, n) || n[0] < 1 || n[0] > 12 || n[1] < 1 || n[1] > 31)
    {
        RecordFault("%s '%.*s%s' is not a date MM/DD/YY", a, kShownValue, v, CutMark(v));
        return;
    }
    *pMonth = static_cast<uint8_t>(n[0] - 1);
    *pDay = static_cast<uint8_t>(n[1]);
    *pYear = static_cast<uint8_t>(n[2] + 100);
}

// A mask: "0x" and hexadecimal digits whose value the mask holds ("0x100000000" is one bit more
// than a day-of-month mask has, not all of them).
uint32_t ReadMask(const char* a, const char* v, uint32_t dwLargest)
{
    const char* p = v;
    uint64_t qwValue = 0;
    if (p[0] == '0' && p[1] == 'x')
        for (p += 2; HexDigitValue(static_cast<unsigned char>(*p)) >= 0 && qwValue <= dwLargest; p++)
            qwValue = qwValue * 16 + static_cast<uint64_t>(HexDigitValue(static_cast<unsigned char>(*p)));
    if (p == v || p == v + 2 || *p != '\0' || qwValue > dwLargest)
    {
        RecordFault("%s '%.*s%s' is not a mask 0x0-0x%x", a, kShownValue, v, CutMark(v), dwLargest);
        return 0;
    }
    return static_cast<uint32_t>(qwValue);
}

void ReadMessage(CScheduleEntry& rec, const XML_Char** atts)
{
    SCHEDULE_MESSAGE_PARAMS& m = rec.m_Action.Message;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
    {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (Match(a, "ms"))
        {
            if (strnlen(v, SCHEDULE_NAME_SIZE) > SCHEDULE_NAME_LENGTH)
            {
                rec.SetMessageName(nullptr);
                RecordFault("ms '%.*s...' is longer than %d characters", kShownValue, v,
                            SCHEDULE_NAME_LENGTH);
            }
            else
                rec.SetMessageName(v);
        }
        else if (Match(a, "apr"))
        {
            if (Match(v, "IMM"))
                m.byMode = 3;
            else if (Match(v, "HIGH"))
                m.byMode = 2;
            else if (Match(v, "APP"))
                m.byMode = 1;
            else
            {
                m.byMode = 0;
                m.byPosition = xml_read_u8(v);
            }
        }
        else if (Match(a, "mpr"))
            m.byPr = Match(v, "LOW") ? 1 : 0;
        else if (Match(a, "nrt"))
            m.byNrt = xml_read_u8(v);
        else if (Match(a, "opt"))
            m.byOpt = xml_read_u8(v);
        else if (Match(a, "rot"))
            m.byRot = xml_read_u8(v);
        else if (Match(a, "exp"))
            m.dwDuration = xml_read_u32(v);
    }
}

void ReadCounter(CFynXMLParser& reader, CScheduleEntry& rec, uint8_t byAction, const XML_Char** atts)
{
    SCHEDULE_COUNTER_PARAMS& c = rec.m_Action.Counter;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
    {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (Match(a, "num"))
            c.byCounter = xml_read_u8(v);
        else if (byAction == SCHEDULE_ACT_CSET)
        {
            if (Match(a, "srt"))
                c.nStart = xml_read_i32(v);
            else if (Match(a, "stp"))
                c.nEnd = xml_read_i32(v);
            else if (Match(a, "inc"))
                c.nIncrement = xml_read_i32(v);
            else if (Match(a, "opt"))
                c.byFlags = xml_read_u8(v);
            else if (Match(a, "crtd"))
                c.wRtdOffset = xml_read_u16(v);
        }
        else if (byAction == SCHEDULE_ACT_CSRT || byAction == SCHEDULE_ACT_CSTP)
        {
            if (Match(a, "opt"))
                c.byRestart = xml_read_u8(v);
            else if (byAction == SCHEDULE_ACT_CSRT && Match(a, "srtt"))
                reader.TakeCounterActivation(c.byCounter, xml_read_u32(v)); // not kept in the entry
        }
    }
}

void ReadTime(CScheduleEntry& rec, const XML_Char** atts)
{
    SCHEDULE_TIME_PARAMS& t = rec.m_Condition.Time;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
    {
        const char* a = atts[i];
        const char* v = atts[i + 1];
        if (Match(a, "srtt"))
            ReadClock("srtt", v, &t.byStartHour, &t.byStartMinute);
        else if (Match(a, "stpt"))
            ReadClock("stpt", v, &t.byStopHour, &t.byStopMinute);
        else if (Match(a, "srtd"))
            ReadDate("srtd", v, &t.byStartMonth, &t.byStartDay, &t.byStartYear);
        else if (Match(a, "stpd"))
            ReadDate("stpd", v, &t.byStopMonth, &t.byStopDay, &t.byStopYear);
        else if (Match(a, "dow"))
            t.byWeekdayMask = static_cast<uint8_t>(ReadMask("dow", v, UINT8_MAX));
        else if (Match(a, "dom"))
            t.dwDayOfMonthMask = ReadMask("dom", v, UINT32_MAX);
        else if (Match(a, "moy"))
            t.wMonthMask = static_cast<uint16_t>(ReadMask("moy", v, UINT16_MAX));
    }
}

// The value of the one attribute an element reads, or null.
const char* Attribute(const XML_Char** atts, const char* szKeyword)
{
    const char* pValue = nullptr;
    for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        if (Match(atts[i], szKeyword))
            pValue = atts[i + 1];
    return pValue;
}

// A run of text pieces, measured on the first pass and appended to the flash file on the second.
// Both the piece and the escaped message name of a piece are held in shared buffer 1.
constexpr uint32_t kPieceSize = 1024;
constexpr uint32_t kEscapedNameSize = SCHEDULE_NAME_LENGTH * XML_TEXT_ESCAPE_FACTOR + 1;

struct PieceWriter
{
    FLASH_PIECES* pFile;
    char* pPiece;
    uint32_t dwPieceSize;
    char* pName;
    uint32_t dwNameSize;
    bool bWrite;
    uint32_t dwTotal;
    bool bFailed;

    void Put(const char* szFormat, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, szFormat);
        const int n = vsnprintf(pPiece, dwPieceSize, szFormat, args);
        va_end(args);
        if (n < 0 || static_cast<uint32_t>(n) >= dwPieceSize)
        {
            bFailed = true;
            return;
        }
        if (bWrite)
        {
            if (flash_pieces_write(pFile, pPiece, static_cast<uint32_t>(n)) != TFS_OKAY)
                bFailed = true;
        }
        else
            dwTotal += static_cast<uint32_t>(n);
    }
};

// A date as the reader takes it: "mm/dd/yy", of 2000 to 2099 (month kept 0-based, year since
// 1900). A date before that range is written as its first day, one after it as its last: a
// window from or to such a date holds on the same days of the range.
void DateText(char* szOut, size_t nSize, uint8_t byMonth, uint8_t byDay, uint8_t byYear)
{
    if (byYear < 100)
        byMonth = 0, byDay = 1, byYear = 100;
    else if (byYear > 199)
        byMonth = 11, byDay = 31, byYear = 199;
    snprintf(szOut, nSize, "%02i/%02i/%02i", byMonth + 1, byDay, byYear - 100);
}

void PutCondition(PieceWriter& w, const CScheduleEntry& e)
{
    const SCHEDULE_CONDITION_PARAMS& c = e.m_Condition;
    switch (e.m_byCondition)
    {
    case SCHEDULE_COND_TIME:
    {
        char szStart[16];
        char szStop[16];
        DateText(szStart, sizeof szStart, c.Time.byStartMonth, c.Time.byStartDay, c.Time.byStartYear);
        DateText(szStop, sizeof szStop, c.Time.byStopMonth, c.Time.byStopDay, c.Time.byStopYear);
        w.Put("<%s %s=\"%02i:%02i\" %s=\"%02i:%02i\" %s=\"%s\" %s=\"%s\" %s=\"0x%x\" %s=\"0x%x\" %s=\"0x%x\" "
              "/>\n",
              "TIME", "srtt", c.Time.byStartHour, c.Time.byStartMinute, "stpt", c.Time.byStopHour,
              c.Time.byStopMinute, "srtd", szStart, "stpd", szStop, "dow", c.Time.byWeekdayMask, "dom",
              c.Time.dwDayOfMonthMask, "moy", c.Time.wMonthMask);
        break;
    }
    case SCHEDULE_COND_IN:
        w.Put("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\n", "IN", "port", c.In.byPort, "high", c.In.byHigh, "low",
              c.In.byLow);
        break;
    case SCHEDULE_COND_FRQ:
        w.Put("<%s %s=\"%u\"/>\n", "FRQ", "val", c.dwPeriod);
        break;
    case SCHEDULE_COND_CCMP:
        w.Put("<%s %s=\"%i\"/>\n", "CCMP", "num", c.byCounter);
        break;
    case SCHEDULE_COND_ALW:
        w.Put("<%s/>\n", "ALW");
        break;
    case SCHEDULE_COND_CTO:
        w.Put("<%s %s=\"%u\"/>\n", "CTO", "val", c.dwLimit);
        break;
    default:
        break; // none: the entry is not written
    }
}

// The message of a run-message action, with where it goes in the playlist ("apr": a mode's
// name, or the position itself).
void PutMessage(PieceWriter& w, const char* szElement, const SCHEDULE_MESSAGE_PARAMS& m)
{
    char szPosition[8];
    snprintf(szPosition, sizeof szPosition, "%i", m.byPosition);
    const char* szMode = m.byMode == 3 ? "IMM" : m.byMode == 2 ? "HIGH" : m.byMode == 1 ? "APP" : szPosition;
    CFynXMLParser::EscapeAttribute(m.szName, w.pName, w.dwNameSize);
    w.Put("<%s %s=\"%s\" %s=\"%s\" %s=\"%s\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%u\"/>\n", szElement, "ms",
          w.pName, "apr", szMode, "mpr", m.byPr == 1 ? "LOW" : "HIGH", "nrt", m.byNrt, "opt", m.byOpt, "rot",
          m.byRot, "exp", m.dwDuration);
}

void PutAction(PieceWriter& w, const CScheduleEntry& e)
{
    const SCHEDULE_ACTION_PARAMS& a = e.m_Action;
    switch (e.m_byAction)
    {
    case SCHEDULE_ACT_MS:
        PutMessage(w, "MS", a.Message);
        break;
    case SCHEDULE_ACT_BLR:
        PutMessage(w, "BLR", a.Message);
        break;
    case SCHEDULE_ACT_DIM:
        w.Put("<%s %s=\"%s\"  %s=\"%i\"/>\n", "DIM", "mod", a.Dim.byAutomatic != 0 ? "AUTO" : "MAN", "val",
              a.Dim.byLevel);
        break;
    case SCHEDULE_ACT_OUT:
        w.Put("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\n", "OUT", "port", a.Out.byPort, "on", a.Out.byOn, "off",
              a.Out.byOff);
        break;
    case SCHEDULE_ACT_STB:
        w.Put("<%s/>\n", "STB");
        break;
    case SCHEDULE_ACT_BLA:
        w.Put("<%s/>\n", "BLA");
        break;
    case SCHEDULE_ACT_POLL:
        w.Put("<%s %s=\"%i\" %s=\"%u\"/>\n", "POLL", "dev", a.Poll.byDevice, "add", a.Poll.dwAddress);
        break;
    case SCHEDULE_ACT_LOG:
        w.Put("<%s %s=\"%u\"/>\n", "LOG", "var", a.Log.dwVariable);
        break;
    case SCHEDULE_ACT_CINC:
        w.Put("<%s %s=\"%i\"/>\n", "CINC", "num", a.Counter.byCounter);
        break;
    case SCHEDULE_ACT_CSRT:
    {
        // The activation time of that counter (counter 1 for any other number).
        const uint8_t byCounter =
            (a.Counter.byCounter == 2 || a.Counter.byCounter == 3) ? a.Counter.byCounter : 1;
        w.Put("<%s %s=\"%i\" %s=\"%i\"  %s=\"%u\"/>\n", "CSRT", "num", a.Counter.byCounter, "opt",
              a.Counter.byRestart, "srtt", g_Peripheral.m_Counters[byCounter - 1].m_dwActivationTime);
        break;
    }
    case SCHEDULE_ACT_CSTP:
        w.Put("<%s %s=\"%i\" %s=\"%i\"/>\n", "CSTP", "num", a.Counter.byCounter, "opt", a.Counter.byRestart);
        break;
    case SCHEDULE_ACT_CSET:
        w.Put("<%s %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\" %s=\"%i\"/>\n", "CSET", "num",
              a.Counter.byCounter, "srt", a.Counter.nStart, "stp", a.Counter.nEnd, "inc",
              a.Counter.nIncrement, "opt", a.Counter.byFlags, "crtd", a.Counter.wRtdOffset);
        break;
    default:
        break; // none: the entry's condition alone
    }
}

// The entries a schedule file holds: those the reader takes back, with an element for their
// action and for their condition. The engine's own entries are not written (it makes them).
bool Writable(const CScheduleEntry& e)
{
    return TakenFromFile(e) && e.m_byAction <= SCHEDULE_ACT_BLR && e.m_byCondition >= SCHEDULE_COND_TIME &&
           e.m_byCondition <= SCHEDULE_COND_CTO;
}

} // namespace

void CFynXMLParser::ReadScheduleEntry(const XML_Char** atts)
{
    CScheduleEntry& rec = ScheduleRecord();
    rec.m_byAction = SCHEDULE_ACT_NONE;
    rec.m_byCondition = SCHEDULE_COND_NONE;
    s_szRecordFault[0] = '\0';
    m_wScheduleEntry++;
    m_dwScheduleEntryLine = static_cast<unsigned long>(XML_GetCurrentLineNumber(mParser));
    const char* v = atts != nullptr ? Attribute(atts, "own") : nullptr;
    // Owners are 0 (the schedule's own) and 1 (system); any other number counts as system.
    rec.m_byOwner = v == nullptr ? 0 : (xml_read_u8(v) > 1 ? 1 : xml_read_u8(v));
}

int CFynXMLParser::ReadScheduleElement(const XML_Char* name, const XML_Char** atts)
{
    static const XML_Char* kNoAttributes[] = {nullptr};
    if (atts == nullptr)
        atts = kNoAttributes;
    CScheduleEntry& rec = ScheduleRecord();
    SCHEDULE_ACTION_PARAMS& act = rec.m_Action;
    SCHEDULE_CONDITION_PARAMS& cond = rec.m_Condition;

    if (Match(name, "MS") || Match(name, "BLR"))
    {
        rec.m_byAction = Match(name, "MS") ? SCHEDULE_ACT_MS : SCHEDULE_ACT_BLR;
        rec.ClearActionParams();
        ReadMessage(rec, atts);
    }
    else if (Match(name, "BLA"))
    {
        rec.m_byAction = SCHEDULE_ACT_BLA;
        rec.ClearActionParams();
    }
    else if (Match(name, "DIM"))
    {
        rec.m_byAction = SCHEDULE_ACT_DIM;
        memset(&act.Dim, 0, sizeof act.Dim);
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        {
            if (Match(atts[i], "mod"))
                act.Dim.byAutomatic = Match(atts[i + 1], "MAN") ? 0 : 1;
            else if (Match(atts[i], "val"))
                act.Dim.byLevel = xml_read_u8(atts[i + 1]);
        }
    }
    else if (Match(name, "CINC") || Match(name, "CSET") || Match(name, "CSRT") || Match(name, "CSTP"))
    {
        rec.m_byAction = Match(name, "CINC")   ? SCHEDULE_ACT_CINC
                         : Match(name, "CSET") ? SCHEDULE_ACT_CSET
                         : Match(name, "CSRT") ? SCHEDULE_ACT_CSRT
                                               : SCHEDULE_ACT_CSTP;
        memset(&act.Counter, 0, sizeof act.Counter);
        ReadCounter(*this, rec, rec.m_byAction, atts);
    }
    else if (Match(name, "OUT"))
    {
        rec.m_byAction = SCHEDULE_ACT_OUT;
        memset(&act.Out, 0, sizeof act.Out);
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        {
            if (Match(atts[i], "port"))
                act.Out.byPort = xml_read_u8(atts[i + 1]);
            else if (Match(atts[i], "on"))
                act.Out.byOn = xml_read_u8(atts[i + 1]);
            else if (Match(atts[i], "off"))
                act.Out.byOff = xml_read_u8(atts[i + 1]);
        }
    }
    else if (Match(name, "STB"))
    {
        rec.m_byAction = SCHEDULE_ACT_STB;
        rec.ClearActionParams();
    }
    else if (Match(name, "CCMP"))
    {
        rec.m_byCondition = SCHEDULE_COND_CCMP;
        rec.ClearConditionParams();
        if (const char* v = Attribute(atts, "num"))
            cond.byCounter = xml_read_u8(v);
    }
    else if (Match(name, "ALW"))
    {
        rec.m_byCondition = SCHEDULE_COND_ALW;
        rec.ClearConditionParams();
    }
    else if (Match(name, "CTO"))
    {
        rec.m_byCondition = SCHEDULE_COND_CTO;
        rec.ClearConditionParams();
        if (const char* v = Attribute(atts, "val"))
            cond.dwLimit = xml_read_u32(v);
    }
    else if (Match(name, "FRQ"))
    {
        rec.m_byCondition = SCHEDULE_COND_FRQ;
        rec.ClearConditionParams();
        if (const char* v = Attribute(atts, "val"))
            cond.dwPeriod = xml_read_u32(v);
    }
    else if (Match(name, "TIME"))
    {
        rec.m_byCondition = SCHEDULE_COND_TIME;
        rec.ClearConditionParams();
        ReadTime(rec, atts);
    }
    else if (Match(name, "IN"))
    {
        rec.m_byCondition = SCHEDULE_COND_IN;
        rec.ClearConditionParams();
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        {
            if (Match(atts[i], "port"))
                cond.In.byPort = xml_read_u8(atts[i + 1]);
            else if (Match(atts[i], "high"))
                cond.In.byHigh = xml_read_u8(atts[i + 1]);
            else if (Match(atts[i], "low"))
                cond.In.byLow = xml_read_u8(atts[i + 1]);
        }
    }
    else if (Match(name, "POLL"))
    {
        rec.m_byAction = SCHEDULE_ACT_POLL;
        memset(&act.Poll, 0, sizeof act.Poll);
        for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2)
        {
            if (Match(atts[i], "dev"))
                act.Poll.byDevice = xml_read_u8(atts[i + 1]);
            else if (Match(atts[i], "add"))
                act.Poll.dwAddress = xml_read_u32(atts[i + 1]);
        }
    }
    else if (Match(name, "LOG"))
    {
        rec.m_byAction = SCHEDULE_ACT_LOG;
        memset(&act.Log, 0, sizeof act.Log);
        if (const char* v = Attribute(atts, "var"))
            act.Log.dwVariable = xml_read_u32(v);
    }

    if (rec.m_byCondition == SCHEDULE_COND_NONE)
        return 0;
    // The condition closes the entry. One that cannot be read is refused, and said.
    const bool bEngines = !TakenFromFile(rec);
    if (!bEngines && s_szRecordFault[0] != '\0')
    {
        char szEntry[48];
        snprintf(szEntry, sizeof szEntry, "entry %u (line %lu)", static_cast<unsigned>(m_wScheduleEntry),
                 m_dwScheduleEntryLine);
        RefuseScheduleEntry(m_szParsing, szEntry, s_szRecordFault);
    }
    else if (!bEngines && AddEntry(reinterpret_cast<unsigned char*>(&rec)) != 0)
        m_wScheduleTaken++;
    rec.SetMessageName(nullptr);
    s_szRecordFault[0] = '\0';
    return 1;
}

void CFynXMLParser::TakeCounterActivation(uint8_t byCounter, uint32_t dwSeconds)
{
    if (CCounter* pCounter = Counter(byCounter))
        pCounter->SetActivationTime(dwSeconds);
}

void CFynXMLParser::RefuseScheduleEntry(const char* szFile, const char* szEntry, const char* szWhy)
{
    m_wScheduleRefused++;
    char szDetail[LOG_TEXT_LENGTH + 1];
    snprintf(szDetail, sizeof szDetail, "%s refused: %s", szEntry, szWhy);
    char szText[LOG_TEXT_LENGTH + 1];
    FileEventText(szText, sizeof szText, szFile != nullptr ? szFile : "schedule", szDetail);
    g_Log.AddEntry(3, szText);
}

int CFynXMLParser::WriteSchedule(const char* szName)
{
    if (szName == nullptr || szName[0] == '\0')
        return 0;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    const char* szFlags = CKestApplicationLayer::m_bUseFlashFileSystem == 0 ? "iv" : "i";
    char* pText = reinterpret_cast<char*>(pBuffer);
    FLASH_PIECES file;
    PieceWriter w{&file, pText, kPieceSize, pText + kPieceSize, kEscapedNameSize, false, 0, false};
    int nResult = 1;
    // Measured first, then written into a working file of that size beside the old schedule,
    // which it replaces once whole (flash_pieces.h).
    for (int nPass = 0; nPass < 2 && nResult != 0; nPass++)
    {
        if (nPass == 1)
        {
            // A host's schedule: it takes no room the controller keeps for its own files.
            if (w.bFailed || flash_pieces_begin(&file, szName, w.dwTotal, szFlags) != FlashWrite::Stored)
            {
                nResult = 0;
                break;
            }
            w.bWrite = true;
        }
        w.Put("<%s>\n", "SCH");
        for (int i = 0;; i++)
        {
            const CScheduleEntry* pEntry = reinterpret_cast<const CScheduleEntry*>(GetEntry(i));
            if (pEntry == nullptr)
                break;
            if (!Writable(*pEntry))
                continue;
            // As the reader takes an entry: its action, then the condition that closes it.
            w.Put("<%s %s=\"%i\">\n", "ENT", "own", pEntry->m_byOwner);
            PutAction(w, *pEntry);
            PutCondition(w, *pEntry);
            w.Put("</%s>\n", "ENT");
        }
        w.Put("</%s>", "SCH");
        if (w.bFailed)
            nResult = 0;
    }
    if (w.bWrite && (nResult == 0 || flash_pieces_commit(&file) != TFS_OKAY))
    {
        flash_pieces_drop(&file);
        nResult = 0;
    }
    PutBuffer1();
    return nResult;
}

int CFynXMLParser::LoadnConvertOldKestSchedule(const char* szName)
{
    static const uint32_t kRecordCount = 40;
    static const uint32_t kRecordSize = 32;
    static const uint32_t kNameOffset = 11;
    static const uint32_t kNameBytes = kRecordSize - kNameOffset;

    if (szName == nullptr || szName[0] == '\0')
        return 0;
    CScheduleEntry entry;
    uint8_t* pBuffer = GetBuffer1();
    if (pBuffer == nullptr)
        return 0;
    tfshdr* pHeader = mon_tfsstat(szName);
    if (pHeader == nullptr)
    {
        PutBuffer1();
        return 0;
    }
    // Only whole records that the file holds are read: a short file has fewer than 40.
    const int32_t nLength = tfshdr_datalen(pHeader);
    uint32_t dwRecords = 0;
    if (nLength > 0 && static_cast<uint32_t>(nLength) <= BUFFER1_SIZE &&
        mon_tfsopen_within(szName, TFS_OPEN_COPY, pBuffer, static_cast<uint32_t>(nLength)) == nLength)
        dwRecords = static_cast<uint32_t>(nLength) / kRecordSize;
    if (dwRecords > kRecordCount)
        dwRecords = kRecordCount;
    struct tm now;
    memset(&now, 0, sizeof now);
    content_local_time(&now);
    const uint8_t byYear = U8(now.tm_year);
    m_wScheduleTaken = 0;
    m_wScheduleRefused = 0;

    for (uint32_t r = 0; r < dwRecords; r++)
    {
        const uint8_t* p = pBuffer + r * kRecordSize;
        const uint8_t byType = p[0];
        if (byType != 1 && byType != 2)
            continue;
        char szRecord[16];
        snprintf(szRecord, sizeof szRecord, "record %u", static_cast<unsigned>(r + 1));
        // A record whose dates or times lie outside the calendar is not a schedule entry.
        if (p[2] < 1 || p[2] > 12 || p[3] < 1 || p[3] > 31 || p[4] > 23 || p[5] > 59 || p[6] < 1 ||
            p[6] > 12 || p[7] < 1 || p[7] > 31 || p[8] > 23 || p[9] > 59)
        {
            char szWhy[64];
            snprintf(szWhy, sizeof szWhy, "%u/%u %u:%02u to %u/%u %u:%02u is not a date and time", p[2], p[3],
                     p[4], p[5], p[6], p[7], p[8], p[9]);
            RefuseScheduleEntry(szName, szRecord, szWhy);
            continue;
        }
        entry = CScheduleEntry();
        entry.m_byOwner = SCHEDULE_OWNER_USER;
        if (byType == 1)
        {
            char szMessage[kNameBytes + 5];
            const size_t nText = strnlen(reinterpret_cast<const char*>(p + kNameOffset), kNameBytes);
            if (nText == 0)
            {
                RefuseScheduleEntry(szName, szRecord, "no message name");
                continue;
            }
            memcpy(szMessage, p + kNameOffset, nText);
            memcpy(szMessage + nText, ".OMS", 5);
            entry.m_byAction = SCHEDULE_ACT_MS;
            entry.SetMessageName(szMessage);
            entry.m_Action.Message.byOpt = 0;
            entry.m_Action.Message.byPosition = 0;
            entry.m_Action.Message.byMode = 0;
            entry.m_Action.Message.dwDuration = 0;
            entry.m_Action.Message.byPr = 1;
            entry.m_Action.Message.byNrt = 0;
            entry.m_Action.Message.byRot = 0;
        }
        else
        {
            // Levels 0..63 become 1..100; a larger byte is held at 100.
            const uint32_t dwLevel = (static_cast<uint32_t>(p[12]) * 100 + 100) / 64;
            entry.m_byAction = SCHEDULE_ACT_DIM;
            entry.m_Action.Dim.byAutomatic = p[11];
            entry.m_Action.Dim.byLevel = static_cast<uint8_t>(dwLevel > 100 ? 100 : dwLevel);
        }
        SCHEDULE_TIME_PARAMS& t = entry.m_Condition.Time;
        entry.m_byCondition = SCHEDULE_COND_TIME;
        t.byStartMonth = static_cast<uint8_t>(p[2] - 1);
        t.byStartDay = p[3];
        t.byStartHour = p[4];
        t.byStartMinute = p[5];
        t.byStartYear = byYear;
        t.byStopMonth = static_cast<uint8_t>(p[6] - 1);
        t.byStopDay = p[7];
        t.byStopHour = p[8];
        t.byStopMinute = p[9];
        t.byStopYear = byYear;
        t.byWeekdayMask = p[10];
        t.dwDayOfMonthMask = 0xFFFFFFFFu;
        t.wMonthMask = 0xFFFF;
        if (AddEntry(reinterpret_cast<unsigned char*>(&entry)) != 0)
            m_wScheduleTaken++;
    }
    PutBuffer1();
    return 1;
}
