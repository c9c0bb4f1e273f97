#pragma once

#include "QueueStore.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace queue {

// The one thread that owns the queue store: work posted from any thread runs there, one piece
// after another in the order posted, so that no fsync ever happens on the thread that posts.
// Work receives null when the store could not be opened; it reports back by its own means (the
// program posts a queued call to its interface thread). The destructor runs what was posted
// before it, then closes the store.
class QueueWriter final {
public:
    using Opener = std::function<std::unique_ptr<QueueStore>()>;
    using Work = std::function<void(QueueStore*)>;

    // Opens the store on the writer's thread, before any work runs.
    explicit QueueWriter(Opener open);
    ~QueueWriter();
    QueueWriter(const QueueWriter&) = delete;
    QueueWriter& operator=(const QueueWriter&) = delete;

    void post(Work work);

private:
    void run(Opener open);

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Work> pending;
    bool stopping = false;
    std::thread thread; // last: it starts once everything above is ready
};

} // namespace queue
