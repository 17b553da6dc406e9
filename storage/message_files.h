// Message files: the store that keeps a message of a name, and the deletion of its file from
// there, one rule for every caller (the playlist, the Kest removal, the display).
#pragma once

// true when the monitor's flash keeps the message whatever the SD card does: names under
// "VOLATILE\" and the older control-code messages (".OMS").
bool message_file_in_flash(const char* szName);
// Deletes the message file from the store that keeps it: the flash for the names above, the SD
// card while it is ready, else the flash. true when the file is gone, also when it was not
// there; false when it is still there (a read-only file, one a reader kept open). With
// bWaitForReader a card file that a reader has open (the display loading the message) is waited
// for a little, as card_delete_file_waiting does; else it is tried once.
bool message_file_delete(const char* szName, bool bWaitForReader);
