/*
 * Checks the deadline BodyDeadline gives a request body. Its expectations show that deadline to be
 * the earliest of three: a progress time-out from the current moment, a grace plus one second per
 * minimum-rate bytes received, and a whole deadline from the start for a form. Each case builds a
 * fresh deadline at a fixed start and calls next with the elapsed time and bytes; kind then names
 * the limit that won.
 */
#include "BodyDeadline.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Kind = BodyDeadline::Kind;

TEST(BodyDeadlineTest, GivesTheEarliestOfProgressRateAndForm) {
    const BodyDeadline::Clock::time_point start{1000s};
    // Here 5000 bytes earn 10 s of grace plus 5000 / 1000 = 5 s. At 20 s with 100000 bytes the
    // rate would allow 110 s, but progress only 20 + 30 = 50 s.
    const BodyDeadline::Limits limits{30s, 1000, 10s, 5s};
    const struct {
        const char* what;
        std::chrono::milliseconds sinceStart;
        std::uint64_t received;
        bool form;
        std::chrono::milliseconds due; // after the start
        Kind kind;
    } cases[] = {
        {"a body that has just begun has the grace time", 0ms, 0, false, 10s, Kind::Rate},
        {"each byte earns time at the minimum rate", 0ms, 5000, false, 15s, Kind::Rate},
        {"a body ahead of the rate waits on progress", 20s, 100000, false, 50s, Kind::Progress},
        {"a trickle falls behind the rate", 40s, 20000, false, 30s, Kind::Rate},
        {"a form is due within seconds whatever its pace", 1s, 100000, true, 5s, Kind::Form},
    };
    for (const auto& test : cases) {
        BodyDeadline deadline(limits, start);
        if (test.form)
            deadline.treatAsForm();
        EXPECT_EQ(deadline.next(start + test.sinceStart, test.received), start + test.due)
            << test.what;
        EXPECT_EQ(deadline.kind(), test.kind) << test.what;
    }
}

TEST(BodyDeadlineTest, FreesABodyHeldAsAFormOnceItShowsAFile) {
    const BodyDeadline::Clock::time_point start{1000s};
    BodyDeadline deadline({30s, 1000, 10s, 5s}, start);
    deadline.treatAsForm();
    EXPECT_EQ(deadline.next(start + 1s, 10), start + 5s);
    EXPECT_EQ(deadline.kind(), Kind::Form);
    deadline.treatAsFile();
    // The form limit no longer applies: 2 + 30 s of progress comes before the rate's 10 + 100 s.
    EXPECT_EQ(deadline.next(start + 2s, 100000), start + 32s);
    EXPECT_EQ(deadline.kind(), Kind::Progress);
}

TEST(BodyDeadlineTest, WithoutAMinimumRateOnlyProgressCounts) {
    const BodyDeadline::Clock::time_point start{1000s};
    BodyDeadline deadline({30s, 0, 10s, 5s}, start);
    // With a rate of zero nothing is earned per byte, so only 3600 + 30 s remains.
    EXPECT_EQ(deadline.next(start + 3600s, 1), start + 3630s);
    EXPECT_EQ(deadline.kind(), Kind::Progress);
}

} // namespace
