// The real-time clock: local standard time = host UTC + a stored offset (persisted in
// "monitor.rtc"; a new state folder starts at the host's local standard time). In virtual time
// the host base follows the kernel's ticks from a fixed start, and a restart carries it on.
// Also the calendar conversions the monitor needs.
#pragma once

#include "write_beside.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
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
    // time (at the given start's own value when one is given); a file that is there but holds
    // no time is reported as a clock that lost its time.
    // The file is read and stored through the file calls given.
    void load(hostdisk::DiskFiles& files, const std::string& path, int64_t virtual_epoch_ms,
              const std::function<void(const std::string&)>& report);
    // Before a restart: in virtual time, notes where the clock stands, so that the next run
    // carries on from there instead of from the host clock.
    bool save_for_restart() const;
    // The run ends: in virtual time the stored offset takes in how far the clock ran ahead of
    // (or behind) the host clock, so that the next start carries on from the time shown now.
    bool save_at_power_off() const;
    // The same from a signal handler: async-signal-safe (no allocation, no lock), from the
    // latest time the clock has shown.
    void save_at_power_off_from_signal() const;
    // A run that ends without warning (kill -9) must not find the clock gone back either: in
    // virtual time the file also notes a host base a little ahead of the time shown, renewed
    // before the clock catches up with it, which the next start does not fall behind. Called
    // now and then outside the kernel's CPU.
    bool save_lead_if_due();
    // An orderly stop without power-off (tests): the note goes, the offset stays.
    bool forget_lead();
    // Kernel ticks the running firmware has reached (from the tick hook).
    void note_ticks(uint64_t ticks) const;
    // Host UTC in milliseconds (virtual time: the start plus the kernel's ticks).
    int64_t base_ms() const;
    int64_t utc_seconds() const;
    int64_t local_seconds() const;
    // Sets the clock to the given local standard time and stores the new offset.
    bool set_local_seconds(int64_t seconds);
    int64_t offset_ms() const { return m_offset_ms.load(); }

    // How far ahead of the time shown the noted host base is kept in virtual time.
    static constexpr int64_t kLeadMs = 60000;

  private:
    bool store(bool with_restart_base) const;
    int64_t seen_base_ms() const;

    hostdisk::DiskFiles* m_files = &hostdisk::host_disk_files();
    std::string m_path;
    bool m_virtual = false;
    int64_t m_epoch_ms = 0;
    std::atomic<int64_t> m_offset_ms{0};
    mutable std::atomic<uint64_t> m_seen_ticks{0};
    std::atomic<int64_t> m_lead_base_ms{0}; // the note: 0 for none
    mutable std::mutex m_file_lock;         // one writer of the file at a time
    // The file's names as plain text, for the signal handler.
    hostdisk::BesideNames m_signal_names;
};

} // namespace monhost
