#pragma once

#include <cstdint>
#include <filesystem>

// A file's birth time (its change time where the file system keeps none), in nanoseconds since
// the epoch; -1 when it cannot be read.
std::int64_t BirthTimeNs(const std::filesystem::path& path);

// A reading of the kernel's file clock, in units of unitNs nanoseconds, after the birth of
// every file made so far and at or before that of every file made from now on. That clock
// moves in coarse ticks: probe files are made in scratch until one is born in a later unit
// (a few milliseconds at most, never a sleep).
std::int64_t FileClockAfterEverythingSoFar(const std::filesystem::path& scratch,
                                           std::int64_t unitNs = 1);
