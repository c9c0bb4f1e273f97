#include "ResourceUsage.h"

#include <sys/resource.h>

std::uint64_t peakResidentKibibytes() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    // Linux gives it in KiB already.
    return static_cast<std::uint64_t>(usage.ru_maxrss);
}
