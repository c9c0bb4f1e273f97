// How long one durable write to the queue takes: COUNT pictures (default 1000) posted one by one
// to the queue's writer thread, each timed from its post to the end of its commit (which
// reaches the disk before it returns). Prints the median and the worst. Goal: worst under 20 ms.
// The queue file is made in a temporary folder under TMPDIR, or /tmp: point TMPDIR at the disk
// the program's state folder is on to measure that disk.
//
//   lumivista-bench-queue-writes [COUNT]

#include "QueueWriter.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (count < 1) {
        std::fprintf(stderr, "usage: lumivista-bench-queue-writes [COUNT]\n");
        return 2;
    }
    const TemporaryFolder scratch;
    const auto file = scratch.path() / "lumivista" / "queue.sqlite";
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    bool stored = true;
    {
        queue::QueueWriter writer([&] { return queue::QueueStore::open(file); });
        for (int index = 0; index < count; ++index) {
            std::promise<bool> done;
            const Clock::time_point posted = Clock::now();
            writer.post([&, index](queue::QueueStore* store) {
                std::vector<queue::QueuedPicture> one(1);
                one[0].path = "/home/anna/Pictures/IMG_" + std::to_string(index) + ".jpg";
                one[0].file = {2049, static_cast<std::uint64_t>(index) + 1, 1 << 20, 0};
                done.set_value(store && store->add(one));
            });
            stored = done.get_future().get() && stored;
            times.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("queue writes, %d pictures one by one%s:\n", count, stored ? "" : " (SOME FAILED)");
    std::printf("  median   %7.2f ms\n", times[times.size() / 2]);
    std::printf("  worst    %7.2f ms   (goal < 20 ms)\n", times.back());
    return stored ? 0 : 1;
}
