#pragma once

#include "S3Client.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

// Sends a file to the store as a multipart upload while the file is still being written: each
// whole part goes, from a thread of the stream's own, as soon as it is in the file, so that
// the upload to the store runs alongside the upload into the file rather than after it. The
// part in flight is the only memory it takes.
//
// Dropped before it is finished, the stream stops after the part in flight and aborts the
// multipart upload, on its thread: nobody waits for the store. The threads of every stream of
// one Streams are counted there, and the owner of the client waits for them with
// Streams::waitForAll before the client goes.
class S3PartStream final {
public:
    class Streams {
    public:
        explicit Streams(unsigned most) : most(most) {}
        // Waits until no stream's thread runs.
        void waitForAll();

    private:
        friend class S3PartStream;
        bool take();
        void release();

        std::mutex mutex;
        std::condition_variable ended;
        const unsigned most;
        unsigned running = 0;
    };

    // Starts streaming `file` (opened anew for reading) into `key`, in parts of partSize
    // bytes; nothing when the file cannot be opened, when `streams` runs as many as it allows,
    // or when no thread can be had. The client must outlive every stream of `streams`.
    static std::unique_ptr<S3PartStream> start(const S3Client& client, std::string bucket,
                                               std::string key, const std::filesystem::path& file,
                                               std::uint64_t partSize,
                                               const std::shared_ptr<Streams>& streams);
    ~S3PartStream();
    S3PartStream(const S3PartStream&) = delete;
    S3PartStream& operator=(const S3PartStream&) = delete;

    // The file now holds its first `size` bytes.
    void grew(std::uint64_t size);
    // The file is whole at `size` bytes: sends what has not gone yet and completes the object,
    // waiting for it. A failure aborts the multipart upload.
    S3Answer finish(std::uint64_t size);

    struct State;

private:
    explicit S3PartStream(std::shared_ptr<State> state) : state(std::move(state)) {}

    std::shared_ptr<State> state;
};
