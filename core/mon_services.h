// Binding to the boot monitor's services: monConnect fills the service table from the monitor's
// entry point, and one stub per service takes the monitor lock around the call. Also the
// accessors of the flash file header (tfshdr), whose fields are big-endian in flash.
#pragma once

#include "monitor_abi.h"

#include <cstdint>
#include <ctime>

// Fills the table: stores the lock callbacks and, with a non-null entry, asks it for every
// service number 1..MON_SERVICE_COUNT. Returns 0.
int monConnect(MonEntryFn entry, int (*lock)(void), int (*unlock)(void));
// Lock modes: DisableMonLock skips the next lock and every later one until EnableMonLock.
void DisableMonLock(void);
void EnableMonLock(void);
// The monitor's lock is the innermost of the firmware's locks: held around one monitor call, and
// never while its holder waits for another lock. A console command the firmware adds runs
// inside the monitor's command call, with that lock held; its handler gives the lock back for
// as long as it runs: MonLockSuspend releases every hold of the calling thread and returns
// their number, MonLockResume takes the lock that many times again.
int MonLockSuspend(void);
void MonLockResume(int nHeld);

// The entry point itself (300 with a character sink or null: console output redirection).
int mon_com(int command, void* arg1, void* arg2, void* arg3);

int mon_putchar(char c);
int mon_getchar(void);
int mon_gotachar(void);
int mon_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void mon_restart(int reason);
char* mon_getenv(const char* name);
int mon_setenv(const char* name, const char* value);
// info carries a word in its pointer value where callers pass one (a size, an old info word).
int mon_tfsadd(const char* name, const char* info, const char* flags, const unsigned char* data, int size);
int mon_tfsunlink(const char* name);
tfshdr* mon_tfsnext(tfshdr* previous);
tfshdr* mon_tfsstat(const char* name);
int mon_tfsopen(const char* name, long mode, void* buffer);
// mon_tfsopen into a buffer of size bytes: the file looked up and copied under one hold of the
// monitor's lock, so that no other thread replaces it between the size and the copy. The count
// copied; TFS_ERR_FILEFULL (nothing copied) when the data (TFS_OPEN_COPY) or the stored bytes
// (TFS_OPEN_RAW) are more than size, TFS_ERR_NOFILE when there is no such file.
int mon_tfsopen_within(const char* name, long mode, void* buffer, uint32_t size);
int mon_tfsipmod(const char* name, const void* data, int offset, int size);
// Runs step(context) with the monitor's lock held across it, and gives its result: a look at the
// flash and the change it allows as one step, which no other thread's monitor call comes
// between. The step makes monitor calls only (each takes the lock again) and waits for no other
// lock.
long mon_locked(long (*step)(void* context), void* context);
long mon_tfsctrl(int request, long arg1, long arg2);
int mon_addcommand(const monCommand* table);
int mon_docommand(const char* line, int verbose);
void mon_pioset(int port, int bit);
void mon_pioclr(int port, int bit);
void mon_appexit(int value);
long mon_profiler(void* data);
void mon_bbc(const char* file, int line);
void mon_memtrace(const char* text);
char* mon_version(void);
int mon_gettime(struct tm* time);
int mon_settime(struct tm* time);
int mon_cominit(int uart, long baud, int data_bits, int line_flags);
int mon_address(void);
void mon_watchdog(void);
int mon_progepld(const char* name);
int mon_gettemp(void);
void mon_setdcr(uint32_t reg, uint32_t value);
uint32_t mon_getdcr(uint32_t reg);
void mon_enawatchdog(int enable);
char* mon_mrvversion(void);
int mon_enads(int value);
uint32_t mon_readnwriteCS3(int read, uint32_t value);
int mon_caninit(int channel, int mode, int rate, void* area);
int mon_cantx(uint32_t id, int extended, int length, const unsigned char* data);
int mon_canrx(uint32_t* id, unsigned char* extended, unsigned char* length, unsigned char* data);
int mon_tfschange(int query);
uint16_t* mon_getCS3ptr(void);
void mon_watchdog2(void);

// Flash file header fields, read big-endian from the header's bytes.
uint16_t tfshdr_hdrsize(const tfshdr* hdr);
int32_t tfshdr_size(const tfshdr* hdr);
uint32_t tfshdr_flags(const tfshdr* hdr);
uint32_t tfshdr_mtime(const tfshdr* hdr);
uint32_t tfshdr_sequence(const tfshdr* hdr); // no two files' headers carry the same
const char* tfshdr_name(const tfshdr* hdr);
int32_t tfshdr_info(const tfshdr* hdr); // the second size
// The data as read out: the second size for a file with TFS_FLAG_DATALEN, else the size.
int32_t tfshdr_datalen(const tfshdr* hdr);
// The file's data, header size bytes after the header.
const unsigned char* tfshdr_data(const tfshdr* hdr);
// The header's flash address (compared with TFS_PROTECTED_BASE).
uint32_t tfshdr_address(const tfshdr* hdr);
