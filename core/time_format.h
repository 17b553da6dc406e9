// The system's own time formatting for time and date fields in messages, the internet time
// ("%Q"), and the reader of the daylight-saving dates in CONFIG.XML.
#pragma once

#include <cstdint>
#include <ctime>

// Formats the calendar fields by the format into out (size bytes with the terminator).
// Returns the characters written without the terminator, or 0 when the format is null, the
// size 0, or the output and its terminator do not fit. An unknown conversion ends the output.
uint32_t strftime2(char* pOut, uint32_t size, const char* pFormat, const tm* pTime);

// Reads a date and time written "3/8/2009 2:00:00" or "2009-03-08 02:00" into the fields as
// written (month 1-12, the full year); the daylight-saving flag is cleared. Returns 1.
int ParseTimeString(tm* pTime, const char* pText);

// Internet time in beats, 0-999: the day in 1000 parts from midnight at UTC + 1 hour.
uint32_t InternetTimeBeats(uint32_t utcSeconds);
