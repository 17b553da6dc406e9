// Schedule files: every element and attribute the reader takes, the order rules of an entry,
// the writer's text (checked with Python's ElementTree), the legacy ".OSC" conversion, and
// missing, malformed and hostile files.
#include "KestApplicationLayer.h"
#include "Managers.h"
#include "Schedule.h"
#include "ScheduleManager.h"
#include "content_test_support.h"
#include "mon_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace content_test;

namespace
{

// Parses a schedule document from memory into a list of its own.
std::unique_ptr<CSchedule> Read(const std::string& text, int* pState = nullptr, int* pResult = nullptr)
{
    // The list is made with the same capacity a real schedule uses, so entries past it are dropped
    // here as they would be in a running one.
    auto list = std::make_unique<CSchedule>(SCHEDULE_CAPACITY);
    // ParseBuffer works on from whatever state it finds, so the state must be set before the call.
    // This one waits for the schedule's root element; a document whose root closes leaves
    // XML_STATE_ROOT_CLOSED behind.
    list->m_byParseState = XML_STATE_SCHEDULE_ROOT;
    const int result =
        list->ParseBuffer(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    // Both outputs are optional, and each is copied only after the parse: the state tells how far
    // the document got, the result whether the parse itself succeeded.
    if (pState != nullptr)
        *pState = list->m_byParseState;
    if (pResult != nullptr)
        *pResult = result;
    return list;
}

std::string Sch(const std::string& body)
{
    return "<SCH>\n" + body + "</SCH>";
}

// What an entry does and when, field by field: its owner, action and condition with the
// parameters each uses.
std::string Describe(const CScheduleEntry& e)
{
    // The text exists to be compared with another one made by this same function, so its exact
    // form matters less than that each field which counts for the entry is in it.
    std::string s = "own " + std::to_string(e.m_byOwner) + " action " + std::to_string(e.m_byAction);
    // The value is taken as int64_t so that both kinds of field print unchanged: an unsigned
    // 4000000000 as well as a signed -5.
    auto add = [&s](const char* name, int64_t value)
    { s += std::string(" ") + name + " " + std::to_string(value); };
    const SCHEDULE_ACTION_PARAMS& a = e.m_Action;
    // Only the parameters that belong to the entry's own action are printed. What the other
    // members hold has no meaning for the entry and must not make two equal entries look
    // different.
    switch (e.m_byAction)
    {
    case SCHEDULE_ACT_MS:
    case SCHEDULE_ACT_BLR:
        s += std::string(" name '") + a.Message.szName + "'";
        add("mode", a.Message.byMode);
        add("position", a.Message.byPosition);
        add("pr", a.Message.byPr);
        add("nrt", a.Message.byNrt);
        add("opt", a.Message.byOpt);
        add("rot", a.Message.byRot);
        add("duration", a.Message.dwDuration);
        break;
    case SCHEDULE_ACT_DIM:
        add("automatic", a.Dim.byAutomatic);
        add("level", a.Dim.byLevel);
        break;
    case SCHEDULE_ACT_OUT:
        add("port", a.Out.byPort);
        add("on", a.Out.byOn);
        add("off", a.Out.byOff);
        break;
    case SCHEDULE_ACT_POLL:
        add("device", a.Poll.byDevice);
        add("address", a.Poll.dwAddress);
        break;
    case SCHEDULE_ACT_LOG:
        add("variable", a.Log.dwVariable);
        break;
    // The counter actions share one parameter block, and all seven of its fields are printed for
    // each. A field that an action's element does not name must therefore also come back the same
    // after a write and a read.
    case SCHEDULE_ACT_CINC:
    case SCHEDULE_ACT_CSRT:
    case SCHEDULE_ACT_CSTP:
    case SCHEDULE_ACT_CSET:
        add("counter", a.Counter.byCounter);
        add("restart", a.Counter.byRestart);
        add("start", a.Counter.nStart);
        add("end", a.Counter.nEnd);
        add("increment", a.Counter.nIncrement);
        add("flags", a.Counter.byFlags);
        add("rtd", a.Counter.wRtdOffset);
        break;
    // Actions without parameters, such as BLA and STB, are told by their number alone.
    default:
        break;
    }
    s += " condition " + std::to_string(e.m_byCondition);
    const SCHEDULE_CONDITION_PARAMS& c = e.m_Condition;
    switch (e.m_byCondition)
    {
    case SCHEDULE_COND_TIME:
        // These values go in without names and are told apart by position, so two texts compare
        // correctly only because both list them in this order.
        for (uint8_t v : {c.Time.byStartHour, c.Time.byStartMinute, c.Time.byStartMonth, c.Time.byStartDay,
                          c.Time.byStartYear, c.Time.byStopHour, c.Time.byStopMinute, c.Time.byStopMonth,
                          c.Time.byStopDay, c.Time.byStopYear, c.Time.byWeekdayMask})
            add("", v);
        add("dom", c.Time.dwDayOfMonthMask);
        add("moy", c.Time.wMonthMask);
        break;
    case SCHEDULE_COND_IN:
        add("port", c.In.byPort);
        add("high", c.In.byHigh);
        add("low", c.In.byLow);
        break;
    case SCHEDULE_COND_FRQ:
        // The period, the counter number and the limit are plain members of the condition
        // parameters, with no struct of their own as Time and In have.
        add("period", c.dwPeriod);
        break;
    case SCHEDULE_COND_CCMP:
        add("counter", c.byCounter);
        break;
    case SCHEDULE_COND_CTO:
        add("limit", c.dwLimit);
        break;
    default:
        break;
    }
    return s;
}

// Adds nothing to ContentTest; it gives these tests a suite name of their own on top of the shared
// set-up.
class ScheduleFileTest : public ContentTest
{
};

} // namespace

// Each case pairs the text of one entry with a function that inspects the entry read from it. The
// loop at the end does the same reading for all of them, so a new element needs only a new row.
TEST_F(ScheduleFileTest, EveryActionAndConditionElementFillsItsEntry)
{
    using Check = std::function<void(const CScheduleEntry&)>;
    struct Case
    {
        const char* ent;
        Check check;
    };
    const Case cases[] = {
        {R"(<ENT own="0"><MS ms="NEWS.FYM" apr="IMM" mpr="LOW" nrt="3" opt="2" rot="4" exp="300"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_MS);
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_ALW);
             EXPECT_STREQ(e.m_Action.Message.szName, "NEWS.FYM");
             // The word in apr picks the mode: APP gives 1, HIGH 2 and IMM 3, as this case and the
             // next two show. For mpr, LOW gives 1 and HIGH gives 0.
             EXPECT_EQ(e.m_Action.Message.byMode, 3);
             EXPECT_EQ(e.m_Action.Message.byPr, 1);
             EXPECT_EQ(e.m_Action.Message.byNrt, 3);
             EXPECT_EQ(e.m_Action.Message.byOpt, 2);
             EXPECT_EQ(e.m_Action.Message.byRot, 4);
             // 300 does not fit in a byte; cut to one it would come out as 44.
             EXPECT_EQ(e.m_Action.Message.dwDuration, 300u) << "the whole duration is kept";
         }},
        {R"(<ENT><MS ms="A" apr="HIGH" mpr="HIGH"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             // An entry without an own attribute belongs to owner 0, the same as own="0".
             EXPECT_EQ(e.m_byOwner, 0);
             EXPECT_EQ(e.m_Action.Message.byMode, 2);
             EXPECT_EQ(e.m_Action.Message.byPr, 0);
         }},
        {R"(<ENT><MS ms="A" apr="APP"/><ALW/></ENT>)",
         [](const CScheduleEntry& e) { EXPECT_EQ(e.m_Action.Message.byMode, 1); }},
        {R"(<ENT><MS ms="A" apr="17"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             // A number in apr is no mode word: the mode stays 0 and the number becomes the
             // position.
             EXPECT_EQ(e.m_Action.Message.byMode, 0);
             EXPECT_EQ(e.m_Action.Message.byPosition, 17);
         }},
        {R"(<ENT><BLR ms="B.FYM" apr="APP"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             // BLR fills the same Message parameters as MS; only the action number tells the two
             // apart.
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_BLR);
             EXPECT_STREQ(e.m_Action.Message.szName, "B.FYM");
         }},
        {R"(<ENT><BLA/><ALW/></ENT>)",
         [](const CScheduleEntry& e) { EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_BLA); }},
        {R"(<ENT><DIM mod="MAN" val="40"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_DIM);
             EXPECT_EQ(e.m_Action.Dim.byAutomatic, 0);
             EXPECT_EQ(e.m_Action.Dim.byLevel, 40);
         }},
        {R"(<ENT><DIM mod="AUTO" val="7"/><ALW/></ENT>)",
         [](const CScheduleEntry& e) { EXPECT_EQ(e.m_Action.Dim.byAutomatic, 1); }},
        {R"(<ENT><CINC num="2"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_CINC);
             EXPECT_EQ(e.m_Action.Counter.byCounter, 2);
         }},
        {R"(<ENT><CSET num="1" srt="-5" stp="10" inc="3" opt="4" crtd="100"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_CSET);
             EXPECT_EQ(e.m_Action.Counter.byCounter, 1);
             // The start value is signed, so -5 must come through as it is and not as a large
             // positive number.
             EXPECT_EQ(e.m_Action.Counter.nStart, -5);
             EXPECT_EQ(e.m_Action.Counter.nEnd, 10);
             EXPECT_EQ(e.m_Action.Counter.nIncrement, 3);
             EXPECT_EQ(e.m_Action.Counter.byFlags, 4);
             EXPECT_EQ(e.m_Action.Counter.wRtdOffset, 100);
         }},
        {R"(<ENT><CSRT num="3" opt="1" srtt="12345"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_CSRT);
             EXPECT_EQ(e.m_Action.Counter.byCounter, 3);
             EXPECT_EQ(e.m_Action.Counter.byRestart, 1);
             // The activation time has no field in the entry. Parsing alone sets it on the shared
             // peripheral, with no schedule run, and num counts from 1, so num="3" reaches
             // m_Counters[2].
             EXPECT_EQ(g_Peripheral.m_Counters[2].m_dwActivationTime, 12345u)
                 << "handed to the counter at once";
         }},
        {R"(<ENT><CSTP num="2" opt="1"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_CSTP);
             EXPECT_EQ(e.m_Action.Counter.byCounter, 2);
         }},
        {R"(<ENT><OUT port="3" on="10" off="20"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_OUT);
             EXPECT_EQ(e.m_Action.Out.byPort, 3);
             EXPECT_EQ(e.m_Action.Out.byOn, 10);
             EXPECT_EQ(e.m_Action.Out.byOff, 20);
         }},
        {R"(<ENT><STB/><ALW/></ENT>)",
         [](const CScheduleEntry& e) { EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_STB); }},
        {R"(<ENT><POLL dev="5" add="270593"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_POLL);
             EXPECT_EQ(e.m_Action.Poll.byDevice, 5);
             // 270593 needs more than 16 bits, so an address cut to a word would fail here.
             EXPECT_EQ(e.m_Action.Poll.dwAddress, 270593u);
         }},
        {R"(<ENT><LOG var="1"/><ALW/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byAction, SCHEDULE_ACT_LOG);
             EXPECT_EQ(e.m_Action.Log.dwVariable, 1u);
         }},
        {R"(<ENT><STB/><TIME srtt="22:00" stpt="23:59" srtd="12/30/23" stpd="01/02/24" dow="0x7f" dom="0xffffffff" moy="0xfff"/></ENT>)",
         [](const CScheduleEntry& e)
         {
             const SCHEDULE_TIME_PARAMS& t = e.m_Condition.Time;
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_TIME);
             EXPECT_EQ(t.byStartHour, 22);
             EXPECT_EQ(t.byStartMinute, 0);
             EXPECT_EQ(t.byStopHour, 23);
             EXPECT_EQ(t.byStopMinute, 59);
             // Months are held from 0 and years from 1900, as in struct tm, while days stay as
             // written. So 12/30/23 is held as month 11, day 30, year 123, and 01/02/24 as month
             // 0, day 2, year 124.
             EXPECT_EQ(t.byStartMonth, 11);
             EXPECT_EQ(t.byStartDay, 30);
             EXPECT_EQ(t.byStartYear, 123);
             EXPECT_EQ(t.byStopMonth, 0);
             EXPECT_EQ(t.byStopDay, 2);
             EXPECT_EQ(t.byStopYear, 124);
             EXPECT_EQ(t.byWeekdayMask, 0x7F);
             EXPECT_EQ(t.dwDayOfMonthMask, 0xFFFFFFFFu);
             EXPECT_EQ(t.wMonthMask, 0xFFF);
         }},
        {R"(<ENT><STB/><IN port="4" high="1" low="1"/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_IN);
             EXPECT_EQ(e.m_Condition.In.byPort, 4);
             EXPECT_EQ(e.m_Condition.In.byHigh, 1);
             EXPECT_EQ(e.m_Condition.In.byLow, 1);
         }},
        {R"(<ENT><STB/><FRQ val="10"/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_FRQ);
             EXPECT_EQ(e.m_Condition.dwPeriod, 10u);
         }},
        {R"(<ENT><STB/><CCMP num="2"/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_CCMP);
             EXPECT_EQ(e.m_Condition.byCounter, 2);
         }},
        {R"(<ENT><STB/><CTO val="600"/></ENT>)",
         [](const CScheduleEntry& e)
         {
             EXPECT_EQ(e.m_byCondition, SCHEDULE_COND_CTO);
             EXPECT_EQ(e.m_Condition.dwLimit, 600u);
         }},
    };
    // Every case is parsed into a fresh list, but g_Peripheral is shared by them all: the
    // activation time the CSRT case sets there is still set while the later cases run.
    for (const Case& c : cases)
    {
        int state = 0;
        auto list = Read(Sch(c.ent), &state);
        // The state is checked before the size, so a document that did not parse to its end shows
        // up as that and not as a missing entry.
        EXPECT_EQ(state, XML_STATE_ROOT_CLOSED) << c.ent;
        ASSERT_EQ(list->GetSize(), 1) << c.ent;
        c.check(*list->GetScheduleEntry(0));
        // A freshly read entry starts in state 0, whatever its action and condition are.
        EXPECT_EQ(list->GetScheduleEntry(0)->m_byState, 0);
    }
}

TEST_F(ScheduleFileTest, TimeValuesAreReadAsWrittenAndThoseThatCannotBeReadRefuseTheirEntry)
{
    // Each value in a TIME whose other values are good. An entry that is taken shows what was
    // read (hours, dates in the calendar, masks); a refused one the fault its event tells.
    struct Case
    {
        // One or more attributes as they stand in the file. They replace the good values of the
        // same names, and the others stay good, so whatever happens to the entry is due to these.
        const char* value;
        // The window expected from an entry that is taken. Each row sets either this or the fault
        // and leaves the other null; the loop chooses its checks by the fault.
        const char* read;
        const char* fault;
    };
    const Case cases[] = {
        {R"(srtt="00:00" stpt="23:59")", "00:00-23:59 2024-01-01..2030-12-31 7f ffffffff fff", nullptr},
        {R"(srtd="01/01/00" stpd="12/31/99")", "08:00-18:00 2000-01-01..2099-12-31 7f ffffffff fff", nullptr},
        {R"(srtd="02/29/24" stpd="10/05/25")", "08:00-18:00 2024-02-29..2025-10-05 7f ffffffff fff", nullptr},
        {R"(dow="0x0" dom="0x1" moy="0xFFF")", "08:00-18:00 2024-01-01..2030-12-31 0 1 fff", nullptr},
        // Seconds are no part of a window: the hours and minutes are read.
        {R"(srtt="09:30:00")", "09:30-18:00 2024-01-01..2030-12-31 7f ffffffff fff", nullptr},
        {R"(srtt="09:30:59" stpt="17:45:30")", "09:30-17:45 2024-01-01..2030-12-31 7f ffffffff fff", nullptr},
        // The end of the day, which a window's stop may name: the last minute is in.
        {R"(stpt="24:00")", "08:00-24:00 2024-01-01..2030-12-31 7f ffffffff fff", nullptr},
        {R"(stpt="24:00:00")", "08:00-24:00 2024-01-01..2030-12-31 7f ffffffff fff", nullptr},
        // A mask's value fits it, however many leading zeros it is written with.
        {R"(dow="0x0000003e" moy="0x0000ffff")", "08:00-18:00 2024-01-01..2030-12-31 3e ffffffff ffff",
         nullptr},
        {R"(dom="0x000000001")", "08:00-18:00 2024-01-01..2030-12-31 7f 1 fff", nullptr},
        {R"(srtt="noon")", nullptr, "srtt 'noon' is not a time HH:MM"},
        {R"(stpt="1pm")", nullptr, "stpt '1pm' is not a time HH:MM"},
        {R"(srtt="9:30")", nullptr, "srtt '9:30' is not a time HH:MM"},
        {R"(srtt="09:30:60")", nullptr, "srtt '09:30:60' is not a time HH:MM"},
        {R"(srtt="09:30:00:00")", nullptr, "srtt '09:30:00:00' is not a time HH:MM"},
        {R"(srtt="09:30:")", nullptr, "srtt '09:30:' is not a time HH:MM"},
        {R"(srtt="24:00")", nullptr, "srtt '24:00' is not a time HH:MM"},
        {R"(srtt="24:00:00")", nullptr, "srtt '24:00:00' is not a time HH:MM"},
        {R"(stpt="24:01")", nullptr, "stpt '24:01' is not a time HH:MM"},
        {R"(stpt="24:00:01")", nullptr, "stpt '24:00:01' is not a time HH:MM"},
        {R"(stpt="12:60")", nullptr, "stpt '12:60' is not a time HH:MM"},
        {R"(stpt="")", nullptr, "stpt '' is not a time HH:MM"},
        {R"(srtd="2024-01-01")", nullptr, "srtd '2024-01-01' is not a date MM/DD/YY"},
        {R"(srtd="01/01/2024")", nullptr, "srtd '01/01/2024' is not a date MM/DD/YY"},
        {R"(stpd="13/01/24")", nullptr, "stpd '13/01/24' is not a date MM/DD/YY"},
        {R"(stpd="00/10/24")", nullptr, "stpd '00/10/24' is not a date MM/DD/YY"},
        {R"(srtd="02/32/24")", nullptr, "srtd '02/32/24' is not a date MM/DD/YY"},
        {R"(srtd="2/3/24")", nullptr, "srtd '2/3/24' is not a date MM/DD/YY"},
        {R"(dow="127")", nullptr, "dow '127' is not a mask 0x0-0xff"},
        {R"(dow="0x100")", nullptr, "dow '0x100' is not a mask 0x0-0xff"},
        {R"(moy="0x10000")", nullptr, "moy '0x10000' is not a mask 0x0-0xffff"},
        {R"(moy="0X7f")", nullptr, "moy '0X7f' is not a mask 0x0-0xffff"},
        // Nine hex digits are more than a day-of-month mask holds: its value is not all its bits.
        {R"(dom="0x100000000")", nullptr, "dom '0x100000000' is not a mask 0x0-0xffffffff"},
        {R"(dom="0x1ffffffff")", nullptr, "dom '0x1ffffffff' is not a mask 0x0-0xffffffff"},
        {R"(dom="0xffffffffffffffffff")", nullptr, "dom '0xffffffffffffff...' is not a mask 0x0-0xffffffff"},
        // 2^64 + 1, one past what 64 bits hold: no wrap to 1.
        {R"(dom="0x10000000000000001")", nullptr, "dom '0x10000000000000...' is not a mask 0x0-0xffffffff"},
        {R"(dom="0x")", nullptr, "dom '0x' is not a mask 0x0-0xffffffff"},
        {R"(dom="0xffg")", nullptr, "dom '0xffg' is not a mask 0x0-0xffffffff"},
        // The first value that cannot be read is the one told; a long one is cut.
        {R"(srtt="noon" stpt="1pm" srtd="2024-01-01")", nullptr, "srtt 'noon' is not a time HH:MM"},
        {R"(srtd="the first of January")", nullptr, "srtd 'the first of Jan...' is not a date MM/DD/YY"},
    };
    // Good values, each replaced by the case's of the same name.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"srtt", "08:00"}, {"stpt", "18:00"},     {"srtd", "01/01/24"}, {"stpd", "12/31/30"},
        {"dow", "0x7f"},   {"dom", "0xffffffff"}, {"moy", "0xfff"}};
    // What a TIME condition holds, in the calendar's terms.
    auto window = [](const SCHEDULE_TIME_PARAMS& t)
    {
        // Even if every byte field held 255, the text would take about 60 characters, so 96 leaves
        // room enough.
        char text[96];
        // Puts the stored form back into calendar terms: 1900 is added to the year and 1 to the
        // month, so year 124 with month 0 prints as 2024-01. The masks are in hex without leading
        // zeros, which is why 0x0000003e shows as 3e.
        snprintf(text, sizeof text, "%02d:%02d-%02d:%02d %04d-%02d-%02d..%04d-%02d-%02d %x %x %x",
                 t.byStartHour, t.byStartMinute, t.byStopHour, t.byStopMinute, 1900 + t.byStartYear,
                 t.byStartMonth + 1, t.byStartDay, 1900 + t.byStopYear, t.byStopMonth + 1, t.byStopDay,
                 t.byWeekdayMask, static_cast<unsigned>(t.dwDayOfMonthMask), t.wMonthMask);
        return std::string(text);
    };
    for (const Case& c : cases)
    {
        const std::string value = c.value;
        std::string time;
        // The attributes are written in the order of this table and not of the case, each exactly
        // once. This puts srtt first, so it is the fault reported when several values are bad, and
        // it avoids a duplicate attribute, which XML does not allow.
        for (const auto& [attribute, text] : good)
        {
            // The opening quote is part of what is searched for, so the match can only be an
            // attribute with its value, and the value starts right behind the match.
            const std::string start = attribute + "=\"";
            const size_t at = value.find(start);
            // Takes the attribute from its name through its closing quote. In srtt="noon"
            // stpt="1pm", stpt starts at 12, its value at 18 and its closing quote is at 21, so 21
            // + 1 - 12 = 10 characters are copied: stpt="1pm". An empty value works too, as the
            // search then finds its closing quote at once.
            time += " " + (at == std::string::npos
                               ? start + text + "\""
                               : value.substr(at, value.find('"', at + start.size()) + 1 - at));
        }
        auto list = Read("<SCH>\n<ENT><STB/><ALW/></ENT>\n<ENT>\n<STB/><TIME" + time + "/></ENT>\n</SCH>");
        if (c.fault == nullptr)
        {
            EXPECT_EQ(list->m_wScheduleRefused, 0) << c.value;
            EXPECT_EQ(list->GetSize(), 2) << c.value;
            // A plain check of the size keeps entry 1 from being asked for when the list is too
            // short, and lets the remaining cases run on.
            if (list->GetSize() == 2)
                EXPECT_EQ(window(list->GetScheduleEntry(1)->m_Condition.Time), c.read) << c.value;
            continue;
        }
        EXPECT_EQ(list->GetSize(), 1) << c.value << ": the good entry stays";
        // The reader keeps two counts, entries taken and entries refused. The good entry must
        // raise the first and the bad one the second.
        EXPECT_EQ(list->m_wScheduleTaken, 1) << c.value;
        EXPECT_EQ(list->m_wScheduleRefused, 1) << c.value;
        const std::vector<std::string> log = testsupport::RecentLog();
        ASSERT_FALSE(log.empty()) << c.value;
        // The event is the type number 3, the entry's place in the file counted from 1, the line
        // it opens on and the fault. A value longer than 16 characters is cut to its first 16 and
        // three dots, as in 'the first of Jan...'.
        EXPECT_EQ(log.front(), std::string("3 schedule entry 2 (line 3) refused: ") + c.fault) << c.value;
    }
}

// An entry is added at the moment its condition is read, with whatever action is known by then. An
// action that follows the condition comes too late, and an entry without a condition is not added
// at all.
TEST_F(ScheduleFileTest, AnEntryClosesAtItsConditionAndSystemEntriesKeepOnlyCounterActions)
{
    struct Case
    {
        const char* ent;
        // How many entries the list holds afterwards, 0 or 1. The action and owner of a row are
        // compared only when it is 1; in the other rows they just tell what the dropped entry had.
        int added;
        int action;
        int owner;
    };
    const Case cases[] = {
        {R"(<ENT own="0"><FRQ val="10"/><MS ms="A"/></ENT>)", 1, 0, 0}, // condition first: action 0
        {R"(<ENT own="1"><FRQ val="10"/><MS ms="A"/></ENT>)", 0, 0, 1}, // ... dropped as a system entry
        {R"(<ENT own="1"><POLL dev="1"/><FRQ val="10"/></ENT>)", 0, 5, 1},
        {R"(<ENT own="1"><LOG var="0"/><ALW/></ENT>)", 0, 6, 1},
        {R"(<ENT own="1"><CINC num="1"/><ALW/></ENT>)", 1, 7, 1},
        {R"(<ENT own="1"><CSET num="1"/><ALW/></ENT>)", 1, 10, 1},
        {R"(<ENT own="7"><CINC num="1"/><ALW/></ENT>)", 1, 7, 1}, // other owners count as system
        {R"(<ENT own="0"><MS ms="A"/></ENT>)", 0, 0, 0},          // no condition: never closed
        {R"(<ENT own="0"><UNKNOWN/><ALW/></ENT>)", 1, 0, 0},
    };
    for (const Case& c : cases)
    {
        auto list = Read(Sch(c.ent));
        // The loop's count check is fatal because the lines below it read entry 0, which is there
        // only if the entry was added.
        ASSERT_EQ(list->GetSize(), c.added) << c.ent;
        if (c.added)
        {
            EXPECT_EQ(list->GetScheduleEntry(0)->m_byAction, c.action) << c.ent;
            EXPECT_EQ(list->GetScheduleEntry(0)->m_byOwner, c.owner) << c.ent;
        }
    }
    // The message name does not pass from one entry to the next.
    auto list = Read(Sch(R"(<ENT><MS ms="FIRST"/><ALW/></ENT><ENT><MS/><ALW/></ENT>)"));
    // The second MS has no ms attribute. Its name must be empty, and FIRST would appear if the
    // reader carried text over from the entry before.
    ASSERT_EQ(list->GetSize(), 2);
    EXPECT_STREQ(list->GetScheduleEntry(1)->m_Action.Message.szName, "");
}

TEST_F(ScheduleFileTest, HostileValuesAreBoundedAndUnusableEntriesDropped)
{
    // One character more than the longest name that is taken: the 110 letters of the second entry
    // pass, while these 111 refuse their entry instead of being cut.
    const std::string longName(111, 'L');
    auto list = Read(Sch("<ENT><MS ms=\"" + longName +
                         "\"/><ALW/></ENT>"
                         "<ENT><MS ms=\"" +
                         std::string(110, 'M') +
                         "\" nrt=\"9999\" exp=\"-1\" apr=\"-3\"/><ALW/></ENT>"
                         "<ENT><DIM val=\"300\"/><TIME srtt=\"2\" stpt=\"\" srtd=\"1\" stpd=\"12/3\"/></ENT>"
                         "<ENT><DIM val=\"300\"/><ALW/></ENT>"
                         "<ENT><CSET num=\"9\" srt=\"99999999999\" stp=\"-99999999999\" crtd=\"70000\"/>"
                         "<FRQ val=\"4294967296\"/></ENT>"
                         "<ENT><CSRT num=\"0\" srtt=\"5\"/><IN port=\"300\"/></ENT>"));
    // Six entries go in, and the first and third are refused. The second, fourth, fifth and sixth
    // therefore stand at indexes 0, 1, 2 and 3, which is how the checks below address them.
    ASSERT_EQ(list->GetSize(), 4) << "the over-long name's entry and the short times' entry are dropped";
    EXPECT_EQ(list->m_wScheduleRefused, 2);
    const CScheduleEntry* m = list->GetScheduleEntry(0);
    EXPECT_EQ(strlen(m->m_Action.Message.szName), 110u);
    // Numbers too large for their field go to its largest value and do not wrap. 9999 becomes 255,
    // where keeping only the low byte would give 15.
    EXPECT_EQ(m->m_Action.Message.byNrt, 255);
    // A duration of -1 ends up as the largest 32-bit value, while a position of -3 becomes 0, so
    // negative input is not handled alike for the two fields.
    EXPECT_EQ(m->m_Action.Message.dwDuration, 0xFFFFFFFFu);
    EXPECT_EQ(m->m_Action.Message.byPosition, 0);
    const CScheduleEntry* d = list->GetScheduleEntry(1);
    EXPECT_EQ(d->m_Action.Dim.byLevel, 255);
    const CScheduleEntry* s = list->GetScheduleEntry(2);
    // The counter number is kept as read, even though it is far beyond the few counters used
    // elsewhere; the reader only fits it into its byte.
    EXPECT_EQ(s->m_Action.Counter.byCounter, 9);
    // The signed fields are bounded at both ends: 99999999999 stops at INT32_MAX and its negative
    // at INT32_MIN.
    EXPECT_EQ(s->m_Action.Counter.nStart, INT32_MAX);
    EXPECT_EQ(s->m_Action.Counter.nEnd, INT32_MIN);
    EXPECT_EQ(s->m_Action.Counter.wRtdOffset, 65535);
    // 4294967296 is 2^32, one more than the field holds. Wrapped, it would be a period of 0.
    EXPECT_EQ(s->m_Condition.dwPeriod, 0xFFFFFFFFu);
    // Counters are numbered from 1, so num="0" would point in front of the array. The time 5 must
    // not turn up in any counter, and the entry itself is still taken as the last of the four.
    for (const CCounter& c : g_Peripheral.m_Counters)
        EXPECT_NE(c.m_dwActivationTime, 5u) << "counter 0 does not exist";
    EXPECT_EQ(list->GetScheduleEntry(3)->m_Condition.In.byPort, 255);

    // More entries than the list holds: the rest are dropped, nothing overflows.
    std::string many;
    // The count must be at least SCHEDULE_CAPACITY for this to fill the list.
    for (int i = 0; i < 300; i++)
        many += "<ENT><STB/><ALW/></ENT>";
    int result = 0;
    auto full = Read(Sch(many), nullptr, &result);
    // Entries that find no room do not make the parse fail: it still returns 1, and the list is
    // simply full.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(full->GetSize(), SCHEDULE_CAPACITY);
}

// The writer is checked in three ways: the file's size and flags, an independent XML parser that
// compares it with the source, and the reader itself, whose entries must describe the same as
// before the write.
TEST_F(ScheduleFileTest, TheWriterWritesEntriesAsTheReaderReadsThemSoTheyReadBackEqual)
{
    // A host's schedule with every action and every condition, in the form hosts write (dates
    // "mm/dd/yy"), and system entries of the counter actions, which files may hold.
    const std::string source =
        "<SCH>\n"
        R"(<ENT own="0"><MS ms="NEWS &amp; &lt;WEATHER&gt; &quot;1&quot;.FYM" apr="IMM" mpr="LOW" nrt="3" opt="2" rot="4" exp="300"/>)"
        R"(<TIME srtt="06:05" stpt="24:00" srtd="12/30/23" stpd="01/02/24" dow="0x3e" dom="0x7fffffff" moy="0xfff"/></ENT>)"
        "\n"
        R"(<ENT own="0"><MS ms="A.FYM" apr="HIGH" mpr="HIGH" nrt="0" opt="0" rot="0" exp="0"/><IN port="3" high="1" low="0"/></ENT>)"
        R"(<ENT own="0"><MS ms="B.FYM" apr="APP" mpr="LOW" nrt="1" opt="0" rot="2" exp="4000000000"/><FRQ val="10"/></ENT>)"
        R"(<ENT own="0"><BLR ms="C.FYM" apr="17" mpr="HIGH" nrt="9" opt="1" rot="0" exp="60"/><ALW/></ENT>)"
        R"(<ENT own="0"><BLA/><CCMP num="2"/></ENT>)"
        R"(<ENT own="0"><DIM mod="MAN" val="30"/><CTO val="600"/></ENT>)"
        R"(<ENT own="0"><DIM mod="AUTO" val="7"/><ALW/></ENT>)"
        R"(<ENT own="0"><OUT port="3" on="10" off="20"/><ALW/></ENT>)"
        R"(<ENT own="0"><STB/><TIME srtt="00:00" stpt="23:59" srtd="01/01/00" stpd="12/31/99" dow="0x7f" dom="0x1" moy="0x800"/></ENT>)"
        R"(<ENT own="0"><POLL dev="5" add="270593"/><FRQ val="20"/></ENT>)"
        R"(<ENT own="0"><LOG var="1"/><ALW/></ENT>)"
        R"(<ENT own="0"><ALW/></ENT>)"
        R"(<ENT own="1"><CINC num="1"/><FRQ val="2"/></ENT>)"
        R"(<ENT own="1"><CSRT num="2" opt="1" srtt="777"/><CCMP num="2"/></ENT>)"
        R"(<ENT own="1"><CSTP num="3" opt="0"/><ALW/></ENT>)"
        R"(<ENT own="1"><CSET num="1" srt="-5" stp="100" inc="2" opt="4" crtd="300"/><IN port="3" high="1" low="0"/></ENT>)"
        "\n</SCH>";
    auto list = Read(source);
    // The source has twelve entries of owner 0, one of them with a condition but no action, and
    // four counter entries of owner 1.
    ASSERT_EQ(list->GetSize(), 16);
    ASSERT_EQ(list->m_wScheduleRefused, 0);
    // The descriptions are taken before the engine's entries are put in below, so they list only
    // what a file may hold, in file order.
    std::vector<std::string> read;
    for (int i = 0; i < list->GetSize(); i++)
        read.push_back(Describe(*list->GetScheduleEntry(i)));
    // The engine's own entries, which it makes itself, are no file's.
    for (uint8_t action :
         {SCHEDULE_ACT_POLL, SCHEDULE_ACT_LOG, SCHEDULE_ACT_LINK_WATCH, SCHEDULE_ACT_AUTO_REBOOT})
    {
        // These go into the middle of the list, at index 3, so the writer has to skip them and
        // still write the entries on both sides. POLL and LOG are written for owner 0 but not for
        // the system owner, so the action alone does not decide.
        CScheduleEntry e;
        e.m_byOwner = SCHEDULE_OWNER_SYSTEM;
        e.m_byAction = action;
        e.m_byCondition = SCHEDULE_COND_FRQ;
        e.m_Condition.dwPeriod = 10;
        list->InsertEntry(3, e);
    }

    // The flag is static and shared with the rest of the program, so its value is kept here to be
    // put back after the write.
    const uint8_t saved = CKestApplicationLayer::m_bUseFlashFileSystem;
    CKestApplicationLayer::m_bUseFlashFileSystem = 0;
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = list->WriteSchedule("TEST.FYQ"); }));
    CKestApplicationLayer::m_bUseFlashFileSystem = saved;
    EXPECT_EQ(result, 1);
    const std::string file = FlashFile("TEST.FYQ");
    tfshdr* pHeader = mon_tfsstat("TEST.FYQ");
    ASSERT_NE(pHeader, nullptr);
    // The size in the file's header must match the text to the byte: one too large would leave
    // stray bytes behind the closing tag, one too small would cut it off.
    EXPECT_EQ(tfshdr_size(pHeader), static_cast<int32_t>(file.size())) << "measured exactly";
    EXPECT_NE(tfshdr_flags(pHeader) & TFS_FLAG_IPMOD, 0u);
    EXPECT_NE(tfshdr_flags(pHeader) & TFS_FLAG_VOLATILE, 0u);

    // ElementTree reads the written file as the host's: the same elements, attributes and values.
    EXPECT_EQ(RunPython("xml_reference.py", {"schedule", ToHex(file)}),
              RunPython("xml_reference.py", {"schedule", ToHex(source)}));
    // And the reader reads it back to the same entries.
    auto back = Read(file);
    EXPECT_EQ(back->m_wScheduleRefused, 0);
    ASSERT_EQ(back->GetSize(), 16);
    // Comparing in order also shows that the writer keeps the sequence of the entries and leaves
    // no gap where the engine's were skipped.
    for (int i = 0; i < back->GetSize(); i++)
        EXPECT_EQ(Describe(*back->GetScheduleEntry(i)), read[i]) << "entry " << i + 1;

    // A date the reader cannot hold (its years are 2000 to 2099) is written as the range's end:
    // a window from 1999 to 2110 holds on every day the reader's dates can name.
    auto dated = std::make_unique<CSchedule>(SCHEDULE_CAPACITY);
    // Only the fields this case needs are set. The start time is left as the entry's constructor
    // makes it, and the expected text below counts on that being 00:00.
    CScheduleEntry e;
    e.m_byAction = SCHEDULE_ACT_STB;
    e.m_byCondition = SCHEDULE_COND_TIME;
    SCHEDULE_TIME_PARAMS& t = e.m_Condition.Time;
    // In the stored form this is June 15, 1999, and the stop date below is March 1, 2110, both
    // outside the years a file can name.
    t.byStartMonth = 5, t.byStartDay = 15, t.byStartYear = 99;
    t.byStopMonth = 2, t.byStopDay = 1, t.byStopYear = 210;
    t.byStopHour = 23, t.byStopMinute = 59, t.byWeekdayMask = 0x7F, t.dwDayOfMonthMask = 0xFFFFFFFF;
    t.wMonthMask = 0xFFF;
    dated->AddEntry(reinterpret_cast<unsigned char*>(&e));
    ASSERT_TRUE(RunInThread([&] { result = dated->WriteSchedule("DATED.FYQ"); }));
    EXPECT_EQ(result, 1);
    const std::vector<std::string> tree =
        RunPython("xml_reference.py", {"schedule", ToHex(FlashFile("DATED.FYQ"))});
    // The reference script gives one line for each element, here root, entry, action and
    // condition, so the TIME is the last of the four.
    ASSERT_EQ(tree.size(), 4u);
    // The whole date moves to the end of the range, not just its year. June 15, 1999 becomes
    // 01/01/00; as 06/15/00 it would shut out the first months of 2000, in which the window holds.
    EXPECT_EQ(tree[3], "  TIME\tsrtt='00:00'\tstpt='23:59'\tsrtd='01/01/00'\tstpd='12/31/99'\tdow='0x7f'\t"
                       "dom='0xffffffff'\tmoy='0xfff'");
}

TEST_F(ScheduleFileTest, LegacySchedulesConvertWholeRecordsIntoTimedEntries)
{
    // Builds one legacy record of 32 bytes: the type at 0, a zero at 1, eight time bytes from 2,
    // the weekday mask at 10 and the type's own data from 11. The times are month, day, hour and
    // minute of the start, then the same of the stop.
    auto record =
        [](uint8_t type, const std::vector<uint8_t>& times, uint8_t weekdays, const std::string& tail)
    {
        // Zero filling ends any name shorter than its field, so only a name that takes up the
        // whole field is left without a terminator.
        std::string r(32, '\0');
        r[0] = static_cast<char>(type);
        for (size_t i = 0; i < times.size(); i++)
            r[2 + i] = static_cast<char>(times[i]);
        r[10] = static_cast<char>(weekdays);
        // The tail has the 21 bytes from 11 to 31; anything longer is cut here, so a record keeps
        // its length and those behind it stay aligned.
        for (size_t i = 0; i < tail.size() && 11 + i < 32; i++)
            r[11 + i] = tail[i];
        return r;
    };
    std::string file;
    // March 15, 8:30 to April 20, 17:45, with different numbers in every field, so that two
    // swapped fields would show in the checks.
    file += record(1, {3, 15, 8, 30, 4, 20, 17, 45}, 0x3E, std::string("NEWS\0", 5));
    // For type 2 the tail is an automatic flag followed by a level. The literals need an explicit
    // length because they may contain zero bytes, at which a plain C string would end.
    file += record(2, {1, 1, 0, 0, 12, 31, 23, 59}, 0x7F, std::string("\x01\x3F", 2)); // level 63
    file += record(2, {1, 1, 0, 0, 12, 31, 23, 59}, 0x01, std::string("\x00\x00", 2)); // level 0
    // Type 0 makes no entry, although its times and its name are good.
    file += record(0, {1, 1, 0, 0, 12, 31, 23, 59}, 0x01, "UNUSED");
    file += record(1, {1, 1, 0, 0, 12, 31, 23, 59}, 0x01, std::string(21, 'Z'));       // no terminator
    file += record(2, {1, 1, 0, 0, 12, 31, 23, 59}, 0x01, std::string("\x00\xFF", 2)); // beyond 63
    file += record(1, {13, 1, 0, 0, 12, 31, 23, 59}, 0x01, "BADMONTH");
    file += record(1, {1, 1, 0, 0, 12, 31, 23, 59}, 0x01, std::string("\0", 1)); // no name
    // These 20 bytes are short of the 32 a record needs. Their first byte would make them a
    // message record if the size were not checked.
    file += std::string(20, '\x01'); // a partial record is not read
    PutFlashFile("OLD.OSC", file);

    auto list = std::make_unique<CSchedule>(SCHEDULE_CAPACITY);
    int result = 0;
    ASSERT_TRUE(RunInThread([&] { result = list->LoadnConvertOldKestSchedule("OLD.OSC"); }));
    EXPECT_EQ(result, 1);
    // Of eight whole records five are kept. The one of type 0, the one with month 13 and the one
    // without a name add nothing, and the conversion still returns 1.
    ASSERT_EQ(list->GetSize(), 5);
    const CScheduleEntry* news = list->GetScheduleEntry(0);
    EXPECT_EQ(news->m_byOwner, 0);
    EXPECT_EQ(news->m_byAction, SCHEDULE_ACT_MS);
    // The record holds only the bare name; the conversion adds the extension.
    EXPECT_STREQ(news->m_Action.Message.szName, "NEWS.OMS");
    EXPECT_EQ(news->m_Action.Message.byPr, 1);
    EXPECT_EQ(news->m_Action.Message.byMode, 0);
    EXPECT_EQ(news->m_Action.Message.dwDuration, 0u);
    const SCHEDULE_TIME_PARAMS& t = news->m_Condition.Time;
    EXPECT_EQ(news->m_byCondition, SCHEDULE_COND_TIME);
    // The record counts months from 1 and the entry from 0, so 3 is held as 2 and 4 as 3.
    EXPECT_EQ(t.byStartMonth, 2);
    EXPECT_EQ(t.byStartDay, 15);
    EXPECT_EQ(t.byStartHour, 8);
    EXPECT_EQ(t.byStartMinute, 30);
    EXPECT_EQ(t.byStopMonth, 3);
    EXPECT_EQ(t.byStopDay, 20);
    EXPECT_EQ(t.byStopHour, 17);
    EXPECT_EQ(t.byStopMinute, 45);
    // A legacy record has no year, so both ends of the window get the current one. The check needs
    // a clock that stands in 2024, held as 124.
    EXPECT_EQ(t.byStartYear, 124) << "the current local year";
    EXPECT_EQ(t.byStopYear, 124);
    EXPECT_EQ(t.byWeekdayMask, 0x3E);
    // Nor does it have masks for days of the month or for months. All bits are set, so these two
    // do not narrow the window.
    EXPECT_EQ(t.dwDayOfMonthMask, 0xFFFFFFFFu);
    EXPECT_EQ(t.wMonthMask, 0xFFFF);
    EXPECT_EQ(list->GetScheduleEntry(1)->m_byAction, SCHEDULE_ACT_DIM);
    EXPECT_EQ(list->GetScheduleEntry(1)->m_Action.Dim.byAutomatic, 1);
    // The old level runs from 0 to 63 and the new one from 1 to 100: 63 becomes 100 and 0 becomes
    // 1. A level beyond 63, such as the 255 further on, is held at 100.
    EXPECT_EQ(list->GetScheduleEntry(1)->m_Action.Dim.byLevel, 100);
    EXPECT_EQ(list->GetScheduleEntry(2)->m_Action.Dim.byLevel, 1);
    // A name that fills all 21 bytes is read up to the record's end and no further; running on
    // would pull in the first bytes of the next record.
    EXPECT_EQ(std::string(list->GetScheduleEntry(3)->m_Action.Message.szName), std::string(21, 'Z') + ".OMS");
    EXPECT_EQ(list->GetScheduleEntry(4)->m_Action.Dim.byLevel, 100);

    ASSERT_TRUE(RunInThread([&] { result = list->LoadnConvertOldKestSchedule("NONE.OSC"); }));
    EXPECT_EQ(result, 0);
}

// One good schedule is started and then a row of unusable files is run against it. After each, the
// running schedule, its counter, its start time and its file must be as they were.
TEST_F(ScheduleFileTest, RunningAFileThatCannotBeLoadedChangesNothing)
{
    auto manager = std::make_unique<CScheduleManager>();
    RecordingServices services;
    manager->SetServices(&services);
    const std::string good = Sch(R"(<ENT><STB/><ALW/></ENT><ENT><CSRT num="1" srtt="100"/><ALW/></ENT>)");
    PutFlashFile("GOOD.FYQ", good);
    // The log may already hold such events from before, so the counts are taken first and later
    // checks look at the difference. Type 4 tells a start and type 5 a stop.
    const int started = LogCount(4, "GOOD.FYQ");
    const int stopped = LogCount(5, "GOOD.FYQ");
    const int parseErrors = LogCount(0, "ParseFile Error");
    int result = 0;
    services.gmt = 5000;
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule("GOOD.FYQ"); }));
    EXPECT_EQ(result, 1);
    EXPECT_STREQ(manager->GetRunningSchedule(), "GOOD.FYQ");
    EXPECT_EQ(LogCount(4, "GOOD.FYQ"), started + 1);
    EXPECT_EQ(g_Peripheral.m_Counters[0].m_dwActivationTime, 100u);
    ASSERT_EQ(manager->m_Entries.GetSize(), 2);
    // The clock moves on after the start. If a failed run restarted the schedule, its start time
    // would read 6000 instead of 5000.
    services.gmt = 6000;

    // The running schedule as it is: every check below finds it so.
    auto unchanged = [&](const std::string& what)
    {
        EXPECT_EQ(manager->m_bScheduleRunning, 1) << what;
        EXPECT_STREQ(manager->GetRunningSchedule(), "GOOD.FYQ") << what;
        EXPECT_EQ(manager->m_dwStartTime, 5000u) << what;
        // A fatal failure inside this lambda leaves only the lambda. It keeps the entries below
        // from being read out of a short list, while the test itself goes on.
        ASSERT_EQ(manager->m_Entries.GetSize(), 2) << what;
        EXPECT_EQ(manager->m_Entries.GetScheduleEntry(0)->m_byAction, SCHEDULE_ACT_STB) << what;
        EXPECT_EQ(manager->m_Entries.GetScheduleEntry(1)->m_byAction, SCHEDULE_ACT_CSRT) << what;
        EXPECT_EQ(LogCount(5, "GOOD.FYQ"), stopped) << what << ": never stopped";
        // BROKEN.FYQ asks for 999 on this same counter before its fault, so 100 shows that values
        // read from a failed file were held back.
        EXPECT_EQ(g_Peripheral.m_Counters[0].m_dwActivationTime, 100u) << what;
        EXPECT_EQ(FlashFile("GOOD.FYQ"), good) << what;
    };

    // A file that is not there is refused before anything changes, and no file takes the name.
    const int missing = LogCount(6, "MISSING.FYQ");
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule("MISSING.FYQ"); }));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(LogCount(6, "MISSING.FYQ"), missing + 1);
    // Looking for a file must not create it: after the refusal there is still nothing under that
    // name.
    EXPECT_EQ(mon_tfsstat("MISSING.FYQ"), nullptr);
    unchanged("MISSING.FYQ");

    struct Bad
    {
        const char* name;
        std::string text;
        // The type of the event that must tell the failure. Parser messages come as type 0 and
        // refusals as 3; a document with the wrong root is logged with the parser state it was
        // left in.
        int logType;
        const char* logText;
    };
    // Each file fails at a different stage: the parser, the length of a value, the size of the
    // file, the reading of its entries, or the root element.
    const Bad bad[] = {
        // A file that does not parse, though what it holds before its fault could be read.
        {"BROKEN.FYQ", R"(<SCH><ENT><CSRT num="1" srtt="999"/><ALW/></ENT><ENT>)", 3, "BROKEN.FYQ"},
        // Where the file broke, as expat tells it.
        {"LINE.FYQ", "<SCH>\n<ENT><STB/><ALW/></ENT>\n<ENT><STB/></EN>\n</SCH>", 0,
         "LINE.FYQ line 3: mismatched tag"},
        {"LONG.FYQ", "<SCH><ENT><LOG var=\"" + std::string(5000, '7') + "\"/><ALW/></ENT></SCH>", 3,
         "LONG.FYQ"},
        // The limit a value broke, where a parse stopped for it.
        {"LONGER.FYQ", "<SCH>\n<ENT><LOG var=\"" + std::string(5000, '7') + "\"/><ALW/></ENT></SCH>", 0,
         "LONGER.FYQ line 2: a value longer than 1024 characters"},
        {"BIG.FYQ", Sch(std::string(XML_MAX_FILE_SIZE, ' ')), 3, "BIG.FYQ too large"},
        // No entry that can be read: the file runs nothing.
        {"NOON.FYQ", "<SCH>\n<ENT><STB/><TIME srtt=\"noon\"/></ENT>\n</SCH>", 3,
         "NOON.FYQ entry 1 (line 2) refused: srtt 'noon' is not a time HH:MM"},
        {"OTHER.FYQ", "<PL/>", XML_STATE_SCHEDULE_ROOT, "Error Parsing State"},
    };
    for (const Bad& b : bad)
    {
        ASSERT_EQ(PutFlashFile(b.name, b.text), 0) << b.name;
        // Each run says why again: the file is there to be run, and mended, as it was sent.
        for (int run = 1; run <= 2; run++)
        {
            // The count is taken anew for each run, so every run must add exactly one event of its
            // own, neither silent nor repeated.
            const int before = LogCount(b.logType, b.logText);
            ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule(b.name); }));
            EXPECT_EQ(result, 0) << b.name;
            EXPECT_EQ(LogCount(b.logType, b.logText), before + 1) << b.name << " run " << run;
            // A failed run must not delete or rewrite the file, or the second run would have
            // nothing to report on.
            EXPECT_EQ(FlashFile(b.name), b.text) << b.name << " run " << run << ": kept byte for byte";
            unchanged(b.name);
        }
    }
    // More than one of the files above breaks the parser, so only a lower bound is checked here.
    EXPECT_GE(LogCount(0, "ParseFile Error"), parseErrors + 1);
    // A root that is not the document's root still closes: it runs, in place of the other.
    PutFlashFile("HALF.FYQ", "<X><SCH><ENT><BLA/><ALW/></ENT></SCH></X>");
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule("HALF.FYQ"); }));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(LogCount(5, "GOOD.FYQ"), stopped + 1) << "the previous schedule was stopped";
    // This run did succeed, so it takes the time of the clock as it stands now.
    EXPECT_EQ(manager->m_dwStartTime, 6000u);
    ASSERT_EQ(manager->m_Entries.GetSize(), 1);
    EXPECT_EQ(manager->m_Entries.GetScheduleEntry(0)->m_byAction, SCHEDULE_ACT_BLA);
    // HALF.FYQ sets no activation time, so the counter keeps the 100 from GOOD.FYQ. A 999 here
    // would mean that the time from BROKEN.FYQ had been kept and handed over by the next file that
    // loaded.
    EXPECT_EQ(g_Peripheral.m_Counters[0].m_dwActivationTime, 100u)
        << "an activation time read from a file that did not load is no later file's";

    // A legacy schedule whose only record is no date runs nothing either.
    std::string record(32, '\0');
    // A message record with the start 13/1 8:00, the stop 12/31 18:00, all seven weekdays and the
    // name N. Only the month 13 is wrong, and the zeros behind these 12 bytes end the name.
    const uint8_t fields[] = {1, 0, 13, 1, 8, 0, 12, 31, 18, 0, 0x7F, 'N'};
    memcpy(record.data(), fields, sizeof fields);
    PutFlashFile("BAD.OSC", record);
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule("BAD.OSC"); }));
    EXPECT_EQ(result, 0);
    // Records are counted from 1 in the event, which also spells out both dates as they stand in
    // the record.
    EXPECT_EQ(LogCount(3, "BAD.OSC record 1 refused: 13/1 8:00 to 12/31 18:00 is not a date and time"), 1);
    // The schedule that keeps running is now HALF.FYQ, which had replaced GOOD.FYQ.
    EXPECT_EQ(manager->m_bScheduleRunning, 1);
    EXPECT_STREQ(manager->GetRunningSchedule(), "HALF.FYQ");
    EXPECT_EQ(FlashFile("BAD.OSC"), record);
    // Names the running name cannot hold are refused.
    const std::string longName = std::string(120, 'N') + ".FYQ";
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule(longName.c_str()); }));
    EXPECT_EQ(result, 0);
    // A null name is refused with 0 just as an over-long one is, and neither replaces the running
    // name.
    ASSERT_TRUE(RunInThread([&] { result = manager->RunSchedule(nullptr); }));
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(manager->GetRunningSchedule(), "HALF.FYQ");
}
