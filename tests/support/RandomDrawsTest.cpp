#include "RandomDraws.h"

#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

// The only test here that touches the process-wide sequence, so the seed is its own.
TEST(RandomDrawsTest, IsSeededOnceAndGivesTheClassicSequence) {
    ASSERT_TRUE(seedRandomDrawsOnce(1));
    EXPECT_FALSE(seedRandomDrawsOnce(2));
    const std::vector<int> expected{41, 18467, 6334, 26500, 19169};
    std::vector<int> drawn;
    for (std::size_t i = 0; i < expected.size(); ++i)
        drawn.push_back(randomDraw());
    EXPECT_EQ(drawn, expected);

    // From several threads at once every draw stays within 0 to 32,767.
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> draws(2);
    for (auto& mine : draws)
        threads.emplace_back([&mine] {
            for (int i = 0; i < 2000; ++i)
                mine.push_back(randomDraw());
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& mine : draws) {
        for (const int draw : mine)
            ASSERT_TRUE(draw >= 0 && draw <= 32767) << draw;
    }
}

} // namespace
