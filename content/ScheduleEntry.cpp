// The schedule entry: construction, copying and its parameter areas.
#include "ScheduleEntry.h"

#include <cstring>

// Holds one schedule entry as a value that can be copied freely, with both parameter unions zeroed
// at construction.
CScheduleEntry::CScheduleEntry() : m_byAction(0), m_byCondition(0), m_byState(0), m_bInUse(0), m_byOwner(0)
{
    ClearActionParams();
    ClearConditionParams();
}

CScheduleEntry::CScheduleEntry(const CScheduleEntry& other) : CScheduleEntry()
{
    *this = other;
}

CScheduleEntry& CScheduleEntry::operator=(const CScheduleEntry& other)
{
    if (this == &other)
        return *this;
    m_byAction = other.m_byAction;
    m_byCondition = other.m_byCondition;
    m_byState = other.m_byState;
    m_bInUse = other.m_bInUse;
    m_byOwner = other.m_byOwner;
    memcpy(&m_Action, &other.m_Action, sizeof m_Action);
    memcpy(&m_Condition, &other.m_Condition, sizeof m_Condition);
    // The union is copied as raw bytes, so the end of the name is set again here. For the other
    // actions this byte lies past their parameters.
    m_Action.Message.szName[SCHEDULE_NAME_LENGTH] = '\0';
    return *this;
}

void CScheduleEntry::ClearActionParams()
{
    memset(&m_Action, 0, sizeof m_Action);
}

void CScheduleEntry::ClearConditionParams()
{
    memset(&m_Condition, 0, sizeof m_Condition);
}

void CScheduleEntry::SetMessageName(const char* szName)
{
    memset(m_Action.Message.szName, 0, sizeof m_Action.Message.szName);
    // At most 110 characters are read; the zeroed buffer supplies the terminator. Null leaves an
    // empty name.
    if (szName != nullptr)
        memcpy(m_Action.Message.szName, szName, strnlen(szName, SCHEDULE_NAME_LENGTH));
}
