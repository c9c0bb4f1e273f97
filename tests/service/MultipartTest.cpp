/*
 * Tests the upload framing helpers. MakeBoundary builds a multipart boundary from a drawing
 * function. WriteChunk frames a buffer as one HTTP chunk on an open request and reports failure
 * through its out parameter. FramedPieces lays pieces read from a file into one reused buffer so
 * that each can go out as a chunk without copying. The chunk tests compare the bytes sent with
 * what a loopback server records, both the raw request and the chunk sizes it decoded. Draws fixes
 * the values drawn, so each boundary is known in advance.
 */
#include "Multipart.h"

#include "LoopbackHttpServer.h"

#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The returned function holds the deque by reference, so the deque must outlive it and hold at
// least as many values as will be drawn.
std::function<int()> Draws(std::deque<int>& draws) {
    return [&draws] {
        const int value = draws.front();
        draws.pop_front();
        return value;
    };
}

// The expected text is 27 dashes and 14 digits: five digits of the first draw and five of the
// second, then four of the third, each written from its units upward. For example, 321 gives
// "12300", 7 gives "70000" and 45 gives "5400". The fourth draw is taken but leaves no digit.
TEST(MakeBoundaryTest, TakesFourDrawsAndWritesEachFromItsUnitsUpward) {
    std::deque<int> draws{321, 7, 45, 9, 32767, 0, 10000, 5};
    const auto draw = Draws(draws);

    EXPECT_EQ(MakeBoundary(draw), "---------------------------"
                                  "12300700005400");
    // Four of the eight draws are used up by the first boundary.
    EXPECT_EQ(draws.size(), 4u);
    // The next boundary starts from the fifth draw; the third's fifth digit and the fourth
    // draw are never seen.
    EXPECT_EQ(MakeBoundary(draw), "---------------------------"
                                  "76723000000000");
    EXPECT_TRUE(draws.empty());
}

// A 41-character boundary gives 43-character delimiter lines and a 45-character closing line.
TEST(MakeBoundaryTest, GivesDelimiterLinesOfTheFixedLength) {
    std::deque<int> draws{1, 2, 3, 4};
    const std::string boundary = MakeBoundary(Draws(draws));
    ASSERT_EQ(boundary.size(), 41u);
    EXPECT_EQ(("--" + boundary).size(), 43u);
    EXPECT_EQ(("--" + boundary + "--").size(), 45u);
}

// Each size line is the length in lowercase hex without leading zeros, so 4096 gives "1000" and
// 255 gives "ff". Every length gets its own fill letter, so a chunk sent under another chunk's
// size would not compare equal.
TEST(WriteChunkTest, FramesEachLengthAsTheServiceReadsIt) {
    struct Case {
        std::size_t length;
        std::string sizeLine;
    };
    const Case cases[] = {{4096, "1000"}, {255, "ff"}, {2, "2"}, {1, "1"}};

    LoopbackHttpServer server;
    http::HttpConnection request;
    ASSERT_EQ(request.connect("127.0.0.1", server.port()), 0u);
    request.openRequest("/upload");
    ASSERT_EQ(request.beginRequest("Transfer-Encoding: chunked"), 0u);

    // The expected body is built alongside the writes and compared after the head of the received
    // request.
    std::string expected;
    for (const Case& chunk : cases) {
        const std::string data(chunk.length, static_cast<char>('a' + chunk.length % 26));
        std::uint32_t result = 0;
        ASSERT_TRUE(WriteChunk(result, request, data.data(), data.size())) << chunk.length;
        EXPECT_EQ(result, 0u);
        expected += chunk.sizeLine + "\r\n" + data + "\r\n";
    }
    std::uint32_t result = 0;
    // A zero-length write closes the body with the last chunk "0\r\n\r\n". The server's decoded
    // sizes list only the data chunks.
    ASSERT_TRUE(WriteChunk(result, request, nullptr, 0));
    expected += "0\r\n\r\n";
    ASSERT_EQ(request.endRequest(), 0u);

    ASSERT_TRUE(server.waitForRequests(1));
    const LoopbackHttpServer::Request received = server.requests().at(0);
    EXPECT_EQ(received.raw.substr(received.head.size()), expected);
    EXPECT_EQ(received.chunks, (std::vector<std::size_t>{4096, 255, 2, 1}));
}

// The connection is cancelled before any connect, so the write fails at once and the error code
// lands in `result`.
TEST(WriteChunkTest, StoresTheErrorWhenTheWriteFails) {
    http::HttpConnection request;
    request.cancel();
    std::uint32_t result = 0;
    const char data[] = "xy";
    EXPECT_FALSE(WriteChunk(result, request, data, 2));
    EXPECT_EQ(result, http::ErrorCancelled);
}

// Fills the places as readv would: `bytes` in order, each place up to its length.
void FillPlaces(std::span<const iovec> places, std::string_view bytes) {
    // Each place takes the lesser of its length and what is left. For example, 8315 bytes over
    // places of 4096 fill 4096, 4096 and then 123.
    for (const iovec& place : places) {
        const std::size_t taken = std::min(place.iov_len, bytes.size());
        std::memcpy(place.iov_base, bytes.data(), taken);
        bytes.remove_prefix(taken);
    }
    // Bytes left over mean places() gave too little room for the fill.
    ASSERT_TRUE(bytes.empty()) << "the places hold less than was read";
}

// Views the framed bytes as text without copying, so they can be appended and compared.
std::string_view Text(std::span<const std::byte> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(FramedPiecesTest, FramesEachPieceInPlaceAsAChunk) {
    struct Case {
        const char* name;
        std::size_t pieceSize;
        std::size_t pieceCount;
        // Bytes read into the buffer, one fill after the other: the buffer is reused.
        std::vector<std::size_t> fills;
    };
    // 10 and 4095 give one-digit and three-digit size lines ("a" and "fff"), so framing with size
    // lines of different widths is covered. Fills of a partial piece followed by full blocks show
    // that a short piece does not shift the next fill.
    const Case cases[] = {
        {"FullBlocks", 4096, 4, {4 * 4096, 4 * 4096}},
        {"ShortLastPiece", 4096, 4, {2 * 4096 + 123}},
        {"ShortPieceThenFullBlock", 4096, 4, {4096 + 1, 4 * 4096}},
        {"OneByte", 4096, 4, {1}},
        {"SizeLineOfOneDigit", 10, 3, {30, 25}},
        {"SizeLineOfThreeDigits", 4095, 2, {8190, 4000}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        FramedPieces pieces(test.pieceSize, test.pieceCount);
        EXPECT_EQ(pieces.capacity(), test.pieceSize * test.pieceCount);
        // Each fill uses a different base character, so bytes left over from an earlier fill in
        // the reused buffer would show up in the comparison.
        char fillMark = 'a';
        for (const std::size_t fill : test.fills) {
            std::string file(fill, '\0');
            for (std::size_t at = 0; at < fill; ++at)
                file[at] = static_cast<char>(fillMark + at % 7);
            ++fillMark;
            const auto places = pieces.places(fill);
            // One place per piece, rounding up: 25 bytes in pieces of 10 need 3 places.
            ASSERT_EQ(places.size(), (fill + test.pieceSize - 1) / test.pieceSize);
            FillPlaces(places, file);

            std::string expected;
            std::string framed;
            const std::byte* previousEnd = nullptr;
            // Walks the fill piece by piece. The last piece may be shorter than pieceSize, as with
            // 25 bytes, which gives 10, 10 and 5.
            for (std::size_t index = 0, offset = 0; offset < fill; ++index) {
                const std::size_t piece = std::min(test.pieceSize, fill - offset);
                char sizeLine[32];
                std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", piece);
                expected += sizeLine + file.substr(offset, piece) + "\r\n";
                const auto chunk = pieces.frame(index, piece);
                framed += Text(chunk);
                // Full pieces lie back to back, so that a run of them is one block of bytes.
                if (previousEnd && piece == test.pieceSize) {
                    EXPECT_EQ(chunk.data(), previousEnd) << "piece " << index;
                }
                previousEnd = chunk.data() + chunk.size();
                offset += piece;
            }
            EXPECT_EQ(framed, expected);
        }
    }
}

} // namespace
