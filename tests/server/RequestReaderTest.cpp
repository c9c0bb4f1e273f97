/*
 * Feeds RequestReader bytes directly, with no socket: arrive copies them into the reader's buffer
 * through prepare and commit, readHead parses the chunked head, and readBody drains the body
 * through a 100-byte piece until it stops returning Piece. The cases check that chunk lines,
 * extensions and trailers are held only up to the bound passed at construction, 4 * 1024 as the
 * buffer check shows, and that passing it makes the body Bad with an error text.
 */
#include "RequestReader.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using Status = RequestReader::Status;

const std::string chunkedHead =
    "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

void arrive(RequestReader& reader, std::string_view bytes) {
    auto space = reader.buffer().prepare(bytes.size());
    std::memcpy(space.data(), bytes.data(), bytes.size());
    reader.buffer().commit(bytes.size());
}

// Reads the body from what has arrived; its bytes in `body`.
Status readBody(RequestReader& reader, std::string& body) {
    // Any status other than Piece (Done, NeedMore or Bad) ends the loop, and data from every call,
    // the last included, is appended.
    std::array<char, 100> piece{};
    for (;;) {
        std::string_view data;
        const Status status = reader.readBody(piece, data);
        body.append(data);
        if (status != Status::Piece)
            return status;
    }
}

TEST(RequestReaderTest, HoldsChunkLinesAndTrailersThatArriveWholeToTheBound) {
    const struct {
        const char* what;
        std::string body;
        Status status;
    } cases[] = {
        {"chunks with an extension and a trailer", "3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nX: y\r\n\r\n",
         Status::Done},
        {"an extension past the bound", "3;a=" + std::string(5000, 'b') + "\r\nabc\r\n0\r\n\r\n",
         Status::Bad},
        {"a trailer line past the bound", "0\r\nX: " + std::string(5000, 't') + "\r\n\r\n",
         Status::Bad},
        {"trailer lines past the bound together",
         [] {
             std::string lines = "0\r\n";
             for (int index = 0; index < 1000; ++index)
                 lines += "X: y\r\n";
             return lines + "\r\n";
         }(),
         Status::Bad},
    };
    for (const auto& test : cases) {
        RequestReader reader({16 * 1024, 4 * 1024});
        arrive(reader, chunkedHead + test.body);
        ASSERT_EQ(reader.readHead(), Status::Done) << test.what;
        std::string body;
        EXPECT_EQ(readBody(reader, body), test.status) << test.what;
        if (test.status == Status::Done)
            EXPECT_EQ(body, "abcde") << test.what;
        else
            EXPECT_NE(reader.error(), "") << test.what;
    }
}

TEST(RequestReaderTest, HoldsNoMoreThanTheBoundOfALineThatNeverEnds) {
    // Each start opens a line that is never finished: a chunk size, an extension, a trailer.
    const std::string starts[] = {"1", "1;", "0\r\nX: "};
    for (const auto& start : starts) {
        RequestReader reader({16 * 1024, 4 * 1024});
        arrive(reader, chunkedHead + start);
        ASSERT_EQ(reader.readHead(), Status::Done);
        std::string body;
        Status status = readBody(reader, body);
        std::size_t reads = 0;
        // 1000 bytes are added per round; the buffer must stay within 4096 bytes and Bad must come
        // within five rounds. For "1" the digits keep the line a size line.
        while (status == Status::NeedMore && reads < 1000) {
            ASSERT_LE(reader.buffer().size(), 4u * 1024) << start;
            arrive(reader, std::string(1000, start == "1" ? '1' : 'x'));
            status = readBody(reader, body);
            ++reads;
        }
        EXPECT_EQ(status, Status::Bad) << start;
        EXPECT_LE(reads, 5u) << start;
    }
}

} // namespace
