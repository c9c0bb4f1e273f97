#include "PublishingQueue.h"

#include "PublishingFixture.h"
#include "QueueStore.h"
#include "TextConversion.h"

#include <future>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using queue::PictureState;
using queue::QueuedPicture;
using queue::QueueStore;

std::intptr_t pathArgument(const std::u16string& path) {
    return reinterpret_cast<std::intptr_t>(path.c_str());
}

// The controller over a queue file in the test's state folder, stopped and started again as
// the program is.
class PublishingQueueTest : public PublishingControllerTest {
protected:
    void SetUp() override {
        PublishingControllerTest::SetUp();
        restart();
    }

    // Stops the controller (what it handed to the queue's thread is written first) and starts
    // a new one over the same queue file, with a new list.
    void restart() {
        stop();
        window = FakePublishingWindow();
        controller = makeController(queueFile);
        controller->SetMode(Silent);
    }

    void stop() { controller.reset(); }

    // The rows of the queue file, in their order; read beside the controller's own connection.
    std::vector<QueuedPicture> rows() const {
        std::vector<QueuedPicture> pictures;
        const auto store = QueueStore::open(queueFile);
        if (store == nullptr || !store->readAll(pictures))
            ADD_FAILURE() << "the queue file cannot be read";
        return pictures;
    }

    std::vector<std::u16string> storedPaths() const {
        std::vector<std::u16string> paths;
        for (const QueuedPicture& picture : rows())
            paths.push_back(Utf8ToWide(picture.path));
        return paths;
    }

    bool wasSettled(const std::u16string& path) const {
        const auto file = IdentityOf(path);
        const auto store = QueueStore::open(queueFile);
        return file && store != nullptr && store->wasSettled(*file);
    }

    // Publishes what the controller has queued, to its end.
    void publish() {
        report(0x10);
        ASSERT_TRUE(waitUntilIdle());
    }

    fs::path queueFile = QueueStore::defaultPath();
};

TEST_F(PublishingQueueTest, TheQueueFileLivesInTheTestsStateFolder) {
    EXPECT_EQ(queueFile,
              fs::path(QFile::encodeName(environment.path(QStringLiteral("state"))).toStdString()) /
                  "lumivista" / "queue.sqlite");
}

// Each way a picture is accepted writes it down while the program runs; a new start shows the
// pictures in the order they came in and publishes each once, and then they leave the file.
TEST_F(PublishingQueueTest, AcceptedPicturesComeBackInTheirOrderAndLeaveOncePublished) {
    const std::u16string found = picture("c.jpg");
    const std::u16string answered = picture("a.jpg");
    const std::u16string picked = picture("b.jpg");
    sendProgramMessage(controller.get(), MSG_NEW_PICTURE, 0, pathArgument(found));
    controller->SetMode(AskMe);
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 1, pathArgument(answered));
    ASSERT_TRUE(controller->Enqueue(picked));
    const std::vector order{found, answered, picked};
    EXPECT_EQ(window.listed(), order) << "shown at once";
    ASSERT_TRUE(waitFor([&] { return storedPaths() == order; })) << "written while it runs";
    const std::vector<QueuedPicture> written = rows();
    for (const QueuedPicture& row : written) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.state, PictureState::Waiting);
        EXPECT_EQ(row.file, IdentityOf(Utf8ToWide(row.path)));
        EXPECT_GT(row.addedMs, 0);
    }

    restart();
    ASSERT_TRUE(waitFor([&] { return window.listed() == order; }));
    publish();
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"c.jpg", "a.jpg", "b.jpg"}));
    stop();
    EXPECT_TRUE(rows().empty());
    for (const std::u16string& path : order)
        EXPECT_TRUE(wasSettled(path));

    // The queue file is read before anything accepted after the start is written.
    restart();
    const std::u16string later = picture("d.jpg");
    controller->Enqueue(later);
    ASSERT_TRUE(waitFor([&] { return storedPaths() == std::vector{later}; }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(window.listed(), std::vector{later});
    publish();
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"c.jpg", "a.jpg", "b.jpg", "d.jpg"}))
        << "nothing is sent twice";
}

// In the "askme" mode a question still open when the program stops is asked again at the next
// start, in the order asked, whatever the mode then; a "yes" queues the picture and a "no"
// declines it, as before a restart, and neither is asked again. A question whose file is gone
// is not asked.
TEST_F(PublishingQueueTest, AQuestionOpenAtTheStopIsAskedAgainInItsOrderUntilAnswered) {
    controller->SetMode(AskMe);
    const std::u16string declined = picture("declined.jpg");
    const std::u16string gone = picture("gone.jpg");
    const std::u16string wanted = picture("wanted.jpg");
    const std::u16string unwanted = picture("unwanted.jpg");
    for (const std::u16string* path : {&declined, &gone, &wanted, &unwanted})
        sendProgramMessage(controller.get(), MSG_NEW_PICTURE, 0, pathArgument(*path));
    EXPECT_EQ(window.asked, (std::vector{declined, gone, wanted, unwanted}));
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 0, pathArgument(declined));
    fs::remove(folder / "gone.jpg");

    restart();
    ASSERT_TRUE(waitFor([&] { return window.asked.size() == 2; }));
    EXPECT_EQ(window.asked, (std::vector{wanted, unwanted}));
    EXPECT_TRUE(window.listed().empty()) << "a question is not queued";
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 1, pathArgument(wanted));
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 0, pathArgument(unwanted));
    EXPECT_EQ(window.listed(), std::vector{wanted});

    restart();
    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{wanted}; }));
    EXPECT_TRUE(window.asked.empty());
    EXPECT_EQ(storedPaths(), std::vector{wanted});
    EXPECT_TRUE(wasSettled(declined));
    EXPECT_TRUE(wasSettled(unwanted));
    EXPECT_FALSE(wasSettled(wanted));
    publish();
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"wanted.jpg"});
}

// The last twenty pictures published are listed again after a restart, as published, the
// oldest first, each with when it went; they are not queued and nothing is sent again.
TEST_F(PublishingQueueTest, TheLastTwentyPublishedAreListedAgainAfterARestartAndNotSent) {
    std::vector<std::u16string> paths;
    for (int index = 0; index < 25; ++index) {
        paths.push_back(picture("IMG_" + std::to_string(1000 + index) + ".jpg"));
        ASSERT_TRUE(controller->Enqueue(paths.back()));
    }
    const auto started = std::chrono::system_clock::now();
    publish();
    ASSERT_EQ(sentFiles().size(), 25u);
    const auto stopped = std::chrono::system_clock::now();

    restart();
    ASSERT_TRUE(waitFor([&] { return window.publishedBefore.size() == 20; }));
    for (std::size_t index = 0; index < 20; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(window.publishedBefore[index].first, paths[index + 5]);
        EXPECT_GE(window.publishedBefore[index].second,
                  std::chrono::floor<std::chrono::milliseconds>(started));
        EXPECT_LE(window.publishedBefore[index].second, stopped);
        if (index > 0) {
            EXPECT_GE(window.publishedBefore[index].second,
                      window.publishedBefore[index - 1].second);
        }
    }
    EXPECT_TRUE(window.listed().empty()) << "not waiting";
    EXPECT_TRUE(storedPaths().empty());
    const std::size_t requests = connections.requests.size();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(controller->State().waiting, 0u);
    EXPECT_EQ(connections.requests.size(), requests) << "no connection for nothing to send";

    // One more published after the restart, and nothing else is sent: still the last twenty.
    const std::u16string later = picture("later.jpg");
    ASSERT_TRUE(controller->Enqueue(later));
    publish();
    EXPECT_EQ(sentFiles().size(), 26u);
    EXPECT_EQ(sentFiles().back(), "later.jpg");
    restart();
    ASSERT_TRUE(waitFor([&] { return window.publishedBefore.size() == 20; }));
    EXPECT_EQ(window.publishedBefore.front().first, paths[6]);
    EXPECT_EQ(window.publishedBefore.back().first, later);
}

// A picture leaves the file when it is taken off or its file is gone, whether it went while
// the program ran or while it was stopped.
struct DepartureCase {
    const char* name;
    bool whileRunning;
    bool deleted; // the file is deleted; otherwise the user takes it off
};

void PrintTo(const DepartureCase& test, std::ostream* out) {
    *out << test.name;
}

class DepartureTest : public PublishingQueueTest,
                      public testing::WithParamInterface<DepartureCase> {};

TEST_P(DepartureTest, LeavesTheQueueFileAndTheOthersStay) {
    const DepartureCase& test = GetParam();
    const std::u16string leaving = picture("leaving.jpg");
    const std::u16string staying = picture("staying.jpg");
    controller->Enqueue(leaving);
    controller->Enqueue(staying);
    if (test.deleted) {
        if (!test.whileRunning)
            stop();
        fs::remove(folder / "leaving.jpg");
        if (test.whileRunning)
            controller->OnPathGone(leaving);
    } else {
        controller->Dequeue(leaving);
    }
    restart();

    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{staying}; }));
    EXPECT_EQ(storedPaths(), std::vector{staying});
    if (test.deleted && !test.whileRunning)
        EXPECT_EQ(window.notices,
                  std::vector{QStringLiteral("leaving.jpg: not published, the file is gone")})
            << "it leaves with a line at the start";
    else
        EXPECT_TRUE(window.notices.empty());
    publish();
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"staying.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Departures, DepartureTest,
                         testing::Values(DepartureCase{"TakenOff", true, false},
                                         DepartureCase{"GoneWhileRunning", true, true},
                                         DepartureCase{"GoneWhileStopped", false, true}),
                         [](const testing::TestParamInfo<DepartureCase>& info) {
                             return std::string(info.param.name);
                         });

// A renamed picture is published under its new name: a rename while the program runs is written
// down; one while it is stopped is found by the file's identity, in its folder or anywhere in
// the watched tree, by the watcher's rules (a hidden folder is not looked in: the picture is
// gone from what is watched).
struct RenameCase {
    const char* name;
    bool whileRunning;
    const char* to;
    bool found;
};

class RenamedTest : public PublishingQueueTest, public testing::WithParamInterface<RenameCase> {};

TEST_P(RenamedTest, IsPublishedUnderItsNewNameOnce) {
    const RenameCase& test = GetParam();
    controller->Enqueue(picture("IMG_0001.jpg", 5000));
    controller->Enqueue(picture("IMG_0002.jpg", 3000));
    if (!test.whileRunning)
        stop();
    const fs::path moved = folder.parent_path() / test.to;
    fs::create_directories(moved.parent_path());
    fs::rename(folder / "IMG_0001.jpg", moved);
    if (test.whileRunning)
        controller->OnPathMoved(at("IMG_0001.jpg"), moved.u16string());
    restart();

    const std::vector order = test.found ? std::vector{moved.u16string(), at("IMG_0002.jpg")}
                                         : std::vector{at("IMG_0002.jpg")};
    ASSERT_TRUE(waitFor([&] { return window.listed() == order; }));
    EXPECT_EQ(storedPaths(), order);
    publish();
    std::vector<std::pair<std::string, std::string>> expected;
    if (test.found)
        expected.emplace_back(moved.filename().string(), contentOf(moved));
    expected.emplace_back("IMG_0002.jpg", contentOf(folder / "IMG_0002.jpg"));
    EXPECT_EQ(uploads(), expected);
    if (test.found)
        EXPECT_TRUE(window.notices.empty());
    else
        EXPECT_EQ(window.notices,
                  std::vector{QStringLiteral("IMG_0001.jpg: not published, the file is gone")});
}

INSTANTIATE_TEST_SUITE_P(
    QueuedRenames, RenamedTest,
    testing::Values(RenameCase{"WhileRunning", true, "pictures/Beach.jpg", true},
                    RenameCase{"WhileStopped", false, "pictures/Beach.jpg", true},
                    RenameCase{"ToAnotherFolderWhileStopped", false, "trips/2026/Beach.jpg", true},
                    RenameCase{"IntoAHiddenFolderWhileStopped", false, ".hidden/Beach.jpg", false},
                    RenameCase{"ElsewhereUnderANameOfAnotherKind", false, "notes/Beach.txt",
                               false}),
    [](const testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

// The inode of a picture deleted while the program was stopped may be another file's by the
// next start: only the same file, unchanged, counts as the picture renamed.
TEST_F(PublishingQueueTest, AnotherFileWithTheInodeOfAPictureGoneIsNotSentInItsPlace) {
    stop();
    const std::u16string other = picture("other.jpg");
    const queue::FileIdentity otherFile = IdentityOf(other).value();
    {
        auto store = QueueStore::open(queueFile);
        ASSERT_NE(store, nullptr);
        std::vector<QueuedPicture> added(1);
        added[0].path = WideToUtf8(at("deleted.jpg"));
        added[0].file = otherFile;
        added[0].file.modifiedNs -= 1'000'000'000;
        ASSERT_TRUE(store->add(added));
    }
    restart();

    ASSERT_TRUE(waitFor([&] { return !window.notices.empty(); }));
    EXPECT_EQ(window.notices,
              std::vector{QStringLiteral("deleted.jpg: not published, the file is gone")});
    EXPECT_TRUE(window.listed().empty());
    stop();
    EXPECT_TRUE(rows().empty());
}

TEST_F(PublishingQueueTest, AFileChangedWhileStoppedIsSentAsItIsNow) {
    const std::u16string photo = picture("a.jpg", 1000);
    controller->Enqueue(photo);
    stop();
    {
        std::ofstream out(folder / "a.jpg", std::ios::binary | std::ios::trunc);
        out << std::string(3000, 'n');
    }
    restart();

    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{photo}; }));
    publish();
    EXPECT_EQ(uploads(), (std::vector<std::pair<std::string, std::string>>{
                             {"a.jpg", std::string(3000, 'n')}}));
}

// However far a picture had gone when the program stopped (SIGKILL, power), it is sent again
// whole from its start, and once.
TEST_F(PublishingQueueTest, EveryStateAtTheStopIsSentWholeAtTheNextStart) {
    const struct {
        const char* name;
        PictureState state;
    } cases[] = {{"refused", PictureState::Refused},
                 {"waiting", PictureState::Waiting},
                 {"sending", PictureState::Sending},
                 {"retrying", PictureState::Retrying},
                 {"unreadable", PictureState::Unreadable}};
    stop();
    {
        auto store = QueueStore::open(queueFile);
        ASSERT_NE(store, nullptr);
        for (const auto& each : cases) {
            const std::u16string path = picture(std::string(each.name) + ".jpg", 2000);
            std::vector<QueuedPicture> added(1);
            added[0].path = WideToUtf8(path);
            added[0].file = IdentityOf(path).value();
            added[0].addedMs = 1;
            ASSERT_TRUE(store->add(added));
            added[0].state = each.state;
            added[0].attempts = each.state == PictureState::Waiting ? 0 : 1;
            added[0].nextAttemptMs = 1;
            added[0].lastError = "before the stop";
            ASSERT_TRUE(store->update(added[0]));
        }
    }
    restart();

    ASSERT_TRUE(waitFor([&] { return window.listed().size() == std::size(cases); }));
    EXPECT_EQ(window.entryState(at("refused.jpg")),
              (::PictureState{::PictureState::Kind::Refused, 0, {}, u"before the stop"}));
    publish();
    // The one the service refused goes after every other.
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& each : cases) {
        const std::string name = std::string(each.name) + ".jpg";
        if (each.state != PictureState::Refused)
            expected.emplace_back(name, contentOf(folder / name));
    }
    expected.emplace_back("refused.jpg", contentOf(folder / "refused.jpg"));
    EXPECT_EQ(uploads(), expected);
    stop();
    EXPECT_TRUE(rows().empty());
}

// A picture that was waiting for its next try when the program stopped waits out the rest of
// that wait after the start, with the pictures behind it: a service that kept failing is not
// tried again at every start. A next try already past goes at once; one far beyond the longest
// wait (the clock was set back) holds the queue no longer than that.
struct NextTryCase {
    const char* name;
    std::chrono::milliseconds nextTryFromStart;
    std::optional<std::chrono::milliseconds> wait;
};

class NextTryTest : public PublishingQueueTest, public testing::WithParamInterface<NextTryCase> {};

TEST_P(NextTryTest, APictureWaitingForItsNextTryAtTheStopWaitsForItAfterTheStart) {
    stop();
    const std::u16string first = picture("first.jpg");
    const std::u16string second = picture("second.jpg");
    {
        auto store = QueueStore::open(queueFile);
        ASSERT_NE(store, nullptr);
        std::vector<QueuedPicture> added(2);
        added[0].path = WideToUtf8(first);
        added[0].file = IdentityOf(first).value();
        added[1].path = WideToUtf8(second);
        added[1].file = IdentityOf(second).value();
        ASSERT_TRUE(store->add(added));
        added[0].state = PictureState::Retrying;
        added[0].attempts = 3;
        added[0].nextAttemptMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     (wallStart + GetParam().nextTryFromStart).time_since_epoch())
                                     .count();
        added[0].lastError = "The service cannot be reached.";
        ASSERT_TRUE(store->update(added[0]));
    }
    const std::size_t requestsBefore = connections.requests.size();
    restart();
    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{first, second}; }));

    if (const auto wait = GetParam().wait) {
        ASSERT_EQ(clock.untilNext(), *wait);
        EXPECT_EQ(connections.requests.size(), requestsBefore) << "no connection asked for yet";
        ASSERT_FALSE(window.states.empty());
        EXPECT_EQ(window.states.back().reason, PublishingState::Reason::Retrying);
        EXPECT_EQ(window.states.back().nextTry, wallStart + *wait);
        clock.advance(*wait);
    }
    ASSERT_TRUE(waitFor([&] { return connections.requests.size() > requestsBefore; }));
    publish();
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"first.jpg", "second.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(
    NextTries, NextTryTest,
    testing::Values(
        NextTryCase{"NinetySecondsAhead", std::chrono::seconds(90), std::chrono::seconds(90)},
        NextTryCase{"Past", -std::chrono::seconds(1), std::nullopt},
        NextTryCase{"ADayAhead", std::chrono::hours(24), PublishingController::longestRetryDelay}),
    [](const testing::TestParamInfo<NextTryCase>& info) { return std::string(info.param.name); });

TEST_F(PublishingQueueTest, AFailedUploadWritesItsStateAttemptsAndNextTryBack) {
    LoopbackHttpServer::Behaviour failing;
    failing.body = "statusCode=1\r\nerrorText=The disk is full.\r\n";
    server.setBehaviour(failing);
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitForTimer());

    ASSERT_TRUE(waitFor([&] {
        const auto written = rows();
        return written.size() == 1 && written[0].nextAttemptMs != 0;
    }));
    const QueuedPicture row = rows()[0];
    EXPECT_EQ(row.state, PictureState::Refused) << "the service refused it: it goes last";
    EXPECT_EQ(row.attempts, 1);
    EXPECT_NE(row.lastError.find("The disk is full."), std::string::npos) << row.lastError;
}

TEST_F(PublishingQueueTest, AFileThatCannotBeReadStaysWrittenDownWithItsReason) {
    // A FIFO cannot be read as a picture.
    ASSERT_EQ(::mkfifo((folder / "stuck.jpg").c_str(), 0600), 0);
    controller->Enqueue(at("stuck.jpg"));
    controller->Enqueue(picture("next.jpg"));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return window.listed() == std::vector{at("stuck.jpg")}; }));
    stop();

    const std::vector<QueuedPicture> written = rows();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(Utf8ToWide(written[0].path), at("stuck.jpg"));
    EXPECT_EQ(written[0].state, PictureState::Unreadable);
    EXPECT_EQ(written[0].attempts, 1);
    EXPECT_EQ(written[0].lastError, "not a regular file");
}

// A queue file this build cannot read is reported once with its path and reason and left as it
// is; pictures are published from memory meanwhile.
TEST_F(PublishingQueueTest, AQueueFileThatCannotBeReadIsReportedLeftAloneAndPublishingGoesOn) {
    const struct {
        const char* name;
        const char* sql; // run on a new SQLite file; null for bytes that are not SQLite at all
        const char* reason;
    } cases[] = {
        {"a later version's queue",
         "PRAGMA application_id = 1280136785; PRAGMA user_version = 1000;"
         "CREATE TABLE pictures (id INTEGER PRIMARY KEY, path BLOB, priority INTEGER);"
         "INSERT INTO pictures VALUES (1, '/a.jpg', 5);",
         "later version"},
        {"another program's database", "CREATE TABLE notes (text TEXT);", "other tables"},
        {"not a database", nullptr, "is not a publishing queue"},
    };
    std::size_t published = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        stop();
        messages.shown.clear();
        fs::remove(queueFile);
        if (each.sql != nullptr) {
            sqlite3* database = nullptr;
            ASSERT_EQ(sqlite3_open(queueFile.c_str(), &database), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(database, each.sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(database);
        } else {
            std::ofstream(queueFile, std::ios::binary) << std::string(4096, 'x');
        }
        const std::string before = contentOf(queueFile);
        restart();

        ASSERT_TRUE(waitFor([&] { return !messages.shown.empty(); }));
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_TRUE(messages.shown[0].contains(QString::fromStdString(queueFile.string())))
            << messages.shown[0].toStdString();
        EXPECT_TRUE(messages.shown[0].contains(QLatin1String(each.reason)))
            << messages.shown[0].toStdString();
        controller->Enqueue(picture(std::string("from memory ") + each.name + ".jpg"));
        publish();
        EXPECT_EQ(server.requests().size(), ++published);
        stop();
        EXPECT_EQ(messages.shown.size(), 1u) << "said once";
        EXPECT_EQ(contentOf(queueFile), before);
        EXPECT_FALSE(fs::exists(queueFile.string() + "-wal"));
    }
}

// Where the upload of a large file in pieces stands is written in its row as it goes, read back
// at the next start, and forgotten when the upload is gone or the file is written again, while
// the program runs or while it is stopped.
TEST_F(PublishingQueueTest, AnUploadInPiecesIsWrittenDownAndForgottenWithTheBytesItWasFor) {
    stop();
    const std::u16string video = picture("MOV_0001.mp4", 4000);
    const std::u16string other = picture("MOV_0002.mp4", 4000);
    const std::string url = "/files/0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    // Each start reads the queue back; what it loaded is kept by path.
    const auto start = [&](std::map<std::u16string, PublishingQueue::Loaded>& loaded) {
        auto loading = std::make_shared<std::promise<void>>();
        auto done = loading->get_future();
        auto stored = std::make_unique<PublishingQueue>(
            queueFile, [&loaded, loading](PublishingQueue::LoadResult result) {
                for (PublishingQueue::Loaded& picture : result.pictures)
                    loaded[picture.path.str()] = picture;
                loading->set_value();
            });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return stored;
    };
    std::map<std::u16string, PublishingQueue::Loaded> loaded;
    {
        auto stored = start(loaded);
        stored->Add(1, video, IdentityOf(video).value());
        stored->Add(2, other, IdentityOf(other).value());
        stored->Flush();
        stored->SetResume(1, url, 0);
        stored->SetResume(1, url, 8'388'608);
        stored->SetResume(2, url + "ff", 4'096);
    }
    std::vector<QueuedPicture> written = rows();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].resumeUrl, url);
    EXPECT_EQ(written[0].resumeOffset, 8'388'608);

    // Written again while the program was stopped: the upload was for the bytes before.
    {
        std::ofstream out(folder / "MOV_0002.mp4", std::ios::binary | std::ios::app);
        out << "more";
    }
    {
        auto stored = start(loaded);
        ASSERT_EQ(loaded.size(), 2u);
        EXPECT_EQ(loaded[video].resumeUrl, url);
        EXPECT_EQ(loaded[video].resumeOffset, 8'388'608);
        EXPECT_EQ(loaded[other].resumeUrl, "");
        EXPECT_EQ(loaded[other].resumeOffset, 0);
        // Gone from the service: forgotten.
        stored->SetResume(loaded[video].sequence, {}, 8'388'608);
    }
    written = rows();
    ASSERT_EQ(written.size(), 2u);
    for (const QueuedPicture& row : written) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(row.resumeUrl, "");
        EXPECT_EQ(row.resumeOffset, 0);
    }

    // Written again while the program runs: the same.
    {
        loaded.clear();
        auto stored = start(loaded);
        stored->SetResume(loaded[video].sequence, url, 16'777'216);
        queue::FileIdentity changed = IdentityOf(video).value();
        changed.size += 1;
        stored->SetFile(loaded[video].sequence, changed);
    }
    written = rows();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].resumeUrl, "");
    EXPECT_EQ(written[0].resumeOffset, 0);
}

// A controller without a queue file keeps its queue in memory and writes nothing.
TEST_F(PublishingQueueTest, WithoutAQueueFileNothingIsWritten) {
    stop();
    fs::remove(queueFile);
    window = FakePublishingWindow();
    controller = makeController();
    controller->Enqueue(picture("a.jpg"));
    publish();
    stop();
    EXPECT_FALSE(fs::exists(queueFile));
}

// What the service refused for good stays refused across a restart: listed with its reason, not
// waiting, and not sent again by itself; "Try again" sends it once more.
TEST_F(PublishingQueueTest, APictureRefusedForGoodStaysSoAfterARestart) {
    LoopbackHttpServer::Behaviour refusing;
    refusing.body = "statusCode=5\r\nerrorText=Not a kind the service takes\r\nretry=no\r\n";
    server.setBehaviour(refusing);
    const std::u16string photo = picture("a.jpg");
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return controller->State().waiting == 0; }));
    ASSERT_EQ(server.requests().size(), 1u);

    restart();
    ASSERT_TRUE(waitFor(
        [&] { return window.entryState(photo).kind == ::PictureState::Kind::RefusedForGood; }));
    EXPECT_EQ(window.entryState(photo).error, u"Not a kind the service takes");
    EXPECT_EQ(controller->State().waiting, 0u);
    report(0x10);
    letAnHourPass();
    EXPECT_EQ(server.requests().size(), 1u);

    server.setBehaviour({});
    ASSERT_TRUE(controller->TryAgain(photo));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(server.requests().size(), 2u);
    stop();
    EXPECT_TRUE(rows().empty());
}

} // namespace
