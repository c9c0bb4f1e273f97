/*
 * Tests FileDescriptor, which owns one POSIX descriptor: it closes it on destruction, passes it on
 * when moved, and gives it up without closing through release.
 */
#include "FileDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

bool isOpen(int descriptor) {
    // fcntl fails with EBADF only for a descriptor that is not open, so any other outcome counts
    // as open.
    return ::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

TEST(FileDescriptorTest, ClosesWhatItHoldsExactlyOnceWhereverItEndsUp) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int readEnd = ends[0];
    const int writeEnd = ends[1];
    {
        FileDescriptor first(readEnd);
        FileDescriptor second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), readEnd);
        EXPECT_TRUE(isOpen(readEnd));

        // Moving onto a holder closes what it held before.
        FileDescriptor third(writeEnd);
        // Move assignment must close writeEnd, which third held before, and take readEnd over from
        // second.
        third = std::move(second);
        EXPECT_FALSE(isOpen(writeEnd));
        EXPECT_EQ(third.get(), readEnd);
    }
    EXPECT_FALSE(isOpen(readEnd));
}

TEST(FileDescriptorTest, ReleaseHandsTheDescriptorOverWithoutClosingIt) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    int released = -1;
    {
        FileDescriptor holder(ends[0]);
        released = holder.release();
        EXPECT_FALSE(holder);
    }
    EXPECT_TRUE(isOpen(released));
    ::close(released);
    ::close(ends[1]);
}

} // namespace
