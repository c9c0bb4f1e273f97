/*
 * Reads a file's birth time through statx, falling back to its change time when no birth time is
 * kept. FileClockAfterEverythingSoFar uses it on throwaway probe files in scratch to find the
 * first file-clock unit later than every file born so far.
 */
#include "FileClock.h"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

std::int64_t BirthTimeNs(const std::filesystem::path& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &status) !=
        0) {
        return -1;
    }
    // statx sets STATX_BTIME in stx_mask only when the file system reported a birth time, so the
    // mask, not the request, decides which timestamp is read.
    const statx_timestamp& time =
        (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime;
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t FileClockAfterEverythingSoFar(const std::filesystem::path& scratch,
                                           std::int64_t unitNs) {
    const std::filesystem::path probe = scratch / "clock-probe";
    // Each probe is removed first so that the next one is a new file with its own birth time.
    // Integer division turns nanoseconds into units: with unitNs 1'000'000, a birth at 5'400'123
    // ns reads as 5.
    const auto bornNow = [&] {
        std::filesystem::remove(probe);
        std::ofstream(probe) << "probe";
        return BirthTimeNs(probe) / unitNs;
    };
    const std::int64_t start = bornNow();
    std::int64_t now = start;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Only a probe born in a unit strictly after start ends the loop, so every file born before
    // the call lies at or before start. After 30 seconds the last reading is returned, which may
    // still equal start.
    while (now <= start && std::chrono::steady_clock::now() < deadline)
        now = bornNow();
    std::filesystem::remove(probe);
    return now;
}
