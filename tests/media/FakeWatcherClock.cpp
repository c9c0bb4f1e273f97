/*
 * Advances the fake clock's timers by hand: each pass fires the earliest timer due within the
 * step, sets the counter to its due time, reschedules it one interval later and calls the handler,
 * then the counter lands on the end time.
 */
#include "FakeWatcherClock.h"

void FakeWatcherClock::startTimer(int id, std::uint32_t interval) {
    timers[id] = {interval, now + interval};
}

void FakeWatcherClock::advance(std::uint32_t milliseconds) {
    const std::uint32_t end = now + milliseconds;
    for (;;) {
        // The timer due soonest, measured from now so that the wrap-around does no harm.
        const Timer* next = nullptr;
        int nextId = 0;
        for (const auto& [id, timer] : timers) {
            if (timer.due - now <= end - now &&
                (next == nullptr || timer.due - now < next->due - now)) {
                next = &timer;
                nextId = id;
            }
        }
        if (next == nullptr)
            break;
        now = next->due;
        Timer& fired = timers[nextId];
        // A zero interval is rescheduled one millisecond on, so the loop cannot fire the same
        // timer forever at one moment.
        fired.due = now + (fired.interval == 0 ? 1 : fired.interval);
        if (handler)
            handler(nextId);
    }
    now = end;
}
