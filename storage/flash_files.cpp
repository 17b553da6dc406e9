// The controller's own files in the boot monitor's flash: uploads' in-place working files.
#include "flash_files.h"

#include "card_files.h"
#include "mon_services.h"

#include <cstring>
#include <string>
#include <vector>

int flash_is_working_file(const tfshdr* pHeader)
{
    if (pHeader == nullptr || (tfshdr_flags(pHeader) & TFS_FLAG_IPMOD) == 0)
        return 0;
    const char* szName = tfshdr_name(pHeader);
    const size_t nLength = strnlen(szName, TFSHDR_NAME_SIZE);
    const size_t nSuffix = sizeof CARD_UPLOAD_SUFFIX - 1;
    return nLength > nSuffix && nLength < TFSHDR_NAME_SIZE &&
                   strcmp(szName + nLength - nSuffix, CARD_UPLOAD_SUFFIX) == 0
               ? 1
               : 0;
}

int flash_remove_working_files()
{
    // The names are gathered first, so that no delete disturbs the walk.
    std::vector<std::string> names;
    for (tfshdr* pHeader = mon_tfsnext(nullptr); pHeader != nullptr; pHeader = mon_tfsnext(pHeader))
        if (flash_is_working_file(pHeader) != 0)
            names.emplace_back(tfshdr_name(pHeader));
    int nRemoved = 0;
    for (const std::string& name : names)
        if (mon_tfsunlink(name.c_str()) == TFS_OKAY)
            nRemoved++;
    return nRemoved;
}
