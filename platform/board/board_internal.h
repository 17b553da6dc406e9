// Board internals shared by the device models: the lock that keeps model state consistent
// between the simulated CPU and host pollers, and the registry of windows.
#pragma once

#include "board.h"

#include <mutex>

namespace board
{

// Guards every model's state. Taken after the kernel's preemption point, never the other way.
std::recursive_mutex& models_lock();
using ModelLock = std::lock_guard<std::recursive_mutex>;

void clear_maps();

} // namespace board
