// Real-time clock and calendar conversions.
#include "monitor_rtc.h"

#include "civil_date.h"
#include "tx_host.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace monhost
{

namespace
{

int64_t floor_div(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        q--;
    return q;
}

int64_t host_utc_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    return hostcal::days_from_civil(y, m, d);
}

void seconds_to_tm(int64_t seconds, struct tm* out)
{
    const int64_t days = floor_div(seconds, 86400);
    const int64_t rem = seconds - days * 86400;
    const hostcal::CivilDate date = hostcal::civil_from_days(days);
    const int64_t d = date.day, m = date.month, y = date.year;

    *out = tm{};
    out->tm_sec = static_cast<int>(rem % 60);
    out->tm_min = static_cast<int>((rem / 60) % 60);
    out->tm_hour = static_cast<int>(rem / 3600);
    out->tm_mday = static_cast<int>(d);
    out->tm_mon = static_cast<int>(m - 1);
    out->tm_year = static_cast<int>(y - 1900);
    out->tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    out->tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
    out->tm_isdst = 0;
}

int64_t tm_to_seconds(const struct tm* t)
{
    int64_t year = static_cast<int64_t>(t->tm_year) + 1900;
    int64_t mon = t->tm_mon;
    year += floor_div(mon, 12);
    mon -= floor_div(mon, 12) * 12;
    const int64_t days = days_from_civil(year, mon + 1, 1) + t->tm_mday - 1;
    return days * 86400 + static_cast<int64_t>(t->tm_hour) * 3600 + static_cast<int64_t>(t->tm_min) * 60 +
           t->tm_sec;
}

std::string format_time(int64_t seconds)
{
    struct tm t;
    seconds_to_tm(seconds, &t);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

namespace
{

int64_t host_standard_offset_ms()
{
    // The host's zone without its daylight-saving hour: "timezone" holds the standard offset
    // west of UTC once tzset has read TZ.
    tzset();
    return -static_cast<int64_t>(timezone) * 1000;
}

} // namespace

void Rtc::load(hostdisk::DiskFiles& files, const std::string& path, int64_t virtual_epoch_ms,
               const std::function<void(const std::string&)>& report)
{
    m_files = &files;
    m_path = path;
    m_virtual = txhost::time_mode() == txhost::TimeMode::Virtual;
    m_epoch_ms = virtual_epoch_ms != 0 ? virtual_epoch_ms : host_utc_ms();
    m_offset_ms = 0;
    m_seen_ticks = txhost::ticks();
    m_lead_base_ms = 0;
    m_signal_names = {};
    if (!path.empty())
        m_signal_names.set(path, ".sig");
    std::string text;
    const bool read = hostdisk::read_file(files, path, text);
    const int error = errno;
    long long v = 0;
    const char* at = read ? std::strstr(text.c_str(), "offset_ms ") : nullptr;
    if (at == nullptr || std::sscanf(at, "offset_ms %lld", &v) != 1)
    {
        // A new board's clock: the host's local standard time (a fixed start keeps its value).
        // A file that holds no time (damaged, or emptied on a disk that lost what it had not yet
        // written) is a clock that lost its time, and the boot says so.
        if (read || error != ENOENT)
            report("RTC: the clock was lost (" + path +
                   (read ? " holds no time" : ": " + std::string(std::strerror(error))) +
                   "): it starts again at the host's local standard time");
        if (virtual_epoch_ms == 0)
            m_offset_ms = host_standard_offset_ms();
        if (!path.empty())
            store(false);
        return;
    }
    m_offset_ms = v;
    const int64_t elapsed_ms = static_cast<int64_t>(txhost::ticks()) * txhost::kTickMs;
    // A restart in virtual time: the clock carries on from where the run before stopped it, as
    // a battery-backed clock runs on through a reset.
    at = std::strstr(text.c_str(), "restart_base_ms ");
    if (at != nullptr && std::sscanf(at, "restart_base_ms %lld", &v) == 1)
    {
        if (m_virtual)
        {
            m_epoch_ms = v - elapsed_ms;
            m_lead_base_ms = v;
        }
    }
    else if ((at = std::strstr(text.c_str(), "lead_base_ms ")) != nullptr &&
             std::sscanf(at, "lead_base_ms %lld", &v) == 1)
    {
        // The run before ended without a word (kill -9): its clock had not passed the lead.
        if (m_virtual && v - elapsed_ms > m_epoch_ms)
            m_epoch_ms = v - elapsed_ms;
        if (m_virtual)
            m_lead_base_ms = std::max<int64_t>(v, m_epoch_ms + elapsed_ms);
    }
    // The notes hold until this run stores a later one or ends in order.
    store(false);
}

bool Rtc::store(bool with_restart_base) const
{
    if (m_path.empty())
        return true;
    std::string text = "offset_ms " + std::to_string(m_offset_ms.load()) + "\n";
    if (with_restart_base)
        text += "restart_base_ms " + std::to_string(base_ms()) + "\n";
    else if (m_virtual && m_lead_base_ms.load() != 0)
        text += "lead_base_ms " + std::to_string(m_lead_base_ms.load()) + "\n";
    std::lock_guard<std::mutex> hold(m_file_lock);
    return hostdisk::write_beside_lasting(*m_files, m_path, text);
}

int64_t Rtc::seen_base_ms() const
{
    return m_epoch_ms + static_cast<int64_t>(m_seen_ticks.load()) * txhost::kTickMs;
}

void Rtc::note_ticks(uint64_t ticks) const
{
    uint64_t seen = m_seen_ticks.load();
    while (ticks > seen && !m_seen_ticks.compare_exchange_weak(seen, ticks))
    {
    }
}

bool Rtc::save_at_power_off() const
{
    if (!m_virtual || m_path.empty())
        return true;
    const std::string text =
        "offset_ms " + std::to_string(m_offset_ms.load() + base_ms() - host_utc_ms()) + "\n";
    std::lock_guard<std::mutex> hold(m_file_lock);
    return hostdisk::write_beside_lasting(*m_files, m_path, text);
}

void Rtc::save_at_power_off_from_signal() const
{
    if (!m_virtual || m_signal_names.empty())
        return;
    struct timespec now
    {
    };
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t host_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const int64_t offset = m_offset_ms.load() + seen_base_ms() - host_ms;
    // "offset_ms N\n" by hand: no formatting function is safe here.
    char text[48] = "offset_ms ";
    size_t at = std::strlen(text);
    char digits[24];
    size_t n = 0;
    uint64_t magnitude = offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
    do
    {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (offset < 0)
        text[at++] = '-';
    while (n > 0)
        text[at++] = digits[--n];
    text[at++] = '\n';
    // Replaced whole as every store of the file, in the form a signal handler may use.
    hostdisk::write_beside_from_signal(*m_files, m_signal_names, text, at);
}

bool Rtc::save_lead_if_due()
{
    if (!m_virtual || m_path.empty())
        return true;
    // Renewed while the clock is still a good way short of the stored lead.
    const int64_t seen = seen_base_ms();
    if (seen + kLeadMs / 2 < m_lead_base_ms.load())
        return true;
    m_lead_base_ms.store(seen + kLeadMs);
    return store(false);
}

bool Rtc::forget_lead()
{
    if (!m_virtual || m_lead_base_ms.load() == 0)
        return true;
    m_lead_base_ms.store(0);
    std::string text;
    if (!hostdisk::read_file(*m_files, m_path, text) || text.find("lead_base_ms ") == std::string::npos)
        return true;
    return store(false);
}

bool Rtc::save_for_restart() const
{
    // Real time follows the host clock by itself.
    if (!m_virtual)
        return true;
    return store(true);
}

int64_t Rtc::base_ms() const
{
    if (txhost::time_mode() == txhost::TimeMode::Virtual)
    {
        const uint64_t ticks = txhost::ticks();
        note_ticks(ticks);
        return m_epoch_ms + static_cast<int64_t>(ticks) * txhost::kTickMs;
    }
    return host_utc_ms();
}

int64_t Rtc::utc_seconds() const
{
    return floor_div(base_ms(), 1000);
}

int64_t Rtc::local_seconds() const
{
    return floor_div(base_ms() + m_offset_ms.load(), 1000);
}

bool Rtc::set_local_seconds(int64_t seconds)
{
    const int64_t offset = seconds * 1000 - base_ms();
    // The mains discipline sets the clock often, mostly to the time it already shows.
    if (offset == m_offset_ms.exchange(offset))
        return true;
    return store(false);
}

} // namespace monhost
