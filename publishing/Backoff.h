#pragma once

#include <algorithm>
#include <chrono>

// The wait before a picture that failed is tried again: two seconds, doubling with each
// failure in a row up to five minutes. Only an upload that got bytes through to the service
// starts it short again: a new connection, a new picture or a sign-in says nothing about
// whether the service will take the next try.
class Backoff {
public:
    static constexpr std::chrono::milliseconds first{2'000};
    static constexpr std::chrono::milliseconds longest{300'000};

    // The wait for this failure; the next one waits twice as long.
    std::chrono::milliseconds Next() {
        const std::chrono::milliseconds wait = delay;
        delay = std::min(2 * delay, longest);
        return wait;
    }
    std::chrono::milliseconds Peek() const { return delay; }
    void Reset() { delay = first; }

    bool operator==(const Backoff&) const = default;

private:
    std::chrono::milliseconds delay = first;
};
