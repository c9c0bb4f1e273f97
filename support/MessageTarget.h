#pragma once

#include <cstdint>

// A window as a worker thread sees it: something a message can be posted to. `post` may be
// called from any thread and returns at once; the message is delivered later on the interface
// thread, and only if the window still exists then.
class MessageTarget {
public:
    virtual ~MessageTarget() = default;
    virtual void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) = 0;
};
