// The files the controller writes into the boot monitor's flash for itself, and the one door they
// go through: each kind knows its room. The files the room the controller keeps (flash_reserve)
// is for may take it, each at most its largest, the reports all three within their own part;
// every other kind takes the room a host's file finds (flash_add_within), never the saves' room.
// A host's files take theirs through flash_add_within alone.
#pragma once

#include "flash_room.h"

#include <cstdint>

enum class OwnFlash
{
    // Kept in the room the controller keeps in the standard drive, each at most its largest:
    SystemXml, // SYSTEM.XML
    KeyXml,    // KEY.XML, the key pair
    GuidDat,   // GUID.DAT, the identity
    Monrc,     // "monrc", the monitor's start-up script (at most MONRC_LARGEST bytes)
           // while no card is ready, when the controller keeps them in the flash:
    PlaylistXml, // PLAYLIST.XML
    LogXml,      // LOG.XML, an in-place file of its logmax
            // all three together within OWN_FLASH_REPORT_ROOM (a larger one stays out of the flash):
    Report, // STATUS.XML, DIAGNOSTICS.XML and DIRECTORY.XML

    // Within the room a host's file finds, never the controller's:
    ConfigXml,      // CONFIG.XML and its factory file, in the protected drive
    Image,          // a firmware, logic or boot-loader image, and the start-up's moves of them
    IpLog,          // IP_LOG.dat, the dynamic-DNS update's address log (an in-place file)
    ConsoleCapture, // a console command's output captured into a file
    Calibration,    // a face's calibration image
    LegacyList,     // the legacy programming protocol's message or graphic list
    CardCopy,       // any other file the mirror takes from the card
};

// The reports' part of the room the controller keeps: STATUS.XML, DIAGNOSTICS.XML and
// DIRECTORY.XML together, in flash bytes (a DIRECTORY.XML of some 200 files beside the others).
#define OWN_FLASH_REPORT_ROOM (16u * 1024u)

// Adds a file of the kind (mon_tfsadd's flags, data and size; null data and "i": an in-place file
// of dwSize bytes) under szName, or the kind's own name when szName is null. A kind kept in the
// controller's room, under its own name and outside the protected drive, is added when it is
// within its part (RoomShort, nothing written, when it is not); every other write takes the room
// a host's file finds. The look and the add are one step under the monitor's lock. pnStatus as
// flash_add_within gives it.
FlashWrite flash_add_own(OwnFlash eKind, const char* szName, const char* szFlags, const uint8_t* pData,
                         uint32_t dwSize, int* pnStatus = nullptr);

// The working file szWorking (an in-place file of dwSize bytes, flash_pieces.h) of the file szName
// of the kind (null: the kind's own name): within the kind's part as the file itself would be,
// since the room kept for the file holds a new copy of it beside the old one.
FlashWrite flash_add_own_working(OwnFlash eKind, const char* szName, const char* szWorking, const char* szFlags,
                                 uint32_t dwSize, int* pnStatus = nullptr);

// Logs a file the flash did not take (event-log type 11, "FLASH WRITE ERROR = <status> <name>",
// the status as flash_add_own gives it: -2 when the flash had no room).
void own_flash_log_refused(const char* szName, int nStatus);

// The kind the mirror adds a file of that name as: one of the controller's named files by its
// own kind, any other name CardCopy.
OwnFlash own_flash_kind(const char* szName);

// One file the room the controller keeps is for, at its largest data.
struct OWN_FLASH_FILE
{
    const char* szName;
    uint64_t qwLargest;
};
#define OWN_FLASH_MOST_KEPT 6
// The files the room the controller keeps is for now (the reports apart), each at its largest
// (LOG.XML of dwLogMax bytes), into pFiles (OWN_FLASH_MOST_KEPT of them): their number.
int own_flash_kept_files(OWN_FLASH_FILE* pFiles, uint32_t dwLogMax);
// What the reports do not take of their part now (their live copies in the standard drive).
uint64_t own_flash_report_room_left();
