/*
 * Steady-clock milliseconds cut to their low 32 bits, so the count wraps around.
 */
#include "TickCount.h"

#include <chrono>

std::uint32_t tickCount() {
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart);
    return static_cast<std::uint32_t>(milliseconds.count());
}
