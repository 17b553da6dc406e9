// A flash file written in pieces: its working file beside the old copy, the pieces in place, and
// the name taken in one step.
#include "flash_pieces.h"

#include "card_files.h"
#include "file_writers.h"
#include "flash_files.h"
#include "flash_room.h"
#include "mon_services.h"
#include "own_flash_files.h"

#include <cstring>

namespace
{

struct MakeWorking
{
    FLASH_PIECES* pFile;
    uint32_t dwSize;
    const char* szLetters;
    FlashPiecesRoom eRoom;
    int nStatus;
};

// The working file made within the room its writer may take (the caller holds the monitor's
// lock); make.nStatus takes the flash's status.
FlashWrite AddWorkingFile(MakeWorking& make, const char* szWorking)
{
    if (make.eRoom == FlashPiecesRoom::Host)
        return flash_add_within(szWorking, make.dwSize, make.szLetters, nullptr, make.dwSize, &make.nStatus);
    const char* szName = make.pFile->szName;
    return flash_add_own_working(own_flash_kind(szName), szName, szWorking, make.szLetters, make.dwSize,
                                 &make.nStatus);
}

// Chooses the working name and makes the file there, one step under the monitor's lock: no other
// writer takes the name, nor the room, between the look and the add.
long MakeIfFree(void* pContext)
{
    MakeWorking& make = *static_cast<MakeWorking*>(pContext);
    FLASH_PIECES* pFile = make.pFile;
    for (int nTry = 0; nTry <= WORKING_NAME_TRIES; ++nTry)
    {
        if (!working_name(pFile->szName, CARD_UPLOAD_SUFFIX, nTry, pFile->szWorking, sizeof pFile->szWorking))
            break;
        if (file_writer_holds(FILE_STORE_FLASH, pFile->szWorking) != 0)
        {
            make.nStatus = TFS_ERR_BADNAME;
            return static_cast<long>(FlashWrite::Held);
        }
        // The name another upload will give its file: the working file takes the next.
        if (file_writer_targets(FILE_STORE_FLASH, pFile->szWorking) != 0)
            continue;
        if (tfshdr* pOld = mon_tfsstat(pFile->szWorking))
        {
            // A host's or a user's own file keeps its name; the working file takes the next.
            if (flash_is_working_file(pOld) == 0)
                continue;
            mon_tfsunlink(pFile->szWorking);
        }
        // Made whole at once, beside the old file: it takes its room from the flash now.
        const FlashWrite eMade = AddWorkingFile(make, pFile->szWorking);
        if (eMade == FlashWrite::Stored)
        {
            file_writer_begin(FILE_STORE_FLASH, pFile->szWorking);
            pFile->bOpen = true;
        }
        return static_cast<long>(eMade);
    }
    make.nStatus = TFS_ERR_BADNAME;
    return static_cast<long>(FlashWrite::Refused);
}

// The working file is this writer's no more.
void Close(FLASH_PIECES* pFile, bool bDelete)
{
    if (!pFile->bOpen)
        return;
    if (bDelete)
        mon_tfsunlink(pFile->szWorking);
    file_writer_end(FILE_STORE_FLASH, pFile->szWorking);
    pFile->bOpen = false;
}

} // namespace

FlashFit flash_pieces_fit(const char* szName, uint32_t dwSize)
{
    if (dwSize <= flash_room(nullptr))
        return FlashFit::Beside;
    return dwSize <= flash_room(szName) ? FlashFit::InPlace : FlashFit::None;
}

FlashWrite flash_pieces_begin(FLASH_PIECES* pFile, const char* szName, uint32_t dwSize, const char* szLetters,
                              FlashPiecesRoom eRoom, int* pnStatus)
{
    *pFile = FLASH_PIECES{};
    const size_t nName = szName != nullptr ? strnlen(szName, sizeof pFile->szName) : 0;
    if (nName == 0 || nName >= sizeof pFile->szName)
    {
        if (pnStatus != nullptr)
            *pnStatus = TFS_ERR_BADNAME;
        return FlashWrite::Refused;
    }
    // A file that becomes plain keeps none of its working file's letters; one that stays in place
    // keeps them all but the working mark.
    const bool bInPlace = szLetters != nullptr && strchr(szLetters, 'i') != nullptr;
    const char* szWorkingLetters = bInPlace && strchr(szLetters, 'v') != nullptr ? "iwv" : "iw";
    memcpy(pFile->szName, szName, nName);
    pFile->bInPlace = bInPlace;
    MakeWorking make = {pFile, dwSize, szWorkingLetters, eRoom, TFS_OKAY};
    const auto eMade = static_cast<FlashWrite>(mon_locked(MakeIfFree, &make));
    if (pnStatus != nullptr)
        *pnStatus = make.nStatus;
    return eMade;
}

int flash_pieces_write(FLASH_PIECES* pFile, const void* pData, uint32_t dwLength)
{
    if (!pFile->bOpen)
        return TFS_ERR_NOFILE;
    if (dwLength == 0)
        return TFS_OKAY;
    return mon_tfsipmod(pFile->szWorking, pData, -1, static_cast<int>(dwLength));
}

int flash_pieces_commit(FLASH_PIECES* pFile)
{
    if (!pFile->bOpen)
        return TFS_ERR_NOFILE;
    const int nTaken =
        file_writer_holds(FILE_STORE_FLASH, pFile->szName) != 0
            ? TFS_ERR_BADNAME
            : static_cast<int>(mon_tfsctrl(pFile->bInPlace ? TFS_CTRL_TAKENAMEINPLACE : TFS_CTRL_TAKENAME,
                                           reinterpret_cast<long>(pFile->szWorking),
                                           reinterpret_cast<long>(pFile->szName)));
    Close(pFile, nTaken != TFS_OKAY);
    return nTaken;
}

void flash_pieces_drop(FLASH_PIECES* pFile)
{
    Close(pFile, true);
}
