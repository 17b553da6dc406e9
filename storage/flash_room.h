// The room the boot monitor's flash has for a file: one rule for every host's write into the
// flash (an upload, a legacy upload, the console's copies), the free figures of STATUS.XML and
// DIRECTORY.XML, the event log's size and the boot's look at a flash without a card.
#pragma once

#include "monitor_abi.h"

#include <cstdint>

// A drive's room now, in flash bytes (a file takes its header and its data padded, as the flash
// layer counts them), and what it gives a new file.
struct FLASH_ROOM
{
    uint64_t qwErased;  // behind the drive's last record
    uint64_t qwDead;    // deleted files' space that a compaction at the add can win back now
    uint64_t qwReserve; // kept for the controller's own files (flash_reserve; the standard drive only)
    uint32_t dwRoom;    // the most data a new file may have: erased and dead less the reserve
    uint32_t dwErased;  // of dwRoom, what the erased room gives without a compaction
};

// The drive's room now (TFS_DRIVE_STANDARD or TFS_DRIVE_PROTECTED).
FLASH_ROOM flash_room_now(long nDrive = TFS_DRIVE_STANDARD);
// Called, when set, by every look at a drive's room (flash_room_now) once the look is taken: a
// test sets it to run a second writer between a look and the add that look allows. Null in the
// product.
extern void (*g_pfnFlashRoomLooked)();
// The standard drive's room that the controller keeps for its own files now, which no host's
// write takes: room for the saves between two compactions, a new copy of the largest of its files
// (SYSTEM.XML, KEY.XML and GUID.DAT, and while no card is ready, when the controller keeps them in
// the flash, PLAYLIST.XML and LOG.XML at the configured maximum) beside its old one, the room each of them
// still needs to grow to its largest, and the reports' room to grow. flash_room.cpp gives the
// figures and how they were sized.
uint32_t flash_reserve();
// The standard drive's room the controller keeps for its own files, their own space counted in:
// the reserve and what the files take now, which add up to the same however large the files are
// (152,432 bytes with a card, 638,384 without one and the factory "logmax"). The one figure every
// message gives for what is kept.
uint32_t flash_kept();
// Whether the host's disk has no room now for the journal of a compaction of the drive, so that
// deleted files' space and a replaced file's old copy make no room.
bool flash_host_disk_short(long nDrive = TFS_DRIVE_STANDARD);
// The most data a file named szName (null: a new name) may have when added into the drive now:
// the room for a new file, and for a file the add replaces in that drive the space of its old
// copy (the add is one step: a compaction makes the room in its place where it is needed; while
// the host's disk has no room for one, as far as the reserve holds both copies for a moment).
uint32_t flash_room(const char* szName, long nDrive = TFS_DRIVE_STANDARD);
// The flash bytes a file of dwSize data bytes takes (the flash layer's count).
uint64_t flash_record_size(uint64_t qwSize);
// The flash bytes the live file of that name takes in the standard drive; 0 when it has none.
uint64_t flash_standard_record(const char* szName);

// Whether the standard drive takes a new file of dwSize bytes of the controller's own now (the
// reserve is for them): its erased room and the dead space a compaction wins back.
bool flash_takes_own(uint32_t dwSize);

// What a write into the flash came to: the one answer of the doors that add files (a host's
// here, the controller's own in own_flash_files.h), never a number of the monitor's. Only Stored
// changed anything.
enum class FlashWrite
{
    Stored,    // the file is in the flash under its name, its add lasting (synced)
    RoomShort, // refused before any write: it would take room kept for others, or past its part
    Held,      // refused before any write: another writer is writing that file
    Refused,   // the flash refused the add (full, a bad name or flags, a failed write)
};

// A host's file added into the flash (mon_tfsadd's arguments, dwInfo as its word): added only
// when flash_room holds it, the look and the add under one hold of the monitor's lock, so that
// no other writer takes the room between them; a file replaced takes its old copy's place where
// the drive has no room beside it (the flag letter "r"). With pnStatus, the monitor's status of the add
// goes there for a line that names it (TFS_ERR_FLASHFULL for RoomShort, when no add was made).
FlashWrite flash_add_within(const char* szName, uint32_t dwInfo, const char* szFlags, const uint8_t* pData,
                            uint32_t dwSize, int* pnStatus = nullptr);
// The outcome of a monitor's add status (TFS_OKAY stored, anything else refused).
FlashWrite flash_write_of(int nStatus);

// The largest LOG.XML (its "logmax") that the flash holds beside its files, with the reserve
// that follows it, while no card is ready (the controller then keeps the log in the flash).
uint32_t flash_log_room();
// The event log's size to take for the configured dwAsked bytes: while no card is ready, a size
// the flash cannot hold beside its files (flash_log_room) is cut to the largest it holds, though
// never below the size the LOG.XML there now was made for; else dwAsked.
uint32_t flash_log_max(uint32_t dwAsked);
