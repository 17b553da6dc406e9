// The temperature sensor: readings with their jump filter, the connection check and the field.
#include "Temperature.h"

#include "SensorField.h"

#include <cstdio>

namespace
{
// The largest step in degrees that passes at once: from 20, a reading of 24 is taken and 25 counts
// as a jump.
constexpr int kJumpLimit = 4;
constexpr uint32_t kJumpsIgnored = 2;
} // namespace

// At most two jumps in a row are dropped: after 20, the readings 30, 30, 30 leave 20, 20 and then
// 30, since the third finds the count at 2. An accepted reading clears the count.
void CTemperature::Set(const uint8_t* pPayload)
{
    const int nReading = static_cast<int8_t>(pPayload[0]);
    const int nDifference = nReading - m_nCelsius;
    if (m_nCelsius != TEMPERATURE_NO_READING && m_dwJumpCount < kJumpsIgnored &&
        (nDifference > kJumpLimit || nDifference < -kJumpLimit))
    {
        m_dwJumpCount++;
        return;
    }
    m_dwJumpCount = 0;
    m_nCelsius = static_cast<int8_t>(nReading);
    m_bNoReading = 0;
    m_bSkipNextPoll = 1;
}

void CTemperature::UpdateConnectionStatus()
{
    UpdateCANConnectionStatus();
    if (m_bConnected != 0)
        return;
    m_bNoReading = 1;
    // With this value held, the jump filter lets the first reading after a reconnection pass,
    // whatever it is.
    m_nCelsius = TEMPERATURE_NO_READING;
}

int CTemperature::GetTemperatureField(const char* pszTemplate, char* pOut, int nSize, int* pnCache)
{
    if (pOut == nullptr || nSize <= 0)
        return 0;
    CSensorField out(pOut, nSize);
    if (m_bNoReading != 0)
    {
        out.Append("N/A");
        return out.Length();
    }
    int nCelsius = GetCelsiusTemp();
    if (pnCache != nullptr)
    {
        // The first expansion fills the cache and later ones reuse it, so the text holds still
        // until the caller stores -200 again.
        if (*pnCache == TEMPERATURE_CACHE_UNREAD)
            *pnCache = nCelsius;
        nCelsius = *pnCache;
    }
    out.Expand(pszTemplate,
               [&](char cCode)
               {
                   if (cCode != 'C' && cCode != 'F')
                       return;
                   char szNumber[16];
                   snprintf(szNumber, sizeof szNumber, "%i", cCode == 'C' ? nCelsius : CelsiusToFahrenheit(nCelsius));
                   out.Append(szNumber);
               });
    return out.Length();
}
