// The real-time clock: local standard time = host UTC + a stored offset (persisted in
// "monitor.rtc"; a new state folder starts at the host's local standard time). In virtual time
// the host base follows the kernel's ticks from a fixed start, and a restart carries it on.
// Also the calendar conversions the monitor needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

namespace monhost
{

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// Broken-down fields of seconds since 1970 (UTC rules, no zone): all nine standard fields.
void seconds_to_tm(int64_t seconds, struct tm* out);
// Seconds since 1970 of broken-down fields (UTC rules); fields out of range carry over.
int64_t tm_to_seconds(const struct tm* t);
// "YYYY-MM-DD HH:MM:SS".
std::string format_time(int64_t seconds);

class Rtc
{
  public:
    // Reads the stored offset. virtual_epoch_ms: host UTC at tick 0 in virtual time (0: the
    // host clock now). Without a stored offset the clock starts at the host's local standard
    // time (at the given start's own value when one is given).
    void load(const std::string& path, int64_t virtual_epoch_ms);
    // Before a restart: in virtual time, notes where the clock stands, so that the next run
    // carries on from there instead of from the host clock.
    bool save_for_restart() const;
    // The run ends: in virtual time the stored offset takes in how far the clock ran ahead of
    // (or behind) the host clock, so that the next start carries on from the time shown now.
    bool save_at_power_off() const;
    // Host UTC in milliseconds (virtual time: the start plus the kernel's ticks).
    int64_t base_ms() const;
    int64_t utc_seconds() const;
    int64_t local_seconds() const;
    // Sets the clock to the given local standard time and stores the new offset.
    bool set_local_seconds(int64_t seconds);
    int64_t offset_ms() const { return m_offset_ms.load(); }

  private:
    bool store(bool with_restart_base) const;

    std::string m_path;
    int64_t m_epoch_ms = 0;
    std::atomic<int64_t> m_offset_ms{0};
};

} // namespace monhost
