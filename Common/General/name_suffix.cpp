// The suffix test of file names.
#include "name_suffix.h"

#include <cstring>
#include <strings.h>

namespace
{

// The name's last characters as long as the suffix; null when the name is shorter or null.
const char* SuffixStart(const char* szName, const char* szSuffix)
{
    if (szName == nullptr)
        return nullptr;
    const size_t nName = strlen(szName);
    const size_t nSuffix = strlen(szSuffix);
    return nName >= nSuffix ? szName + nName - nSuffix : nullptr;
}

} // namespace

bool NameEndsWith(const char* szName, const char* szSuffix)
{
    const char* pTail = SuffixStart(szName, szSuffix);
    return pTail != nullptr && strcmp(pTail, szSuffix) == 0;
}

bool NameEndsWithAnyCase(const char* szName, const char* szSuffix)
{
    const char* pTail = SuffixStart(szName, szSuffix);
    return pTail != nullptr && strcasecmp(pTail, szSuffix) == 0;
}
