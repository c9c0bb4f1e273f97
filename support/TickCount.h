#pragma once

#include <cstdint>

// Milliseconds since an arbitrary start, on the monotonic clock, in 32 bits: it wraps after
// about 49.7 days, so intervals must be taken as unsigned differences.
std::uint32_t tickCount();
