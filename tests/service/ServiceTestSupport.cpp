/*
 * Test doubles for an upload listener and a message target that record every call as text while a
 * worker thread drives them. All state in each double sits behind one mutex, and a condition
 * variable lets the test thread block until the worker reports the finish or posts a message.
 * NextFile walks a queue of paths given at construction. Each accessor returns a copy taken under
 * the lock, so the test can read it while the worker still runs.
 */
#include "ServiceTestSupport.h"

#include "TextConversion.h"

RecordingListener::RecordingListener(std::deque<std::string> queue) : files(std::move(queue)) {}

void RecordingListener::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    std::lock_guard guard(mutex);
    // finished is never reset, so after the first finish report every later waitForFinish returns
    // true at once.
    log.push_back("finished(" + std::to_string(status) + "," + WideToUtf8(errorText) + ")");
    finished = true;
    changed.notify_all();
}

void RecordingListener::OnUploadProgress(const std::string& fileName, std::int32_t percent) {
    {
        std::lock_guard guard(mutex);
        log.push_back("progress(" + fileName + "," + std::to_string(percent) + ")");
        progress.push_back(percent);
    }
    // The callback runs after the lock is released, so it may call calls() or percents() without
    // deadlocking on the non-recursive mutex.
    if (onProgress)
        onProgress(percent);
}

void RecordingListener::NextFile(const std::string& currentPath, std::string& nextPath) {
    std::lock_guard guard(mutex);
    log.push_back("next(" + currentPath + ")");
    // Example: with queue {a, b}, NextFile("a") pops a and hands out b; NextFile("") hands out a
    // without popping; a current path that is not at the front leaves the queue as it is and hands
    // out the front again. An empty queue hands out an empty path.
    if (!currentPath.empty() && !files.empty() && files.front() == currentPath)
        files.pop_front();
    nextPath = files.empty() ? std::string() : files.front();
}

void RecordingListener::OnFileNotSent(const std::string& path, const std::u16string& reason) {
    std::lock_guard guard(mutex);
    log.push_back("notsent(" + path + "," + WideToUtf8(reason) + ")");
}

bool RecordingListener::waitForFinish(std::chrono::milliseconds bound) {
    std::unique_lock guard(mutex);
    // wait_for with a predicate returns false only if the bound runs out while finished is still
    // false; a spurious wake-up just waits again.
    return changed.wait_for(guard, bound, [this] { return finished; });
}

std::vector<std::string> RecordingListener::calls() const {
    std::lock_guard guard(mutex);
    return log;
}

std::vector<std::int32_t> RecordingListener::percents() const {
    std::lock_guard guard(mutex);
    return progress;
}

std::deque<std::string> RecordingListener::queue() const {
    std::lock_guard guard(mutex);
    return files;
}

void RecordingTarget::post(std::uint32_t message, std::intptr_t first, std::intptr_t second) {
    std::lock_guard guard(mutex);
    posted.push_back({message, first, second});
    // notify_all after the push lets waitForMessage wake on the first message.
    changed.notify_all();
}

bool RecordingTarget::waitForMessage(std::chrono::milliseconds bound) {
    std::unique_lock guard(mutex);
    // True as soon as any message has been posted, whatever its number.
    return changed.wait_for(guard, bound, [this] { return !posted.empty(); });
}

std::vector<RecordingTarget::Message> RecordingTarget::messages() const {
    std::lock_guard guard(mutex);
    return posted;
}
