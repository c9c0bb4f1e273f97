#include "MessageWaiter.h"

void MessageWaiter::post(std::uint32_t, std::intptr_t first, std::intptr_t) {
    {
        const std::lock_guard guard(lock);
        // Only one request posts here, once; should another message come, the first stands.
        if (arrived)
            return;
        arrived = true;
        firstParameter = first;
    }
    posted.notify_all();
}

std::intptr_t MessageWaiter::waitForMessage() {
    std::unique_lock guard(lock);
    posted.wait(guard, [this] { return arrived; });
    return firstParameter;
}
