/*
 * Tests CatchUpScan, which walks a folder tree in slices of a given size and collects files whose
 * names pass a filter and that were made after a file-clock point. It also tests MadeEarlier, the
 * ordering of the finds. scanAll drives step until it returns false, checks each find's device,
 * inode and size against stat, and reduces the finds to paths relative to the root. The cases
 * cover hidden files and folders, a FIFO, a folder and links with picture names, files renamed or
 * chmodded after the point, and missing or non-folder roots.
 */
#include "CatchUpScan.h"

#include "FileClock.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The mask holds STATX_BTIME only where the file system records birth times; the tests use this to
// decide which cases can be checked.
bool keepsBirthTimes(const std::filesystem::path& folder) {
    struct statx status {};
    return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
}

// Parent folders are made first, so deep paths can be written in one call; the default content
// gives each file a non-zero size.
void write(const std::filesystem::path& path, std::string_view bytes = "picture") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool isPictureName(std::string_view name) {
    // Only the ending is checked, so "fifo.jpg" and "folder.jpg" pass the name filter and must be
    // left out by their type.
    return name.size() >= 3 && (name.ends_with("jpg") || name.ends_with("mp4"));
}

std::set<std::string> scanAll(const std::filesystem::path& root, std::int64_t since,
                              std::size_t slice) {
    CatchUpScan scan(root.string(), since, isPictureName);
    std::vector<CatchUpFind> found;
    int steps = 0;
    // step returns true while work is left; the counter flags a scan still going past 100'000
    // steps.
    while (scan.step(slice, found))
        EXPECT_LT(++steps, 100'000) << "the scan does not end";
    std::set<std::string> names;
    for (const CatchUpFind& find : found) {
        // For a find at home/Pictures/new.jpg this yields "Pictures/new.jpg".
        names.insert(std::filesystem::path(find.path).lexically_relative(root).string());
        struct stat status {};
        EXPECT_EQ(::stat(find.path.c_str(), &status), 0);
        EXPECT_EQ(find.device, status.st_dev);
        EXPECT_EQ(find.inode, status.st_ino);
        EXPECT_EQ(find.size, status.st_size);
    }
    return names;
}

TEST(CatchUpScanTest, FindsWhatWasMadeSinceThePointAndNothingOlder) {
    TemporaryFolder folder;
    const auto home = folder.path() / "home";
    write(home / "Pictures/old.jpg");
    write(home / "Pictures/Trip/old-too.mp4");
    write(home / "Pictures/renamed-later.jpg");
    // Taken after the three old files exist, so only what is written from here on counts as made
    // since the point.
    const std::int64_t point = FileClockAfterEverythingSoFar(folder.path());

    write(home / "Pictures/new.jpg");
    write(home / "Pictures/Trip/Day 2/new \"odd\"\nname.mp4");
    write(home / "Pictures/notes.txt");        // not a picture's name
    write(home / ".cache/thumbnails/new.jpg"); // hidden folder
    write(home / "Pictures/.hidden-file.jpg"); // hidden files are the watcher's too
    ::mkfifo((home / "Pictures/fifo.jpg").c_str(), 0600);
    std::filesystem::create_directory(home / "Pictures/folder.jpg");
    std::filesystem::create_symlink(home / "Pictures/new.jpg", home / "Pictures/link.jpg");
    std::filesystem::create_directory_symlink(home / "Pictures", home / "linked-folder");
    // A rename and a chmod move a file's change time but not its birth, so they are tried only
    // where birth times exist; there, the old files must still be left out.
    if (keepsBirthTimes(home)) {
        std::filesystem::rename(home / "Pictures/renamed-later.jpg",
                                home / "Pictures/renamed-now.jpg");
        ::chmod((home / "Pictures/old.jpg").c_str(), 0640);
    }

    // Left out of the expected set: the text file, the hidden folder's file, the FIFO, the folder,
    // both links, and all three old files.
    const std::set<std::string> expected = {"Pictures/new.jpg",
                                            "Pictures/Trip/Day 2/new \"odd\"\nname.mp4",
                                            "Pictures/.hidden-file.jpg"};
    // Slices of every size give the same result: a slice may end anywhere in a folder.
    for (const std::size_t slice : {1u, 2u, 7u, 10'000u}) {
        SCOPED_TRACE(slice);
        // Every slice size, from one entry to 10'000, must give the same set of names.
        EXPECT_EQ(scanAll(home, point, slice), expected);
    }
}

TEST(CatchUpScanTest, AMissingOrUnreadableRootIsAnEmptyScan) {
    TemporaryFolder folder;
    // A missing root and a root that is a regular file both end with no finds and no failure.
    EXPECT_TRUE(scanAll(folder.path() / "missing", 0, 10).empty());
    write(folder.path() / "file.jpg");
    EXPECT_TRUE(scanAll(folder.path() / "file.jpg", 0, 10).empty());
}

// Finds go on oldest made first: by birth where it is known, else by modification (the change
// time, which stands in for the birth in the scan's choice, moves with a rename).
TEST(CatchUpScanTest, FindsAreOrderedByWhenTheyWereMadeThenByPath) {
    const auto find = [](std::string path, std::int64_t modified, std::int64_t born,
                         bool bornKnown) {
        CatchUpFind result;
        result.path = std::move(path);
        result.modifiedNs = modified;
        result.bornNs = born;
        result.bornKnown = bornKnown;
        return result;
    };
    // The key is bornNs when bornKnown is set and modifiedNs otherwise: oldest 100, renamed 300,
    // the two same-moment finds 500, copied 700, newest 900. The tie at 500 is broken by path, so
    // "same moment 1" comes before "same moment 2".
    std::vector<CatchUpFind> finds = {
        find("/home/a/newest.jpg", 10, 900, true),
        find("/home/z/oldest.jpg", 800, 100, true),
        // No birth known: its change time (bornNs) is the latest of all, its modification not.
        find("/home/b/renamed.jpg", 300, 1'000, false),
        find("/home/b/same moment 2.jpg", 50, 500, true),
        find("/home/b/same moment 1.jpg", 60, 500, true),
        find("/home/c/copied.mp4", 700, 950, false),
    };
    std::sort(finds.begin(), finds.end(), MadeEarlier);
    std::vector<std::string> paths;
    for (const CatchUpFind& found : finds)
        paths.push_back(found.path);
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "/home/z/oldest.jpg", "/home/b/renamed.jpg", "/home/b/same moment 1.jpg",
                         "/home/b/same moment 2.jpg", "/home/c/copied.mp4", "/home/a/newest.jpg"}));
}

TEST(CatchUpScanTest, AFindKnowsWhetherItsBirthTimeIsOne) {
    TemporaryFolder folder;
    write(folder.path() / "new.jpg");
    CatchUpScan scan(folder.path().string(), 0, isPictureName);
    std::vector<CatchUpFind> found;
    // The loop body is empty; each step call adds to found until the scan reports that it is done.
    while (scan.step(10, found)) {
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].bornKnown, keepsBirthTimes(folder.path()));
    if (found[0].bornKnown) {
        // When the birth is known, madeNs must be that birth time, not the modification time.
        EXPECT_EQ(found[0].madeNs(), BirthTimeNs(folder.path() / "new.jpg"));
    }
}

} // namespace
