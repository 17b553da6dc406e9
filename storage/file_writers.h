// The files that writers keep open across waits, in the boot monitor's flash and on the SD card
// alike: an upload's working file between its host's requests, the debug log between its lines.
// Such a file is neither replaced, renamed nor deleted by another request, and no one waits for
// its writer, which gives it back only when its own work is over; a file that readers have open
// is waited for a little instead (card_files.h). Changed and asked by any thread: each look, with
// the change that follows it, runs with interrupts held off.
#pragma once

// Where a file lies.
enum FileStore
{
    FILE_STORE_FLASH, // names compared exactly, as the flash file system does
    FILE_STORE_CARD,  // names compared as the card's file system does: case aside, "/" as "\", from the root
};

// The writer keeps the file open from now on; a file kept open already stays listed once.
void file_writer_begin(FileStore eStore, const char* szName);
// The writer has given the file back.
void file_writer_end(FileStore eStore, const char* szName);
// 1 while a writer keeps the file open, else 0 (also for a null name).
int file_writer_holds(FileStore eStore, const char* szName);

// An upload's final name, which its working file takes at its commit, from its open to its end:
// no other upload takes the name as its working name meanwhile (the working file steps aside to
// the next "~N" name), so that the commit finds its name free. Each upload keeps the name until
// its own end (two gathered uploads of one name may be open at once).
void file_writer_target_begin(FileStore eStore, const char* szName);
void file_writer_target_end(FileStore eStore, const char* szName);
// 1 while an upload keeps the name as its final name, else 0 (also for a null name).
int file_writer_targets(FileStore eStore, const char* szName);
