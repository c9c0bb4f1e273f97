// How long watching a large tree takes: the tree watcher against inotifywait -r on the same
// tree, taking turns.
//
//   lumivista-bench-watch-setup [FOLDERS [RUNS]]    (defaults 10000 and 5)
//
// The tree is FOLDERS folders, 100 to a parent, with two small files in each, made in a
// temporary folder before anything is timed. The tree watcher's time runs from start to the
// end of its last slice (10 ms each, as the program runs them); inotifywait's from its start
// to its "Watches established." line. Prints each side's median and the ratio.

#include "Statistics.h"
#include "TemporaryFolder.h"
#include "TreeWatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

void makeTree(const fs::path& root, int folders) {
    fs::create_directory(root);
    int made = 0;
    for (int group = 0; made < folders; ++group) {
        const fs::path parent = root / ("group " + std::to_string(group));
        fs::create_directory(parent);
        ++made;
        for (int child = 0; child < 99 && made < folders; ++child, ++made) {
            const fs::path folder = parent / ("folder " + std::to_string(child));
            fs::create_directory(folder);
            std::ofstream(folder / "a.jpg") << "a";
            std::ofstream(folder / "notes.txt") << "b";
        }
    }
}

double timeTreeWatcher(const fs::path& root, std::size_t& watches) {
    TreeWatcher tree;
    const Clock::time_point begin = Clock::now();
    if (!tree.start(root.string())) {
        std::fprintf(stderr, "watch-setup: the tree watcher could not start\n");
        std::exit(1);
    }
    while (tree.scanPending())
        tree.continueScan(std::chrono::milliseconds(10));
    const Clock::time_point end = Clock::now();
    watches = tree.watchCount();
    return milliseconds(end - begin);
}

double timeInotifywait(const fs::path& root) {
    int output[2];
    if (pipe(output) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    const std::string rootText = root.string();
    char* arguments[] = {const_cast<char*>("inotifywait"),
                         const_cast<char*>("-r"),
                         const_cast<char*>("-m"),
                         const_cast<char*>("-e"),
                         const_cast<char*>("create"),
                         const_cast<char*>(rootText.c_str()),
                         nullptr};
    pid_t child = 0;
    const Clock::time_point begin = Clock::now();
    if (posix_spawnp(&child, "inotifywait", &actions, nullptr, arguments, environ) != 0) {
        std::fprintf(stderr, "watch-setup: inotifywait could not be started\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    std::string said;
    char buffer[4096];
    Clock::time_point end{};
    for (;;) {
        const ssize_t length = read(output[0], buffer, sizeof buffer);
        if (length <= 0) {
            std::fprintf(stderr, "watch-setup: inotifywait ended early: %s\n", said.c_str());
            std::exit(1);
        }
        said.append(buffer, static_cast<std::size_t>(length));
        if (said.find("Watches established.") != std::string::npos) {
            end = Clock::now();
            break;
        }
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(output[0]);
    return milliseconds(end - begin);
}

} // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    if (folders < 1 || runs < 1) {
        std::fprintf(stderr, "usage: lumivista-bench-watch-setup [FOLDERS [RUNS]]\n");
        return 2;
    }
    const TemporaryFolder scratch;
    const fs::path root = scratch.path() / "home";
    makeTree(root, folders);

    // One untimed run of each first, so that both find the tree in the cache.
    std::size_t watches = 0;
    timeTreeWatcher(root, watches);
    timeInotifywait(root);
    std::vector<double> ours;
    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
        ours.push_back(timeTreeWatcher(root, watches));
        reference.push_back(timeInotifywait(root));
    }
    const double oursMedian = median(ours);
    const double referenceMedian = median(reference);
    std::printf("watch setup, %d folders (%zu watched), median of %d runs:\n", folders, watches,
                runs);
    std::printf("  tree watcher     %8.1f ms\n", oursMedian);
    std::printf("  inotifywait -r   %8.1f ms\n", referenceMedian);
    std::printf("  ratio            %8.2f   (goal <= 1.00)\n", oursMedian / referenceMedian);
    return 0;
}
