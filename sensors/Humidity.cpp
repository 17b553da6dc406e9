// The humidity sensor: readings with their jump filter, and the field.
#include "Humidity.h"

#include "SensorField.h"

#include <cstdio>

namespace
{
// Keeps the last plausible humidity reading and prints it into a text template; a sudden jump must
// repeat before it is stored.
constexpr int kJumpLimit = 8;
constexpr uint32_t kJumpsIgnored = 2; // the third reading in a row that jumps is taken
} // namespace

void CHumidity::Set(const uint8_t* pPayload)
{
    const int nDifference = static_cast<int>(pPayload[2]) - m_byPercent;
    // From 50, a reading of 60 is dropped twice and stored the third time, while 58 is within the
    // limit and stored at once. The first reading has nothing to be compared with and is taken.
    if (m_byPercent != HUMIDITY_NO_READING && m_dwJumpCount < kJumpsIgnored &&
        (nDifference > kJumpLimit || nDifference < -kJumpLimit))
    {
        m_dwJumpCount++;
        return;
    }
    m_dwJumpCount = 0;
    m_byPercent = pPayload[2];
    m_byTenths = pPayload[3];
    m_bSkipNextPoll = 1;
}

int CHumidity::GetHumidityField(const char* pszTemplate, char* pOut, int nSize)
{
    if (pOut == nullptr || nSize <= 0)
        return 0;
    CSensorField out(pOut, nSize);
    if (!HasReading())
    {
        out.Append("N/A");
        return out.Length();
    }
    out.Expand(pszTemplate,
               [&](char cCode)
               {
                   if (cCode != 'H')
                       return;
                   char szNumber[16];
                   snprintf(szNumber, sizeof szNumber, "%d.%d", m_byPercent, m_byTenths);
                   out.Append(szNumber);
               });
    return out.Length();
}
