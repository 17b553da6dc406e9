// The CAN GPS receiver: time and date frames that, paired, set the wall clock when its source
// is GPS or automatic.
#pragma once

#include "CANNode.h"

#include <cstdint>
#include <ctime>

#define GPS_TYPE_VALID 0x40u
#define GPS_TYPE_MASK 0x2Fu
#define GPS_TYPE_TIME 1u
#define GPS_TYPE_DATE 2u

class CGPS : public CCANNode
{
  public:
    CGPS() {}
    ~CGPS() override {}

    void SetDefault() override {}
    // A GPS frame: payload byte 0 the type; a time (hours, minutes, seconds) or a date (month
    // 1-12, day, year - 2000, weekday 1-7).
    void Set(const uint8_t* pPayload) override;

    struct tm m_tmGps = {};
    uint32_t m_dwLastGpsTime = 0; // the last accepted time (UTC seconds); 0 = none

  private:
    // A time far from the last accepted one is taken once three pairs in a row agree with
    // each other (the clock or the receiver moved on).
    bool Accept(uint32_t dwSeconds);

    uint8_t m_bTimeWaiting = 0;
    uint8_t m_bDateWaiting = 0;
    uint32_t m_dwCandidate = 0;
    uint32_t m_dwCandidatePairs = 0;
};
