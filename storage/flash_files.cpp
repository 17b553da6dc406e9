// The controller's own files in the boot monitor's flash: the working files of files written in
// pieces.
#include "flash_files.h"

#include "card_files.h"
#include "mon_services.h"
#include "name_suffix.h"

#include <cstring>
#include <string>
#include <vector>

int flash_is_working_file(const tfshdr* pHeader)
{
    if (pHeader == nullptr)
        return 0;
    const uint32_t dwFlags = tfshdr_flags(pHeader);
    if ((dwFlags & TFS_FLAG_WORKING) != 0)
        return 1;
    if ((dwFlags & TFS_FLAG_IPMOD) == 0 || tfshdr_datalen(pHeader) >= tfshdr_size(pHeader))
        return 0;
    const char* szName = tfshdr_name(pHeader);
    // A working file's name is a file's name and the suffix: the suffix alone names none.
    const size_t nLength = strnlen(szName, TFSHDR_NAME_SIZE);
    return nLength < TFSHDR_NAME_SIZE && nLength > sizeof CARD_UPLOAD_SUFFIX - 1 &&
                   NameEndsWith(szName, CARD_UPLOAD_SUFFIX)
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
