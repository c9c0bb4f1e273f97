/*
 * Reads an object in pieces over ranged GETs. open learns the size once with a HEAD. read keeps
 * one open answer, going on over it while reads follow in order, and asks again from the new
 * offset otherwise.
 */
#include "S3PieceReader.h"

#include <algorithm>

std::unique_ptr<S3PieceReader> S3PieceReader::open(const S3Client& client, std::string bucket,
                                                   std::string key) {
    std::uint64_t size = 0;
    if (!client.headObject(bucket, key, size).ok())
        return nullptr;
    return std::unique_ptr<S3PieceReader>(
        new S3PieceReader(client, std::move(bucket), std::move(key), size));
}

S3PieceReader::S3PieceReader(const S3Client& client, std::string bucket, std::string key,
                             std::uint64_t size)
    : client(client), bucket(std::move(bucket)), key(std::move(key)), objectSize(size) {}

std::optional<std::size_t> S3PieceReader::read(std::uint64_t offset, std::span<char> piece) {
    if (offset >= objectSize || piece.empty())
        return 0;
    // Example: a 100-byte object with an answer open at 40. A read at 40 goes on over that answer;
    // a read at 10 asks again for the 90 bytes from 10.
    if (!answer || answerOffset != offset) {
        answer.reset();
        // To the end as the size was told: an object replaced meanwhile by a shorter one fails
        // the request rather than giving bytes of another photo's length.
        if (!client.openObject(bucket, key, offset, objectSize - offset, answer).ok())
            return std::nullopt;
        answerOffset = offset;
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), objectSize - offset));
    const auto count = answer->read(piece.first(wanted));
    // Below the size, no bytes means a failure. The answer is dropped, so the next read asks the
    // store again.
    if (!count || *count == 0) {
        answer.reset();
        return std::nullopt;
    }
    answerOffset += *count;
    return count;
}
