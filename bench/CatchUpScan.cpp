// How long the catch-up scan takes on a large home: the scan against find(1) asking for the
// files changed since a stamp, on the same tree, taking turns with a warm cache.
//
//   lumivista-bench-catch-up [FOLDERS [FILES [NEW [RUNS]]]]    (defaults 10000 100000 100 5)
//
// The tree is FOLDERS folders, 100 to a parent, holding FILES files between them (half named
// as photos, half not), made before a stamp; then NEW photos are made after it, spread over the
// tree. The scan runs in slices, as the program runs it; find runs as
//   find HOME -name '.*' -prune -o -type f -cnewer STAMP -print
// and its time runs from its start to the end of its output. Prints each side's median, the
// ratio, how many new photos each found, and the longest slice of all runs: the longest a
// queue write can wait behind the scan, which runs on the queue's thread (goal under 20 ms).

#include "CatchUpScan.h"

#include "FileClock.h"
#include "Statistics.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

std::vector<fs::path> makeTree(const fs::path& root, int folders, int files) {
    std::vector<fs::path> made;
    fs::create_directory(root);
    for (int group = 0; static_cast<int>(made.size()) < folders; ++group) {
        const fs::path parent = root / ("group " + std::to_string(group));
        fs::create_directory(parent);
        made.push_back(parent);
        for (int child = 0; child < 99 && static_cast<int>(made.size()) < folders; ++child) {
            made.push_back(parent / ("folder " + std::to_string(child)));
            fs::create_directory(made.back());
        }
    }
    for (int file = 0; file < files; ++file) {
        const fs::path& folder = made[static_cast<std::size_t>(file) % made.size()];
        const std::string name = "file " + std::to_string(file) + (file % 2 == 0 ? ".jpg" : ".txt");
        std::ofstream(folder / name) << "x";
    }
    return made;
}

bool isPictureName(std::string_view name) {
    for (const char* ending : {"jpg", "3gp", "mp4", "avi"}) {
        if (name.size() >= 3 && name.ends_with(ending))
            return true;
    }
    return false;
}

double timeScan(const fs::path& root, std::int64_t since, std::size_t& found,
                double& longestSlice) {
    const Clock::time_point begin = Clock::now();
    CatchUpScan scan(root.string(), since, isPictureName);
    std::vector<CatchUpFind> finds;
    for (Clock::time_point sliceBegin = begin;;) {
        const bool more = scan.step(CatchUpScan::sliceEntries, finds);
        const Clock::time_point sliceEnd = Clock::now();
        longestSlice = std::max(longestSlice, milliseconds(sliceEnd - sliceBegin));
        sliceBegin = sliceEnd;
        if (!more)
            break;
    }
    const Clock::time_point end = Clock::now();
    found = finds.size();
    return milliseconds(end - begin);
}

double timeFind(const fs::path& root, const fs::path& stamp, std::size_t& found) {
    int output[2];
    if (pipe(output) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string rootText = root.string();
    const std::string stampText = stamp.string();
    const char* arguments[] = {"find",   rootText.c_str(), "-name", ".*",      "-prune",
                               "-o",     "-type",          "f",     "-cnewer", stampText.c_str(),
                               "-print", nullptr};
    pid_t child = 0;
    const Clock::time_point begin = Clock::now();
    if (posix_spawnp(&child, "find", &actions, nullptr, const_cast<char**>(arguments), environ) !=
        0) {
        std::fprintf(stderr, "catch-up: find could not be started\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    found = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t length = read(output[0], buffer, sizeof buffer);
        if (length <= 0)
            break;
        found += static_cast<std::size_t>(std::count(buffer, buffer + length, '\n'));
    }
    const Clock::time_point end = Clock::now();
    waitpid(child, nullptr, 0);
    close(output[0]);
    return milliseconds(end - begin);
}

} // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int files = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int fresh = argc > 3 ? std::atoi(argv[3]) : 100;
    const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
    if (folders < 1 || files < 0 || fresh < 0 || runs < 1) {
        std::fprintf(stderr, "usage: lumivista-bench-catch-up [FOLDERS [FILES [NEW [RUNS]]]]\n");
        return 2;
    }
    const TemporaryFolder scratch;
    const fs::path root = scratch.path() / "home";
    const std::vector<fs::path> made = makeTree(root, folders, files);

    // The stamp is born in a clock tick after every old file; the new photos in a tick after it,
    // so that find's strict "newer than" and the scan's "since" agree on what is new.
    const fs::path stamp = scratch.path() / "stamp";
    const std::int64_t lastOld = BirthTimeNs(made.back());
    std::int64_t since = lastOld;
    for (const auto deadline = Clock::now() + std::chrono::seconds(30);
         since <= lastOld && Clock::now() < deadline;) {
        fs::remove(stamp);
        std::ofstream(stamp) << "";
        since = BirthTimeNs(stamp);
    }
    for (fs::path probe = scratch.path() / "probe";;) {
        std::ofstream(probe) << "";
        const bool later = BirthTimeNs(probe) > since;
        fs::remove(probe);
        if (later)
            break;
    }
    for (int index = 0; index < fresh; ++index) {
        const fs::path& folder = made[static_cast<std::size_t>(index) * made.size() /
                                      static_cast<std::size_t>(std::max(fresh, 1))];
        std::ofstream(folder / ("new " + std::to_string(index) + ".jpg")) << "new";
    }

    std::size_t ourFinds = 0;
    std::size_t findFinds = 0;
    double longestSlice = 0;
    timeScan(root, since + 1, ourFinds, longestSlice);
    timeFind(root, stamp, findFinds);
    std::vector<double> ours;
    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(timeScan(root, since + 1, ourFinds, longestSlice));
        reference.push_back(timeFind(root, stamp, findFinds));
    }
    const double oursMedian = median(ours);
    const double referenceMedian = median(reference);
    std::printf("catch-up scan, %d folders, %d old files, %d new photos, median of %d runs:\n",
                folders, files, fresh, runs);
    std::printf("  catch-up scan    %8.1f ms   found %zu\n", oursMedian, ourFinds);
    std::printf("  find -cnewer     %8.1f ms   found %zu\n", referenceMedian, findFinds);
    std::printf("  ratio            %8.2f   (goal <= 1.20; all %d found: %s)\n",
                oursMedian / referenceMedian, fresh,
                ourFinds == static_cast<std::size_t>(fresh) ? "yes" : "NO");
    std::printf("  longest slice    %8.1f ms   (%zu names; goal < 20 ms)\n", longestSlice,
                CatchUpScan::sliceEntries);
    return ourFinds == static_cast<std::size_t>(fresh) ? 0 : 1;
}
