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

bool keepsBirthTimes(const std::filesystem::path& folder) {
    struct statx status {};
    return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_BTIME, &status) == 0 &&
           (status.stx_mask & STATX_BTIME) != 0;
}

void write(const std::filesystem::path& path, std::string_view bytes = "picture") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

bool isPictureName(std::string_view name) {
    return name.size() >= 3 && (name.ends_with("jpg") || name.ends_with("mp4"));
}

std::set<std::string> scanAll(const std::filesystem::path& root, std::int64_t since,
                              std::size_t slice) {
    CatchUpScan scan(root.string(), since, isPictureName);
    std::vector<CatchUpFind> found;
    int steps = 0;
    while (scan.step(slice, found))
        EXPECT_LT(++steps, 100'000) << "the scan does not end";
    std::set<std::string> names;
    for (const CatchUpFind& find : found) {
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
    if (keepsBirthTimes(home)) {
        std::filesystem::rename(home / "Pictures/renamed-later.jpg",
                                home / "Pictures/renamed-now.jpg");
        ::chmod((home / "Pictures/old.jpg").c_str(), 0640);
    }

    const std::set<std::string> expected = {"Pictures/new.jpg",
                                            "Pictures/Trip/Day 2/new \"odd\"\nname.mp4",
                                            "Pictures/.hidden-file.jpg"};
    // Slices of every size give the same result: a slice may end anywhere in a folder.
    for (const std::size_t slice : {1u, 2u, 7u, 10'000u}) {
        SCOPED_TRACE(slice);
        EXPECT_EQ(scanAll(home, point, slice), expected);
    }
}

TEST(CatchUpScanTest, AMissingOrUnreadableRootIsAnEmptyScan) {
    TemporaryFolder folder;
    EXPECT_TRUE(scanAll(folder.path() / "missing", 0, 10).empty());
    write(folder.path() / "file.jpg");
    EXPECT_TRUE(scanAll(folder.path() / "file.jpg", 0, 10).empty());
}

} // namespace
