#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Ends the process with a message when a step it was armed for does not finish in time, so that
// a benchmark whose subject hangs fails instead of hanging with it. One thread serves every
// arming; arming and disarming cost a lock and a notify, cheap enough around a timed call.
class Watchdog final {
public:
    // lastWords runs on the watchdog's thread just before the process ends, to remove what
    // the destructors that never run would have removed.
    explicit Watchdog(std::function<void()> lastWords = {});
    ~Watchdog();

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void arm(std::chrono::milliseconds bound, std::string what);
    void disarm();

private:
    void watch();

    std::function<void()> lastWords;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string step;
    bool ending = false;
    std::thread thread;
};
