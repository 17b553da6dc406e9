// Fibers: the stacks and the user-space switch that let every kernel thread run on the one host
// thread of the simulated CPU. Each stack has a guard page below it, so an overflow faults.
#pragma once

#include <cstddef>

namespace txk
{

struct Fiber
{
    Fiber() = default;
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;
    ~Fiber();

    void* sp = nullptr;           // saved stack pointer while switched out
    void* mapping = nullptr;      // the whole mapping, guard page first (null: a host stack)
    size_t mapping_size = 0;
    const void* bottom = nullptr; // usable stack, for the address sanitizer
    size_t size = 0;
    void* fake_stack = nullptr;   // the address sanitizer's saved fake stack
#if !defined(__x86_64__)
    void* uctx = nullptr;
#endif
};

// Sets up a new stack of at least usable_size bytes on which entry(arg) runs at the first switch
// to it. entry must never return. Returns false when no memory is left.
bool fiber_create(Fiber& fiber, size_t usable_size, void (*entry)(void*), void* arg);
// The host stack of the calling host thread as a fiber to switch back to.
Fiber& fiber_of_host_thread();
// Saves the calling flow in from and resumes to. Returns once something switches back to from.
void fiber_switch(Fiber& from, Fiber& to);
// The calling fiber ends for good: its stack is left as it is and never resumed.
[[noreturn]] void fiber_exit_to(Fiber& from, Fiber& to);
// Called first thing on a new fiber's stack.
void fiber_started();

} // namespace txk
