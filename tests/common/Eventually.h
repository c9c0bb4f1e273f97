#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds, for many seconds at most; false when it never did. For what
// another thread or process brings about with no event to wait on.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
