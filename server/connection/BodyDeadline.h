#pragma once

#include <chrono>
#include <cstdint>

// When the next read of a request body must have brought its bytes. A body may go without a
// byte for the progress time-out at most; after a grace time it must keep up a minimum rate
// on average, so that a trickle cannot hold a connection for ever; and a form (a sign-in, a
// registration, a web form) must be whole within its own few seconds.
class BodyDeadline final {
public:
    using Clock = std::chrono::steady_clock;
    enum class Kind { Progress, Rate, Form };

    struct Limits {
        std::chrono::milliseconds progress{std::chrono::seconds(30)};
        std::uint64_t minimumRate = 1024; // bytes per second; 0: none
        std::chrono::milliseconds grace{std::chrono::seconds(10)};
        std::chrono::milliseconds form{std::chrono::seconds(10)};
    };

    BodyDeadline(Limits limits, Clock::time_point start) : limits(limits), start(start) {}

    // From now on the body is a form, due within the form time of its start.
    void treatAsForm() { form = true; }
    // A body held to the form time until it showed what it is turns out to carry a file: from
    // now on progress and the rate bound it.
    void treatAsFile() { form = false; }
    // For a read that begins at `now`, with `received` bytes of the body arrived so far.
    Clock::time_point next(Clock::time_point now, std::uint64_t received);
    // Which of the limits the last next() gave.
    Kind kind() const { return binding; }

private:
    Limits limits;
    Clock::time_point start;
    bool form = false;
    Kind binding = Kind::Progress;
};
