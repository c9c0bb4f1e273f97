#pragma once

#include <chrono>
#include <functional>
#include <memory>

// A single-shot timer the publishing controller waits with (the pause after an error shown to
// the user, the wait before trying a failed upload again). Tests put in timers driven by a clock
// of their own.
class PublishingTimer {
public:
    virtual ~PublishingTimer() = default;

    // Starts the timer, or starts it again from now: its timeout runs once, on the interface
    // thread, after the interval.
    virtual void start(std::chrono::milliseconds interval) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// Makes a timer that calls timeout when it fires.
using PublishingTimerFactory =
    std::function<std::unique_ptr<PublishingTimer>(std::function<void()> timeout)>;
