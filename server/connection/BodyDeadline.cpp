/*
 * Works out the read deadline for a request body as the earliest of three bounds: progress from
 * now, a rate allowance from the body's start, and the form limit. It records the winner in
 * `binding` for kind(). Example: 20480 bytes at 1024 B/s earn 20 s, so the rate bound is start +
 * 10 s grace + 20 s.
 */
#include "BodyDeadline.h"

#include <algorithm>

BodyDeadline::Clock::time_point BodyDeadline::next(Clock::time_point now, std::uint64_t received) {
    Clock::time_point due = now + limits.progress;
    binding = Kind::Progress;
    if (limits.minimumRate > 0) {
        // Each byte earns the time it takes at the minimum rate.
        const double seconds =
            static_cast<double>(received) / static_cast<double>(limits.minimumRate);
        const auto earned =
            std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1000));
        if (const auto byRate = start + limits.grace + earned; byRate < due) {
            due = byRate;
            binding = Kind::Rate;
        }
    }
    if (form && start + limits.form < due) {
        due = start + limits.form;
        binding = Kind::Form;
    }
    return due;
}
