#pragma once

#include "PieceReader.h"
#include "S3Client.h"

#include <memory>
#include <string>

// An object's bytes for the gallery, read with ranged GETs: a read at the offset where the last
// one ended goes on over the same answer, and a read anywhere else asks the store again from
// that offset to the object's end. Reads may wait on the network (each wait bounded by the
// client's time-outs).
class S3PieceReader final : public PieceReader {
public:
    // Nothing when the object cannot be found or its size told.
    static std::unique_ptr<S3PieceReader> open(const S3Client& client, std::string bucket,
                                               std::string key);

    std::uint64_t size() const override { return objectSize; }
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> piece) override;
    bool mayWait() const override { return true; }

private:
    S3PieceReader(const S3Client& client, std::string bucket, std::string key, std::uint64_t size);

    const S3Client& client;
    std::string bucket;
    std::string key;
    std::uint64_t objectSize;
    std::unique_ptr<S3Client::Reader> answer;
    std::uint64_t answerOffset = 0; // where the open answer's next byte lies in the object
};
