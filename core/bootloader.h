// Boot-loader and logic-image update at start-up: the built-in boot loader replaces an old boot
// monitor's, the firmware image and CONFIG.XML move into the protected flash drive, the display
// logic is loaded (from its built-in copy when missing or too old), and the stream hooks that
// an old monitor is given for its flash file system.
#pragma once

#include <cstdint>

// Total output of the last completed stream of Decompress or Compress.
extern uint32_t gdwCmprSize;

// 1 when a new boot loader was stored (the caller then restarts), else 0. Runs before the
// kernel's threads, in start-up context.
int program_bootloader(void);

// Loads the named logic image into the programmable logic device, first storing the built-in
// copy when the file is missing or older than this firmware needs. 1 on success, 0 on failure.
int get_logic(const char* szName);

// Steps of the boot-loader update.
void erase_standard_drive(void);
void verify_file_locations(void);
// 1 when every file of the protected drive was moved out, else 0.
int move_files_to_nonprotectedflash(void);

// The flash file system's stream hooks: each call feeds the input to the stream in progress
// (starting one when none is) and returns the bytes it produced into the output area.
int Decompress(unsigned char* pbyInput, int nLength, unsigned char* pbyOutput);
int Compress(unsigned char* pbyInput, int nLength, unsigned char* pbyOutput, int bFinal);
