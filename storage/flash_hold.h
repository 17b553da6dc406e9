// A flash file held across waits: a reader that keeps the header mon_tfsstat or mon_tfsnext gave
// (to read the file in place, or to act on it later) and waits meanwhile (a sleep, a lock, the
// console, the network) asks here, after each wait, whether its file is still there before it
// reads a byte of it again or acts on its name.
//
// A header's address alone does not tell: a file deleted meanwhile has its memory freed at the
// second compaction after its deletion, and a new record of the same size (a new file of the
// same name among them) can be given the same memory. So a hold is known by its name, its
// header and the header's sequence number, which no later file carries.
#pragma once

#include "monitor_abi.h"

#include <cstdint>

struct FLASH_HOLD
{
    const tfshdr* pHeader; // null: nothing is held
    uint32_t dwSequence;   // the header's sequence number when the hold was taken
    char szName[TFSHDR_NAME_SIZE];
};

// Takes hold of the file whose header mon_tfsstat or mon_tfsnext has just given, with no wait
// between; null holds nothing. Returns the header.
const tfshdr* flash_hold_take(FLASH_HOLD* pHold, const tfshdr* pHeader);
// Holds nothing.
void flash_hold_release(FLASH_HOLD* pHold);
// 1 while the held file is its name's live file, neither deleted nor replaced since the hold was
// taken; 0 once it was, and when nothing is held. Asks the monitor by name and sequence number,
// never reading the held header, whose memory may already be another record's.
int flash_hold_live(const FLASH_HOLD* pHold);
// Copies a piece of the held file's data (its data length: an in-place file's written part),
// from the offset on, into the buffer: the bytes copied (0 at the end of the data), or -1 when
// the file is no longer the one held. The monitor checks the file and copies the piece under one
// hold of its lock. For a reader that waits between its pieces (a card's writes and reads).
long flash_hold_read(const FLASH_HOLD* pHold, uint32_t dwOffset, void* pBuffer, uint32_t dwSize);
// Deletes the held file while it is still its name's live file: TFS_OKAY, TFS_ERR_NOFILE when it
// was deleted or replaced since the hold was taken (a file that took the name stays), or the
// flash's status. The monitor checks the file and deletes it under one hold of its lock, so no
// writer (whatever locks of the firmware's it holds) puts another file under the name between.
int flash_hold_unlink(const FLASH_HOLD* pHold);
