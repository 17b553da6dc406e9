// The console commands the firmware adds to the boot monitor's interpreter.
#pragma once

#include "monitor_abi.h"

extern monCommand FynMonitorCommands[];
