// Start-up of the firmware: the entry, the application set-up the kernel calls, and the small
// routines kept beside them.
#pragma once

#include "tx_api.h"

#include <cstdint>

#define FIRMWARE_PART_NUMBER "RW7305916"
#define BYTE_POOL_SIZE 1056840u

extern TX_BYTE_POOL g_BytePool;
extern TX_MUTEX MicromonitorMutex;
extern char g_sBootString[32];
// A UTC time that the next file stored in the monitor's flash is to carry (0: none).
extern uint32_t g_ExternalTimeStamp;

// The program's entry after the static constructors: enters the kernel.
void firmware_main(void);

int monLock(void);
int monUnlock(void);
// 0 when the first n bytes are equal ignoring ASCII case, 1 at the first difference.
int strncmp_insensitive(const char* a, const char* b, int n);
uint32_t tfs_time_getter(void);
char* tfs_time_formatter(uint32_t seconds, char* buffer, int size);
