// The state firmware tests look at and set up: the boot monitor's flash files, environment and
// clock, and the newest event-log entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport
{

// A flash file's data ("<missing>" when there is none), flags word and modification time (0
// when missing); a file stored.
std::string FlashFile(const char* szName);
uint32_t FlashFlags(const char* szName);
uint32_t FlashTime(const char* szName);
int PutFlashFile(const char* szName, const std::string& data, const char* szFlags = "");
// A monitor environment variable ("<unset>").
std::string Env(const char* szName);
// Sets the monitor's real-time clock to the calendar time; mon_settime's result.
int SetMonitorClock(int year, int month, int day, int hour, int minute, int second);

// How many of the newest event-log entries have this type and text; how many there are; their
// "type text" lines.
int LogCount(int nType, const std::string& text);
int LogSize();
std::vector<std::string> RecentLog();

} // namespace testsupport
