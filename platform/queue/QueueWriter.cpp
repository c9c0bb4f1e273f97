/*
 * Runs each posted piece of work, in order, on one thread that opens the store first and closes it
 * only after the queue drains on destruction.
 */
#include "QueueWriter.h"

namespace queue {

QueueWriter::QueueWriter(Opener open) : thread([this, open = std::move(open)] { run(open); }) {}

QueueWriter::~QueueWriter() {
    {
        std::lock_guard guard(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

void QueueWriter::post(Work work) {
    {
        std::lock_guard guard(mutex);
        pending.push_back(std::move(work));
    }
    wake.notify_one();
}

void QueueWriter::run(Opener open) {
    // With no opener, or when opening fails, every piece of work receives null.
    const std::unique_ptr<QueueStore> store = open ? open() : nullptr;
    for (;;) {
        Work work;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !pending.empty(); });
            if (pending.empty())
                return; // stopping, and nothing is left to write
            work = std::move(pending.front());
            pending.pop_front();
        }
        // Runs outside the lock, so posts from other threads never wait on a write.
        work(store.get());
    }
}

} // namespace queue
