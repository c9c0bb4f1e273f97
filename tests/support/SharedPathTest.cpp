/*
 * Tests SharedPath, a UTF-16 text whose copies share one buffer and count their holders. Its
 * comparisons must agree with std::u16string_view for every pair of sample texts. The holder count
 * must rise with copies, stay the same across moves and fall as copies go, also when threads copy
 * at once.
 */
#include "SharedPath.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::string_view_literals;

namespace {

// Texts of one byte per character and of two, with the characters at the edge between them,
// a lone surrogate (a name that was not valid UTF-8 may give one) and a NUL.
const std::u16string_view texts[] = {
    u""sv,
    u"/home/anna/Pictures/IMG_0001.JPG"sv,
    u"/p/caf\u00E9 \u00FF.jpg"sv,
    u"/p/\u0100.jpg"sv,
    u"/p/\u65E5\u672C.jpg"sv,
    u"/p/\xD800 alone.jpg"sv,
    u"/p/a\0b.jpg"sv,
    u"/p/"sv,
    u"/p/a"sv,
    u"/p/a/b.jpg"sv,
    u"/p/\uFFFF"sv,
};

TEST(SharedPathTest, GivesBackTheTextItWasMadeOf) {
    for (const std::u16string_view text : texts) {
        const SharedPath path(text);
        EXPECT_EQ(path.str(), text);
        // The size counts every code unit, so the text with an embedded NUL is not cut short
        // there.
        ASSERT_EQ(path.size(), text.size());
        EXPECT_EQ(path.empty(), text.empty());
        for (std::size_t index = 0; index < text.size(); ++index)
            EXPECT_EQ(path[index], text[index]);
    }
}

TEST(SharedPathTest, OrdersAsTheUtf16TextsDo) {
    for (const std::u16string_view left : texts) {
        for (const std::u16string_view right : texts) {
            // Each comparison becomes a strong ordering, so only the sign of compare matters.
            const auto expected = left.compare(right) <=> 0;
            EXPECT_EQ(SharedPath(left).compare(right), expected);
            EXPECT_EQ(SharedPath(left).compare(SharedPath(right)), expected);
            EXPECT_EQ(SharedPath(left) == right, left == right);
            EXPECT_EQ(SharedPath(left).startsWith(right), left.starts_with(right));
        }
    }
}

TEST(SharedPathTest, CopiesShareOneTextUntilTheLastGoes) {
    SharedPath first(u"/p/shared.jpg"sv);
    EXPECT_EQ(first.holders(), 1U);
    {
        const SharedPath second = first;
        SharedPath third;
        third = second;
        EXPECT_EQ(first.holders(), 3U);
        // A move takes over third's share without adding one, so the count stays at 3.
        SharedPath moved = std::move(third);
        EXPECT_EQ(first.holders(), 3U);
        EXPECT_EQ(moved.str(), u"/p/shared.jpg");
    }
    EXPECT_EQ(first.holders(), 1U);
    // An empty SharedPath holds no text and reports 0 holders.
    first = SharedPath();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.holders(), 0U);
}

TEST(SharedPathTest, ThreadsCopyAndDropTheirOwnCopies) {
    const SharedPath path(u"/p/\u65E5.jpg"sv);
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The lambda captures path by copy, so every thread adds a holder; the count is expected
        // back at 1 only once those copies are gone after the joins.
        threads.emplace_back([path] {
            for (int turn = 0; turn < 10000; ++turn) {
                const SharedPath copy = path;
                // "/p/" is 3 code units, U+65E5 is 1 and ".jpg" is 4, which makes 8.
                ASSERT_EQ(copy.size(), 8U);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(path.holders(), 1U);
}

} // namespace
