#pragma once

#include "MessageTarget.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The window a registration request posts its end to, for a program that has no windows:
// post (on the request's worker) records the message's first parameter and wakes the thread
// that waits for it.
class MessageWaiter final : public MessageTarget {
public:
    void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) override;

    // Blocks until a message has been posted and gives its first parameter. There is no time
    // limit: the transport's own time-outs end every exchange, and the request posts however
    // it ends unless it is cancelled.
    std::intptr_t waitForMessage();

private:
    std::mutex lock;
    std::condition_variable posted;
    bool arrived = false;
    std::intptr_t firstParameter = 0;
};
