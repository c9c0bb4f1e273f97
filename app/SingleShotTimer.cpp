/*
 * Adapts a QTimer to the PublishingTimer interface: the factory returns an owned single-shot timer
 * whose timeout runs the given callback, and start, stop and isActive pass straight through.
 */
#include "SingleShotTimer.h"

#include <QTimer>

namespace {

class SingleShotTimer final : public PublishingTimer {
public:
    explicit SingleShotTimer(std::function<void()> timeout) {
        timer.setSingleShot(true);
        // With the timer as context, the callback is disconnected when the timer goes.
        QObject::connect(&timer, &QTimer::timeout, &timer, std::move(timeout));
    }

    void start(std::chrono::milliseconds interval) override { timer.start(interval); }
    void stop() override { timer.stop(); }
    bool isActive() const override { return timer.isActive(); }

private:
    QTimer timer;
};

} // namespace

std::unique_ptr<PublishingTimer> makeSingleShotTimer(std::function<void()> timeout) {
    return std::make_unique<SingleShotTimer>(std::move(timeout));
}
