#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// The tick counter and the window timers of the picture watcher, behind one seam so that tests
// can move time on by hand. Timers are periodic, as the platform's window timers are: a timer
// fires every interval until it is stopped, and starting a running one starts it afresh.
class WatcherClock {
public:
    using TimerHandler = std::function<void(int id)>;

    virtual ~WatcherClock() = default;

    // Milliseconds, 32 bits, wrapping: intervals are unsigned differences.
    virtual std::uint32_t tickCount() = 0;
    virtual void startTimer(int id, std::uint32_t interval) = 0;
    virtual void stopTimer(int id) = 0;
    // The handler runs on the interface thread each time a timer fires.
    virtual void setTimerHandler(TimerHandler handler) = 0;

    // The real tick counter and Qt timers; lives on the interface thread.
    static std::unique_ptr<WatcherClock> system();
};
