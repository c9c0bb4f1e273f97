/*
 * Tests how the publishing controller copes when queued files change on disk while they wait:
 * renames reported by the picture watcher or found by file identity, deletions, files that cannot
 * be read, files written again, and a locked settings file. Each test drives the fixture's
 * controller with report(0x10) through the fake connection service and checks the window's list
 * and notices and what the loopback server received. The watcher runs on its own FakeWatcherClock,
 * so files settle only when that clock is advanced. The controller's retry and rewrite waits run
 * on the fixture's ManualClock, which the tests advance step by step.
 */
#include "CPictureWatcher.h"
#include "FakeWatcherClock.h"
#include "HiveLock.h"
#include "PublishingFixture.h"

#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// The files of a queue that the service is not reachable for, changed on disk while they wait.
using PublishingFilesTest = PublishingControllerTest;

// The watcher follows the files while they settle and tells the controller of renames made
// while they wait; the service is down (no connection yet) until every rename has been made.
struct RenameCase {
    const char* name;
    // An entry ending in '/' only creates its folder, because the loop skips the picture for it.
    std::vector<std::string> before;  // files there before the watch starts (folders made too)
    std::vector<std::string> created; // files that arrive, in order
    bool renameWhileSettling;         // the rename comes before the files have settled
    std::string from;
    std::string to;
    // Must be in sorted order: the test sorts the listed paths and the uploads before comparing,
    // but not this list.
    std::vector<std::string> published; // the names published, each once
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const RenameCase& test, std::ostream* out) {
    *out << test.name;
}

class RenameWhileWaitingTest : public PublishingFilesTest,
                               public testing::WithParamInterface<RenameCase> {};

TEST_P(RenameWhileWaitingTest, PublishesTheNewNameOnceByteForByte) {
    const RenameCase& test = GetParam();
    for (const std::string& name : test.before) {
        // For "Album/" the parent path is the Album folder itself, so the folder is created even
        // though no file is written.
        fs::create_directories((folder / name).parent_path());
        if (!name.ends_with('/'))
            picture(name);
    }
    FakeWatcherClock watcherClock;
    PictureWatcherOptions watcherOptions;
    watcherOptions.clock = &watcherClock;
    CPictureWatcher watcher(watcherOptions);
    ASSERT_TRUE(watcher.StartWatching(controller.get(), MSG_NEW_PICTURE, folder.u16string()));
    // Waits for setup to finish first, so the files created below arrive as watcher events rather
    // than as part of the initial scan.
    ASSERT_TRUE(waitFor([&] { return !watcher.IsSettingUp(); }));

    for (const std::string& name : test.created) {
        fs::create_directories((folder / name).parent_path());
        // Sizes differ by name length ("New/a.jpg" gives 3009 bytes), and picture() repeats the
        // name as content, so each upload's bytes identify its file.
        picture(name, 3000 + name.size());
    }
    const auto rename = [&] { fs::rename(folder / test.from, folder / test.to); };
    // Renaming here lands before settling, so the watcher must carry the waiting path over to the
    // new name.
    if (test.renameWhileSettling)
        rename();
    // The count stays equal to the created files even after a rename while settling: a rename
    // moves an entry but does not add one.
    ASSERT_TRUE(waitFor([&] { return watcher.WaitingPaths().size() == test.created.size(); }));
    // Only this advance of the watcher's fake clock lets the waiting files settle and reach the
    // controller.
    watcherClock.advance(1000);
    ASSERT_TRUE(waitFor([&] { return window.listed().size() == test.created.size(); }));
    if (!test.renameWhileSettling)
        rename();

    std::vector<std::u16string> expected;
    for (const std::string& name : test.published)
        expected.push_back(at(name));
    ASSERT_TRUE(waitFor([&] {
        std::vector<std::u16string> listed = window.listed();
        std::sort(listed.begin(), listed.end());
        return listed == expected;
    })) << "the queue follows the rename";

    // The service comes back.
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    std::vector<std::pair<std::string, std::string>> sent = uploads();
    std::sort(sent.begin(), sent.end());
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const std::string& name : test.published)
        wanted.emplace_back(fs::path(name).filename().string(), contentOf(folder / name));
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(sent, wanted);
    // No notices means no renamed file was reported as gone.
    EXPECT_TRUE(window.notices.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Renames, RenameWhileWaitingTest,
    testing::Values(
        RenameCase{
            "FileRenamed", {}, {"IMG_0001.jpg"}, false, "IMG_0001.jpg", "Beach.jpg", {"Beach.jpg"}},
        RenameCase{"MovedToAnotherWatchedFolder",
                   {"Album/"},
                   {"Camera/IMG_0002.jpg"},
                   false,
                   "Camera/IMG_0002.jpg",
                   "Album/IMG_0002.jpg",
                   {"Album/IMG_0002.jpg"}},
        RenameCase{"FolderAboveRenamed",
                   {"Trip/Day 1/"},
                   {"Trip/Day 1/IMG_0003.jpg"},
                   false,
                   "Trip",
                   "Holiday",
                   {"Holiday/Day 1/IMG_0003.jpg"}},
        RenameCase{"RenamedWhileSettling",
                   {},
                   {"IMG_0004.jpg"},
                   true,
                   "IMG_0004.jpg",
                   "Sunset.jpg",
                   {"Sunset.jpg"}},
        RenameCase{"NewFolderRenamedRightAfterTheCopy",
                   {},
                   {"New/a.jpg", "New/b.jpg", "New/c.jpg"},
                   true,
                   "New",
                   "Trip",
                   {"Trip/a.jpg", "Trip/b.jpg", "Trip/c.jpg"}}),
    [](const testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

TEST_F(PublishingFilesTest, AWaitingPictureDeletedLeavesTheListWithALineAndIsNeverSent) {
    FakeWatcherClock watcherClock;
    PictureWatcherOptions watcherOptions;
    watcherOptions.clock = &watcherClock;
    CPictureWatcher watcher(watcherOptions);
    ASSERT_TRUE(watcher.StartWatching(controller.get(), MSG_NEW_PICTURE, folder.u16string()));
    ASSERT_TRUE(waitFor([&] { return !watcher.IsSettingUp(); }));
    picture("gone.jpg");
    const std::u16string kept = picture("kept.jpg");
    ASSERT_TRUE(waitFor([&] { return watcher.WaitingPaths().size() == 2; }));
    watcherClock.advance(1000);
    ASSERT_TRUE(waitFor([&] { return window.listed().size() == 2; }));

    fs::remove(folder / "gone.jpg");
    // This passes before report(0x10) is ever called, so the entry leaves when the file is
    // deleted, not when the upload reaches it.
    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{kept}; }))
        << "it leaves when it is deleted, not when its turn comes";
    EXPECT_EQ(window.notices,
              std::vector{QStringLiteral("gone.jpg: not published, the file is gone")});

    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"kept.jpg"});
}

// Picked by hand, or with the watcher stopped: no event tells of a rename.
TEST_F(PublishingFilesTest, APictureRenamedWhereNoEventCanComeIsFoundByItsIdentity) {
    // Enqueued directly with no watcher running, so the rename that follows comes with no event,
    // and the file has to be found by its identity.
    const std::u16string picked = picture("IMG_0001.jpg", 5000);
    controller->Enqueue(picked);
    fs::rename(folder / "IMG_0001.jpg", folder / "Beach.jpg");
    report(0x10);

    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{at("Beach.jpg")}; }));
    ASSERT_TRUE(waitUntilIdle());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    // sentContent returns an empty string for a part that ends right before the skip part, so the
    // old name is sent empty before the new one.
    EXPECT_EQ(sent[0], std::make_pair(std::string("IMG_0001.jpg"), std::string()))
        << "the skipped upload";
    EXPECT_EQ(sent[1], std::make_pair(std::string("Beach.jpg"), contentOf(folder / "Beach.jpg")));
    EXPECT_TRUE(window.notices.empty());
}

TEST_F(PublishingFilesTest, AFileThatCannotBeReadWaitsBehindTheOthersAndIsTriedAgain) {
    // A FIFO cannot be read as a picture: its upload goes out as the skip part.
    ASSERT_EQ(::mkfifo((folder / "stuck.jpg").c_str(), 0600), 0);
    controller->Enqueue(at("stuck.jpg"));
    const std::u16string next = picture("next.jpg");
    controller->Enqueue(next);
    report(0x10);

    // The service said statusCode=0 to the skip part: not published, and not in the way.
    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{at("stuck.jpg")}; }));
    // Idle status together with a pending timer means the controller is waiting to retry, not
    // finished.
    ASSERT_TRUE(waitFor([&] { return window.status() == idle && clock.untilNext().has_value(); }));
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"stuck.jpg", "next.jpg"}));
    ASSERT_FALSE(window.notices.empty());
    EXPECT_EQ(window.notices.back(),
              QStringLiteral(
                  "stuck.jpg: not published yet (not a regular file); it will be tried again"));
    EXPECT_EQ(window.entryState(at("stuck.jpg")),
              (PictureState{PictureState::Kind::Unreadable, 0, {}, u"not a regular file"}));
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay);

    // Still unreadable at the next try: the wait doubles.
    clock.advance(PublishingController::firstRetryDelay);
    ASSERT_TRUE(waitFor([&] { return connections.requests.size() == 2; }));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return server.requests().size() == 3 && clock.untilNext(); }));
    // The second failure doubles the wait: with a first delay d the waits are d, then 2d.
    EXPECT_EQ(clock.untilNext(), 2 * PublishingController::firstRetryDelay);

    // Now a picture under that name: it goes out whole.
    fs::remove(folder / "stuck.jpg");
    // A regular 2000-byte file under the same name replaces the FIFO, so the next retry uploads
    // its full contents.
    picture("stuck.jpg", 2000);
    clock.advance(2 * PublishingController::firstRetryDelay);
    ASSERT_TRUE(waitFor([&] { return connections.requests.size() == 3; }));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(uploads().back(),
              std::make_pair(std::string("stuck.jpg"), contentOf(folder / "stuck.jpg")));
}

TEST_F(PublishingFilesTest, AFileThatCannotBeReadLeavesOnlyWhenItIsGone) {
    ASSERT_EQ(::mkfifo((folder / "stuck.jpg").c_str(), 0600), 0);
    controller->Enqueue(at("stuck.jpg"));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return window.status() == idle && clock.untilNext().has_value(); }));
    EXPECT_EQ(window.listed(), std::vector{at("stuck.jpg")});

    fs::remove(folder / "stuck.jpg");
    clock.advance(PublishingController::firstRetryDelay);
    ASSERT_TRUE(waitFor([&] { return connections.requests.size() == 2; }));
    report(0x10);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(window.notices.back(), QStringLiteral("stuck.jpg: not published, the file is gone"));
    // Only two requests reach the server in total, and the vanished file ends with a notice
    // instead of another retry.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PublishingFilesTest, APictureWrittenAgainIsSentWithItsFinalBytes) {
    const fs::path file = folder / "a.jpg";
    const std::string first(100'000, 'a');
    const std::string rest(50'000, 'b');
    const auto append = [&](const std::string& bytes) {
        // Each append is followed by OnPictureWritten, which is how the controller learns of the
        // write; the first append happens before the file is queued.
        std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
        controller->OnPictureWritten(file.u16string());
    };
    append(first);

    // Written again while it waits: the upload reads what is there when its turn comes.
    controller->Enqueue(file.u16string());
    append(rest);
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(uploads().size(), 1u);
    // 100000 'a' plus 50000 'b' bytes: the upload reads the file when its turn comes, not when it
    // was queued.
    EXPECT_EQ(uploads().back().second, first + rest);

    // Written again within a minute after it was published: published again, whole.
    clock.advance(PublishingController::rewriteWindow - 1ms);
    append(rest);
    // Checked without waiting, so the write just inside rewriteWindow must request a connection at
    // once.
    ASSERT_EQ(connections.requests.size(), 2u);
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(uploads().size(), 2u);
    EXPECT_EQ(uploads().back().second, first + rest + rest);

    // Later than that, it is an old picture edited: not published again.
    clock.advance(PublishingController::rewriteWindow + 1ms);
    append(rest);
    EXPECT_TRUE(window.listed().empty());
    EXPECT_EQ(connections.requests.size(), 2u);
}

TEST_F(PublishingFilesTest, AWriteReadLateThatChangedNothingSendsNothingAgain) {
    LoopbackHttpServer::Behaviour held;
    // Holding the server's answer keeps the upload in flight while the write events arrive.
    held.holdAnswer = true;
    server.setBehaviour(held);
    // The close of the copy that made the picture, its event read only after it was queued.
    const std::u16string photo = picture("a.jpg", 1000);
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    // Nothing changed on disk, so neither this event nor the one after idle may trigger a second
    // upload or connection.
    controller->OnPictureWritten(photo);
    server.releaseAnswers();
    ASSERT_TRUE(waitUntilIdle());
    controller->OnPictureWritten(photo);

    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_TRUE(window.listed().empty());
    EXPECT_EQ(connections.requests.size(), 1u);
}

TEST_F(PublishingFilesTest, APictureWrittenAgainWhileItIsSentGoesAgain) {
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    const std::u16string photo = picture("a.jpg", 1000);
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(1, 20s));

    // 500 bytes are appended while the held upload is in flight, so the second upload must carry
    // all 1500 bytes.
    std::ofstream(folder / "a.jpg", std::ios::binary | std::ios::app) << std::string(500, 'z');
    controller->OnPictureWritten(photo);
    server.releaseAnswers();

    ASSERT_TRUE(waitUntilIdle());
    const auto sent = uploads();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second.size(), 1000u);
    EXPECT_EQ(sent[1].second, contentOf(folder / "a.jpg"));
}

TEST_F(PublishingFilesTest, ASettingsFileBusyAtUploadStartIsWaitedForWithTheRetryWait) {
    // The exclusive lock is held until release(), so the settings store cannot read the file in
    // the meantime.
    HiveLock lock(settings.hivePath(), HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());
    // Nothing read from it yet in this run.
    settings.reload();
    ASSERT_FALSE(settings.readable());
    // The controller is rebuilt so that it starts with settings that have not been read yet, then
    // set to Silent mode as in the fixture's SetUp.
    controller = makeController();
    controller->SetMode(Silent);

    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay)
        << "no account is not what a busy file means";
    EXPECT_TRUE(server.requests().empty());

    lock.release();
    clock.advance(PublishingController::firstRetryDelay);
    // No new picture is enqueued after the lock is released, so only the retry timer can trigger
    // this upload.
    ASSERT_TRUE(waitUntilIdle()) << "published without a new picture arriving";
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"a.jpg"});
}

TEST_F(PublishingFilesTest, ASettingsFileBusyLaterKeepsTheCredentialsItHad) {
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());

    HiveLock lock(settings.hivePath(), HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());
    controller->Enqueue(picture("b.jpg"));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    const auto requests = server.requests();
    // T-1 is the terminal id stored in the fixture's SetUp, so the request sent while the file is
    // locked still uses the credentials read earlier.
    EXPECT_NE(requests.back().body.find("TerminalId=T-1\r\n"), std::string::npos);
}

} // namespace
