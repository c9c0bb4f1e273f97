/*
 * Tests CPictureWatcher against a real temporary home folder, a fake clock and an Owner object
 * that stands in for the main window. Each test changes files with ordinary filesystem calls and
 * spins the Qt event loop until the watcher's waiting list matches. It then advances the fake
 * clock to make the held files come due and checks what the Owner was sent. Because the fake clock
 * never moves on its own, every file written while the loop spins waits from the same tick. The
 * fixture fields that shape the watcher are read through options(), so a test sets them before it
 * builds the watcher.
 */
#include "CPictureWatcher.h"

#include "FakeWatcherClock.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "TemporaryEnvironment.h"
#include "TemporaryFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One MSG_NEW_PICTURE as received: the path it carried and the fake clock's counter at that
// moment, so a test can measure the delay from a file's creation to its report.
struct Report {
    std::u16string path;
    std::uint32_t tick;
};

// The main window as far as the watcher is concerned: records every report and the clock's
// counter at that moment.
class Owner final : public QObject {
public:
    // Only a reference is kept; the fixture declares the clock before the Owner, so the clock is
    // built first and destroyed last.
    explicit Owner(FakeWatcherClock& clock) : clock(clock) {}

    // In the order the events arrived, which tests compare against the order the files were
    // written in.
    std::vector<Report> reports;
    // Runs after each report has been recorded, so a test can act from inside the handler, for
    // example by stopping the watcher.
    std::function<void()> onReport;
    // What else it heard, as "moved <old> > <new>", "gone <path>" or "written <path>".
    std::vector<std::u16string> news;
    // The problems it was told of, for the user.
    std::vector<QString> problems;

protected:
    // Only ProgramEvent messages are handled here. Any other event goes to QObject::event, so the
    // Owner still behaves as an ordinary QObject.
    bool event(QEvent* event) override {
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr)
            return QObject::event(event);
        // Treats a payload word as a pointer to a zero-terminated UTF-16 string and copies it into
        // a std::u16string while the event is being handled.
        const auto text = [](std::intptr_t value) {
            return std::u16string(reinterpret_cast<const char16_t*>(value));
        };
        // A move carries the old path in first() and the new one in second(). Gone, written and
        // problem messages carry their path in second() only.
        switch (message->message()) {
        case MSG_PATH_MOVED:
            news.push_back(u"moved " + text(message->first()) + u" > " + text(message->second()));
            return true;
        case MSG_PATH_GONE:
            news.push_back(u"gone " + text(message->second()));
            return true;
        case MSG_PICTURE_WRITTEN:
            news.push_back(u"written " + text(message->second()));
            return true;
        case MSG_WATCHER_PROBLEM:
            problems.push_back(QString::fromStdU16String(text(message->second())));
            return true;
        // Breaks out of the switch instead of returning, so a new-picture report gets the checks
        // and recording after it.
        case MSG_NEW_PICTURE:
            break;
        default:
            return QObject::event(event);
        }
        // A new-picture report is expected to leave its first word at zero and carry the path in
        // the second.
        EXPECT_EQ(message->first(), 0);
        // The u16string built from the pointer is the copy that outlives the event; clock.now
        // stamps the fake time of arrival.
        reports.push_back({reinterpret_cast<const char16_t*>(message->second()), clock.now});
        // Called only after the report is stored, so a handler that stops the watcher still leaves
        // this report counted.
        if (onReport)
            onReport();
        return true;
    }

private:
    FakeWatcherClock& clock;
};

// The temporary stream is closed at the end of this statement, so the file is complete and closed
// before the next line runs.
void writeFile(const fs::path& path, const std::string& content = "picture") {
    std::ofstream(path) << content;
}

class CPictureWatcherTest : public testing::Test {
protected:
    // The folder member is initialised before home, and both before this body, because of their
    // declaration order.
    CPictureWatcherTest() { fs::create_directory(home); }

    // Builds fresh options on each call. The clock pointer, leasesAllowed and watchLimit are
    // copied now, while openInstance reads instancesLeft and watchesRefused each time it runs. A
    // test can therefore change those two after the watcher exists.
    PictureWatcherOptions options() {
        PictureWatcherOptions result;
        result.clock = &clock;
        result.leasesAllowed = leasesAllowed;
        result.tree.watchLimit = watchLimit;
        result.tree.openInstance = [this]() -> int {
            // Imitates the per-user instance limit being reached: -1 with EMFILE in errno, as
            // inotify_init1 reports it.
            if (!instancesLeft) {
                errno = EMFILE;
                return -1;
            }
            // A descriptor that is no inotify instance: every watch on it is refused (EINVAL),
            // as the kernel refuses the folder's own watch in other ways.
            if (watchesRefused)
                return eventfd(0, EFD_CLOEXEC);
            // A real inotify instance, non-blocking and closed on exec.
            return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        };
        return result;
    }

    // Builds the watcher from the current fields, starts it on home and waits until IsSettingUp is
    // false, so the files a test writes next arrive after setup has finished.
    void start() {
        watcher.emplace(options());
        ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string()));
        ASSERT_TRUE(spinUntil([this] { return !watcher->IsSettingUp(); }));
    }

    // Runs the event loop until the condition holds; false after a generous bound.
    static bool spinUntil(const std::function<bool()>& condition) {
        // Ten seconds of real time; the fake clock does not take part in this bound.
        const QDeadlineTimer deadline(10'000);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            // WaitForMoreEvents blocks for up to 50 ms until something arrives, so the loop sleeps
            // instead of spinning. The condition is checked again after each wake.
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return true;
    }

    // Waits until the watcher has seen exactly these files (relative to home) and holds them.
    void expectWaiting(const std::vector<std::string>& names) {
        // Full paths in the given order; the comparison with WaitingPaths is order-sensitive, so
        // it also checks the order of arrival.
        std::vector<std::u16string> expected;
        for (const std::string& name : names)
            expected.push_back(path(name));
        EXPECT_TRUE(spinUntil([&] { return watcher->WaitingPaths() == expected; }))
            << "waiting for " << names.size() << " files, holding "
            << watcher->WaitingPaths().size();
    }

    // The same full UTF-16 form as the paths the watcher reports and holds.
    std::u16string path(const std::string& name) const { return (home / name).u16string(); }

    // Paths only, in the order reported.
    std::vector<std::u16string> reportedPaths() const {
        std::vector<std::u16string> paths;
        for (const Report& report : owner.reports)
            paths.push_back(report.path);
        return paths;
    }

    // The declaration order matters. The folder comes before home, which is built from it, and the
    // clock before the Owner that refers to it. The watcher is last, so it is destroyed first,
    // while the Owner and the clock it points to still exist.
    TemporaryEnvironment environment;
    TemporaryFolder folder;
    const fs::path home = folder.path() / "home";
    FakeWatcherClock clock;
    Owner owner{clock};
    // Copied into the options when they are built.
    bool leasesAllowed = true;
    // Copied into the options when they are built; one test lowers it to 4 to run out of watches.
    std::size_t watchLimit = 0;
    // Read at each openInstance call; false makes every attempt fail with EMFILE.
    bool instancesLeft = true;
    // Read at each openInstance call; true hands out an eventfd that refuses every watch.
    bool watchesRefused = false;
    // Kept in an optional so each test can adjust the fields above before building the watcher.
    std::optional<CPictureWatcher> watcher;
};

TEST_F(CPictureWatcherTest, ReportsANewPictureOnceASecondAfterItAppears) {
    start();
    // Taken before the write, so the measured delay counts from the file's creation.
    const std::uint32_t created = clock.now;
    writeFile(home / "IMG_0001.JPG");
    expectWaiting({"IMG_0001.JPG"});

    // At 999 ms the file is still inside its second; 1 ms more makes it due, giving a delay of
    // exactly 1000.
    clock.advance(999);
    EXPECT_TRUE(owner.reports.empty());
    clock.advance(1);
    ASSERT_EQ(reportedPaths(), std::vector<std::u16string>{path("IMG_0001.JPG")});
    EXPECT_EQ(owner.reports[0].tick - created, 1000u);

    // Five further seconds must bring no second report, and the settle timer (timer 1) must have
    // stopped.
    clock.advance(5000);
    EXPECT_EQ(owner.reports.size(), 1u);
    EXPECT_FALSE(clock.isRunning(1)) << "the settle timer should stop with nothing to wait for";
}

TEST_F(CPictureWatcherTest, ReportsEachFileInArrivalOrderWithTheTimerSetForTheNextOne) {
    start();
    writeFile(home / "a.jpg");
    expectWaiting({"a.jpg"});
    // a waits from t and b from t+300. At t+1000 only a is due, and the timer is then re-armed for
    // the 300 ms b still has left.
    clock.advance(300);
    writeFile(home / "b.jpg");
    expectWaiting({"a.jpg", "b.jpg"});

    clock.advance(700);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("a.jpg")});
    EXPECT_EQ(clock.intervalOf(1), 300u);
    clock.advance(300);
    EXPECT_EQ(reportedPaths(), (std::vector<std::u16string>{path("a.jpg"), path("b.jpg")}));
}

// One rename scenario: the old and new names, whether the file was still settling, and whether the
// new name ends up reported.
struct RenameCase {
    const char* from;
    const char* to;
    bool fromIsNew; // created after the watch started, within the second before the rename
    bool reported;
};

class CPictureWatcherRenameTest : public CPictureWatcherTest,
                                  public testing::WithParamInterface<RenameCase> {};

// An existing file is written before start, so its creation is never seen; a new one is written
// after start and must be waiting first.
TEST_P(CPictureWatcherRenameTest, FollowsTheRenameRule) {
    const RenameCase& rename = GetParam();
    if (!rename.fromIsNew)
        writeFile(home / rename.from);
    start();
    if (rename.fromIsNew) {
        writeFile(home / rename.from);
        expectWaiting({rename.from});
    }

    fs::rename(home / rename.from, home / rename.to);
    // Events come in order: once the marker is seen, so was the rename.
    writeFile(home / "marker.jpg");
    // A file still settling follows its rename, in its place.
    std::vector<std::string> waiting;
    // A reported file waits under its new name ahead of the marker, keeping the place it held
    // before the rename.
    if (rename.reported)
        waiting.push_back(rename.to);
    waiting.push_back("marker.jpg");
    expectWaiting(waiting);

    // The fake clock did not move while the loop spun, so one 1000 ms step makes the renamed file
    // and the marker due together.
    clock.advance(1000);
    std::vector<std::u16string> expected;
    if (rename.reported)
        expected.push_back(path(rename.to));
    expected.push_back(path("marker.jpg"));
    EXPECT_EQ(reportedPaths(), expected);
    EXPECT_TRUE(watcher->WaitingPaths().empty());
}

// Worked cases: a.tmp becoming a.jpg is a new picture name and is reported, while a.jpg becoming
// b.jpg was already a picture and is not. A file still settling follows its rename unless the new
// name is no picture's. Any rename to a video ending is reported.
INSTANTIATE_TEST_SUITE_P(Renames, CPictureWatcherRenameTest,
                         testing::Values(RenameCase{"a.tmp", "a.jpg", false, true},
                                         RenameCase{"a.jpg", "b.jpg", false, false},
                                         // Renamed while it settles: reported under its new name,
                                         // or dropped when that name is no picture's.
                                         RenameCase{"a.jpg", "b.jpg", true, true},
                                         RenameCase{"a.jpg", "a.tmp", true, false},
                                         RenameCase{"a.tmp", "a.mp4", false, true},
                                         // Videos are added whatever their old name was.
                                         RenameCase{"a.avi", "b.3gp", false, true},
                                         RenameCase{"a.jpg", "b.mp4", false, true},
                                         RenameCase{"a.mp4", "b.JPG", false, true}));

TEST_F(CPictureWatcherTest, APictureCreatedAndDeletedWithinItsSecondIsNotReported) {
    start();
    // Both brief files are created and removed while the loop has not yet run, so the watcher sees
    // each creation followed by its deletion.
    writeFile(home / "brief.jpg");
    fs::remove(home / "brief.jpg");
    writeFile(home / "brief.avi");
    fs::remove(home / "brief.avi");
    writeFile(home / "marker.jpg");
    expectWaiting({"marker.jpg"});

    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("marker.jpg")});

    // With nothing left, the timer runs at most one more tick and then stops.
    writeFile(home / "gone.jpg");
    expectWaiting({"gone.jpg"});
    // The deletion empties the waiting list, yet the timer is expected to be running still.
    fs::remove(home / "gone.jpg");
    expectWaiting({});
    EXPECT_TRUE(clock.isRunning(1));
    // The tick that finds nothing waiting is the one that stops the timer; no report is added.
    clock.advance(1000);
    EXPECT_FALSE(clock.isRunning(1));
    EXPECT_EQ(owner.reports.size(), 1u);
}

TEST_F(CPictureWatcherTest, TwoCreationsOfOnePathStayTwoEntriesAndADeletionTakesTheOldest) {
    start();
    writeFile(home / "x.jpg");
    expectWaiting({"x.jpg"});
    // The first x.jpg waits from t. At t+500 another file is renamed over it, giving a second
    // entry for the same path.
    clock.advance(500);
    // Renamed over it: the kernel says nothing of the file replaced.
    writeFile(home / "x.tmp");
    fs::rename(home / "x.tmp", home / "x.jpg");
    expectWaiting({"x.jpg", "x.jpg"});

    // The deletion removes the entry from t. The new creation and the marker both wait from t+500,
    // beside the entry from the rename.
    fs::remove(home / "x.jpg");
    writeFile(home / "x.jpg");
    writeFile(home / "marker.jpg");
    expectWaiting({"x.jpg", "x.jpg", "marker.jpg"});

    // Had the deletion taken the newer entry, the one from the start would be reported now.
    clock.advance(500);
    EXPECT_TRUE(owner.reports.empty());
    // At t+1000 all three entries from t+500 come due together, in the order they arrived.
    clock.advance(500);
    EXPECT_EQ(reportedPaths(),
              (std::vector<std::u16string>{path("x.jpg"), path("x.jpg"), path("marker.jpg")}));
}

TEST_F(CPictureWatcherTest, IgnoresOtherEndingsAndNeedsNoDot) {
    start();
    // None of these count: .jpeg and .png are other endings, .wmv is not a video ending here, "jp"
    // is too short and ".jpg.tmp" ends differently.
    for (const char* name : {"a.jpeg", "b.png", "c.wmv", "jp", "d.jpg.tmp"})
        writeFile(home / name);
    // "photojpg" matches on its last three letters with no dot before them, and "clip.MP4" matches
    // regardless of letter case.
    writeFile(home / "photojpg");
    writeFile(home / "clip.MP4");
    expectWaiting({"photojpg", "clip.MP4"});

    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), (std::vector<std::u16string>{path("photojpg"), path("clip.MP4")}));
}

TEST_F(CPictureWatcherTest, ReportsNothingAfterStopWatching) {
    start();
    writeFile(home / "waiting.jpg");
    expectWaiting({"waiting.jpg"});

    EXPECT_TRUE(watcher->StopWatching());
    EXPECT_FALSE(watcher->IsWatching());
    writeFile(home / "later.jpg");
    // Lets the watcher read the event for later.jpg if it still had anything to read it with.
    QCoreApplication::processEvents();
    // Five seconds covers the held file's due time and more.
    clock.advance(5000);

    EXPECT_TRUE(owner.reports.empty());
    EXPECT_TRUE(watcher->WaitingPaths().empty());
    EXPECT_FALSE(clock.isRunning(1));
}

TEST_F(CPictureWatcherTest, AHandlerMayStopTheWatcherWhileItIsBeingTold) {
    start();
    writeFile(home / "first.jpg");
    writeFile(home / "second.jpg");
    expectWaiting({"first.jpg", "second.jpg"});
    // The handler stops the watcher while the first report is being delivered; both files are due
    // at the same tick.
    owner.onReport = [this] { watcher->StopWatching(); };

    clock.advance(1000);

    // The second file, due at the same moment, must not be reported once the watcher has stopped.
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("first.jpg")});
    EXPECT_FALSE(watcher->IsWatching());
    EXPECT_FALSE(clock.isRunning(1));
}

TEST_F(CPictureWatcherTest, StartWatchingRefusesAMissingWindowOrFolder) {
    // Built but never started, so each refused call below must leave it idle.
    watcher.emplace(options());
    writeFile(home / "file");
    // Refused in turn: no window, a folder that does not exist, a regular file instead of a
    // folder, and a path that cannot be converted to UTF-8.
    EXPECT_FALSE(watcher->StartWatching(nullptr, MSG_NEW_PICTURE, home.u16string()));
    EXPECT_FALSE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, (home / "missing").u16string()));
    EXPECT_FALSE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, (home / "file").u16string()));
    // A lone surrogate has no UTF-8 form; the folder it would turn into is some other one.
    EXPECT_FALSE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string() + u"\xD800"));
    EXPECT_FALSE(watcher->IsWatching());
}

TEST_F(CPictureWatcherTest, ReportsPicturesCopiedIntoABrandNewFolder) {
    start();
    // Both folders are new since the start; the picture inside must still be found and reported
    // with its path under both of them.
    fs::create_directories(home / "Album" / "Day 1");
    writeFile(home / "Album" / "Day 1" / "a.jpg");
    expectWaiting({"Album/Day 1/a.jpg"});

    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("Album/Day 1/a.jpg")});
}

TEST_F(CPictureWatcherTest, SkipsNamesThatAreNotValidUtf8) {
    start();
    // The replacement character would turn this name into one that names no file, or another.
    writeFile(home / "bad\xFF.jpg");
    writeFile(home / "marker.jpg");
    expectWaiting({"marker.jpg"});

    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("marker.jpg")});
}

TEST_F(CPictureWatcherTest, IgnoresAFifoOrAFolderNamedLikeAPicture) {
    start();
    // A FIFO named x.jpg is expected to be held like a picture at first, while the one named x.mp4
    // is not expected among the waiting files.
    ASSERT_EQ(mkfifo((home / "x.jpg").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((home / "x.mp4").c_str(), 0644), 0);
    writeFile(home / "marker.jpg");
    expectWaiting({"x.jpg", "marker.jpg"});
    fs::rename(home / "marker.jpg", home / "marker.tmp");
    // The folder is renamed to a picture's name and must not be taken for a picture.
    fs::create_directory(home / "album.tmp");
    fs::rename(home / "album.tmp", home / "album.jpg");
    writeFile(home / "real.jpg");
    // The marker, renamed to a name that is no picture's, is dropped at once.
    expectWaiting({"x.jpg", "real.jpg"});

    // Opening a FIFO for reading would block until a writer came; the probe must not.
    clock.advance(1000);
    // Only the regular file is reported; the FIFO named x.jpg leaves the waiting list without a
    // report.
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("real.jpg")});
    EXPECT_TRUE(watcher->WaitingPaths().empty());
}

TEST_F(CPictureWatcherTest, AVideoHeldOpenByAnotherProcessIsReportedOnlyAfterItIsClosed) {
    start();
    const fs::path video = home / "clip.mp4";
    // ready carries one byte from the child saying whether its write succeeded; closing release is
    // the parent's signal for the child to close the video.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child leaves with _exit, so the exit handlers of the test framework and of Qt, copied by
    // fork, do not run in it.
    if (writer == 0) {
        // The child: writes part of the video, keeps it open until told, then closes it.
        close(ready[0]);
        close(release[1]);
        const int file = open(video.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool wrote = file >= 0 && write(file, "frames", 6) == 6;
        char byte = wrote ? 'y' : 'n';
        // The read returns 0 when the parent closes release; only an error (a negative result)
        // makes the child fail.
        if (write(ready[1], &byte, 1) != 1 || read(release[0], &byte, 1) < 0)
            _exit(2);
        close(file);
        _exit(0);
    }
    // Each side closes the ends it does not use, so closing release[1] later is the last writer
    // and gives the child end-of-file.
    close(ready[1]);
    close(release[0]);
    char byte = 0;
    // Blocks until the child has written part of the video and still holds it open.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    expectWaiting({"clip.mp4"});

    // Ten seconds, far past the settling second, must still leave the open video waiting.
    clock.advance(10'000);
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(watcher->WaitingPaths(), std::vector<std::u16string>{video.u16string()});

    close(release[1]);
    int status = 0;
    // The child has closed the file and exited with 0, so nothing holds the video any more.
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    const std::uint32_t closed = clock.now;

    // The test only requires the report to arrive between 2000 and 3000 ms after the close, and at
    // least 1000 ms after it.
    clock.advance(2000);
    EXPECT_TRUE(owner.reports.empty()) << "a closed video still settles for a second";
    clock.advance(1000);
    ASSERT_EQ(reportedPaths(), std::vector<std::u16string>{video.u16string()});
    EXPECT_GE(owner.reports[0].tick - closed, 1000u);
}

// A scan's finds are looked up among the files waiting under the names they have now: a rename,
// a deletion and a report each take a name out of the lookup or put one in.
TEST_F(CPictureWatcherTest, AScanAddsWhatItFindsUnlessItWaitsUnderThatNameAlready) {
    // Without leases a new video waits for its writer first: files of both lists wait.
    leasesAllowed = false;
    // Each scan request's callback is kept so the test can deliver the scan's findings later, at a
    // moment it chooses.
    std::vector<PictureCatchUp::Found> scans;
    PictureCatchUp link;
    link.scan = [&scans](const std::string&, std::optional<std::int64_t>, std::int64_t,
                         const CatchUpScan::NameFilter&,
                         PictureCatchUp::Found found) { scans.push_back(std::move(found)); };
    watcher.emplace(options());
    watcher->SetCatchUp(link);
    // Started with the extra argument set; at least one scan must have been requested by the time
    // setup ends.
    ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string(), true));
    ASSERT_TRUE(spinUntil([this] { return !watcher->IsSettingUp(); }));
    ASSERT_FALSE(scans.empty());
    // Sorted because this test checks which files wait, not in what order.
    const auto waiting = [this] {
        std::vector<std::u16string> paths = watcher->WaitingPaths();
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const auto paths = [this](std::vector<std::string> names) {
        std::vector<std::u16string> result;
        for (const std::string& name : names)
            result.push_back(path(name));
        std::sort(result.begin(), result.end());
        return result;
    };

    // Reported first, so it no longer waits when the scan later names it.
    writeFile(home / "reported.jpg");
    expectWaiting({"reported.jpg"});
    clock.advance(1000);
    ASSERT_EQ(reportedPaths(), std::vector{path("reported.jpg")});

    fs::create_directories(home / "Trip");
    for (const char* name :
         {"renamed.jpg", "Trip/in folder.jpg", "deleted.jpg", "twice.jpg", "clip.mp4"})
        writeFile(home / name);
    // Renamed over: the kernel says nothing of the file replaced, and one name waits twice.
    writeFile(home / "twice.tmp");
    fs::rename(home / "twice.tmp", home / "twice.jpg");
    // Six entries: renamed, in folder, deleted, clip.mp4, and twice.jpg twice.
    ASSERT_TRUE(spinUntil([&] { return waiting().size() == 6; }));
    fs::rename(home / "renamed.jpg", home / "new name.jpg");
    fs::rename(home / "Trip", home / "Holiday");
    fs::remove(home / "deleted.jpg");
    // Deleted once: one of its two entries goes.
    fs::remove(home / "twice.jpg");
    // After the renames and deletions, four entries wait under their current names.
    const std::vector<std::u16string> before =
        paths({"new name.jpg", "Holiday/in folder.jpg", "twice.jpg", "clip.mp4"});
    ASSERT_TRUE(spinUntil([&] { return waiting() == before; }));

    std::vector<std::string> found;
    for (const char* name : {"reported.jpg", "renamed.jpg", "new name.jpg", "Trip/in folder.jpg",
                             "Holiday/in folder.jpg", "deleted.jpg", "twice.jpg", "clip.mp4"})
        found.push_back((home / name).string());
    // The scan names the current names, which already wait and are not added again, and old names,
    // which are added. reported.jpg, renamed.jpg, the old folder path and deleted.jpg wait under
    // none of the current names and are added, for eight in all.
    scans.front()(found, true);
    const std::vector<std::u16string> after =
        paths({"new name.jpg", "Holiday/in folder.jpg", "twice.jpg", "clip.mp4", "reported.jpg",
               "renamed.jpg", "Trip/in folder.jpg", "deleted.jpg"});
    EXPECT_TRUE(spinUntil([&] { return waiting() == after; }))
        << "holding " << waiting().size() << " files";
}

TEST_F(CPictureWatcherTest, APictureStillBeingWrittenWhenItsSecondIsUpWaitsForItsWriter) {
    start();
    const fs::path picture = home / "slow.jpg";
    // Written through a descriptor that stays open, so the picture is still held by its writer
    // when its second is up.
    const int file = open(picture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "\xFF\xD8", 2), 2);
    expectWaiting({"slow.jpg"});

    // Due by time, yet it must not be reported while the writer still has it open.
    clock.advance(1000);
    EXPECT_TRUE(owner.reports.empty()) << "reported half-written";
    clock.advance(3000);
    EXPECT_TRUE(owner.reports.empty());
    EXPECT_EQ(watcher->WaitingPaths(), std::vector<std::u16string>{picture.u16string()});

    // Only once the rest is written and the descriptor is closed does one more second report it.
    ASSERT_EQ(write(file, "\xFF\xD9", 2), 2);
    close(file);
    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{picture.u16string()});
    EXPECT_TRUE(watcher->WaitingPaths().empty());
}

TEST_F(CPictureWatcherTest, WhereLeasesAreRefusedWaitsForSizeAndTimeToStayPut) {
    leasesAllowed = false;
    start();
    const fs::path picture = home / "slow.jpg";
    std::ofstream file(picture, std::ios::binary);
    // Flushed so the data is on disk before the waiting starts.
    file << "start" << std::flush;
    expectWaiting({"slow.jpg"});

    // Changed within its first second, so that second does not count.
    file << ", more" << std::flush;
    clock.advance(1000);
    EXPECT_TRUE(owner.reports.empty()) << "the file changed within its second";
    file << ", the end" << std::flush;
    clock.advance(1000);
    EXPECT_TRUE(owner.reports.empty()) << "the file changed within the next second";

    // The third second is the first with no change in size or time, so the file is reported then.
    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{picture.u16string()});
}

TEST_F(CPictureWatcherTest, AFolderOfNewPhotosRenamedWhileTheySettleIsReportedUnderItsNewName) {
    start();
    fs::create_directories(home / "New");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        writeFile(home / "New" / name);
    // Each file waits under its path inside New.
    ASSERT_TRUE(spinUntil([this] { return watcher->WaitingPaths().size() == 3; }));

    fs::rename(home / "New", home / "Trip");
    // The first message the window gets is the folder's move.
    ASSERT_TRUE(spinUntil([this] { return !owner.news.empty(); }));
    EXPECT_EQ(owner.news[0], u"moved " + path("New") + u" > " + path("Trip"));
    // The three files then come due under Trip.
    clock.advance(1000);

    // Sorted because the three reports may arrive in any order.
    std::vector<std::u16string> reported = reportedPaths();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::u16string>{path("Trip/a.jpg"), path("Trip/b.jpg"),
                                                     path("Trip/c.jpg")}));
}

TEST_F(CPictureWatcherTest, TellsItsWindowOfRenamesDeletionsAndPicturesWrittenAgain) {
    fs::create_directories(home / "Album");
    writeFile(home / "a.jpg");
    writeFile(home / "Album" / "b.jpg");
    // Started after these files exist, so only later changes count.
    start();

    fs::rename(home / "a.jpg", home / "Beach.jpg");
    // Appending to an existing picture is expected to produce a "written" message.
    std::ofstream(home / "Beach.jpg", std::ios::app) << "rest";
    fs::remove(home / "Album" / "b.jpg");
    // A file with no picture ending is expected to produce no message at all.
    writeFile(home / "notes.txt");
    fs::rename(home / "Album", home / "Trip");
    writeFile(home / "marker.jpg");
    // Events arrive in order, so once the marker waits, every earlier change has been seen.
    expectWaiting({"marker.jpg"});

    EXPECT_EQ(owner.news, (std::vector<std::u16string>{
                              u"moved " + path("a.jpg") + u" > " + path("Beach.jpg"),
                              u"written " + path("Beach.jpg"),
                              u"gone " + path("Album/b.jpg"),
                              u"moved " + path("Album") + u" > " + path("Trip"),
                              u"written " + path("marker.jpg"),
                          }));
}

TEST_F(CPictureWatcherTest, AWatchThatCannotStartIsToldOnceAndTriedAgainEveryFewMinutes) {
    // A reference, so later checks see problems added after this line.
    const std::vector<QString>& boxes = owner.problems;
    instancesLeft = false;
    watcher.emplace(options());
    // StartWatching still succeeds even though no instance can be opened; the problem comes as a
    // message instead.
    ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string()));
    EXPECT_FALSE(watcher->IsRunning());
    ASSERT_TRUE(spinUntil([&boxes] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("fs.inotify.max_user_instances")))
        << boxes[0].toStdString();

    // One retry interval with instances still refused leaves it stopped.
    clock.advance(CPictureWatcher::restartMilliseconds);
    EXPECT_FALSE(watcher->IsRunning());
    instancesLeft = true;
    // The retry comes a full interval after the previous one: at 1 ms short it has not run yet,
    // and the next millisecond starts it.
    clock.advance(CPictureWatcher::restartMilliseconds - 1);
    EXPECT_FALSE(watcher->IsRunning());
    clock.advance(1);
    ASSERT_TRUE(watcher->IsRunning());
    // Timer 3 is expected to be the retry timer, stopped once watching succeeds.
    EXPECT_FALSE(clock.isRunning(3)) << "no more attempts once it runs";

    writeFile(home / "new.jpg");
    expectWaiting({"new.jpg"});
    clock.advance(1000);
    EXPECT_EQ(reportedPaths(), std::vector<std::u16string>{path("new.jpg")});
    QCoreApplication::processEvents();
    // Still one message after the failures and the recovery.
    EXPECT_EQ(boxes.size(), 1u) << "told once";
}

TEST_F(CPictureWatcherTest, AHomeFolderWhoseWatchIsRefusedIsNamedWithTheReason) {
    if (geteuid() == 0)
        GTEST_SKIP() << "root may watch any folder";
    const std::vector<QString>& boxes = owner.problems;
    // With only write permission the owner cannot read or search home, so the watch on it fails
    // with EACCES.
    fs::permissions(home, fs::perms::owner_write);
    watcher.emplace(options());
    ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string()));
    // Restored straight after StartWatching, so the first attempt must already have failed inside
    // that call. The retry then finds home readable again.
    fs::permissions(home, fs::perms::owner_all);

    EXPECT_FALSE(watcher->IsRunning());
    ASSERT_TRUE(spinUntil([&boxes] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(home.string())));
    EXPECT_TRUE(boxes[0].contains(QString::fromLocal8Bit(std::strerror(EACCES))))
        << boxes[0].toStdString();
    clock.advance(CPictureWatcher::restartMilliseconds);
    EXPECT_TRUE(watcher->IsRunning());
}

TEST_F(CPictureWatcherTest, AFolderWatchRefusedForAnyReasonIsNamedWithItAndTriedAgain) {
    const std::vector<QString>& boxes = owner.problems;
    // openInstance hands out an eventfd, on which every watch is refused with EINVAL.
    watchesRefused = true;
    watcher.emplace(options());
    ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string()));

    EXPECT_FALSE(watcher->IsRunning());
    ASSERT_TRUE(spinUntil([&boxes] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes[0].contains(QString::fromStdString(home.string())));
    EXPECT_TRUE(boxes[0].contains(QString::fromLocal8Bit(std::strerror(EINVAL))))
        << boxes[0].toStdString();
    watchesRefused = false;
    // Set back before the retry interval passes, so the next attempt gets a real instance.
    clock.advance(CPictureWatcher::restartMilliseconds);
    EXPECT_TRUE(watcher->IsRunning());
    writeFile(home / "new.jpg");
    expectWaiting({"new.jpg"});
}

TEST_F(CPictureWatcherTest, TellsTheUserOnceWhichSettingToRaiseWhenWatchesRunOut) {
    // Home and six folders under it make seven folders; with a watch limit of four, three are left
    // unwatched, the count the message must name.
    for (const char* name : {"A", "B", "C"})
        fs::create_directories(home / name / "Inner");
    const std::vector<QString>& boxes = owner.problems;
    watchLimit = 4;
    start();
    ASSERT_TRUE(spinUntil([&boxes] { return !boxes.empty(); }));
    EXPECT_TRUE(boxes[0].contains(QStringLiteral("fs.inotify.max_user_watches")));
    EXPECT_TRUE(boxes[0].contains(QStringLiteral(" 3 folders"))) << boxes[0].toStdString();

    // Still watching what it could.
    writeFile(home / "top.jpg");
    // A picture at the top level is still seen, since home itself has a watch.
    expectWaiting({"top.jpg"});

    ASSERT_TRUE(watcher->StopWatching());
    // Restarted on the same object, which hits the limit again but must not send a second message.
    ASSERT_TRUE(watcher->StartWatching(&owner, MSG_NEW_PICTURE, home.u16string()));
    ASSERT_TRUE(spinUntil([this] { return !watcher->IsSettingUp(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.size(), 1u);
}

} // namespace
