// Application timers: first expiry after the initial ticks, then every reschedule ticks (0: one
// shot). Callbacks run in timer context, in activation order among timers due together.
#include "kernel_internal.h"

#include <algorithm>

using namespace txk;

namespace
{

// Manages the application timers' registration and their place in the kernel's active and expired
// lists. Create, activate and delete funnel through two helpers: activate computes the expiry and
// queues the timer, deactivate takes it off both lists. Both helpers expect the kernel lock to be
// held by their caller. The timer object itself is owned by k.timers, while the other lists hold
// plain pointers to it.
void deactivate(TimerImpl* t)
{
    Kernel& k = K();
    t->active = false;
    k.active_timers.erase(std::remove(k.active_timers.begin(), k.active_timers.end(), t), k.active_timers.end());
    // An expiry that is due but has not run yet does not run any more.
    t->fire_pending = false;
    k.expired_timers.erase(std::remove(k.expired_timers.begin(), k.expired_timers.end(), t),
                           k.expired_timers.end());
}

void activate(TimerImpl* t)
{
    Kernel& k = K();
    t->active = true;
    // Counts from the current tick with the full initial delay: activated at tick 100 with initial
    // 5, the timer is due at 105.
    t->expire_at = k.ticks + t->initial;
    // A rising number per activation, which keeps timers due at the same tick in activation order.
    t->activation_seq = ++k.activation_seq;
    k.active_timers.push_back(t);
}

} // namespace

UINT tx_timer_create(TX_TIMER* timer, const CHAR* name, VOID (*expiration_function)(ULONG_PTR),
                     ULONG_PTR expiration_input, ULONG initial_ticks, ULONG reschedule_ticks,
                     UINT auto_activate)
{
    if (timer == nullptr || expiration_function == nullptr)
        return TX_PTR_ERROR;
    if (initial_ticks == 0 || initial_ticks == TX_WAIT_FOREVER)
        return TX_TICK_ERROR;
    if (auto_activate > TX_AUTO_ACTIVATE)
        return TX_ACTIVATE_ERROR;
    Kernel& k = K();
    Lock lk(k.m);
    if (lookup<TimerImpl>(timer) != nullptr)
        return TX_TIMER_ERROR;
    auto impl = std::make_unique<TxTimerImpl>();
    impl->cb = timer;
    impl->name = name;
    log_creation("timer", name);
    impl->fn = expiration_function;
    impl->input = expiration_input;
    impl->initial = initial_ticks;
    impl->reschedule = reschedule_ticks;
    timer->tx_timer_id = kTimerId;
    timer->tx_timer_name = name;
    timer->tx_impl = impl.get();
    k.live.insert(static_cast<TimerImpl*>(impl.get()));
    if (auto_activate == TX_AUTO_ACTIVATE)
        activate(impl.get());
    // Ownership moves last because impl is empty afterwards; the plain pointers stored above stay
    // valid, as the object itself does not move.
    k.timers.push_back(std::move(impl));
    return TX_SUCCESS;
}

UINT tx_timer_delete(TX_TIMER* timer)
{
    Kernel& k = K();
    Lock lk(k.m);
    TimerImpl* t = lookup<TimerImpl>(timer);
    if (t == nullptr)
        return TX_TIMER_ERROR;
    // Has to come before the erase below, or the active and expired lists would keep a pointer to
    // a destroyed timer.
    deactivate(t);
    k.live.erase(t);
    timer->tx_timer_id = 0;
    timer->tx_impl = nullptr;
    k.timers.erase(find_owned(k.timers, t));
    return TX_SUCCESS;
}

UINT tx_timer_activate(TX_TIMER* timer)
{
    Lock lk(K().m);
    TimerImpl* t = lookup<TimerImpl>(timer);
    if (t == nullptr)
        return TX_TIMER_ERROR;
    // A running timer is not restarted; deactivate it first to begin a new delay.
    if (t->active)
        return TX_ACTIVATE_ERROR;
    activate(t);
    return TX_SUCCESS;
}

UINT tx_timer_deactivate(TX_TIMER* timer)
{
    Lock lk(K().m);
    TimerImpl* t = lookup<TimerImpl>(timer);
    if (t == nullptr)
        return TX_TIMER_ERROR;
    // Succeeds on an inactive timer too, since there is then nothing to remove.
    deactivate(t);
    return TX_SUCCESS;
}

UINT tx_timer_change(TX_TIMER* timer, ULONG initial_ticks, ULONG reschedule_ticks)
{
    if (initial_ticks == 0 || initial_ticks == TX_WAIT_FOREVER)
        return TX_TICK_ERROR;
    Lock lk(K().m);
    TimerImpl* t = lookup<TimerImpl>(timer);
    if (t == nullptr)
        return TX_TIMER_ERROR;
    // expire_at is left alone: a timer due at tick 105 stays due then, and the new initial delay
    // counts from the next activation.
    t->initial = initial_ticks;
    t->reschedule = reschedule_ticks;
    return TX_SUCCESS;
}
