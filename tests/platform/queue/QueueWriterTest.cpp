/*
 * Tests QueueWriter, which runs posted work on a thread of its own against the store its factory
 * returns. Work posted from two threads runs off those threads and keeps each poster's order. All
 * of it is done before the writer's destructor returns. When the factory gives no store, each
 * piece of work still runs and is handed null.
 */
#include "QueueWriter.h"

#include "TemporaryFolder.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using queue::QueuedPicture;
using queue::QueueStore;
using queue::QueueWriter;

namespace {

TEST(QueueWriterTest, EveryPostRunsOnTheWritersThreadInOrderBeforeTheWriterEnds) {
    TemporaryFolder home;
    const auto file = home.path() / "queue.sqlite";
    constexpr int perPoster = 200;
    // Counts pieces of work that ran on the thread that posted them; it must stay 0.
    std::atomic<int> onPostersThread = 0;
    {
        QueueWriter writer([&] { return QueueStore::open(file); });
        auto poster = [&](char name) {
            const auto self = std::this_thread::get_id();
            for (int index = 0; index < perPoster; ++index) {
                // self, name and index are captured by value, since the work runs after the
                // poster's loop has moved on.
                writer.post([&, self, name, index](QueueStore* store) {
                    if (std::this_thread::get_id() == self)
                        ++onPostersThread;
                    ASSERT_NE(store, nullptr);
                    std::vector<QueuedPicture> one(1);
                    one[0].path = std::string(1, name) + std::to_string(index);
                    ASSERT_TRUE(store->add(one));
                });
            }
        };
        std::thread first(poster, 'a');
        std::thread second(poster, 'b');
        first.join();
        second.join();
    }
    // Checked after the writer's scope, which shows every post had finished by the time its
    // destructor returned.
    EXPECT_EQ(onPostersThread, 0);

    auto store = QueueStore::open(file);
    ASSERT_NE(store, nullptr);
    std::vector<QueuedPicture> pictures;
    ASSERT_TRUE(store->readAll(pictures));
    ASSERT_EQ(pictures.size(), 2u * perPoster);
    // Each poster's pictures are stored in the order it posted them.
    int next[2] = {0, 0};
    for (const QueuedPicture& picture : pictures) {
        const int poster = picture.path[0] - 'a';
        ASSERT_TRUE(poster == 0 || poster == 1) << picture.path;
        // Tracks, for each poster, the number expected next; rows of the two posters may
        // interleave freely.
        EXPECT_EQ(picture.path.substr(1), std::to_string(next[poster]++));
    }
}

TEST(QueueWriterTest, WorkLearnsThatTheStoreCouldNotBeOpened) {
    std::atomic<int> withoutStore = 0;
    {
        QueueWriter writer([] { return std::unique_ptr<QueueStore>(); });
        writer.post([&](QueueStore* store) { withoutStore += store == nullptr; });
        writer.post([&](QueueStore* store) { withoutStore += store == nullptr; });
    }
    // Both posts ran although there was no store.
    EXPECT_EQ(withoutStore, 2);
}

} // namespace
