/*
 * Test doubles for the publishing controller. FakePublishingWindow stores list entries under keys
 * counted up from 1 and records what is removed or marked published. ManualClock's factory makes
 * timers that fire only when the test calls advance. Each timer adds itself to its clock's list
 * when made and takes itself out when destroyed, so the clock must outlive its timers.
 */
#include "PublishingTestSupport.h"

#include "FileClock.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

// The key is the counter cast to a pointer, so nullptr never names an entry. With refuseEntries
// set, nullptr comes back and nothing is stored.
PublishingWindow::ListKey FakePublishingWindow::addListEntry(const SharedPath& path) {
    if (refuseEntries)
        return nullptr;
    entries.emplace(++lastKey, path.str());
    return reinterpret_cast<ListKey>(lastKey);
}

// Unknown or already removed keys are ignored, and the entry's state goes with it.
void FakePublishingWindow::removeListEntry(ListKey key) {
    const auto found = entries.find(reinterpret_cast<std::uintptr_t>(key));
    if (found == entries.end())
        return;
    removed.push_back(found->second);
    entryStates.erase(found->first);
    entries.erase(found);
}

void FakePublishingWindow::setListEntryState(ListKey key, const PictureState& state) {
    const auto id = reinterpret_cast<std::uintptr_t>(key);
    if (entries.contains(id))
        entryStates[id] = state;
}

// The path is recorded as published before removeListEntry, which also appends it to removed.
void FakePublishingWindow::markPublished(ListKey key, std::chrono::system_clock::time_point when) {
    const auto found = entries.find(reinterpret_cast<std::uintptr_t>(key));
    if (found != entries.end())
        published.emplace_back(found->second, when);
    removeListEntry(key);
}

// Entries are scanned in key order, so with duplicate paths the earliest entry added answers.
PictureState FakePublishingWindow::entryState(const std::u16string& path) const {
    for (const auto& [key, listedPath] : entries) {
        if (listedPath != path)
            continue;
        const auto found = entryStates.find(key);
        return found == entryStates.end() ? PictureState{} : found->second;
    }
    return {};
}

std::vector<std::u16string> FakePublishingWindow::listed() const {
    std::vector<std::u16string> paths;
    for (const auto& [key, path] : entries)
        paths.push_back(path);
    return paths;
}

class ManualClock::Timer final : public PublishingTimer {
public:
    Timer(ManualClock& clock, std::function<void()> timeout)
        : clock(clock), timeout(std::move(timeout)) {
        clock.timers.push_back(this);
    }
    ~Timer() override { std::erase(clock.timers, this); }

    // Restarting replaces the deadline, counted from the clock's current time: started at 300 ms
    // for 500 ms, it falls due at 800.
    void start(std::chrono::milliseconds interval) override {
        active = true;
        deadline = clock.current + interval;
    }
    void stop() override { active = false; }
    bool isActive() const override { return active; }

    ManualClock& clock;
    std::function<void()> timeout;
    bool active = false;
    std::chrono::milliseconds deadline{0};
};

PublishingTimerFactory ManualClock::factory() {
    return [this](std::function<void()> timeout) -> std::unique_ptr<PublishingTimer> {
        return std::make_unique<Timer>(*this, std::move(timeout));
    };
}

// Each round fires the earliest active deadline within target, with the first in the list winning
// ties. From 0, advance(1000) with timers due at 700 and 400 fires 400, then 700, then leaves
// current at 1000.
void ManualClock::advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds target = current + by;
    for (;;) {
        Timer* due = nullptr;
        for (Timer* timer : timers) {
            if (timer->active && timer->deadline <= target &&
                (due == nullptr || timer->deadline < due->deadline))
                due = timer;
        }
        if (due == nullptr)
            break;
        // Setting current before the callback means a timer restarted inside it counts from its
        // firing moment, and may fire again within this advance.
        current = due->deadline;
        // Cleared before the callback so that a restart inside it stays active.
        due->active = false;
        due->timeout();
    }
    current = target;
}

std::optional<std::chrono::milliseconds> ManualClock::untilNext() const {
    std::optional<std::chrono::milliseconds> next;
    for (const Timer* timer : timers) {
        // This yields zero when a deadline has already been reached.
        if (timer->active && (!next || timer->deadline - current < *next))
            next = timer->deadline - current;
    }
    return next;
}

std::int64_t PointAfterEverythingSoFar(const std::filesystem::path& scratch) {
    return FileClockAfterEverythingSoFar(scratch, 1'000'000);
}
