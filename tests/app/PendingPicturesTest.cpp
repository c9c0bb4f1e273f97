#include "PendingPictures.h"

#include "PublishingTestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <random>

// The queue on its own, with an in-memory stored queue, a window that records its list and
// timers that run by a clock of the test's own.

namespace {

// The path of the picture an upload is handed next; empty when none may go.
std::u16string handedPath(PendingPictures& pictures) {
    const auto handed = pictures.TakeNext();
    return handed ? handed->path : std::u16string();
}

class PendingPicturesTest : public testing::Test {
protected:
    void add(const std::u16string& path) {
        const SharedPath shared(path);
        pictures.Add(shared, window.addListEntry(shared),
                     IdentityOf(path).value_or(queue::FileIdentity{}));
    }
    std::vector<std::u16string> listed() const {
        std::vector<std::u16string> paths = window.listed();
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    // What the worker is handed next, after the picture it was handed has been sent.
    std::u16string sentThenNext(std::optional<PendingPictures::Published>* published = nullptr) {
        std::optional<PendingPictures::Published> settled = pictures.SettleCurrent();
        if (published != nullptr)
            *published = std::move(settled);
        return first();
    }

    // What a new upload is handed first.
    std::u16string first() { return handedPath(pictures); }
    // The upload's file could not be read, and the upload ends.
    void notSent() {
        pictures.HoldBackCurrent(u"Permission denied");
        pictures.FinishCurrent(false, false, {});
    }

    FakePublishingWindow window;
    ManualClock clock;
    PublishingQueue stored{{}, {}};
    int releases = 0;
    PendingPictures pictures{&window, stored, clock.factory(), [this] { ++releases; }};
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
    pictures.ReturnCurrent();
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

namespace {

TEST(PendingPicturesRestoreTest, AQueueReadBackJoinsTheListInOneStepInItsOrder) {
    // Taken over whole at an ordinary start, or merged when a picture was accepted before the
    // queue file was read (then that one's row read back goes).
    for (const bool acceptedBefore : {false, true}) {
        SCOPED_TRACE(acceptedBefore);
        FakePublishingWindow window;
        ManualClock clock;
        PublishingQueue stored{{}, {}};
        PendingPictures pictures{&window, stored, clock.factory(), [] {}};
        if (acceptedBefore)
            pictures.Add(SharedPath(u"/p/9.jpg"), window.addListEntry(SharedPath(u"/p/9.jpg")), {});
        std::vector<PublishingQueue::Loaded> loaded;
        for (int index = 0; index < 1000; ++index) {
            PublishingQueue::Loaded picture;
            picture.sequence = index - 1000;
            picture.path = SharedPath(u"/p/" + QString::number(index).toStdU16String() + u".jpg");
            picture.refused = index == 3;
            picture.gone = index == 5;
            loaded.push_back(picture);
        }
        // Stored twice: one row is enough.
        loaded.push_back(loaded[7]);
        loaded.back().sequence = -1;

        ASSERT_TRUE(pictures.Restore(*PendingPictures::Prepare(loaded)));

        EXPECT_EQ(window.batches, 1);
        EXPECT_EQ(window.listed().size(), 999u);
        EXPECT_EQ(pictures.Count(), 999u);
        EXPECT_EQ(window.notices.size(), 1u) << "the gone one is told of";
        EXPECT_EQ(window.entryState(u"/p/3.jpg").kind, PictureState::Kind::Refused);
        std::vector<std::u16string> handed;
        for (std::u16string path = handedPath(pictures); !path.empty();
             path = handedPath(pictures)) {
            handed.push_back(path);
            const auto published = pictures.SettleCurrent();
            ASSERT_TRUE(published.has_value());
            EXPECT_EQ(published->path, path);
            ASSERT_NE(published->listKey, nullptr);
        }
        ASSERT_EQ(handed.size(), 999u);
        EXPECT_EQ(
            std::vector(handed.begin(), handed.begin() + 4),
            (std::vector<std::u16string>{u"/p/0.jpg", u"/p/1.jpg", u"/p/2.jpg", u"/p/4.jpg"}));
        EXPECT_EQ(handed.back(), u"/p/3.jpg") << "the refused one goes after every other one";
    }
}

// A simple queue of what PendingPictures should hold, against which it is checked.
struct ReferenceQueue {
    struct Picture {
        std::int64_t order = 0;
        bool refused = false;
        bool heldBack = false;
        PublishingWindow::ListKey key = nullptr;
    };
    std::map<std::u16string, Picture> pictures;
    std::int64_t added = 0;

    // The next picture to be handed out: the oldest not held back, the refused ones last.
    std::u16string next() const {
        const Picture* best = nullptr;
        std::u16string path;
        for (const auto& [name, picture] : pictures) {
            if (!picture.heldBack &&
                (best == nullptr || std::pair(picture.refused, picture.order) <
                                        std::pair(best->refused, best->order))) {
                best = &picture;
                path = name;
            }
        }
        return path;
    }
};

TEST_F(PendingPicturesTest, ManyPicturesKeepTheirOrderAndKeysThroughEveryChange) {
    // Real files, so that pictures held back are kept, not dropped as gone.
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const std::u16string root = scratch.path().toStdU16String();
    const auto local = [](const std::u16string& path) {
        return std::filesystem::path(
            QFile::encodeName(QString::fromStdU16String(path)).toStdString());
    };
    std::mt19937 random(17);
    ReferenceQueue reference;
    std::vector<PublishingWindow::ListKey> forgotten;
    int named = 0;
    int renames = 0;
    const auto pick = [&] {
        auto found = reference.pictures.begin();
        std::advance(found, random() % reference.pictures.size());
        return found->first;
    };
    const auto send = [&](bool failed, bool refused) {
        const std::u16string handed = handedPath(pictures);
        EXPECT_EQ(handed, reference.next());
        if (handed.empty())
            return;
        if (!failed) {
            const auto published = pictures.SettleCurrent();
            ASSERT_TRUE(published.has_value());
            if (reference.pictures[handed].key != nullptr) {
                EXPECT_EQ(published->listKey, reference.pictures[handed].key);
            }
            // Its entry leaves the list, as the window does with a published picture.
            window.removeListEntry(published->listKey);
            forgotten.push_back(published->listKey);
            reference.pictures.erase(handed);
        } else if (!refused) {
            pictures.HoldBackCurrent(u"Permission denied");
            reference.pictures[handed].heldBack = true;
        } else {
            reference.pictures[handed].refused = true;
        }
        pictures.FinishCurrent(failed && refused, refused, u"Refused");
    };
    for (int step = 0; step < 4000; ++step) {
        const int operation = int(random() % 100);
        if (reference.pictures.empty() || operation < 30) {
            const std::u16string folder =
                root + u"/f" + QString::number(named % 7).toStdU16String();
            const std::u16string path =
                folder + u"/" + QString::number(named++).toStdU16String() + u".jpg";
            std::filesystem::create_directories(local(folder));
            std::ofstream(local(path)) << "picture";
            const PublishingWindow::ListKey key = window.addListEntry(SharedPath(path));
            pictures.Add(SharedPath(path), key, {});
            reference.pictures[path] = {++reference.added, false, false, key};
        } else if (operation < 55) {
            send(false, false);
        } else if (operation < 60) {
            send(true, operation % 2 == 0);
        } else if (operation < 75) {
            const std::u16string path = pick();
            bool sending = false;
            const auto key = pictures.Remove(path, sending);
            ASSERT_TRUE(key.has_value());
            if (reference.pictures[path].key != nullptr) {
                EXPECT_EQ(*key, reference.pictures[path].key);
            }
            window.removeListEntry(*key);
            forgotten.push_back(*key);
            reference.pictures.erase(path);
        } else if (operation < 85) {
            // A folder renamed: every picture in it follows, keeping its place in the queue.
            const std::u16string folder =
                root + u"/f" + QString::number(random() % 7).toStdU16String();
            const std::u16string moved = root + u"/g" + QString::number(++renames).toStdU16String();
            std::error_code ignored;
            std::filesystem::rename(local(folder), local(moved), ignored);
            pictures.Move(folder, moved);
            std::vector<std::pair<std::u16string, ReferenceQueue::Picture>> renamed;
            for (auto found = reference.pictures.begin(); found != reference.pictures.end();) {
                if (found->first.starts_with(folder + u"/")) {
                    renamed.emplace_back(moved + found->first.substr(folder.size()), found->second);
                    found = reference.pictures.erase(found);
                } else {
                    ++found;
                }
            }
            for (auto& [path, picture] : renamed) {
                // Its list entry is made again under the new name, with a key of its own.
                if (picture.key != nullptr)
                    forgotten.push_back(picture.key);
                picture.key = nullptr;
                reference.pictures[path] = picture;
            }
        } else if (operation < 90) {
            pictures.CheckHeldBack(false);
            clock.advance(PendingPictures::longestHeldBackDelay);
            for (auto& [path, picture] : reference.pictures)
                picture.heldBack = false;
        } else {
            EXPECT_EQ(pictures.HasReady(), !reference.next().empty());
        }
        ASSERT_EQ(pictures.Count(), reference.pictures.size());
        if (step % 200 == 0) {
            SCOPED_TRACE(step);
            std::vector<std::u16string> expected;
            for (const auto& [path, picture] : reference.pictures)
                expected.push_back(path);
            EXPECT_EQ(listed(), expected);
            for (const auto& [path, picture] : reference.pictures) {
                EXPECT_TRUE(pictures.Contains(path));
                if (picture.key != nullptr) {
                    EXPECT_TRUE(pictures.HasKey(picture.key));
                }
            }
            for (const PublishingWindow::ListKey key : forgotten)
                EXPECT_FALSE(pictures.HasKey(key));
        }
    }
}

} // namespace

namespace {

// A picture written again while it is sent in pieces: a piece that got through after the write
// belongs to the upload of the old bytes, whose address must never come back, not even after a
// restart, or the old bytes would be completed and the picture counted published.
TEST(PendingPicturesResumeTest, AnUploadsAddressNeverOutlivesTheBytesItWasMadeFor) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::filesystem::path base = QFile::encodeName(folder.path()).toStdString();
    const std::filesystem::path queueFile = base / "queue.sqlite";
    const std::u16string video = (base / "VID.mp4").u16string();
    std::ofstream(base / "VID.mp4", std::ios::binary) << std::string(1000, 'a');
    {
        FakePublishingWindow window;
        ManualClock clock;
        PublishingQueue stored{queueFile, [](PublishingQueue::LoadResult) {}};
        PendingPictures pictures{&window, stored, clock.factory(), [] {}};
        const SharedPath shared(video);
        pictures.Add(shared, window.addListEntry(shared), *IdentityOf(video));
        stored.Flush();
        std::optional<publishing::UploadSession::Picture> handed = pictures.TakeNext();
        ASSERT_TRUE(handed.has_value());
        ASSERT_EQ(handed->path, video);
        const auto before = *IdentityOf(video);
        EXPECT_EQ(handed->resume.file, (publishing::FileState{before.size, before.modifiedNs}));
        // The session writes down where its upload stands as the controller has it do, and the
        // worker's reports are made here, as the worker makes them.
        publishing::UploadSession::Handlers handlers;
        handlers.resumed = [&](std::int64_t sequence, const publishing::Resume& resume) {
            stored.SetResume(sequence, resume.url, resume.offset);
        };
        publishing::UploadSession session(std::move(*handed), handlers);
        session.OnUploadCreated("http://127.0.0.1:8080/files/1");

        std::ofstream(base / "VID.mp4", std::ios::binary) << std::string(2000, 'b');
        const auto after = *IdentityOf(video);
        // As the controller hears of the write: the session first, then the queue.
        session.FileWritten({after.size, after.modifiedNs});
        ASSERT_TRUE(pictures.WrittenWhileQueued(video, IdentityOf(video), true));
        session.OnPieceSent(1000, 1000);
        // The try fails; the picture keeps what its session says.
        session.OnUploadFinished(-1, {});
        ASSERT_TRUE(session.Ended().has_value());
        pictures.SetResume(session.Ended()->resume);
        // Nor does the queue take the old bytes' address back from anyone.
        pictures.SetResume(
            {"http://127.0.0.1:8080/files/1", 1000, {before.size, before.modifiedNs}});
        pictures.FinishCurrent(true, false, {});
    }

    std::promise<PublishingQueue::LoadResult> loaded;
    PublishingQueue again{queueFile,
                          [&](PublishingQueue::LoadResult result) { loaded.set_value(result); }};
    std::future<PublishingQueue::LoadResult> result = loaded.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const PublishingQueue::LoadResult read = result.get();
    ASSERT_EQ(read.pictures.size(), 1u);
    EXPECT_EQ(read.pictures[0].resumeUrl, "") << "the old bytes' upload came back";
    EXPECT_EQ(read.pictures[0].file.size, 2000);
}

} // namespace
