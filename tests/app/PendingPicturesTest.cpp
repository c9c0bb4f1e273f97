#include "PendingPictures.h"

#include "PublishingTestSupport.h"

#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>

// The queue on its own, with an in-memory stored queue, a window that records its list and
// timers that run by a clock of the test's own.

namespace {

class PendingPicturesTest : public testing::Test {
protected:
    void add(const std::u16string& path) {
        pictures.Add(path, window.addListEntry(path),
                     IdentityOf(path).value_or(queue::FileIdentity{}));
    }
    std::vector<std::u16string> listed() const {
        std::vector<std::u16string> paths = window.listed();
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // What the worker is handed next, after the picture it was handed has been sent.
    std::u16string sentThenNext(std::optional<PendingPictures::Published>* published = nullptr) {
        std::lock_guard guard(pendingLock);
        std::optional<PendingPictures::Published> settled = pictures.SettleCurrentLocked();
        if (published != nullptr)
            *published = std::move(settled);
        return pictures.TakeNextLocked();
    }

    // What a new upload is handed first.
    std::u16string first() {
        std::lock_guard guard(pendingLock);
        return pictures.TakeNextLocked();
    }
    // The upload's file could not be read, and the upload ends.
    void notSent() {
        std::lock_guard guard(pendingLock);
        pictures.HoldBackCurrentLocked(u"Permission denied");
        pictures.FinishCurrentLocked(false, {});
    }

    FakePublishingWindow window;
    ManualClock clock;
    PublishingQueue stored{{}, {}};
    std::mutex pendingLock;
    int releases = 0;
    PendingPictures pictures{pendingLock, &window, stored, clock.factory(), [this] { ++releases; }};
};

TEST_F(PendingPicturesTest, ARenameMovesThePicturesAtOrBelowItAndNoOther) {
    for (const char16_t* path :
         {u"/p/Trip/a.jpg", u"/p/Trip/Day 1/b.jpg", u"/p/Trips.jpg", u"/p/Trip 2/c.jpg", u"/p/Tri"})
        add(path);

    pictures.Move(u"/p/Trip", u"/p/Holiday");

    EXPECT_EQ(listed(),
              (std::vector<std::u16string>{u"/p/Holiday/Day 1/b.jpg", u"/p/Holiday/a.jpg",
                                           u"/p/Tri", u"/p/Trip 2/c.jpg", u"/p/Trips.jpg"}));
    EXPECT_TRUE(pictures.Contains(u"/p/Holiday/a.jpg"));
    EXPECT_FALSE(pictures.Contains(u"/p/Trip/a.jpg"));
}

TEST_F(PendingPicturesTest, APictureRenamedOverAnotherQueuedOneIsQueuedOnce) {
    add(u"/p/a.jpg");
    add(u"/p/b.jpg");

    pictures.Move(u"/p/a.jpg", u"/p/b.jpg");

    EXPECT_EQ(listed(), std::vector<std::u16string>{u"/p/b.jpg"});
    EXPECT_EQ(first(), u"/p/b.jpg");
    EXPECT_EQ(sentThenNext(), u"");
    EXPECT_FALSE(pictures.HasPending());
}

TEST_F(PendingPicturesTest, APictureRenamedWhileItIsSentLeavesUnderItsNewName) {
    add(u"/p/a.jpg");
    EXPECT_EQ(first(), u"/p/a.jpg");

    pictures.Move(u"/p/a.jpg", u"/p/Beach.jpg");

    std::optional<PendingPictures::Published> published;
    EXPECT_EQ(sentThenNext(&published), u"");
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->path, u"/p/Beach.jpg");
    EXPECT_FALSE(pictures.HasPending());
}

TEST_F(PendingPicturesTest, AStoppedUploadsPictureGoesFirstAgainAndCountsAsNoFailure) {
    add(u"/p/a.jpg");
    add(u"/p/b.jpg");
    EXPECT_EQ(first(), u"/p/a.jpg");
    {
        std::lock_guard guard(pendingLock);
        pictures.ReturnCurrentLocked();
    }
    EXPECT_EQ(pictures.TakeFailed(), 0);
    EXPECT_EQ(listed(), (std::vector<std::u16string>{u"/p/a.jpg", u"/p/b.jpg"}));
    EXPECT_EQ(first(), u"/p/a.jpg");
}

TEST_F(PendingPicturesTest, APictureHeldBackWaitsBehindTheOthersUntilItsWaitIsOver) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    std::u16string paths[3];
    for (int i = 0; i < 3; ++i) {
        paths[i] = (folder.path() + QStringLiteral("/%1.jpg").arg(i)).toStdU16String();
        std::ofstream(std::filesystem::path(paths[i])) << "picture";
        add(paths[i]);
    }
    EXPECT_EQ(first(), paths[0]);
    notSent();
    EXPECT_EQ(first(), paths[1]);
    EXPECT_EQ(sentThenNext(), paths[2]);
    EXPECT_EQ(sentThenNext(), u"");
    EXPECT_TRUE(pictures.HasPending());
    EXPECT_FALSE(pictures.HasReady());

    // Its file is there: it waits, with its reason shown once.
    pictures.CheckHeldBack(false);
    pictures.CheckHeldBack(false);
    EXPECT_EQ(window.notices.size(), 1u);
    EXPECT_EQ(clock.untilNext(), PendingPictures::firstHeldBackDelay);
    clock.advance(PendingPictures::firstHeldBackDelay);
    EXPECT_EQ(releases, 1);
    EXPECT_TRUE(pictures.HasReady());
    EXPECT_EQ(first(), paths[0]);

    // Held back again: the next wait is twice as long.
    notSent();
    pictures.CheckHeldBack(false);
    EXPECT_EQ(clock.untilNext(), 2 * PendingPictures::firstHeldBackDelay);
}

} // namespace
