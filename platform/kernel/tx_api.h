// Real-time kernel API as the firmware calls it: threads, mutexes, counting semaphores,
// event-flag groups, application timers and one byte pool, on one simulated CPU.
#pragma once

#include <cstddef>
#include <cstdint>

// Defines the types, status codes, options and control blocks shared by firmware and kernel, and
// declares the services that work on them. A caller supplies a zeroed control block to a create
// call, passes the same block to the later calls, and reads the outcome from the returned status.
// Services that can block take a wait option: no wait, a number of ticks, or for ever. The numeric
// widths are fixed so that tick arithmetic and flags behave the same on a 64-bit host.
#define VOID void
typedef char CHAR;
typedef unsigned char UCHAR;
typedef int INT;
typedef unsigned int UINT;
typedef int32_t LONG;
// 32 bits even where the host's long has 64, so tick counts wrap at 2^32 and TX_WAIT_FOREVER is
// the largest value.
typedef uint32_t ULONG;
typedef uint16_t USHORT;
// Thread entry inputs and timer inputs carry object addresses: pointer-wide on the host.
typedef uintptr_t ULONG_PTR;

// Status codes.
#define TX_SUCCESS 0x00u
// Seen by threads whose wait ended because the object was deleted under them; the deleting call
// itself returns TX_SUCCESS.
#define TX_DELETED 0x01u
#define TX_POOL_ERROR 0x02u
#define TX_PTR_ERROR 0x03u
#define TX_WAIT_ERROR 0x04u
#define TX_SIZE_ERROR 0x05u
#define TX_GROUP_ERROR 0x06u
#define TX_NO_EVENTS 0x07u
#define TX_OPTION_ERROR 0x08u
#define TX_SEMAPHORE_ERROR 0x0Cu
// For semaphores this covers both a refused no-wait get and a wait that timed out.
#define TX_NO_INSTANCE 0x0Du
#define TX_THREAD_ERROR 0x0Eu
#define TX_PRIORITY_ERROR 0x0Fu
#define TX_NO_MEMORY 0x10u
// Same value as TX_NO_MEMORY, so 0x10 can be read only together with the call that returned it.
#define TX_START_ERROR 0x10u
#define TX_DELETE_ERROR 0x11u
#define TX_RESUME_ERROR 0x12u
#define TX_CALLER_ERROR 0x13u
#define TX_SUSPEND_ERROR 0x14u
#define TX_TIMER_ERROR 0x15u
#define TX_TICK_ERROR 0x16u
#define TX_ACTIVATE_ERROR 0x17u
#define TX_THRESH_ERROR 0x18u
// Nonzero although the resume did something: it cancelled a suspension that was still pending.
// Code that treats every nonzero status as failure needs to allow for it.
#define TX_SUSPEND_LIFTED 0x19u
#define TX_WAIT_ABORTED 0x1Au
// The target thread was not in a wait, so there was nothing to abort.
#define TX_WAIT_ABORT_ERROR 0x1Bu
#define TX_MUTEX_ERROR 0x1Cu
#define TX_NOT_AVAILABLE 0x1Du
#define TX_NOT_OWNED 0x1Eu
#define TX_INHERIT_ERROR 0x1Fu
#define TX_NOT_DONE 0x20u

// Options.
#define TX_NO_WAIT 0u
// Not a usable tick count: the timer calls refuse it as an initial delay.
#define TX_WAIT_FOREVER 0xFFFFFFFFu
// The four get options combine two bits: 2 asks for all the flags instead of any, and 1 clears
// them on success, so 3 is all with clear.
#define TX_AND 2u
#define TX_AND_CLEAR 3u
#define TX_OR 0u
#define TX_OR_CLEAR 1u
#define TX_NO_INHERIT 0u
#define TX_INHERIT 1u
#define TX_DONT_START 0u
#define TX_AUTO_START 1u
#define TX_NO_TIME_SLICE 0u
#define TX_NO_ACTIVATE 0u
#define TX_AUTO_ACTIVATE 1u
#define TX_INT_DISABLE 0x0000u
#define TX_INT_ENABLE 0x8000u
// Valid priorities are 0 to 31, with 0 the most urgent.
#define TX_MAX_PRIORITIES 32u

// Thread states as the info call reports them.
#define TX_READY 0u
#define TX_COMPLETED 1u
#define TX_TERMINATED 2u
// Also the state of a newly created thread that was not auto-started; tx_thread_resume makes it
// ready.
#define TX_SUSPENDED 3u
#define TX_SLEEP 4u
#define TX_SEMAPHORE_SUSP 6u
#define TX_EVENT_FLAG 7u
#define TX_BYTE_MEMORY 9u
#define TX_IO_DRIVER 10u
// The default state for threads blocked in a platform wait queue, so tx_thread_wait_abort can end
// those waits as well.
#define TX_TCP_IP 12u
#define TX_MUTEX_SUSP 13u

// Control blocks. The firmware holds them by value (often as members of objects built before
// the kernel runs); the kernel keeps its working state behind tx_impl. A zeroed block is
// "not created".
struct TX_THREAD
{
    // Set on creation and zeroed by delete, which lets the same block be created again.
    ULONG tx_thread_id;
    // Only the pointer is kept, so the string has to outlive the thread.
    const CHAR* tx_thread_name;
    // Belongs to the kernel and goes back to null on delete. Firmware should not copy a control
    // block to make a second handle, as the kernel remembers the address of the block given at
    // creation.
    struct TxThreadImpl* tx_impl;
};

struct TX_MUTEX
{
    ULONG tx_mutex_id;
    const CHAR* tx_mutex_name;
    struct TxMutexImpl* tx_impl;
};

struct TX_SEMAPHORE
{
    ULONG tx_semaphore_id;
    const CHAR* tx_semaphore_name;
    struct TxSemaphoreImpl* tx_impl;
};

struct TX_EVENT_FLAGS_GROUP
{
    ULONG tx_event_flags_group_id;
    const CHAR* tx_event_flags_group_name;
    struct TxEventFlagsImpl* tx_impl;
};

struct TX_TIMER
{
    ULONG tx_timer_id;
    const CHAR* tx_timer_name;
    struct TxTimerImpl* tx_impl;
};

struct TX_BYTE_POOL
{
    ULONG tx_byte_pool_id;
    const CHAR* tx_byte_pool_name;
    struct TxBytePoolImpl* tx_impl;
};

// Kernel entry, the processor port's low-level set-up and the application's set-up hook.
extern "C" VOID tx_application_define(VOID* first_unused_memory);
extern "C" VOID _tx_initialize_low_level(VOID);
// Normally stays in the scheduler for ever; with an external driver set on the host side it
// returns once the scheduler is started.
VOID _tx_initialize_kernel_enter(VOID);

// Threads.
UINT tx_thread_create(TX_THREAD* thread, const CHAR* name, VOID (*entry)(ULONG_PTR), ULONG_PTR input,
                      VOID* stack_start, ULONG stack_size, UINT priority, UINT preempt_threshold,
                      ULONG time_slice, UINT auto_start);
// Fails with TX_DELETE_ERROR unless the thread has completed or been terminated.
UINT tx_thread_delete(TX_THREAD* thread);
// Returns null outside a kernel thread, for example in a timer callback or an interrupt handler.
TX_THREAD* tx_thread_identify(VOID);
UINT tx_thread_info_get(TX_THREAD* thread, CHAR** name, UINT* state, ULONG* run_count, UINT* priority,
                        UINT* preemption_threshold, ULONG* time_slice, TX_THREAD** next_thread,
                        TX_THREAD** next_suspended_thread);
UINT tx_thread_preemption_change(TX_THREAD* thread, UINT new_threshold, UINT* old_threshold);
UINT tx_thread_priority_change(TX_THREAD* thread, UINT new_priority, UINT* old_priority);
UINT tx_thread_resume(TX_THREAD* thread);
UINT tx_thread_sleep(ULONG timer_ticks);
// On a waiting thread the suspension is only noted and takes effect when the wait ends.
UINT tx_thread_suspend(TX_THREAD* thread);
UINT tx_thread_terminate(TX_THREAD* thread);
UINT tx_thread_wait_abort(TX_THREAD* thread);
#define _tx_thread_sleep tx_thread_sleep

// Time.
ULONG tx_time_get(VOID);

// Mutexes.
UINT tx_mutex_create(TX_MUTEX* mutex, const CHAR* name, UINT inherit);
UINT tx_mutex_delete(TX_MUTEX* mutex);
UINT tx_mutex_get(TX_MUTEX* mutex, ULONG wait_option);
UINT tx_mutex_put(TX_MUTEX* mutex);
UINT tx_mutex_info_get(TX_MUTEX* mutex, CHAR** name, ULONG* count, TX_THREAD** owner,
                       TX_THREAD** first_suspended, ULONG* suspended_count, TX_MUTEX** next_mutex);
UINT tx_mutex_performance_info_get(TX_MUTEX* mutex, ULONG* puts, ULONG* gets, ULONG* suspensions,
                                   ULONG* timeouts, ULONG* inversions, ULONG* inheritances);

// Counting semaphores.
UINT tx_semaphore_create(TX_SEMAPHORE* semaphore, const CHAR* name, ULONG initial_count);
UINT tx_semaphore_delete(TX_SEMAPHORE* semaphore);
// Outside a thread, use TX_NO_WAIT: any other option gives TX_WAIT_ERROR when no unit is free.
UINT tx_semaphore_get(TX_SEMAPHORE* semaphore, ULONG wait_option);
UINT tx_semaphore_put(TX_SEMAPHORE* semaphore);
UINT tx_semaphore_info_get(TX_SEMAPHORE* semaphore, CHAR** name, ULONG* current_value,
                           TX_THREAD** first_suspended, ULONG* suspended_count,
                           TX_SEMAPHORE** next_semaphore);

// Event-flag groups.
UINT tx_event_flags_create(TX_EVENT_FLAGS_GROUP* group, const CHAR* name);
UINT tx_event_flags_delete(TX_EVENT_FLAGS_GROUP* group);
UINT tx_event_flags_get(TX_EVENT_FLAGS_GROUP* group, ULONG requested_flags, UINT get_option,
                        ULONG* actual_flags, ULONG wait_option);
UINT tx_event_flags_set(TX_EVENT_FLAGS_GROUP* group, ULONG flags_to_set, UINT set_option);

// Application timers; callbacks run in timer context.
UINT tx_timer_create(TX_TIMER* timer, const CHAR* name, VOID (*expiration_function)(ULONG_PTR),
                     ULONG_PTR expiration_input, ULONG initial_ticks, ULONG reschedule_ticks,
                     UINT auto_activate);
UINT tx_timer_delete(TX_TIMER* timer);
UINT tx_timer_activate(TX_TIMER* timer);
UINT tx_timer_deactivate(TX_TIMER* timer);
// Neither starts nor restarts the timer.
UINT tx_timer_change(TX_TIMER* timer, ULONG initial_ticks, ULONG reschedule_ticks);

// The byte pool.
UINT tx_byte_pool_create(TX_BYTE_POOL* pool, const CHAR* name, VOID* pool_start, ULONG pool_size);
UINT tx_byte_pool_delete(TX_BYTE_POOL* pool);
UINT tx_byte_allocate(TX_BYTE_POOL* pool, VOID** memory, ULONG memory_size, ULONG wait_option);
// Takes only the block's address; the caller does not name the pool.
UINT tx_byte_release(VOID* memory);

// Interrupt posture of the running flow.
UINT tx_interrupt_control(UINT new_posture);

// The checking entries name the same services.
#define _txe_mutex_create tx_mutex_create
#define _txe_mutex_get tx_mutex_get
#define _txe_mutex_put tx_mutex_put
#define _txe_event_flags_get tx_event_flags_get
#define _txe_event_flags_set tx_event_flags_set
#define _txe_event_flags_create tx_event_flags_create
#define _txe_thread_create tx_thread_create
