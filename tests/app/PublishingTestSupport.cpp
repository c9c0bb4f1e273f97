#include "PublishingTestSupport.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>

PublishingWindow::ListKey FakePublishingWindow::addListEntry(const std::u16string& path) {
    if (refuseEntries)
        return nullptr;
    entries.emplace(++lastKey, path);
    return reinterpret_cast<ListKey>(lastKey);
}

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

void FakePublishingWindow::markPublished(ListKey key, std::chrono::system_clock::time_point when) {
    const auto found = entries.find(reinterpret_cast<std::uintptr_t>(key));
    if (found != entries.end())
        published.emplace_back(found->second, when);
    removeListEntry(key);
}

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
        current = due->deadline;
        due->active = false;
        due->timeout();
    }
    current = target;
}

std::optional<std::chrono::milliseconds> ManualClock::untilNext() const {
    std::optional<std::chrono::milliseconds> next;
    for (const Timer* timer : timers) {
        if (timer->active && (!next || timer->deadline - current < *next))
            next = timer->deadline - current;
    }
    return next;
}

namespace {

// The file's birth time (its change time where the file system keeps none), in milliseconds.
std::int64_t BornMs(const std::filesystem::path& path) {
    struct statx status {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_CTIME, &status) != 0)
        return 0;
    const statx_timestamp& time =
        (status.stx_mask & STATX_BTIME) != 0 ? status.stx_btime : status.stx_ctime;
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1'000'000;
}

std::int64_t BornNow(const std::filesystem::path& probe) {
    std::filesystem::remove(probe);
    std::ofstream(probe) << "probe";
    return BornMs(probe);
}

} // namespace

std::int64_t PointAfterEverythingSoFar(const std::filesystem::path& scratch) {
    const std::filesystem::path probe = scratch / "clock-probe";
    const std::int64_t start = BornNow(probe);
    std::int64_t now = start;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (now <= start && std::chrono::steady_clock::now() < deadline)
        now = BornNow(probe);
    std::filesystem::remove(probe);
    return now;
}
