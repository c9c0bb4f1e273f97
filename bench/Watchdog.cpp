/*
 * Runs one thread that waits on a condition variable until a deadline is armed, then sleeps until
 * it; a deadline that passes unchanged prints the step, runs lastWords and ends the process with
 * status 3. arm sets the deadline and wakes the thread, disarm clears it, and the destructor sets
 * ending and joins.
 */
#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

// The thread is declared last, so every member it reads is built before watch starts.
Watchdog::Watchdog(std::function<void()> lastWords)
    : lastWords(std::move(lastWords)), thread(&Watchdog::watch, this) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard guard(mutex);
        ending = true;
    }
    changed.notify_all();
    thread.join();
}

void Watchdog::arm(std::chrono::milliseconds bound, std::string what) {
    {
        std::lock_guard guard(mutex);
        deadline = std::chrono::steady_clock::now() + bound;
        step = std::move(what);
    }
    changed.notify_all();
}

// No notify is needed: the thread wakes at the old deadline, finds it cleared and waits again.
void Watchdog::disarm() {
    std::lock_guard guard(mutex);
    deadline.reset();
}

void Watchdog::watch() {
    std::unique_lock guard(mutex);
    while (!ending) {
        if (!deadline) {
            changed.wait(guard);
            continue;
        }
        const auto until = *deadline;
        // A wait that was re-armed or disarmed meanwhile sees a different or empty deadline and
        // keeps looping.
        if (changed.wait_until(guard, until) == std::cv_status::timeout && deadline &&
            *deadline == until) {
            std::fprintf(stderr, "watchdog: %s did not finish in time; giving up\n", step.c_str());
            std::fflush(stderr);
            if (lastWords)
                lastWords();
            // Not exit: the stuck thread may hold what static destructors would wait for.
            std::_Exit(3);
        }
    }
}
