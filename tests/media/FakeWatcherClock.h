#pragma once

#include "WatcherClock.h"

#include <cstdint>
#include <map>

// A tick counter that moves only when told, with periodic timers that fire as it passes their
// time. It starts just short of the 32-bit wrap-around, so that every test crosses it.
class FakeWatcherClock final : public WatcherClock {
public:
    std::uint32_t tickCount() override { return now; }
    void startTimer(int id, std::uint32_t interval) override;
    void stopTimer(int id) override { timers.erase(id); }
    void setTimerHandler(TimerHandler newHandler) override { handler = std::move(newHandler); }

    // Moves time on by milliseconds, firing each timer whose time comes, in order, with the
    // counter set to that moment.
    void advance(std::uint32_t milliseconds);
    bool isRunning(int id) const { return timers.contains(id); }
    std::uint32_t intervalOf(int id) const { return timers.at(id).interval; }

    std::uint32_t now = 0xFFFFFC00u;

private:
    struct Timer {
        std::uint32_t interval;
        std::uint32_t due;
    };
    std::map<int, Timer> timers;
    TimerHandler handler;
};
