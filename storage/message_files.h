// Message files: the store that keeps a message of a name, and the deletion of its file from
// there, one rule for every caller (the playlist, the Kest removal, the display).
#pragma once

// true when the monitor's flash keeps the message whatever the SD card does: names under
// "VOLATILE\" and the older control-code messages (".OMS").
bool message_file_in_flash(const char* szName);
// true when the SD card keeps the message: it is ready, and the name is none of those above.
bool message_file_on_card(const char* szName);

// What a deletion of a message file found.
enum class MessageFileDeletion
{
    Gone,    // deleted, or it was not there
    Held,    // a card file a reader has open (the display showing it): still there
    Refused, // the store keeps it: a read-only file, a write-protected or failing card, the flash
};
// Deletes the message file from the store that keeps it: the flash for the names above, the SD
// card while it is ready, else the flash. With bWaitForReader a card file that a reader has open
// is waited for a little, as card_delete_file_waiting does; else it is tried once. *pnStatus,
// when given, takes the store's status (the file system's, or the flash's).
MessageFileDeletion message_file_delete(const char* szName, bool bWaitForReader, int* pnStatus = nullptr);
