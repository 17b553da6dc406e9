// The boot monitor's interface as the firmware sees it: the entry point and its numbered service
// table, the type of each service, the command-table row, the flash file header's layout and
// the flash file system's flags and status codes. On the board this comes with the monitor.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

// The entry point: called as entry(n, &slot, 0, 0) for n = 1..MON_SERVICE_COUNT it writes
// service n's function into the slot; called as entry(MON_COM_SET_OUTPUT_SINK, sink, 0, 0)
// it installs (sink) or removes (null) the console output redirection.
typedef long (*MonEntryFn)(long command, void* arg1, void* arg2, void* arg3);
typedef void (*MonServiceSlot)(void);

#define MON_SERVICE_COUNT 80
#define MON_COM_SET_OUTPUT_SINK 300

// Where the firmware finds the monitor's entry. On the board it is the 32-bit word at
// 0xFFFFFFF4; on the host the monitor hands out its entry function.
MonEntryFn monitor_entry_point(void);

// The simulated 32-bit flash address of a byte inside the flash image (a header or file data
// that mon_tfsstat / mon_tfsnext returned); 0 for a pointer outside the flash.
uint32_t monitor_flash_address(const void* p);

// Service numbers.
enum
{
    MON_SVC_PUTCHAR = 1,
    MON_SVC_GETCHAR = 2,
    MON_SVC_GOTACHAR = 3,
    MON_SVC_GETBYTES = 4,
    MON_SVC_PRINTF = 5,
    MON_SVC_CPRINTF = 6,
    MON_SVC_SPRINTF = 7,
    MON_SVC_RESTART = 8,
    MON_SVC_GETENV = 9,
    MON_SVC_SETENV = 10,
    MON_SVC_TFSINIT = 11,
    MON_SVC_TFSADD = 12,
    MON_SVC_TFSUNLINK = 13,
    MON_SVC_TFSRUN = 14,
    MON_SVC_TFSNEXT = 15,
    MON_SVC_TFSSTAT = 16,
    MON_SVC_TFSREAD = 17,
    MON_SVC_TFSWRITE = 18,
    MON_SVC_TFSOPEN = 19,
    MON_SVC_TFSCLOSE = 20,
    MON_SVC_TFSSEEK = 21,
    MON_SVC_TFSGETLINE = 22,
    MON_SVC_TFSIPMOD = 23,
    MON_SVC_TFSCTRL = 24,
    MON_SVC_ADDCOMMAND = 25,
    MON_SVC_DOCOMMAND = 26,
    MON_SVC_GETARGV = 27,
    MON_SVC_XCRC16 = 28,
    MON_SVC_CRC32 = 29,
    MON_SVC_PIOGET = 30,
    MON_SVC_PIOSET = 31,
    MON_SVC_PIOCLR = 32,
    MON_SVC_INTSOFF = 33,
    MON_SVC_INTSRESTORE = 34,
    MON_SVC_APPEXIT = 35,
    MON_SVC_MALLOC = 36,
    MON_SVC_FREE = 37,
    MON_SVC_GETLINE = 38,
    MON_SVC_TFSFSTAT = 39,
    MON_SVC_TFSEOF = 40,
    MON_SVC_DECOMPRESS = 41,
    MON_SVC_TFSTRUNCATE = 42,
    MON_SVC_HEAPXTEND = 43,
    MON_SVC_PROFILER = 44,
    MON_SVC_TFSLINK = 45,
    MON_SVC_BBC = 46,
    MON_SVC_MEMTRACE = 47,
    MON_SVC_TFSTELL = 48,
    MON_SVC_VERSION = 49,
    MON_SVC_GETTIME = 50,
    MON_SVC_SETTIME = 51,
    MON_SVC_TFSSIZE = 52,
    MON_SVC_COMINIT = 53,
    MON_SVC_ADDRESS = 54,
    MON_SVC_WATCHDOG = 55,
    MON_SVC_PROGEPLD = 56,
    MON_SVC_GETTEMP = 57,
    MON_SVC_SETSPR = 58,
    MON_SVC_GETSPR = 59,
    MON_SVC_SETDCR = 60,
    MON_SVC_GETDCR = 61,
    MON_SVC_ENAWATCHDOG = 62,
    MON_SVC_MRVVERSION = 63,
    MON_SVC_ENADS = 64,
    MON_SVC_READNWRITECS3 = 65,
    MON_SVC_ISDSENA = 66,
    MON_SVC_CANINIT = 67,
    MON_SVC_CANTX = 68,
    MON_SVC_CANRX = 69,
    MON_SVC_TFSCHANGE = 70,
    MON_SVC_GETCS3PTR = 71,
    MON_SVC_WATCHDOG2 = 72,
};

// The flash file header. Its fields are big-endian bytes in flash, read with the accessors of
// the firmware's binding; the type is never dereferenced directly.
struct tfshdr;

// One row of a console command table, ended by a row whose name is null.
struct monCommand
{
    const char* name;
    int (*func)(int argc, char** argv);
    const char* const* helptxt; // description, usage, further lines; ended by a null entry
    uint32_t flags;
};

// Character sink of the console output redirection.
typedef char (*MonCharSink)(char c);

// Flash file system time hooks (control request 11) and stream hooks (request 23).
typedef uint32_t (*TfsTimeGetter)(void);
typedef char* (*TfsTimeFormatter)(uint32_t seconds, char* buffer, int size);

// Service types, one per used service; services that no caller uses share MonGenericFn.
typedef int (*MonPutcharFn)(int c);
typedef int (*MonGetcharFn)(void);
typedef int (*MonGotacharFn)(void);
typedef int (*MonPrintfFn)(const char* format, va_list args);
typedef void (*MonRestartFn)(int reason);
typedef char* (*MonGetenvFn)(const char* name);
typedef int (*MonSetenvFn)(const char* name, const char* value);
typedef int (*MonTfsaddFn)(const char* name, const char* info, const char* flags, const unsigned char* data,
                           int size);
typedef int (*MonTfsunlinkFn)(const char* name);
typedef tfshdr* (*MonTfsnextFn)(tfshdr* previous);
typedef tfshdr* (*MonTfsstatFn)(const char* name);
typedef int (*MonTfsopenFn)(const char* name, long mode, void* buffer);
typedef int (*MonTfsipmodFn)(const char* name, const void* data, int offset, int size);
typedef long (*MonTfsctrlFn)(int request, long arg1, long arg2);
typedef int (*MonAddcommandFn)(const monCommand* table);
typedef int (*MonDocommandFn)(const char* line, int verbose);
typedef void (*MonPioFn)(int port, int bit);
typedef void (*MonAppexitFn)(int value);
typedef char* (*MonVersionFn)(void);
typedef int (*MonTimeFn)(struct tm* time);
typedef int (*MonCominitFn)(int uart, long baud, int data_bits, int line_flags);
typedef int (*MonAddressFn)(void);
typedef void (*MonWatchdogFn)(void);
typedef int (*MonProgepldFn)(const char* name);
typedef int (*MonGettempFn)(void);
typedef void (*MonSetdcrFn)(uint32_t reg, uint32_t value);
typedef uint32_t (*MonGetdcrFn)(uint32_t reg);
typedef void (*MonEnawatchdogFn)(int enable);
typedef int (*MonEnadsFn)(int value);
typedef uint32_t (*MonReadnwriteCS3Fn)(int read, uint32_t value);
typedef int (*MonCaninitFn)(int channel, int mode, int rate, void* area);
typedef int (*MonCantxFn)(uint32_t id, int extended, int length, const unsigned char* data);
typedef int (*MonCanrxFn)(uint32_t* id, unsigned char* extended, unsigned char* length, unsigned char* data);
typedef int (*MonTfschangeFn)(int query);
typedef uint16_t* (*MonGetCS3ptrFn)(void);
typedef long (*MonGenericFn)(long arg1, long arg2, long arg3, long arg4);

// Flash file header layout (byte offsets of the big-endian fields).
#define TFSHDR_HDRSIZE_OFFSET 0 // u16: the data begin this many bytes after the header
#define TFSHDR_SIZE_OFFSET 4    // i32: stored size
#define TFSHDR_FLAGS_OFFSET 8   // u32
#define TFSHDR_MTIME_OFFSET 20  // u32: modification time, UTC seconds
#define TFSHDR_NAME_OFFSET 28   // zero-terminated name
#define TFSHDR_NAME_SIZE 176    // bytes of the name field, terminator included
#define TFSHDR_INFO_OFFSET 204  // i32: data length for files with TFS_FLAG_DATALEN
#define TFSHDR_MIN_SIZE 208
// u32: the record's sequence number. Every add (a new file, a replacement) takes the next one,
// so a later file never carries an earlier one's, wherever in memory its header lies.
#define TFSHDR_SEQUENCE_OFFSET 24

// Flag bits and the letters that set them.
#define TFS_FLAG_BRUN 0x00000002u      // "b"
#define TFS_FLAG_EXEC 0x00000004u      // "e"
#define TFS_FLAG_EXE 0x00000010u       // "E"
#define TFS_FLAG_DATALEN 0x00000040u   // "i", "c": the data length is the info word at +204
#define TFS_FLAG_IPMOD 0x00000080u     // "i": written in place by mon_tfsipmod
#define TFS_FLAG_VOLATILE 0x00000100u  // "v"
#define TFS_FLAG_WORKING 0x00000200u   // "w": a writer's working file (this monitor's own letter)
// "r": an add that replaces a file compacts the drive in the old copy's place where the drive has
// no room for the new copy beside it, the old copy's space and the deleted files' making the room
// (this monitor's own letter; it asks for the add, no file carries it).
#define TFS_FLAG_REPLACE_IN_PLACE 0x00000800u
#define TFS_FLAG_COPYOUT 0x00200000u   // read out as a copy (never set by this monitor)
#define TFS_FLAG_PROTECTED 0x00400000u // "p": the file lies in the protected drive

// Flash address where the protected drive begins.
#define TFS_PROTECTED_BASE 0xFF840000u

// mon_tfsopen modes.
#define TFS_OPEN_COPY 0x200000L // the file's data (its data length)
#define TFS_OPEN_RAW 0xA00000L  // the stored bytes (the stored size)

// mon_tfsctrl requests.
#define TFS_CTRL_FILECOUNT 2     // live files
#define TFS_CTRL_DEADBYTES 3     // bytes held by deleted or replaced files
#define TFS_CTRL_FREEBYTES 10    // room for a file's data in the standard drive
#define TFS_CTRL_TIMEHOOKS 11    // arg1 getter, arg2 formatter
#define TFS_CTRL_PREFIXCOUNT 20  // live files whose name begins with the text arg1
#define TFS_CTRL_VOLATILEROOM 21 // room for a "VOLATILE\" file
#define TFS_CTRL_VOLATILECOUNT 22
#define TFS_CTRL_STREAMHOOKS 23 // arg1 decompress, arg2 compress (kept, never called)
// Room for a new file's data in drive arg1 (TFS_DRIVE_STANDARD or TFS_DRIVE_PROTECTED): the erased
// room, and the deleted files' space where an add would compact the drive for it (this monitor's
// own request).
#define TFS_CTRL_NEWFILEROOM 30
#define TFS_DRIVE_STANDARD 0
#define TFS_DRIVE_PROTECTED 1
// The whole in-place file named arg1 becomes the plain file named arg2, replacing one of that
// name, without a second copy; 0 or a status (this monitor's own request).
#define TFS_CTRL_TAKENAME 31
// 1 while the host's disk has no room for a compaction of the flash (adds that need one fail until
// it has more), else 0 (this monitor's own request).
#define TFS_CTRL_HOSTDISKFULL 32
// The flash bytes a file of arg1 data bytes takes: its header and its data padded to 16 bytes
// (this monitor's own request).
#define TFS_CTRL_RECORDSIZE 33
// Fills the TfsDriveRoom at arg2 with the room of drive arg1, in flash bytes; 0 or a status (this
// monitor's own request).
#define TFS_CTRL_DRIVEROOM 34
struct TfsDriveRoom
{
    uint32_t erased;   // behind the drive's last record
    uint32_t dead;     // records of deleted or replaced files
    uint32_t winnable; // of those, what a compaction can win back now: all while the host's disk
                       // has room for the compaction's journal, else none
};

// A piece of a file that a reader holds across its waits (this monitor's own request): arg1
// points to a TfsHeldRead. While the name's live file carries the sequence number, its data from
// the offset on are copied into the buffer, at most size bytes: the count copied (0 at the end of
// the data, and with a size of 0); TFS_ERR_NOFILE once it was deleted or replaced. The file is
// checked and read in one step.
#define TFS_CTRL_HELDREAD 36
struct TfsHeldRead
{
    const char* name;
    uint32_t sequence;
    uint32_t offset;
    void* buffer;
    uint32_t size;
};

// As TFS_CTRL_TAKENAME, for a file that stays writable in place: the in-place file named arg1,
// whole or in part, becomes the file named arg2 with the flag letters it was made with but the
// working mark "w" (its "i" among them), so that later pieces go into its unwritten tail. Its data
// written so far last before its new header does (this monitor's own request).
#define TFS_CTRL_TAKENAMEINPLACE 39
// Deletes the file named arg1 while its live record carries the sequence number arg2 (as
// TFS_CTRL_HELDREAD asks): 0, TFS_ERR_NOFILE once it was deleted or replaced. The file is checked
// and deleted in one step (this monitor's own request).
#define TFS_CTRL_UNLINKHELD 37
// Renames a file (arg1 points to a TfsRename): its header is rewritten with the new name, the flag
// letters given (among "b", "e", "E" and "v"; the file keeps its drive and its data length, and a
// file written in place becomes a plain one) and a new sequence number. No data moves and no room
// is taken; the change lasts before the answer, and a cut leaves the file under one name or the
// other. 0; TFS_ERR_NOFILE without a file `from`; TFS_ERR_NAMETAKEN when a file has the name `to`
// (it stays); TFS_ERR_BADARG for an upload's working file (this monitor's own request).
#define TFS_CTRL_RENAME 38
struct TfsRename
{
    const char* from;
    const char* to;
    const char* flags;
};

// Status codes of the flash file system (0 = success).
#define TFS_OKAY 0
#define TFS_ERR_NOFILE (-1)
#define TFS_ERR_FLASHFULL (-2)
#define TFS_ERR_BADFLAG (-3)
#define TFS_ERR_BADNAME (-4)
#define TFS_ERR_BADARG (-5)
#define TFS_ERR_NOTIPMOD (-6)
#define TFS_ERR_IO (-8)
#define TFS_ERR_FILEFULL (-9)
#define TFS_ERR_NAMETAKEN (-10) // a rename's new name has a file (this monitor's own status)
