/*
 * Tests TreeWatcher, which follows a folder tree through inotify. It turns kernel events into
 * FileChange records (create, delete, rename, folder rename, folder gone, written) and lists newly
 * found folders in time-limited slices. The fixture starts the watcher on home and drives it with
 * pump, which reads events and continues the scan until both are idle. It records each change as a
 * path relative to home, keeping Written apart. Some tests pass hand-built event records straight
 * to handleEvents to force orders that real file operations cannot: a file reported twice,
 * interleaved renames, and a queue overflow. Others check which folders are watched, the watch
 * limit and the deadline after which a move out becomes a deletion.
 */
#include "TreeWatcher.h"

#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& path) {
    // The temporary stream opens, writes and closes in one statement, so each call ends in a close
    // after writing.
    std::ofstream(path) << "picture";
}

// The bytes of one inotify_event record with its name, padded as the kernel pads it.
void appendEvent(std::vector<char>& buffer, int watch, std::uint32_t mask, std::uint32_t cookie,
                 const std::string& name) {
    inotify_event header{};
    header.wd = watch;
    header.mask = mask;
    header.cookie = cookie;
    // The length is the name plus at least one NUL, rounded up to a multiple of 16: "a.tmp" (5
    // bytes) gives (5 + 16) / 16 * 16 = 16, and a 16-byte name gives 32. With no name it is 0, as
    // for the overflow record.
    header.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 16) / 16 * 16);
    const char* bytes = reinterpret_cast<const char*>(&header);
    buffer.insert(buffer.end(), bytes, bytes + sizeof header);
    std::string padded = name;
    // Fills with NULs up to the padded length, so the next record starts where the length says.
    padded.resize(header.len, '\0');
    buffer.insert(buffer.end(), padded.begin(), padded.end());
}

class TreeWatcherTest : public testing::Test {
protected:
    void SetUp() override {
        // outside is a sibling of home, never watched; tests move things between it and the tree.
        fs::create_directory(root);
        fs::create_directory(outside);
    }

    // The watcher is made here, not in SetUp, so a test can change options first; the first
    // listing is pumped and its reports cleared, so seen holds only what follows.
    void start() {
        tree.emplace(options);
        ASSERT_TRUE(tree->start(root.string()));
        pump();
        seen.clear();
    }

    // Reads the queued events and watches every folder waiting for it, until nothing is left.
    void pump() {
        // Events are read before the scan is continued in each round, so folders the scan just
        // watched have their events read in the next round; the loop stops once a read finds
        // nothing and no scan is left, or after 1000 rounds.
        for (int round = 0; round < 1000; ++round) {
            const std::vector<FileChange> read = tree->readEvents(now);
            record(read);
            // Ten seconds per slice lets the small trees here be listed in one slice.
            record(tree->continueScan(10s));
            if (read.empty() && !tree->scanPending())
                break;
        }
    }

    void record(const std::vector<FileChange>& changes) {
        for (const FileChange& change : changes) {
            switch (change.event) {
            case FileChangeEvent::Create:
                seen.push_back("create " + relative(change.path));
                break;
            case FileChangeEvent::Delete:
                seen.push_back("delete " + relative(change.path));
                break;
            case FileChangeEvent::Rename:
                seen.push_back("rename " + relative(change.oldPath) + " > " +
                               relative(change.path));
                break;
            case FileChangeEvent::FolderRename:
                seen.push_back("folder " + relative(change.oldPath) + " > " +
                               relative(change.path));
                break;
            case FileChangeEvent::FolderGone:
                seen.push_back("folder gone " + relative(change.path));
                break;
            case FileChangeEvent::Written:
                // Every file written is closed after it: kept apart, so that the other
                // expectations read as the tree's shape.
                written.push_back(relative(change.path));
                break;
            }
        }
    }

    std::string relative(const std::string& path) const {
        const std::string prefix = root.string() + "/";
        // A path outside home gets a leading "!", so a wrong path shows up in the expectations,
        // not stripped like the rest.
        return path.starts_with(prefix) ? path.substr(prefix.size()) : "!" + path;
    }

    std::vector<std::string> watched() const {
        std::vector<std::string> paths;
        for (const std::string& path : tree->watchedFolders())
            paths.push_back(path == root.string() ? "." : relative(path));
        return paths;
    }

    TemporaryFolder folder;
    const fs::path root = folder.path() / "home";
    const fs::path outside = folder.path() / "elsewhere";
    TreeWatcherOptions options;
    std::optional<TreeWatcher> tree;
    // A fixed time handed to readEvents and handleEvents; the move test expects its deadline at
    // this value plus 100.
    std::uint64_t now = 5000;
    std::vector<std::string> seen;
    std::vector<std::string> written;
};

TEST_F(TreeWatcherTest, ReportsFilesCreatedRenamedAndDeletedAnywhereInTheTree) {
    fs::create_directories(root / "Pictures" / "2024");
    start();

    writeFile(root / "a.jpg");
    writeFile(root / "Pictures" / "2024" / "b.tmp");
    fs::rename(root / "Pictures" / "2024" / "b.tmp", root / "Pictures" / "2024" / "b.jpg");
    fs::rename(root / "a.jpg", root / "Pictures" / "a.jpg");
    fs::remove(root / "Pictures" / "a.jpg");
    pump();

    // A rename within one folder and a move between two watched folders are each reported as one
    // rename, never as a delete and a create.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "create a.jpg",
                        "create Pictures/2024/b.tmp",
                        "rename Pictures/2024/b.tmp > Pictures/2024/b.jpg",
                        "rename a.jpg > Pictures/a.jpg",
                        "delete Pictures/a.jpg",
                    }));
}

TEST_F(TreeWatcherTest, ReportsEachFileClosedAfterWriting) {
    fs::create_directories(root / "Pictures");
    start();

    writeFile(root / "Pictures" / "a.jpg");
    // The kernel merges an event with an identical one not read yet (inotify(7)).
    pump();
    // The first pump read the first close before this one happens, so the two closes cannot be
    // merged; appending then gives a second Written, and the read-only open adds none.
    std::ofstream(root / "Pictures" / "a.jpg", std::ios::app) << "rest";
    // Opened for reading only: not a write.
    std::ifstream(root / "Pictures" / "a.jpg").close();
    pump();

    EXPECT_EQ(seen, std::vector<std::string>{"create Pictures/a.jpg"});
    EXPECT_EQ(written, (std::vector<std::string>{"Pictures/a.jpg", "Pictures/a.jpg"}));
}

TEST_F(TreeWatcherTest, AFolderRenamedBeforeItsFirstListingIsListedUnderItsNewName) {
    start();

    fs::create_directories(root / "New");
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        writeFile(root / "New" / name);
    // The rename comes before any event is read, so the folder is first listed under Trip and New
    // is never watched.
    fs::rename(root / "New", root / "Trip");
    pump();

    // The listing's order is not fixed, so the reports are sorted before the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"create Trip/a.jpg", "create Trip/b.jpg",
                                              "create Trip/c.jpg"}));
    EXPECT_EQ(watched(), (std::vector<std::string>{".", "Trip"}));
}

TEST_F(TreeWatcherTest, LeavesHiddenFoldersAndSymbolicLinksUnwatched) {
    fs::create_directories(root / ".cache" / "thumbnails");
    fs::create_directories(root / "Pictures");
    // Links back up the tree would make it endless if followed.
    fs::create_directory_symlink(root, root / "Pictures" / "loop");
    fs::create_directory_symlink(outside, root / "linked");
    start();

    // Hidden folders and folder links are left out, so only home and Pictures are watched.
    EXPECT_EQ(watched(), (std::vector<std::string>{".", "Pictures"}));

    fs::create_directories(root / ".local" / "share");
    writeFile(root / ".local" / "share" / "x.jpg");
    writeFile(root / ".cache" / "y.jpg");
    writeFile(outside / "z.jpg");
    pump();

    // Nothing is reported from the new hidden .local folder, the hidden .cache folder, or outside,
    // which the link points to.
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_EQ(watched(), (std::vector<std::string>{".", "Pictures"}));
}

TEST_F(TreeWatcherTest, ReportsWhatABrandNewFolderAlreadyHoldsOnce) {
    start();

    // Made before the watcher reads a single event, as a fast copy would: inotify cannot
    // watch the new folders before they exist.
    fs::create_directories(root / "Album" / "Day 1");
    writeFile(root / "Album" / "first.jpg");
    writeFile(root / "Album" / "Day 1" / "second.jpg");
    pump();
    writeFile(root / "Album" / "Day 1" / "third.jpg");
    pump();

    // The first two reports come from listing the new folders in no fixed order and are sorted;
    // "Day 1" sorts before "first" because 'D' comes before 'f'. third.jpg, from its own event
    // afterwards, must stay last.
    std::sort(seen.begin(), seen.end() - 1);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "create Album/Day 1/second.jpg",
                        "create Album/first.jpg",
                        "create Album/Day 1/third.jpg",
                    }));
    EXPECT_EQ(watched(), (std::vector<std::string>{".", "Album", "Album/Day 1"}));
}

TEST_F(TreeWatcherTest, AFileSeenByTheListingAndByItsOwnEventIsReportedOnce) {
    start();
    fs::create_directory(root / "Album");
    writeFile(root / "Album" / "a.jpg");
    pump();
    ASSERT_EQ(seen, std::vector<std::string>{"create Album/a.jpg"});
    // The watch descriptor of Album lets the test build an event as if the kernel had sent it for
    // that folder.
    const std::optional<int> album = tree->watchFor((root / "Album").string());
    ASSERT_TRUE(album.has_value());

    // The file was made after the folder's watch and before its listing: its own event
    // follows the listing's report.
    std::vector<char> events;
    appendEvent(events, *album, IN_CREATE, 0, "a.jpg");
    std::vector<FileChange> changes;
    // A create for a.jpg that the listing already reported.
    tree->handleEvents(events.data(), events.size(), now, changes);
    record(changes);

    // Still one report: the replayed create for a.jpg adds nothing.
    EXPECT_EQ(seen, std::vector<std::string>{"create Album/a.jpg"});
}

TEST_F(TreeWatcherTest, WatchesAFolderMovedInWithoutReportingWhatItHolds) {
    fs::create_directories(outside / "Old album" / "Day 1");
    writeFile(outside / "Old album" / "old.jpg");
    writeFile(outside / "Old album" / "Day 1" / "older.jpg");
    start();

    // A folder moved in from outside is watched, but what it already holds is not reported; a file
    // moved in has no source in the tree, so it is reported as a create.
    fs::rename(outside / "Old album", root / "Old album");
    writeFile(outside / "moved.jpg");
    fs::rename(outside / "moved.jpg", root / "moved.jpg");
    pump();
    EXPECT_EQ(seen, std::vector<std::string>{"create moved.jpg"});

    writeFile(root / "Old album" / "Day 1" / "new.jpg");
    pump();
    // The moved-in folder's subfolder is watched too, since a new file there is reported.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"create moved.jpg", "create Old album/Day 1/new.jpg"}));
}

TEST_F(TreeWatcherTest, ARenamedFolderGivesItsDescendantsTheirNewPaths) {
    fs::create_directories(root / "Album" / "Day 1" / "Raw");
    start();

    fs::rename(root / "Album", root / "Trip");
    // Both renames come before one pump; the second is reported under Trip, so the first must
    // already have renamed the watched folders below Album.
    fs::rename(root / "Trip" / "Day 1", root / "Trip" / "First day");
    pump();
    writeFile(root / "Trip" / "First day" / "Raw" / "a.jpg");
    writeFile(root / "Trip" / "b.jpg");
    pump();

    EXPECT_EQ(seen,
              (std::vector<std::string>{"folder Album > Trip", "folder Trip/Day 1 > Trip/First day",
                                        "create Trip/First day/Raw/a.jpg", "create Trip/b.jpg"}));
    // Each folder below keeps its watch under its new path.
    EXPECT_EQ(watched(),
              (std::vector<std::string>{".", "Trip", "Trip/First day", "Trip/First day/Raw"}));
}

TEST_F(TreeWatcherTest, PairsRenamesByCookieNotByOrder) {
    start();
    const std::optional<int> home = tree->watchFor(root.string());
    ASSERT_TRUE(home.has_value());

    std::vector<char> events;
    // Two renames interleaved with a create, their halves paired by cookie: 7 for a, 8 for b.
    appendEvent(events, *home, IN_MOVED_FROM, 7, "a.tmp");
    appendEvent(events, *home, IN_MOVED_FROM, 8, "b.tmp");
    appendEvent(events, *home, IN_CREATE, 0, "c.jpg");
    appendEvent(events, *home, IN_MOVED_TO, 8, "b.jpg");
    appendEvent(events, *home, IN_MOVED_TO, 7, "a.jpg");
    std::vector<FileChange> changes;
    tree->handleEvents(events.data(), events.size(), now, changes);
    record(changes);

    // The create is reported as it is read, and each rename when its MOVED_TO arrives, in that
    // order, not in the order the renames began.
    EXPECT_EQ(seen, (std::vector<std::string>{"create c.jpg", "rename b.tmp > b.jpg",
                                              "rename a.tmp > a.jpg"}));
    // Every MOVED_FROM was matched, so no move is left waiting for a deadline.
    EXPECT_FALSE(tree->nextMoveDeadline().has_value());
}

TEST_F(TreeWatcherTest, AMoveOutOfTheTreeBecomesADeletionAfterAShortWait) {
    fs::create_directories(root / "Album" / "Day 1");
    writeFile(root / "x.jpg");
    start();

    fs::rename(root / "x.jpg", outside / "x.jpg");
    fs::rename(root / "Album", outside / "Album");
    pump();
    // A move whose other half never comes is held back, not yet reported.
    EXPECT_EQ(seen, std::vector<std::string>{});
    // Both moves wait until now + 100.
    ASSERT_EQ(tree->nextMoveDeadline(), now + 100);

    // One short of the deadline, nothing is released.
    record(tree->expireMoves(now + 99));
    EXPECT_EQ(seen, std::vector<std::string>{});
    // Expiry at exactly the deadline releases both: the file as a delete and the folder as gone.
    record(tree->expireMoves(now + 100));
    const std::vector<std::string> gone{"delete x.jpg", "folder gone Album"};
    EXPECT_EQ(seen, gone);
    // Album and Album/Day 1 lose their watches with it, leaving home alone.
    EXPECT_EQ(watched(), std::vector<std::string>{"."});

    // The folder is no longer followed where it went.
    writeFile(outside / "Album" / "Day 1" / "y.jpg");
    pump();
    EXPECT_EQ(seen, gone);
}

TEST_F(TreeWatcherTest, AFolderRenamedToAHiddenNameIsNoLongerWatched) {
    fs::create_directories(root / "Album");
    start();

    fs::rename(root / "Album", root / ".Album");
    pump();
    writeFile(root / ".Album" / "x.jpg");
    pump();

    // A rename to a hidden name is reported as the folder going away, not as a folder rename, and
    // nothing in it is reported afterwards.
    EXPECT_EQ(seen, std::vector<std::string>{"folder gone Album"});
    EXPECT_EQ(watched(), std::vector<std::string>{"."});
}

TEST_F(TreeWatcherTest, WatchesALargeTreeInSlices) {
    // 40 folders each with an Inner folder, plus home, make 81 folders to watch.
    for (int i = 0; i < 40; ++i)
        fs::create_directories(root / ("Folder " + std::to_string(i)) / "Inner");
    tree.emplace(options);
    ASSERT_TRUE(tree->start(root.string()));

    EXPECT_TRUE(tree->scanPending());
    tree->continueScan(0us);
    // Even with no time at all, a slice must leave work for the next one, so fewer than 81 watches
    // exist.
    EXPECT_TRUE(tree->scanPending()) << "a slice without time left should stop early";
    EXPECT_LT(tree->watchCount(), 81u);

    // Repeated empty slices still finish, with every folder watched.
    for (int slices = 0; tree->scanPending() && slices < 1000; ++slices)
        tree->continueScan(0us);
    EXPECT_EQ(tree->watchCount(), 81u);
}

// Nine folders (home, A to D and four Inner) against a limit of 3: three are watched and six are
// left out.
TEST_F(TreeWatcherTest, WhenWatchesRunOutKeepsWhatItHasAndCountsTheRestOnce) {
    for (const char* name : {"A", "B", "C", "D"})
        fs::create_directories(root / name / "Inner");
    options.watchLimit = 3;
    start();

    ASSERT_EQ(tree->watchCount(), 3u);
    // The notice gives the six left out once; a second take finds nothing.
    EXPECT_EQ(tree->takeWatchLimitNotice(), std::optional<std::size_t>(6));
    EXPECT_EQ(tree->takeWatchLimitNotice(), std::nullopt);

    writeFile(root / "top.jpg");
    pump();
    // home holds one of the three watches, so a file made at the top is still reported.
    EXPECT_EQ(seen, std::vector<std::string>{"create top.jpg"});
}

TEST_F(TreeWatcherTest, AfterAnOverflowReportsOnlyFilesChangedSinceShortlyBeforeIt) {
    fs::create_directories(root / "Album");
    fs::create_directories(root / "Gone");
    writeFile(root / "Album" / "old.jpg");
    struct stat info {};
    ASSERT_EQ(stat((root / "Album" / "old.jpg").c_str(), &info), 0);
    const timespec oldChange = info.st_ctim;

    // The queue is read to its end, each time, two seconds and a nanosecond after old.jpg
    // changed: whatever changed later than old.jpg may be among the lost events.
    options.wallClock = [oldChange] {
        timespec time = oldChange;
        time.tv_sec += 2;
        time.tv_nsec += 1;
        // Carries nanoseconds into seconds: a tv_nsec of 999'999'999 plus 1 becomes the next
        // second with tv_nsec 0.
        if (time.tv_nsec >= 1'000'000'000) {
            time.tv_sec += 1;
            time.tv_nsec -= 1'000'000'000;
        }
        return time;
    };
    start();
    writeFile(root / "Album" / "known.jpg");
    pump();
    ASSERT_EQ(seen, std::vector<std::string>{"create Album/known.jpg"});

    // Files are stamped from the file system's coarse clock: wait for its next tick, so that
    // the lost files are stamped later than old.jpg.
    for (int tries = 0; tries < 100'000'000; ++tries) {
        timespec coarse{};
        clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
        if (coarse.tv_sec > oldChange.tv_sec ||
            (coarse.tv_sec == oldChange.tv_sec && coarse.tv_nsec > oldChange.tv_nsec))
            break;
    }
    fs::create_directories(root / "Lost" / "Inner");
    writeFile(root / "Lost" / "Inner" / "lost.jpg");
    writeFile(root / "Album" / "lost too.jpg");
    fs::remove(root / "Gone");
    // These events are lost: read and thrown away, and the overflow record comes instead.
    char discarded[64 * 1024];
    // Drains the real queue until read returns no bytes, so pump never sees these events and only
    // the overflow tells the watcher about them.
    while (read(tree->descriptor(), discarded, sizeof discarded) > 0) {
    }
    std::vector<char> overflow;
    // An overflow record has watch -1, no cookie and an empty name, so its length is 0.
    appendEvent(overflow, -1, IN_Q_OVERFLOW, 0, "");
    std::vector<FileChange> changes;
    tree->handleEvents(overflow.data(), overflow.size(), now, changes);
    record(changes);
    pump();

    std::sort(seen.begin(), seen.end());
    // old.jpg stays unreported and known.jpg is not reported a second time; the lost files come
    // from looking over the tree again, and the removed Gone folder gives no report.
    EXPECT_EQ(seen, (std::vector<std::string>{"create Album/known.jpg", "create Album/lost too.jpg",
                                              "create Lost/Inner/lost.jpg"}));
    // Gone has lost its watch and the new Lost folders have gained theirs.
    EXPECT_EQ(watched(), (std::vector<std::string>{".", "Album", "Lost", "Lost/Inner"}));

    // From here on the tree is watched as before.
    writeFile(root / "Lost" / "after.jpg");
    pump();
    // A file in a folder found after the overflow is reported from its own event.
    EXPECT_EQ(seen.back(), "create Lost/after.jpg");
}

} // namespace
