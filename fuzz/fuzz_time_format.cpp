// Fuzzes strftime2 with any calendar fields, format and size, and ParseTimeString with any
// text: output stays within its size and says how long it is.
#include <vector>

#include "fuzz_common.h"
#include "time_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    FuzzInput input(pData, size);
    tm t{};
    t.tm_sec = input.Take<int32_t>();
    t.tm_min = input.Take<int32_t>();
    t.tm_hour = input.Take<int32_t>();
    t.tm_mday = input.Take<int32_t>();
    t.tm_mon = input.Take<int32_t>();
    t.tm_year = input.Take<int32_t>();
    t.tm_wday = input.Take<int32_t>();
    t.tm_yday = input.Take<int32_t>();
    const uint32_t outSize = input.Take<uint8_t>();
    const std::string format = input.Rest();

    std::vector<char> out(outSize + 1, '\x5A');
    const uint32_t n = strftime2(out.data(), outSize, format.c_str(), &t);
    FUZZ_CHECK(out[outSize] == '\x5A');
    FUZZ_CHECK(n == 0 || (n < outSize && strlen(out.data()) == n));

    tm parsed{};
    FUZZ_CHECK(ParseTimeString(&parsed, format.c_str()) == 1);
    FUZZ_CHECK(parsed.tm_isdst == 0);
    FUZZ_CHECK(parsed.tm_year >= 0 && parsed.tm_year <= 999999);
    (void)InternetTimeBeats(static_cast<uint32_t>(t.tm_sec));
    FUZZ_CHECK(InternetTimeBeats(static_cast<uint32_t>(t.tm_sec)) < 1000);
    return 0;
}
