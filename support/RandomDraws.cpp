#include "RandomDraws.h"

#include <mutex>

namespace {

// The linear congruential generator of the classic C runtimes: cheap and, for a seed, always
// the same sequence, which is all a boundary needs (it must differ from the data, not be secret).
struct Sequence {
    std::mutex mutex;
    std::uint32_t state = 1;
    bool seeded = false;
};

Sequence& sequence() {
    static Sequence instance;
    return instance;
}

} // namespace

bool seedRandomDrawsOnce(std::uint32_t seed) {
    Sequence& shared = sequence();
    std::lock_guard lock(shared.mutex);
    if (shared.seeded)
        return false;
    shared.state = seed;
    shared.seeded = true;
    return true;
}

int randomDraw() {
    Sequence& shared = sequence();
    std::lock_guard lock(shared.mutex);
    shared.state = shared.state * 214013u + 2531011u;
    return static_cast<int>((shared.state >> 16) & 0x7fffu);
}
