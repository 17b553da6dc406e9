// Boot-loader update. The firmware carries no boot-loader image yet, so there is never a newer
// one to store.
#include "bootloader.h"

int program_bootloader(void) { return 0; }
