// Message files: the store that keeps a message of a name, whether the name has a file there,
// and the deletion of its file from there, one rule for every caller (the playlist's add and its
// deletions, the Kest removal, the display's load, the node firmware loader).
#pragma once

#include "flash_hold.h"
#include "fx_api.h"

#include <cstddef>

// Names that address the boot monitor's flash, whatever the SD card holds, their folder part in
// any case, as the card compares names: "_FLASH\" followed by the flash file's name, and
// "VOLATILE\" names, the volatile files the flash keeps for the real-time data.
#define MESSAGE_FLASH_PREFIX "_FLASH\\"
#define MESSAGE_FLASH_PREFIX_LENGTH 7
#define MESSAGE_VOLATILE_PREFIX "VOLATILE\\"

// true when the name begins with "_FLASH\" (in any case).
bool message_name_flash_prefixed(const char* szName);
// The name after a "_FLASH\" prefix, else the name itself.
const char* message_name_after_flash_prefix(const char* szName);
// true when the name lies under "VOLATILE\" (in any case, after a "_FLASH\" too): a file the
// monitor's flash keeps (flag "v") whatever the SD card does; a playlist entry of such a name
// needs no file.
bool message_name_volatile(const char* szName);
// true when the name addresses the flash whatever the SD card holds: either of the above.
bool message_name_flash_only(const char* szName);
// true when the monitor's flash keeps the message whatever the SD card does: the names above, and
// the older control-code messages (".OMS").
bool message_file_in_flash(const char* szName);
// The flash file's name for a name, into szOut (nSize bytes): the name after "_FLASH\"; a
// "VOLATILE\" name in capitals (the flash compares names exactly, and the card's names are found
// in any case: "VOLATILE\vol.bin" and "VOLATILE\VOL.BIN" are one file), or as it is where only
// a file an earlier build kept under the name as sent is there; else the name itself. Returns
// szOut, empty when the name does not fit.
const char* message_file_flash_name(const char* szName, char* szOut, size_t nSize);
// Room for a flash file's name and its terminator.
#define MESSAGE_FLASH_NAME_SIZE TFSHDR_NAME_SIZE
// true when the message is read from the SD card: it is ready, the name is none of those above,
// and it is not a name that only the flash has a file of (a name is taken on the card, else in
// the flash). Looks at the card's directory.
bool message_file_on_card(const char* szName);
// 1 when the message has a file where message_file_on_card says it is read from, of exactly that
// name (a folder is none); a "VOLATILE\" name needs none (its file comes with real-time data).
int message_file_exists(const char* szName);

// The file a message name finds now, known so that a later deletion meant for it tells it from a
// file that took the name since (an upload, a rename): the card entry's version, or the flash
// record's sequence.
struct MESSAGE_FILE_ID
{
    bool bOnCard;
    ULONG64 qwVersion; // the card file's
    FLASH_HOLD Flash;  // the flash file's
};
// The file szName finds now (in the store message_file_on_card names): false when it has none.
bool message_file_identify(const char* szName, MESSAGE_FILE_ID* pId);

// What a deletion of a message file found.
enum class MessageFileDeletion
{
    Gone,    // deleted, or it was not there
    Other,   // the name has another file now (message_file_delete_same), which stays
    Held,    // a card file a reader has open (the display showing it): still there
    Refused, // the store keeps it: a read-only file, a write-protected or failing card, the flash
};
// Deletes the message file from the store that keeps it: the flash for the names above, the SD
// card while it is ready (for a name the card has, or the flash lacks), else the flash. With
// bWaitForReader a card file that a reader has open is waited for a little, as
// card_delete_file_waiting does; else it is tried once. *pnStatus, when given, takes the store's
// status (the file system's, or the flash's).
MessageFileDeletion message_file_delete(const char* szName, bool bWaitForReader, int* pnStatus = nullptr);
// Deletes the file message_file_identify found, only while it still has the name: a file that
// took the name since stays (Other); a card file while the card is out is Held. Tried once, under the files'
// lock, so that no upload takes the name between the look and the deletion.
MessageFileDeletion message_file_delete_same(const char* szName, const MESSAGE_FILE_ID& id,
                                             int* pnStatus = nullptr);
