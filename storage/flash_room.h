// The room the boot monitor's flash has for a file: one rule for every upload's open, the
// console's copy into the flash and the free figures of STATUS.XML and DIRECTORY.XML.
#pragma once

#include "monitor_abi.h"

#include <cstdint>

// The standard drive's room that the controller keeps for its own files now (none of a host's
// uploads or a console copy takes it): a new copy of SYSTEM.XML at its largest, and while no card
// is ready (the controller then keeps them in the flash) PLAYLIST.XML at its largest and LOG.XML at
// the configured maximum; and room for saves between two
// compactions. flash_room.cpp gives the figures and how they were sized.
uint32_t flash_reserve();
// The most data a file named szName (null: a new name) may have when added into the drive
// (TFS_DRIVE_STANDARD or TFS_DRIVE_PROTECTED) now: the drive's erased room and its deleted files'
// space, which an add that needs it compacts the drive for, less the reserve in the standard
// drive. A file replaced counts its old copy, which is dead once the new one is stored, as far as
// the reserve holds both copies for that moment.
uint32_t flash_room(const char* szName, long nDrive = TFS_DRIVE_STANDARD);
