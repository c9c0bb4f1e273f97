#include "CPictureWatcher.h"
#include "FakeWatcherClock.h"
#include "FileClock.h"
#include "PublishingFixture.h"
#include "PublishingQueue.h"
#include "QueueStore.h"

namespace fs = std::filesystem;

namespace {

using queue::QueueStore;

void write(const fs::path& path, const std::string& content = "picture") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The controller and the watcher over a queue file in the test's state folder, stopped and
// started again as the program is, the watcher with a clock of the test's own and its wall
// clock set by the test.
class CatchUpTest : public PublishingControllerTest {
protected:
    void TearDown() override { crash(); }

    // Starts as the program does: the watcher watches the folder, then catches up.
    void start(OperatingMode mode) {
        window = FakePublishingWindow();
        controller = makeController(queueFile);
        controller->SetMode(mode);
        PictureWatcherOptions options;
        options.clock = &ticks;
        options.tree.watchLimit = watchLimit;
        options.tree.wallClock = [this] { return WallTime(wallMs); };
        options.tree.beforeWatch = [this](const std::string& path) {
            if (beforeWatch)
                beforeWatch(path);
        };
        watcher.emplace(options);
        watcher->SetCatchUp(CatchUpThrough(controller->StoredQueue()));
        ASSERT_TRUE(
            watcher->StartWatching(controller.get(), MSG_NEW_PICTURE, folder.u16string(), true));
        // The start's catch-up ends after its point is stored: a test that goes on before then
        // would race its end.
        ASSERT_TRUE(
            waitFor([this] { return !watcher->IsSettingUp() && !watcher->IsCatchingUp(); }));
    }

    // A clean stop: the watcher keeps how far it watched.
    void stop() {
        watcher.reset();
        controller.reset();
    }

    // The program killed: nothing more is kept.
    void crash() {
        if (watcher)
            watcher->SetCatchUp({});
        watcher.reset();
        controller.reset();
    }

    std::optional<std::int64_t> storedPoint() const {
        const auto store = QueueStore::open(queueFile);
        return store != nullptr ? store->watchPoint() : std::nullopt;
    }

    // Waits until the watcher holds these files (relative to the folder), then lets them settle.
    void expectFound(const std::vector<std::string>& names) {
        std::vector<std::u16string> expected;
        for (const std::string& name : names)
            expected.push_back(at(name));
        std::sort(expected.begin(), expected.end());
        const auto waiting = [&] {
            std::vector<std::u16string> paths = watcher->WaitingPaths();
            std::sort(paths.begin(), paths.end());
            return paths;
        };
        ASSERT_TRUE(waitFor([&] { return waiting() == expected; }))
            << "holding " << waiting().size() << " files";
        ticks.advance(1000);
    }

    std::vector<std::u16string> sorted(std::vector<std::u16string> paths) const {
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    fs::path queueFile = QueueStore::defaultPath();
    fs::path scratch = folder.parent_path();
    FakeWatcherClock ticks;
    std::size_t watchLimit = 0;
    std::int64_t wallMs = PointAfterEverythingSoFar(scratch);
    // Runs as the watch set-up reaches each folder, before the folder's watch.
    std::function<void(const std::string& folder)> beforeWatch;
    std::optional<CPictureWatcher> watcher;
};

TEST_F(CatchUpTest, TheFirstStartPublishesNothingOldAndTheNextCatchesUpOnceOnly) {
    write(folder / "old.jpg");
    write(folder / "Trip/old.mp4");
    write(folder / "retouched.jpg");
    wallMs = PointAfterEverythingSoFar(scratch);
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    // Something new now: the watcher reports it, and it shows that the old ones were not found.
    write(folder / "live.jpg");
    expectFound({"live.jpg"});
    EXPECT_EQ(window.listed(), std::vector{at("live.jpg")});
    stop();

    // While the program is stopped: new pictures, an old one renamed, one retouched, a note.
    write(folder / "new.jpg");
    write(folder / "Trip/Day 2/new.MP4");
    write(folder / "notes.txt");
    fs::rename(folder / "old.jpg", folder / "old renamed.jpg");
    write(folder / "retouched.jpg", "retouched");

    start(Silent);
    // The one queued already is left out: it is not queued again.
    expectFound({"new.jpg", "Trip/Day 2/new.MP4"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 3; }));
    EXPECT_EQ(sorted(window.listed()),
              sorted({at("live.jpg"), at("new.jpg"), at("Trip/Day 2/new.MP4")}));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles().size(), 3u);
    // Killed now: the point kept is from before the pictures published.
    crash();

    write(folder / "after the crash.jpg");
    start(Silent);
    // Found in the same slice as the published ones, which are left out.
    expectFound({"after the crash.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    EXPECT_EQ(window.listed(), std::vector{at("after the crash.jpg")});
}

// A picture left queued by a crash was born after the point kept, as the scan sees it; but it
// is the queue's already. Found too, it would settle for its second meanwhile published from
// the queue, and then come as new and go out once more.
TEST_F(CatchUpTest, APictureLeftQueuedByACrashIsPublishedOnceAfterTheStart) {
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    write(folder / "queued.jpg");
    expectFound({"queued.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    crash();

    start(Silent);
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"queued.jpg"});
    // Whatever the watcher holds settles and is reported.
    ticks.advance(1000);
    ASSERT_TRUE(waitFor([this] { return watcher->WaitingPaths().empty(); }));
    EXPECT_TRUE(window.listed().empty()) << "queued again after it was published";
}

// "Don't send these photos" holds after a crash: the catch-up does not bring it back.
TEST_F(CatchUpTest, APictureTakenOffIsNotOfferedAgainAfterACrash) {
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    write(folder / "unwanted.jpg");
    expectFound({"unwanted.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    controller->Dequeue(at("unwanted.jpg"));
    ASSERT_TRUE(window.listed().empty());
    crash();

    write(folder / "later.jpg");
    start(Silent);
    expectFound({"later.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed() == std::vector{at("later.jpg")}; }));
}

TEST_F(CatchUpTest, APictureStillSettlingWhenTheProgramStopsIsFoundAtTheNextStart) {
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    write(folder / "settling.jpg");
    ASSERT_TRUE(waitFor([this] { return watcher->WaitingPaths().size() == 1; }));
    // Stopped a while later by the wall clock, before its second was up.
    wallMs = PointAfterEverythingSoFar(scratch) + 60'000;
    stop();

    start(Silent);
    expectFound({"settling.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    EXPECT_EQ(window.listed(), std::vector{at("settling.jpg")});
}

TEST_F(CatchUpTest, InAskMeModeEachPictureMadeWhileStoppedIsAskedAboutAndANoIsKept) {
    start(AskMe);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    stop();
    write(folder / "declined.jpg");
    write(folder / "wanted.jpg");

    start(AskMe);
    expectFound({"declined.jpg", "wanted.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.asked.size() == 2; }));
    EXPECT_EQ(sorted(window.asked), sorted({at("declined.jpg"), at("wanted.jpg")}));
    EXPECT_TRUE(window.listed().empty());
    controller->OnAskAnswer(false, at("declined.jpg").c_str());
    controller->OnAskAnswer(true, at("wanted.jpg").c_str());
    EXPECT_EQ(window.listed(), std::vector{at("wanted.jpg")});
    crash();

    // Neither the declined one nor the queued one is asked about again.
    write(folder / "later.jpg");
    start(AskMe);
    expectFound({"later.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.asked.size() == 1; }));
    EXPECT_EQ(window.asked, std::vector{at("later.jpg")});
}

// The watcher reported the pictures and the user has not answered yet when the program stops:
// the point kept stays before them, and the next start asks about them again, once each, in
// their order. Once they are answered the point moves on.
TEST_F(CatchUpTest, AQuestionOpenAtTheStopIsAskedAgainAndThePointKeptDoesNotPassIt) {
    start(AskMe);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    const std::int64_t before = wallMs;
    write(folder / "first.jpg");
    expectFound({"first.jpg"});
    write(folder / "second.jpg");
    expectFound({"second.jpg"});
    const std::vector asked{at("first.jpg"), at("second.jpg")};
    ASSERT_EQ(window.asked, asked);
    // Stopped cleanly a minute later, the questions still open.
    wallMs = PointAfterEverythingSoFar(scratch) + 60'000;
    stop();
    EXPECT_EQ(storedPoint(), before);

    wallMs += 60'000;
    start(AskMe);
    ASSERT_TRUE(waitFor([&] { return window.asked.size() == 2; }));
    EXPECT_EQ(window.asked, asked);
    // Whatever the start's catch-up found settles: nothing is asked twice.
    ticks.advance(1000);
    ASSERT_TRUE(waitFor([this] { return watcher->WaitingPaths().empty(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.asked, asked);
    controller->OnAskAnswer(true, at("first.jpg").c_str());
    controller->OnAskAnswer(false, at("second.jpg").c_str());
    EXPECT_EQ(window.listed(), std::vector{at("first.jpg")});
    wallMs += 60'000;
    stop();
    EXPECT_GT(storedPoint(), before) << "nothing is left to ask";

    start(AskMe);
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    EXPECT_TRUE(window.asked.empty());
}

TEST_F(CatchUpTest, APictureInAFolderLeftUnwatchedAtTheLimitIsFoundByThePeriodicScan) {
    for (const char* name : {"A", "B", "C"})
        fs::create_directories(folder / name / "Inner");
    watchLimit = 4;
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    const std::int64_t firstPoint = wallMs;
    // Some folder is left unwatched; a picture is put in each.
    for (const char* name : {"A", "B", "C"})
        write(folder / name / "Inner" / "new.jpg");
    wallMs = PointAfterEverythingSoFar(scratch);
    ticks.advance(CPictureWatcher::refreshMilliseconds);
    expectFound({"A/Inner/new.jpg", "B/Inner/new.jpg", "C/Inner/new.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 3; }));
    // Once they are queued, the watch is complete up to where the last scan began.
    ticks.advance(CPictureWatcher::refreshMilliseconds);
    ASSERT_TRUE(waitFor([&] { return storedPoint() == wallMs; }));
    EXPECT_GT(wallMs, firstPoint);
}

TEST_F(CatchUpTest, AfterTheKernelDroppedEventsTheScanFindsWhatWasBornMeanwhileOnly) {
    write(folder / "old.jpg");
    wallMs = PointAfterEverythingSoFar(scratch);
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    const std::int64_t complete = wallMs;

    // More events than the kernel queues while the event loop does not run: some are lost.
    const std::size_t queued = [] {
        std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
        std::size_t events = 16384;
        limit >> events;
        return events;
    }();
    for (std::size_t file = 0; file < queued / 3 + 100; ++file) {
        const fs::path flood = folder / ("flood-" + std::to_string(file) + ".tmp");
        write(flood);
        fs::remove(flood);
    }
    write(folder / "Trip/born meanwhile.jpg");
    fs::rename(folder / "old.jpg", folder / "old renamed meanwhile.jpg");
    wallMs = PointAfterEverythingSoFar(scratch);
    // The time comes to keep the point while the kernel still holds the unread events: the
    // watch is not known complete up to now, so the overflow's scan still starts from before.
    ticks.advance(CPictureWatcher::refreshMilliseconds);

    // Found by birth time: the renamed one is not news.
    expectFound({"Trip/born meanwhile.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    EXPECT_EQ(window.listed(), std::vector{at("Trip/born meanwhile.jpg")});
    // The watch is complete again once the scan has ended: the point moves on with the time.
    wallMs = complete + 5'000;
    ticks.advance(CPictureWatcher::refreshMilliseconds);
    ASSERT_TRUE(waitFor([&] { return storedPoint() > complete; }));
    EXPECT_GE(*storedPoint(), wallMs - 1'000);
}

// The folders are watched one after another at the start: a picture made in one before its
// watch is seen by no event, and the start's catch-up may have read that folder already.
TEST_F(CatchUpTest, APictureMadeInAFolderNotWatchedYetAtTheStartIsFound) {
    fs::create_directories(folder / "Trip/Day 1");
    const fs::path madeDuringSetUp = folder / "Trip/made during set-up.jpg";
    beforeWatch = [&](const std::string& path) {
        if (path == (folder / "Trip").string() && !fs::exists(madeDuringSetUp))
            write(madeDuringSetUp);
    };
    start(Silent);
    ASSERT_TRUE(fs::exists(madeDuringSetUp));
    expectFound({"Trip/made during set-up.jpg"});
    ASSERT_TRUE(waitFor([this] { return window.listed().size() == 1; }));
    EXPECT_EQ(window.listed(), std::vector{at("Trip/made during set-up.jpg")});
}

// The queue sends the picture that has waited longest first; those a catch-up finds have
// waited since they were made, whatever folder or name they have.
TEST_F(CatchUpTest, PicturesMadeWhileStoppedAreQueuedOldestFirst) {
    start(Silent);
    ASSERT_TRUE(waitFor([this] { return storedPoint() == wallMs; }));
    stop();

    // Made in turns between folders, against the order of their names, each in a tick of the
    // file clock of its own: no order of reading the folders gives this one.
    const std::vector<std::string> made = {"b.jpg",      "Trip/z.jpg",       "a.jpg",
                                           "Trip/a.jpg", "Trip/Day 2/m.mp4", "Trip/y.jpg",
                                           "c.jpg",      "Trip/Day 2/k.jpg"};
    for (const std::string& name : made) {
        write(folder / name);
        FileClockAfterEverythingSoFar(scratch);
    }
    start(Silent);
    expectFound(made);
    ASSERT_TRUE(waitFor([&] { return window.listed().size() == made.size(); }));
    std::vector<std::u16string> oldestFirst;
    std::vector<std::string> namesOldestFirst;
    for (const std::string& name : made) {
        oldestFirst.push_back(at(name));
        namesOldestFirst.push_back(fs::path(name).filename().string());
    }
    EXPECT_EQ(window.listed(), oldestFirst);
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), namesOldestFirst);
}

} // namespace
