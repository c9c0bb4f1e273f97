/*
 * The real WatcherClock: ticks from tickCount and Qt's precise timers, with a map from Qt's timer
 * ids to the caller's ids so timerEvent can pass the caller's id to the handler.
 */
#include "WatcherClock.h"

#include "TickCount.h"

#include <QObject>
#include <QTimerEvent>
#include <map>

namespace {

class SystemWatcherClock final : public QObject, public WatcherClock {
public:
    std::uint32_t tickCount() override { return ::tickCount(); }

    void startTimer(int id, std::uint32_t interval) override {
        // Stopping first keeps one Qt timer per id and starts a running timer afresh.
        stopTimer(id);
        const int qtTimer = QObject::startTimer(static_cast<int>(interval), Qt::PreciseTimer);
        // Qt gives 0 when it cannot start a timer; nothing is recorded, so that id never fires.
        if (qtTimer != 0)
            timers[qtTimer] = id;
    }

    void stopTimer(int id) override {
        for (auto timer = timers.begin(); timer != timers.end(); ++timer) {
            if (timer->second == id) {
                killTimer(timer->first);
                timers.erase(timer);
                return;
            }
        }
    }

    void setTimerHandler(TimerHandler newHandler) override { handler = std::move(newHandler); }

protected:
    void timerEvent(QTimerEvent* event) override {
        const auto timer = timers.find(event->timerId());
        if (timer != timers.end() && handler)
            handler(timer->second);
    }

private:
    std::map<int, int> timers; // Qt's timer id to ours
    TimerHandler handler;
};

} // namespace

std::unique_ptr<WatcherClock> WatcherClock::system() {
    return std::make_unique<SystemWatcherClock>();
}
