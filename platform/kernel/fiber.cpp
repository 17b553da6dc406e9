// Fiber stacks and the switch between them. On x86-64 the switch saves the callee-saved
// registers and the floating-point control words on the old stack and loads them from the new
// one; elsewhere it falls back to ucontext. Every switch tells the address sanitizer which
// stack comes next, and live stacks are roots for its leak checker.
#include "fiber.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define TXK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TXK_ASAN 1
#endif
#endif

#if defined(TXK_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#if defined(__x86_64__)
extern "C" void txk_fiber_switch(void** save_sp, void* new_sp);
extern "C" void txk_fiber_entry();

// txk_fiber_switch(save_sp, new_sp): pushes rbp, rbx, r12-r15 and the MXCSR and x87 control
// words, stores the stack pointer, loads the new one and pops the same from it. A new stack is
// laid out so that the final ret lands in txk_fiber_entry with the entry in r13, its argument
// in r12.
asm(R"(
    .text
    .globl txk_fiber_switch
    .type txk_fiber_switch,@function
    .p2align 4
txk_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size txk_fiber_switch, .-txk_fiber_switch

    .globl txk_fiber_entry
    .type txk_fiber_entry,@function
    .p2align 4
txk_fiber_entry:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size txk_fiber_entry, .-txk_fiber_entry
    .section .note.GNU-stack,"",@progbits
    .text
)");
#endif

namespace txk
{

namespace
{

size_t page_size()
{
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

[[noreturn]] void fatal(const char* what)
{
    std::fprintf(stderr, "kernel: %s\n", what);
    std::abort();
}

#if !defined(__x86_64__)
struct Start
{
    void (*entry)(void*);
    void* arg;
};
void uctx_start(unsigned hi, unsigned lo)
{
    auto* start = reinterpret_cast<Start*>((static_cast<uintptr_t>(hi) << 32) | lo);
    Start s = *start;
    delete start;
    s.entry(s.arg);
    std::abort();
}
ucontext_t* uctx_of(Fiber& f)
{
    if (f.uctx == nullptr)
        f.uctx = new ucontext_t{};
    return static_cast<ucontext_t*>(f.uctx);
}
#endif

} // namespace

Fiber::~Fiber()
{
    if (mapping == nullptr)
        return;
#if defined(TXK_ASAN)
    __lsan_unregister_root_region(bottom, size);
    // Frames that were live on this stack leave poisoned shadow behind.
    ASAN_UNPOISON_MEMORY_REGION(bottom, size);
#endif
    ::munmap(mapping, mapping_size);
#if !defined(__x86_64__)
    delete static_cast<ucontext_t*>(uctx);
#endif
}

bool fiber_create(Fiber& fiber, size_t usable_size, void (*entry)(void*), void* arg)
{
    const size_t page = page_size();
    const size_t usable = (usable_size + page - 1) / page * page;
    const size_t total = usable + page;
    void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return false;
    if (::mprotect(map, page, PROT_NONE) != 0)
    {
        ::munmap(map, total);
        return false;
    }
    fiber.mapping = map;
    fiber.mapping_size = total;
    fiber.bottom = static_cast<char*>(map) + page;
    fiber.size = usable;
#if defined(TXK_ASAN)
    // Pointers held only by a thread's frames keep their blocks alive.
    __lsan_register_root_region(fiber.bottom, fiber.size);
#endif
#if defined(__x86_64__)
    auto top = reinterpret_cast<uintptr_t>(fiber.bottom) + usable;
    top &= ~uintptr_t{15};
    const uintptr_t s = top - 16; // rsp after the switch's ret: 16-byte aligned
    auto* slot = reinterpret_cast<uint64_t*>(s);
    slot[-1] = reinterpret_cast<uint64_t>(&txk_fiber_entry);   // return address
    slot[-2] = 0;                                              // rbp: end of the frame chain
    slot[-3] = 0;                                              // rbx
    slot[-4] = reinterpret_cast<uint64_t>(arg);                // r12
    slot[-5] = reinterpret_cast<uint64_t>(entry);              // r13
    slot[-6] = 0;                                              // r14
    slot[-7] = 0;                                              // r15
    slot[-8] = uint64_t{0x1F80} | (uint64_t{0x037F} << 32);    // MXCSR, x87 control word
    fiber.sp = &slot[-8];
#else
    ucontext_t* uc = uctx_of(fiber);
    if (::getcontext(uc) != 0)
        return false;
    uc->uc_stack.ss_sp = const_cast<void*>(fiber.bottom);
    uc->uc_stack.ss_size = usable;
    uc->uc_link = nullptr;
    auto* start = new Start{entry, arg};
    const auto bits = reinterpret_cast<uintptr_t>(start);
    ::makecontext(uc, reinterpret_cast<void (*)()>(uctx_start), 2, static_cast<unsigned>(bits >> 32),
                  static_cast<unsigned>(bits & 0xFFFFFFFFu));
#endif
    return true;
}

Fiber& fiber_of_host_thread()
{
    thread_local Fiber host;
    thread_local bool known = false;
    if (!known)
    {
        known = true;
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0)
        {
            void* addr = nullptr;
            size_t size = 0;
            if (::pthread_attr_getstack(&attr, &addr, &size) == 0)
            {
                host.bottom = addr;
                host.size = size;
            }
            ::pthread_attr_destroy(&attr);
        }
    }
    return host;
}

void fiber_started()
{
#if defined(TXK_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

void fiber_switch(Fiber& from, Fiber& to)
{
    const int saved_errno = errno;
#if defined(TXK_ASAN)
    __sanitizer_start_switch_fiber(&from.fake_stack, to.bottom, to.size);
#endif
#if defined(__x86_64__)
    txk_fiber_switch(&from.sp, to.sp);
#else
    if (::swapcontext(uctx_of(from), uctx_of(to)) != 0)
        fatal("cannot switch threads");
#endif
#if defined(TXK_ASAN)
    __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
    errno = saved_errno;
}

void fiber_exit_to(Fiber& from, Fiber& to)
{
#if defined(TXK_ASAN)
    // A null save slot lets the sanitizer drop this fiber's fake stack.
    __sanitizer_start_switch_fiber(nullptr, to.bottom, to.size);
#endif
#if defined(__x86_64__)
    txk_fiber_switch(&from.sp, to.sp);
#else
    ::swapcontext(uctx_of(from), uctx_of(to));
#endif
    fatal("an ended thread was resumed");
}

} // namespace txk
