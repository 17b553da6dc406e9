// Whole files on the SD card for the readers that take a file at once (the XML files, the
// system manager's whole-file read): read into a caller's buffer, written whole, renamed and
// deleted; and the working copies of rewrites and uploads. Every call here that changes a file
// has flushed the media before it returns, so that a caller may answer for the change at once:
// FX_SUCCESS only when the change went well and the flush that puts it on the card did too (the
// creation of a working copy excepted, which a cut may lose with nothing a host was told of).
#pragma once

#include "fx_api.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// Results of card_read_file.
#define CARD_FILE_OK 0        // the whole file is in the buffer
#define CARD_FILE_MISSING 1   // the file does not open on the card
#define CARD_FILE_TOO_LARGE 2 // the file has dwSize bytes or more; nothing usable was read
#define CARD_FILE_ERROR 3     // the card failed while reading

// Reads the file into pBuffer (dwSize bytes); on CARD_FILE_OK *pdwRead is its length, which is
// below dwSize. Callers ask CSystemManager::IsCardReady first.
int card_read_file(const char* szName, uint8_t* pBuffer, uint32_t dwSize, uint32_t* pdwRead);
// 1 when the file opens on the card.
int card_file_exists(const char* szName);
// 1 when the card's file of the name holds exactly the dwLength bytes at pData, else 0 (no such
// file, other bytes, or the card's failure to read it). Callers ask CSystemManager::IsCardReady
// first.
int card_file_holds(const char* szName, const uint8_t* pData, uint32_t dwLength);
// The attributes (FX_DIRECTORY, FX_HIDDEN, ...) and the size that the card's directory entry of
// szName gives: FX_SUCCESS, and each into its pointer when one is given; FX_NOT_FOUND when no
// entry has the name, or the card's failure, and nothing written. The second form asks another
// media (a reader given one).
UINT card_entry_attributes(const char* szName, UINT* pnAttributes, ULONG* pdwSize = nullptr);
UINT card_entry_attributes(FX_MEDIA* pMedia, const char* szName, UINT* pnAttributes,
                           ULONG* pdwSize = nullptr);
// Writes the file anew with the dwLength bytes at pData: FX_SUCCESS when the name then holds
// exactly them. A file that is there takes them in one step through its own entry
// (fx_file_contents_replace), waiting for a reader as card_replace_file does; a new one is
// written to a working copy (card_make_working_copy with CARD_WORKING_SUFFIX) that takes the name
// once it is whole. Otherwise (a full card, the file kept open past the wait) the file stays as
// it was and the file system's status says why. Callers ask CSystemManager::IsCardReady first.
UINT card_rewrite_file(const char* szName, const uint8_t* pData, uint32_t dwLength);
// Writes the file szName through a working copy (card_make_working_copy with CARD_WORKING_SUFFIX)
// that takes the name once whole (card_replace_file: a file of the name is replaced, a folder or
// a read-only file refuses it). read gives each next piece of the contents (through ppPiece: its
// bytes, 0 at the end, below 0 when the source failed: FX_IO_ERROR). A copy that fails goes, the
// name left as it was. The file system's status.
UINT card_write_through_copy(const char* szName, const std::function<long(const uint8_t** ppPiece)>& read);
// card_rewrite_file for a save of one of the controller's own files: 1 when written; a file that
// could not be written is logged (event-log type 11, "SDCARD WRITE ERROR = <status> <name>"), so
// that a setting the card did not take is on record, and gives 0. For writers that hold shared
// buffer 1 (the log's lock, taken again by the entry).
int card_rewrite_file_logged(const char* szName, const uint8_t* pData, uint32_t dwLength);
// The file szName takes the contents of the complete file szCopy, which goes (renamed when
// szName does not exist yet, and then no longer marked as a working copy). While a reader has
// either open, it is tried again ten times 10 ticks apart; a file that a writer keeps open across
// its waits (file_writers.h: an upload's working file, the debug log) is not waited for. The file
// system's status (FX_ACCESS_ERROR: still open).
UINT card_replace_file(const char* szCopy, const char* szName);
// Deletes the file, waiting for a reader as card_replace_file does; the file system's status.
UINT card_delete_file_waiting(const char* szName);
// Deletes the file once, waiting for no one; the file system's status.
UINT card_delete_file_at_once(const char* szName);
// Renames the file (fx_file_rename); the file system's status.
UINT card_rename_file(const char* szOld, const char* szNew);

// The controller's working copies (a rewrite's, an upload's) carry these attributes, hidden and
// system (so that a card reader hides them) and the working mark, which no file a user or a
// host makes carries, and a name ending in one of the working suffixes. Every other file is a
// host's or a user's, a hidden and system one too: listed and kept, whatever its name.
#define CARD_WORKING_ATTRIBUTES (FX_HIDDEN | FX_SYSTEM | FX_WORKING_MARK)
// A rewrite's working copy: the file's name and this; the Kest file commands refuse such names.
#define CARD_WORKING_SUFFIX ".$$$"
// An upload's working file: the uploaded name and this.
#define CARD_UPLOAD_SUFFIX ".UPL"
// 1 when the entry (a name and the attributes a walk of its folder gave) is a working copy.
int card_is_working_entry(const char* szName, UINT nAttributes);
// Creates the working copy szCopy, empty and marked. One that a cut left under the name goes
// first; an ordinary file of the name stays (FX_ALREADY_CREATED), and so does one open for
// writing (FX_ACCESS_ERROR, at once); a name an open upload will give its file (file_writers.h)
// is refused as an ordinary file's. The file system's status.
UINT card_create_working_copy(const char* szCopy);
// The other working names tried beside the plain one when ordinary files hold them: more than
// a full root folder (512 entries) can hold.
#define WORKING_NAME_TRIES 999
// The working names for the file szName, one per try from 0 to WORKING_NAME_TRIES: szName and szSuffix, then
// szName,
// "~N" and szSuffix for N from 1 (the suffix last, so that the boot's clean-up knows it); false
// past the last try, or when the name does not fit szOut (nSize bytes). The card's and the
// flash's working files are named so.
bool working_name(const char* szName, const char* szSuffix, int nTry, char* szOut, size_t nSize);
// Creates the working copy for the file szName with card_create_working_copy, and its name in
// szCopy (nSize bytes): szName and szSuffix, or, while a host's or a user's ordinary file holds
// that name, szName, "~N" and szSuffix for the first N from 1 whose name no such file holds
// (the suffix last, so that the boot's clean-up knows it). The ordinary files stay as they are.
// The file system's status: FX_ACCESS_ERROR at once for a working copy another writer holds.
UINT card_make_working_copy(const char* szName, const char* szSuffix, char* szCopy, size_t nSize);
// Deletes the working copies in the card's root and first-level folders, which a rewrite or an
// upload cut short by a power cut left behind (the file itself is whole, old or new); the number
// deleted. At the mount, before any rewrite begins.
int card_remove_working_copies();
