// Fuzzes the POSIX TZ reader with any description, then converts times in the zone it read.
#include "fuzz_common.h"
#include "posix_tz.h"

namespace
{
// GetEnv ignores the variable's name and hands out this buffer, so it must be filled before _tzset
// runs.
std::string g_description;
char* GetEnv(const char*)
{
    return g_description.data();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t size)
{
    using namespace posix_tz;
    FuzzInput input(pData, size);
    const int32_t t = input.Take<int32_t>();
    tm fields{};
    // An int8_t plus 100 gives tm_year -28 to 227, the years 1872 to 2127.
    fields.tm_year = input.Take<int8_t>() + 100;
    fields.tm_mon = input.Take<int8_t>();
    fields.tm_mday = input.Take<int8_t>();
    fields.tm_hour = input.Take<int8_t>();
    fields.tm_isdst = input.Take<int8_t>();
    g_description = input.Rest();
    g_pfnGetEnv = GetEnv;
    _tzset();

    FUZZ_CHECK(_timezone > -86400 && _timezone < 86400);
    FUZZ_CHECK(_daylight == 0 || _daylight == 1);
    FUZZ_CHECK(strlen(_tzname[0]) <= 10 && strlen(_tzname[1]) <= 10);

    const tm local = *localtime2(t);
    FUZZ_CHECK(local.tm_hour >= 0 && local.tm_hour < 24 && local.tm_mon >= 0 && local.tm_mon < 12);
    FUZZ_CHECK(local.tm_isdst == 0 || local.tm_isdst == 1);
    (void)_dstget(&fields);
    const int32_t back = mktime2(&fields);
    // -1 passes with any fields; another result needs month 0 to 11 and day at least 1 after the
    // call, so tm_mon 14 must be refused or rewritten.
    FUZZ_CHECK(back == -1 || (fields.tm_mon >= 0 && fields.tm_mon < 12 && fields.tm_mday >= 1));
    return 0;
}
