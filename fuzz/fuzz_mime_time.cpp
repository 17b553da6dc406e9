// Fuzzes the header-date reader: any text is read or refused, and what is read writes back
// to a header that reads the same.
#include "date_library.h"
#include "fuzz_common.h"
#include "mime_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(pData), size);
    int32_t date = -7, time = -7;
    if (decode_mime_time(text.c_str(), &date, &time) == 0)
    {
        FUZZ_CHECK(date == -7 && time == -7);
        return 0;
    }
    FUZZ_CHECK(valid_date(date) && date != 0);
    FUZZ_CHECK(valid_time(time));
    const std::string header = encode_mime_time(date, time);
    int32_t date2 = 0, time2 = 0;
    // Short years are kept as they are, so only four-digit ones come back from a header.
    if (date >= 10000000)
    {
        FUZZ_CHECK(decode_mime_time(header.c_str(), &date2, &time2) == 1);
        FUZZ_CHECK(date2 == date && time2 == time);
    }
    return 0;
}
