/*
 * Acts as a one-entry upload queue and records the outcome. NextFile hands out the path once;
 * OnUploadFinished stores the status and text under the mutex and wakes waiters. Progress goes
 * into atomics, outside the lock.
 */
#include "SingleFileListener.h"

SingleFileListener::SingleFileListener(std::string path) : path(std::move(path)) {}

void SingleFileListener::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    {
        std::lock_guard guard(mutex);
        done = true;
        finalStatus = status;
        finalText = errorText;
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    changed.notify_all();
}

void SingleFileListener::OnUploadProgress(const std::string&, std::int32_t percent) {
    this->percent.store(percent, std::memory_order_relaxed);
    reports.fetch_add(1, std::memory_order_relaxed);
}

void SingleFileListener::NextFile(const std::string& currentPath, std::string& nextPath) {
    std::lock_guard guard(mutex);
    // The request passes back the path it finished with; a match marks the file taken. After that,
    // or after the first hand-out, nextPath comes back empty.
    if (!currentPath.empty() && currentPath == path)
        removed = true;
    if (!handedOut && !removed) {
        handedOut = true;
        nextPath = path;
    } else {
        nextPath.clear();
    }
}

bool SingleFileListener::waitForFinish(std::chrono::milliseconds bound) {
    std::unique_lock guard(mutex);
    // The predicate covers a finish that happened before the wait, as well as spurious wake-ups.
    return changed.wait_for(guard, bound, [this] { return done; });
}

bool SingleFileListener::finished() const {
    std::lock_guard guard(mutex);
    return done;
}

std::int32_t SingleFileListener::status() const {
    std::lock_guard guard(mutex);
    return finalStatus;
}

std::u16string SingleFileListener::errorText() const {
    std::lock_guard guard(mutex);
    return finalText;
}

bool SingleFileListener::taken() const {
    std::lock_guard guard(mutex);
    return removed;
}
