#pragma once

#include <cstdint>

// The process-wide pseudo-random sequence the multipart boundaries are drawn from: draws from
// 0 to 32,767, as the C library's rand gives them. Safe to use from several threads.

// Seeds the sequence unless it has been seeded before in this process. True when it seeded.
bool seedRandomDrawsOnce(std::uint32_t seed);
int randomDraw();
