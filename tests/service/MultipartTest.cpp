#include "Multipart.h"

#include "LoopbackHttpServer.h"

#include <deque>
#include <gtest/gtest.h>
#include <string>

namespace {

std::function<int()> Draws(std::deque<int>& draws) {
    return [&draws] {
        const int value = draws.front();
        draws.pop_front();
        return value;
    };
}

TEST(MakeBoundaryTest, TakesFourDrawsAndWritesEachFromItsUnitsUpward) {
    std::deque<int> draws{321, 7, 45, 9, 32767, 0, 10000, 5};
    const auto draw = Draws(draws);

    EXPECT_EQ(MakeBoundary(draw), "---------------------------"
                                  "12300700005400");
    EXPECT_EQ(draws.size(), 4u);
    // The next boundary starts from the fifth draw; the third's fifth digit and the fourth
    // draw are never seen.
    EXPECT_EQ(MakeBoundary(draw), "---------------------------"
                                  "76723000000000");
    EXPECT_TRUE(draws.empty());
}

TEST(MakeBoundaryTest, GivesDelimiterLinesOfTheFixedLength) {
    std::deque<int> draws{1, 2, 3, 4};
    const std::string boundary = MakeBoundary(Draws(draws));
    ASSERT_EQ(boundary.size(), 41u);
    EXPECT_EQ(("--" + boundary).size(), 43u);
    EXPECT_EQ(("--" + boundary + "--").size(), 45u);
}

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

    std::string expected;
    for (const Case& chunk : cases) {
        const std::string data(chunk.length, static_cast<char>('a' + chunk.length % 26));
        std::uint32_t result = 0;
        ASSERT_TRUE(WriteChunk(result, request, data.data(), data.size())) << chunk.length;
        EXPECT_EQ(result, 0u);
        expected += chunk.sizeLine + "\r\n" + data + "\r\n";
    }
    std::uint32_t result = 0;
    ASSERT_TRUE(WriteChunk(result, request, nullptr, 0));
    expected += "0\r\n\r\n";
    ASSERT_EQ(request.endRequest(), 0u);

    ASSERT_TRUE(server.waitForRequests(1));
    const LoopbackHttpServer::Request received = server.requests().at(0);
    EXPECT_EQ(received.raw.substr(received.head.size()), expected);
    EXPECT_EQ(received.chunks, (std::vector<std::size_t>{4096, 255, 2, 1}));
}

TEST(WriteChunkTest, StoresTheErrorWhenTheWriteFails) {
    http::HttpConnection request;
    request.cancel();
    std::uint32_t result = 0;
    const char data[] = "xy";
    EXPECT_FALSE(WriteChunk(result, request, data, 2));
    EXPECT_EQ(result, http::ErrorCancelled);
}

} // namespace
