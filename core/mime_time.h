// Dates and times in the form of Internet message headers (RFC 1123), written from and read
// into the date library's local CCYYMMDD and HHMMSSCC forms.
#pragma once

#include <cstdint>

// Header date of a local date and time, as "Sun, 06 Nov 1994 08:49:37 GMT", in a static
// buffer that the next call overwrites; "?" for a date or time that is not a valid one.
const char* encode_mime_time(int32_t date, int32_t time);

// Reads a header date in the RFC 1123 form, the RFC 850 form ("Sunday, 06-Nov-94 08:49:37
// GMT") or the asctime form ("Sun Nov  6 08:49:37 1994") into a local date and time.
// Returns 1, or 0 (outputs untouched) when the text holds no space, a field is missing, the
// month name is unknown or the date or time is not a valid one.
int decode_mime_time(const char* pText, int32_t* pDate, int32_t* pTime);
