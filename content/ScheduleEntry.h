// One schedule entry: a condition and the action it drives, with the parameters of each. The
// schedule files' reader fills entries field by field; the protocols build them on their stack.
#pragma once

#include <cstdint>

// Name of a run-message action: 110 characters and the terminator.
#define SCHEDULE_NAME_SIZE 111
#define SCHEDULE_NAME_LENGTH 110

// Owners.
#define SCHEDULE_OWNER_USER 0   // an entry of the running schedule file
#define SCHEDULE_OWNER_SYSTEM 1 // a system entry, kept when a schedule stops

// Conditions (m_byCondition); the names are the schedule files' element names.
#define SCHEDULE_COND_NONE 0
#define SCHEDULE_COND_TIME 1
#define SCHEDULE_COND_IN 2
#define SCHEDULE_COND_FRQ 3
#define SCHEDULE_COND_CCMP 4
#define SCHEDULE_COND_ALW 5
#define SCHEDULE_COND_CTO 6 // no Kest data for a number of ticks

// Actions (m_byAction).
#define SCHEDULE_ACT_NONE 0
#define SCHEDULE_ACT_MS 1    // run a message
#define SCHEDULE_ACT_DIM 2   // brightness
#define SCHEDULE_ACT_OUT 3   // output (only the state follows the condition)
#define SCHEDULE_ACT_STB 4   // standby
#define SCHEDULE_ACT_POLL 5  // poll a CAN device
#define SCHEDULE_ACT_LOG 6   // log a sensor value
#define SCHEDULE_ACT_CINC 7  // counter increment
#define SCHEDULE_ACT_CSRT 8  // counter start
#define SCHEDULE_ACT_CSTP 9  // counter stop
#define SCHEDULE_ACT_CSET 10 // counter set-up
#define SCHEDULE_ACT_BLA 11  // remove all playlist entries
#define SCHEDULE_ACT_BLR 12  // run a message after removing all
#define SCHEDULE_ACT_THERMAL 13
#define SCHEDULE_ACT_LIGHT_SAMPLE 14
#define SCHEDULE_ACT_LINK_WATCH 15
#define SCHEDULE_ACT_DYNDNS 16
#define SCHEDULE_ACT_MEDIA_FLUSH 19
#define SCHEDULE_ACT_CLOCK_SYNC 20
#define SCHEDULE_ACT_SENSOR_CHECK 21
#define SCHEDULE_ACT_DHCP_REFRESH 22
#define SCHEDULE_ACT_FAN_STATE 24
#define SCHEDULE_ACT_AUTO_REBOOT 26
#define SCHEDULE_ACT_COUNT 27 // actions 0-26

// Parameters of the run-message actions (1 and 12): the arguments of the playlist's insert.
struct SCHEDULE_MESSAGE_PARAMS
{
    uint32_t dwId; // the playlist entry it inserted
    char szName[SCHEDULE_NAME_SIZE];
    uint8_t byOpt;
    uint8_t byPosition;
    uint8_t byMode;
    uint32_t dwDuration; // seconds
    uint8_t byPr;
    uint8_t byNrt;
    uint8_t byRot;
};

struct SCHEDULE_DIM_PARAMS
{
    uint8_t byAutomatic; // non-zero: automatic brightness
    uint8_t byLevel;
};

struct SCHEDULE_OUT_PARAMS
{
    uint8_t byPort;
    uint8_t byOn;
    uint8_t byOff;
};

// Devices a poll may address: 1 temperature to 6 digital I/O board.
#define SCHEDULE_POLL_FIRST_DEVICE 1
#define SCHEDULE_POLL_LAST_DEVICE 6

struct SCHEDULE_POLL_PARAMS
{
    uint8_t byDevice; // 1 temperature, 2 light, 3 GPS, 4 humidity, 5 CAN diagnostics, 6 digital I/O
    uint32_t dwAddress;
};

struct SCHEDULE_LOG_PARAMS
{
    uint32_t dwVariable; // 0 temperature, 1 light level
};

// Counter actions (7-10); restart for CSRT (and CSTP in files), the rest for CSET.
struct SCHEDULE_COUNTER_PARAMS
{
    uint8_t byCounter; // 1-3
    uint8_t byRestart;
    int32_t nStart;
    int32_t nEnd;
    int32_t nIncrement;
    uint8_t byFlags;
    uint16_t wRtdOffset;
};

// Standby (4): the display mode in force when the entry put the display into standby, restored
// when its condition ends.
struct SCHEDULE_STANDBY_PARAMS
{
    uint8_t byMode;
    uint8_t byTestPattern;
};

union SCHEDULE_ACTION_PARAMS
{
    SCHEDULE_MESSAGE_PARAMS Message;
    SCHEDULE_DIM_PARAMS Dim;
    SCHEDULE_OUT_PARAMS Out;
    SCHEDULE_POLL_PARAMS Poll;
    SCHEDULE_LOG_PARAMS Log;
    SCHEDULE_COUNTER_PARAMS Counter;
    SCHEDULE_STANDBY_PARAMS Standby;
    uint8_t abyRaw[sizeof(SCHEDULE_MESSAGE_PARAMS)];
};

struct SCHEDULE_TIME_PARAMS
{
    uint8_t byStartHour;
    uint8_t byStartMinute;
    uint8_t byStartMonth; // 0 = January
    uint8_t byStartDay;   // 1-31
    uint8_t byStartYear;  // years since 1900
    uint8_t byStopHour;
    uint8_t byStopMinute;
    uint8_t byStopMonth;
    uint8_t byStopDay;
    uint8_t byStopYear;
    uint8_t byWeekdayMask;     // bit 0 = Sunday
    uint32_t dwDayOfMonthMask; // bit 0 = day 1
    uint16_t wMonthMask;       // bit 0 = January
};

struct SCHEDULE_IN_PARAMS
{
    uint8_t byPort; // 1-32
    uint8_t byHigh;
    uint8_t byLow;
};

union SCHEDULE_CONDITION_PARAMS
{
    SCHEDULE_TIME_PARAMS Time;
    SCHEDULE_IN_PARAMS In;
    uint32_t dwPeriod; // FRQ, in schedule ticks (0.5 s)
    uint8_t byCounter; // CCMP
    uint32_t dwLimit;  // no Kest data, in schedule ticks
    uint8_t abyRaw[sizeof(SCHEDULE_TIME_PARAMS)];
};

class CScheduleEntry
{
  public:
    CScheduleEntry();
    virtual ~CScheduleEntry() {}
    CScheduleEntry(const CScheduleEntry& other);
    // Copies every field; the message name stays terminated.
    CScheduleEntry& operator=(const CScheduleEntry& other);

    // Clears all action or all condition parameters.
    void ClearActionParams();
    void ClearConditionParams();
    // Copies a message name into the run-message parameters: at most 110 characters.
    void SetMessageName(const char* szName);

    uint8_t m_byAction;
    uint8_t m_byCondition;
    uint8_t m_byState; // 1 once the action has fired (edge or latch)
    uint8_t m_bInUse;
    uint8_t m_byOwner;
    SCHEDULE_ACTION_PARAMS m_Action;
    SCHEDULE_CONDITION_PARAMS m_Condition;
};
