// A flash file written in pieces, in two steps, one way for every writer that fills a file of the
// boot monitor's flash piece by piece (the console's copy from the card, the schedule writer, a
// Kest upload without a card): a cut at any moment leaves the old file or the new one whole.
//
// First a working file of the new file's size is made beside the old copy, under a working name
// (the name followed by CARD_UPLOAD_SUFFIX, or the first free "~N" name, as on the card). It takes
// its room from the flash as a host's file does (flash_add_within: the room rule and the add in
// one hold of the monitor's lock), and it is marked as a working file, which the next start
// deletes (flash_remove_working_files). The pieces are written into it in place, one after the
// other. Last, it takes the file's name in one step (one header written), replacing the old copy;
// a writer that gives up drops it instead, and the old copy stays.
#pragma once

#include "flash_room.h"
#include "monitor_abi.h"

#include <cstdint>

struct FLASH_PIECES
{
    char szName[TFSHDR_NAME_SIZE];    // the file's
    char szWorking[TFSHDR_NAME_SIZE]; // its working file's (when it could not be made: the one tried last)
    bool bInPlace;                    // it stays writable in place once it has its name
    bool bOpen;                       // the working file is there, and this writer's
};

// How a new copy of dwSize bytes of the flash file szName fits the standard drive now, by the
// room rule (flash_room.h): beside the old copy (a working file written in pieces), only in the
// old copy's place (added whole in one step, which replaces the old copy as it lasts), or not.
enum class FlashFit
{
    Beside,
    InPlace,
    None,
};
FlashFit flash_pieces_fit(const char* szName, uint32_t dwSize);

// Whose room a working file takes: a host's file the room the flash has for hosts (flash_room),
// one of the controller's own files (LOG.XML) the room its kind takes through the controller's
// door (own_flash_files.h).
enum class FlashPiecesRoom
{
    Host,
    Own,
};

// Makes the working file of dwSize bytes for the flash file szName, in the standard drive. A
// working file a cut left under its name goes first; a host's or a user's own file of the name
// stays, the working file stepping to the next "~N" name, and so does a name another upload will
// give its file (file_writers.h). Stored: the working file is made; Held: another writer is
// writing a working file of that name; RoomShort: no room for it beside the old copy by the room
// its writer may take (nothing written); Refused: the flash refused it (a name too long, a failed
// write: *pnStatus tells). The working file is this writer's (file_writers.h) until flash_pieces_commit or flash_pieces_drop.
// szLetters are the flag letters the file has once it has its name: "" a plain file, checked by
// its data's CRC at every start; with "i" (and "v" if asked) it keeps them and stays writable in
// place, its unwritten tail read as 0xFF (LOG.XML). The room is taken as eRoom says, its look
// and the add in one hold of the monitor's lock. The flash stamps the file as every add
// (g_ExternalTimeStamp). *pnStatus, when given, takes the flash's status.
FlashWrite flash_pieces_begin(FLASH_PIECES* pFile, const char* szName, uint32_t dwSize, const char* szLetters,
                              FlashPiecesRoom eRoom = FlashPiecesRoom::Host, int* pnStatus = nullptr);
// Writes dwLength bytes behind the pieces written so far: TFS_OKAY, or the flash's status
// (TFS_ERR_FILEFULL past the size the file was made with).
int flash_pieces_write(FLASH_PIECES* pFile, const void* pData, uint32_t dwLength);
// The working file takes the file's name, replacing the old copy: whole (every byte written),
// unless the file stays writable in place. TFS_OKAY; else the flash's status, and the working
// file is gone (the old copy stays). A file another writer keeps open (file_writers.h) is not
// replaced (TFS_ERR_BADNAME).
int flash_pieces_commit(FLASH_PIECES* pFile);
// Gives the working file up: it is deleted, and the old copy stays as it was.
void flash_pieces_drop(FLASH_PIECES* pFile);
