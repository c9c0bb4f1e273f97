/*
 * Reads this process's memory use from the system and returns 0 when it cannot be read.
 */
#include "ResourceUsage.h"

#include <fstream>
#include <sys/resource.h>
#include <unistd.h>

std::uint64_t peakResidentKibibytes() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Linux gives it in KiB already.
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}

std::uint64_t residentKibibytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pagesTotal = 0;
    std::uint64_t pagesResident = 0;
    if (!(statm >> pagesTotal >> pagesResident))
        return 0;
    // The second field of statm counts resident pages, for example 1000 pages × 4096 bytes / 1024
    // = 4000 KiB.
    return pagesResident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}
