/*
 * Tests probeCompleteness, which classifies a path as Writing, Closed or Gone, and sampleFile.
 * With the third argument left at its default, a file open for writing elsewhere is Writing until
 * that writer closes it, and readers do not count. With false, the verdict comes from comparing
 * the file against the sample kept in the optional: a first look only records a sample and gives
 * Writing, and a later unchanged look gives Closed. Anything that is not a regular file, symlinks
 * included, is Gone in both modes, and sampleFile gives nullopt for it.
 */
#include "FileCompleteness.h"

#include "TemporaryFolder.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FileCompletenessTest : public testing::Test {
protected:
    std::string pathOf(const char* name) const { return (folder.path() / name).string(); }

    TemporaryFolder folder;
    // Shared by the calls within one test, so each probe compares against what the previous probe
    // recorded.
    std::optional<FileSample> sample;
};

TEST_F(FileCompletenessTest, AFileOpenForWritingIsNotClosedUntilTheWriterClosesIt) {
    const std::string path = pathOf("video.mp4");
    const int writer = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "frames", 6), 6);

    // The writer's descriptor is still open here, so the file counts as being written.
    EXPECT_EQ(probeCompleteness(path, sample), FileCompleteness::Writing);

    close(writer);
    EXPECT_EQ(probeCompleteness(path, sample), FileCompleteness::Closed);
    // A reader does not count as a writer.
    const int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(probeCompleteness(path, sample), FileCompleteness::Closed);
    close(reader);
}

TEST_F(FileCompletenessTest, AnythingButARegularFileIsGoneAndNeverBlocks) {
    // Opening a FIFO for reading blocks until a writer comes, unless non-blocking.
    ASSERT_EQ(mkfifo(pathOf("fifo.jpg").c_str(), 0644), 0);
    fs::create_directory(folder.path() / "folder.jpg");
    std::ofstream(folder.path() / "target.jpg") << "picture";
    fs::create_symlink(folder.path() / "target.jpg", folder.path() / "link.jpg");

    // A probe that opened the FIFO in blocking mode would hang the test here, not fail it.
    for (const char* name : {"fifo.jpg", "folder.jpg", "link.jpg", "missing.jpg"}) {
        SCOPED_TRACE(name);
        // A fresh empty sample for each name, so nothing recorded for one path leaks into the
        // next.
        std::optional<FileSample> noSample;
        EXPECT_EQ(probeCompleteness(pathOf(name), noSample), FileCompleteness::Gone);
        EXPECT_EQ(probeCompleteness(pathOf(name), noSample, false), FileCompleteness::Gone);
        EXPECT_EQ(sampleFile(pathOf(name)), std::nullopt);
    }
}

TEST_F(FileCompletenessTest, WithoutLeasesAFileIsClosedOnceItStopsChanging) {
    const std::string path = pathOf("picture.jpg");
    std::ofstream(path) << "first part";

    // Nothing to compare with yet: not known to be complete.
    EXPECT_EQ(probeCompleteness(path, sample, false), FileCompleteness::Writing);
    // Nothing changed since the first look, so the file now counts as Closed.
    EXPECT_EQ(probeCompleteness(path, sample, false), FileCompleteness::Closed);

    std::ofstream(path, std::ios::app) << ", second part";
    // Appending changes the file from its recorded sample, so it is Writing again until a look
    // finds no change.
    EXPECT_EQ(probeCompleteness(path, sample, false), FileCompleteness::Writing);
    EXPECT_EQ(probeCompleteness(path, sample, false), FileCompleteness::Closed);

    // A sample taken when the file was seen counts as the first look.
    std::optional<FileSample> early = sampleFile(path);
    ASSERT_TRUE(early.has_value());
    // The early sample already matches the finished file, so the very first probe gives Closed.
    EXPECT_EQ(probeCompleteness(path, early, false), FileCompleteness::Closed);
}

} // namespace
