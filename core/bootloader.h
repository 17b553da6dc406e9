// Boot-loader and logic-image update at start-up.
#pragma once

// 1 when a new boot loader was stored (the caller then restarts), else 0.
int program_bootloader(void);
