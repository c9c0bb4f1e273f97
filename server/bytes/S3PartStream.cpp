/*
 * Streams a file that is still growing to the store, from a detached thread. start claims a place
 * in the shared Streams count, opens the file and hands a shared State to the thread. The writer
 * then calls grew as the file lengthens and finish once at the end, or drops the handle. State's
 * mutex guards written, whole, dropped, done and answer. Its condition variable wakes the thread
 * (more data, whole, dropped) and wakes finish (done). The thread holds its own reference to
 * State, so the state and its descriptor outlive a dropped handle until the thread ends.
 */
#include "S3PartStream.h"

#include "S3FileUpload.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

struct S3PartStream::State {
    State(const S3Client& client, std::string bucket, std::string key, int descriptor,
          std::uint64_t partSize, std::shared_ptr<Streams> streams)
        : client(client), bucket(std::move(bucket)), key(std::move(key)), descriptor(descriptor),
          partSize(partSize), streams(std::move(streams)) {}
    // The descriptor is closed only here, when the last reference goes. This also closes it when
    // start cannot get a thread.
    ~State() { ::close(descriptor); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The stream's thread: sends each part once it is whole in the file (or once the file is,
    // for the last), then completes the object; or, dropped or failed, aborts what was sent.
    void run();

    const S3Client& client;
    const std::string bucket;
    const std::string key;
    const int descriptor;
    const std::uint64_t partSize;
    const std::shared_ptr<Streams> streams;

    std::mutex mutex;
    std::condition_variable changed;
    // The bytes the writer has reported as in the file; the thread reads only below this, never
    // past what is there.
    std::uint64_t written = 0;
    bool whole = false;
    bool dropped = false;
    // Set only by the thread, as its last change; from then on, answer holds the result.
    bool done = false;
    S3Answer answer;
};

void S3PartStream::Streams::waitForAll() {
    std::unique_lock lock(mutex);
    ended.wait(lock, [this] { return running == 0; });
}

bool S3PartStream::Streams::take() {
    std::lock_guard guard(mutex);
    // Fails rather than waits, so a write never blocks on streams already in flight.
    if (running >= most)
        return false;
    ++running;
    return true;
}

void S3PartStream::Streams::release() {
    std::lock_guard guard(mutex);
    --running;
    ended.notify_all();
}

std::unique_ptr<S3PartStream> S3PartStream::start(const S3Client& client, std::string bucket,
                                                  std::string key,
                                                  const std::filesystem::path& file,
                                                  std::uint64_t partSize,
                                                  const std::shared_ptr<Streams>& streams) {
    // The place first: an upload asks again with each write while there is none.
    if (!streams->take())
        return nullptr;
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0)
            ::close(descriptor);
        streams->release();
        return nullptr;
    }
    auto state = std::make_shared<State>(client, std::move(bucket), std::move(key), descriptor,
                                         partSize, streams);
    try {
        // The lambda's copy of the shared pointer keeps State alive for the whole run, whatever
        // becomes of the returned handle.
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error&) {
        streams->release();
        return nullptr;
    }
    return std::unique_ptr<S3PartStream>(new S3PartStream(std::move(state)));
}

S3PartStream::~S3PartStream() {
    std::lock_guard guard(state->mutex);
    // Once done is set, the thread has finished its requests and nothing needs waking. Otherwise
    // the thread stops at its next wait, after any request in flight.
    if (!state->done) {
        state->dropped = true;
        state->changed.notify_all();
    }
}

void S3PartStream::grew(std::uint64_t size) {
    std::lock_guard guard(state->mutex);
    // The thread waits for a whole part: it is woken when one more is in, not at every write.
    const bool morePart = size / state->partSize != state->written / state->partSize;
    state->written = size;
    if (morePart)
        state->changed.notify_all();
}

S3Answer S3PartStream::finish(std::uint64_t size) {
    std::unique_lock lock(state->mutex);
    state->written = size;
    state->whole = true;
    state->changed.notify_all();
    // Waits through every part still to send and through the completion.
    state->changed.wait(lock, [this] { return state->done; });
    return state->answer;
}

void S3PartStream::State::run() {
    std::string uploadId;
    std::vector<std::string> etags;
    std::uint64_t sent = 0;
    std::string part;
    S3Answer outcome;
    bool completed = false;
    for (;;) {
        std::uint64_t count = 0;
        bool last = false;
        {
            std::unique_lock lock(mutex);
            // Wakes for a drop, for the file's end or for a full part; a drop wins over anything
            // else pending.
            changed.wait(lock, [&] { return dropped || whole || written - sent >= partSize; });
            if (dropped)
                break;
            count = std::min(partSize, written - sent);
            // Once the file is whole, a remainder shorter than a part is still sent on this pass,
            // and only when nothing is left does the loop complete. Example with 8 MiB parts,
            // whole at 20 MiB: parts of 8, 8 and 4 MiB, then completion.
            last = whole && count == 0;
        }
        if (last) {
            outcome = client.completeMultipartUpload(bucket, key, uploadId, etags);
            completed = outcome.ok();
            break;
        }
        // The multipart upload is created with the first part, so a stream dropped before one
        // whole part never creates one.
        if (uploadId.empty()) {
            outcome = client.createMultipartUpload(bucket, key, uploadId);
            if (!outcome.ok())
                break;
        }
        part.resize(static_cast<std::size_t>(count));
        if (!S3FileUpload::readAt(descriptor, part, sent)) {
            outcome.error = "the file to upload could not be read";
            break;
        }
        std::string etag;
        outcome = client.uploadPart(bucket, key, uploadId, static_cast<int>(etags.size() + 1), part,
                                    etag);
        if (!outcome.ok())
            break;
        etags.push_back(std::move(etag));
        sent += count;
    }
    // Frees the part's buffer before the abort request.
    part = {};
    if (!completed && !uploadId.empty()) {
        // Best effort: the sweep aborts what is left over should this fail too.
        client.abortMultipartUpload(bucket, key, uploadId);
    }
    const std::shared_ptr<Streams> counted = streams;
    {
        std::lock_guard guard(mutex);
        answer = outcome;
        // Leaving the loop by a drop leaves outcome without an error, so one is given here.
        if (!completed && answer.ok())
            answer.error = "the upload was dropped before it was whole";
        done = true;
        changed.notify_all();
    }
    // Released last, after every request to the store, because waitForAll returning lets the owner
    // let the client go.
    counted->release();
}
