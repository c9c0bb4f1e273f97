#pragma once

#include <cstdint>

// The most resident memory this process has had so far, in KiB (getrusage's ru_maxrss).
std::uint64_t peakResidentKibibytes();
// The resident memory of this process now, in KiB (/proc/self/statm).
std::uint64_t residentKibibytes();
