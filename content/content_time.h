// Wall time for the playlist and the schedule engine, read from the clock in the peripheral
// aggregate: the one place where this subsystem asks for the time.
#pragma once

#include <cstdint>
#include <ctime>

// Wall-clock local time (the daylight-saving hour included, tm_isdst set then); 1 on success.
int content_local_time(struct tm* pTime);
// Local standard time in seconds (never including the daylight-saving hour).
uint32_t content_local_seconds(void);
// UTC seconds.
uint32_t content_gmt_seconds(void);
