/*
 * Drives PublishingController through a fixture of fakes. A loopback HTTP or TLS server lets the
 * test hold, change or release its answers. A fake connection manager counts requests and releases
 * and receives the test's reports. A fake window records listed pictures, progress and status
 * texts, and a manual clock runs the retry and pause timers. Each test enqueues pictures, sends
 * reports and moves the clock, then checks the server's requests, the window's record and the
 * messages shown. Uploads end on a worker, so checks that follow one are made after waitUntilIdle,
 * waitFor or waitForTimer.
 */
#include "CTrustCertificateDlg.h"
#include "LoopbackTlsServer.h"
#include "PublishingFixture.h"
#include "PublishingStateText.h"
#include "TestCertificates.h"

#include <QLabel>
#include <QRegularExpression>

namespace {

TEST_F(PublishingControllerTest, PicturesGoOutOldestFirstEachInARequestOfItsOwn) {
    // Holding the server's answers keeps the first upload open, so the middle checks can see which
    // picture went first while the other still waits in the list.
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    // Queued in the order z, a: the oldest goes first, whatever its name.
    const std::u16string first = picture("z.jpg");
    const std::u16string second = picture("a.jpg");

    ASSERT_TRUE(controller->Enqueue(first));
    ASSERT_TRUE(controller->Enqueue(second));
    // Both enqueues come before any report, so the second picture joins the pending connection
    // request instead of asking again; the single release at the end matches that one request.
    EXPECT_EQ(connections.requests.size(), 1u) << "one connection request for both";
    // After this report the status is still waiting and nothing is sent; only after the next one,
    // with the status online, does the first upload start.
    report(0x40);
    EXPECT_EQ(window.status(), waiting);
    report(0x10);
    EXPECT_EQ(window.status(), online);

    ASSERT_TRUE(server.waitForRequests(1, 20s));
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"z.jpg"});
    EXPECT_EQ(window.listed(), (std::vector{first, second}));
    server.releaseAnswers();

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"z.jpg", "a.jpg"}));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(window.removed, (std::vector{first, second}));
    EXPECT_EQ(connections.releases.size(), 1u);
    EXPECT_EQ(connections.requests.size(), 1u);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(PublishingControllerTest, APictureQueuedAlreadyOrRefusedByTheListIsNotQueued) {
    const std::u16string photo = picture("IMG_0001.jpg");

    EXPECT_TRUE(controller->Enqueue(photo));
    // The watcher reports it again, then the user picks it by hand.
    sendProgramMessage(controller.get(), MSG_NEW_PICTURE, 0,
                       reinterpret_cast<std::intptr_t>(photo.c_str()));
    // Enqueue returns false for a path already listed, whether it first came from the watcher's
    // message or by hand, and the list keeps one entry.
    EXPECT_FALSE(controller->Enqueue(photo));
    EXPECT_EQ(window.listed(), std::vector{photo});

    // The fake window now declines to make list entries; a picture it refuses is not queued and,
    // as the count below shows, asks for no connection.
    window.refuseEntries = true;
    EXPECT_FALSE(controller->Enqueue(picture("IMG_0002.jpg")));
    EXPECT_EQ(window.listed(), std::vector{photo});
    EXPECT_EQ(connections.requests.size(), 1u);
}

TEST_F(PublishingControllerTest, AWatchersProblemIsShownToTheUserAtOnceAndChangesNothingElse) {
    const std::u16string text = u"Lumivista cannot watch /home/anna for new pictures.";
    // The text travels as a pointer in the message's last argument, the same way new-picture
    // messages carry their path.
    sendProgramMessage(controller.get(), MSG_WATCHER_PROBLEM, 0,
                       reinterpret_cast<std::intptr_t>(text.c_str()));
    EXPECT_EQ(messages.shown, std::vector{QString::fromStdU16String(text)});
    EXPECT_TRUE(connections.requests.empty());
    EXPECT_TRUE(controller->TakePendingMessage().empty());
}

TEST_F(PublishingControllerTest, TheModeDecidesWhatBecomesOfANewPicture) {
    const struct {
        OperatingMode mode;
        bool queued;
        bool asked;
    } cases[] = {{Silent, true, false}, {AskMe, false, true}, {Manual, false, false}};
    // Each mode gets a fresh controller and window that share the fixture's connections and clock,
    // so one case's entry or question cannot carry into the next.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.mode);
        FakePublishingWindow ownWindow;
        PublishingOptions options;
        options.connections = &connections;
        options.timers = clock.factory();
        PublishingController own(&settings, &ownWindow, std::move(options));
        own.SetMode(each.mode);
        const std::u16string photo = picture("new.jpg");

        sendProgramMessage(&own, MSG_NEW_PICTURE, 0,
                           reinterpret_cast<std::intptr_t>(photo.c_str()));
        // A message with a null path is ignored in every mode: the counts below allow at most one
        // entry or one question.
        sendProgramMessage(&own, MSG_NEW_PICTURE, 0, 0);

        EXPECT_EQ(ownWindow.listed().size(), each.queued ? 1u : 0u);
        EXPECT_EQ(ownWindow.asked.size(), each.asked ? 1u : 0u);
    }
}

TEST_F(PublishingControllerTest, YesToTheAskWindowQueuesThePictureAndNoDropsIt) {
    controller->SetMode(AskMe);
    const std::u16string kept = picture("kept.jpg");
    const std::u16string dropped = picture("dropped.jpg");

    // An answer of 0 drops the picture, 1 queues it, and 1 with a null path does nothing, so only
    // kept.jpg ends up listed.
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 0,
                       reinterpret_cast<std::intptr_t>(dropped.c_str()));
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 1,
                       reinterpret_cast<std::intptr_t>(kept.c_str()));
    sendProgramMessage(controller.get(), MSG_ASK_ANSWER, 1, 0);

    EXPECT_EQ(window.listed(), std::vector{kept});
}

TEST_F(PublishingControllerTest, AnErrorInTheForegroundIsShownAndPausesTheQueueFiveMinutes) {
    // statusCode 1 with an errorText; because the window is active, the text is shown to the user
    // at once rather than kept pending.
    LoopbackHttpServer::Behaviour refusing;
    refusing.body = "statusCode=1\r\nerrorText=The disk is full.\r\n";
    server.setBehaviour(refusing);
    window.active = true;
    const std::u16string photo = picture("IMG_0001.jpg");

    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return !messages.shown.empty(); }));
    EXPECT_EQ(messages.shown, std::vector{QStringLiteral("The disk is full.")});
    ASSERT_TRUE(waitFor([&] { return window.status() == idle; }));
    EXPECT_EQ(connections.releases.size(), 1u);
    EXPECT_EQ(window.listed(), std::vector{photo}) << "the picture stays queued";

    // From here the service accepts, so the upload after the pause succeeds and adds no second
    // message.
    server.setBehaviour({});
    // Stopping one millisecond short of pauseAfterError shows that no new connection is asked for
    // early; the last millisecond fires the pause timer, which asks for one, so the pause is
    // exactly that long.
    clock.advance(PublishingController::pauseAfterError - 1ms);
    EXPECT_EQ(connections.requests.size(), 1u);
    clock.advance(1ms);
    ASSERT_EQ(connections.requests.size(), 2u) << "a new connection request after the pause";
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(messages.shown.size(), 1u);
}

TEST_F(PublishingControllerTest, AnErrorInTheBackgroundIsReplacedByALaterSuccess) {
    // The window is not active here, so the error text is kept as a pending message instead of
    // being shown.
    LoopbackHttpServer::Behaviour refusing;
    refusing.body = "statusCode=1\r\nerrorText=Busy, try later.\r\n";
    server.setBehaviour(refusing);

    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(1, 20s));
    server.setBehaviour({});
    // The retry timer is armed only once the failure reaches the controller, so the test waits for
    // it before moving the clock.
    ASSERT_TRUE(waitForTimer());
    clock.advance(PublishingController::firstRetryDelay);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(controller->TakePendingMessage(), u"") << "the success's empty text replaced it";
}

TEST(PublishingProgressLineTest, TheProgressLineShowsTheFileNameAndPercent) {
    const struct {
        std::string name;
        int percent;
        bool preparing;
        QString shown;
    } cases[] = {
        {"IMG_0001.jpg", 40, false, QStringLiteral("Publishing Progress: IMG_0001.jpg (40%)")},
        // UTF-8 names are read as UTF-8, not byte by byte.
        {"Fotoğraf_写真.jpg", 81, false,
         QStringLiteral("Publishing Progress: Fotoğraf_写真.jpg (81%)")},
        // A line break is allowed in a Linux file name; the line stays one line.
        {"a\nb.jpg", 5, false, QStringLiteral("Publishing Progress: a\uFFFDb.jpg (5%)")},
        {"VID.mp4", 45, true, QStringLiteral("Publishing Progress: Preparing VID.mp4 (45%)")},
    };
    // Each case checks the whole line: a non-ASCII name intact, a line break replaced by U+FFFD,
    // and the preparing flag adding a word before the name.
    for (const auto& each : cases)
        EXPECT_EQ(ProgressLine(each.name, each.percent, each.preparing), each.shown);
}

TEST_F(PublishingControllerTest, ARealUploadShowsItsProgressThenNone) {
    controller->Enqueue(picture("IMG_0001.jpg", 10000));
    report(0x10);

    ASSERT_TRUE(waitUntilIdle());
    // The worker's reports may overtake the interface thread: it shows the latest. Before the
    // upload, the line said why the picture waited, until the upload started.
    std::vector<QString> shown = window.progressTexts;
    // The first two texts are the waiting reason and its clearing as the upload starts; everything
    // after them must be percent lines ending in a cleared line.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0],
              QStringLiteral("Publishing Progress: 1 photo waiting: Waiting for the connection"));
    EXPECT_EQ(shown[1], noProgress);
    shown.erase(shown.begin(), shown.begin() + 2);
    EXPECT_EQ(shown.back(), noProgress);
    for (std::size_t index = 0; index + 1 < shown.size(); ++index)
        EXPECT_TRUE(shown[index].startsWith(QStringLiteral("Publishing Progress: IMG_0001.jpg (")))
            << shown[index].toStdString();
    // No text may repeat back to back, so a report with the same text as the last one must not be
    // shown again.
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end())
        << "the same text shown twice in a row";
}

TEST_F(PublishingControllerTest, DontSendOnThePictureBeingSentSkipsItAndGoesOn) {
    // Large enough that the skip lands long before its end; the connection is cut well before
    // it, should it not.
    LoopbackHttpServer::Behaviour guarded;
    // 64 << 20 is 64 MiB, against a file of 1 << 30 bytes, 1 GiB; resize_file sets that size
    // without the test writing the contents.
    guarded.closeAfterBytes = 64 << 20;
    server.setBehaviour(guarded);
    const std::u16string large = (folder / "large.mp4").u16string();
    std::ofstream(folder / "large.mp4").close();
    std::filesystem::resize_file(folder / "large.mp4", std::uintmax_t(1) << 30);
    const std::u16string next = picture("next.jpg");

    controller->Enqueue(large);
    controller->Enqueue(next);
    report(0x10);
    // Dequeue is called only once the progress line names large.mp4, so the picture is the one
    // being sent, not one still waiting.
    ASSERT_TRUE(waitFor([&] { return window.progress().contains(QStringLiteral("large.mp4")); }));
    controller->Dequeue(large);
    EXPECT_EQ(window.listed(), std::vector{next}) << "it leaves the queue at once";

    ASSERT_TRUE(waitUntilIdle());
    // A file this large is first offered to the service's resumable uploads, which this one
    // does not have: one question, then the usual exchanges.
    auto requests = server.requests();
    // Three requests: the OPTIONS probe, the exchange that asks the service to skip large.mp4, and
    // next.jpg's upload.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].head.starts_with("OPTIONS /files/ ")) << requests[0].head;
    requests.erase(requests.begin());
    EXPECT_NE(requests[0].body.find("skip=large.mp4"), std::string::npos);
    EXPECT_EQ(sentFileNames(requests[1].body), std::vector<std::string>{"next.jpg"});
}

TEST_F(PublishingControllerTest, DequeueOfAWaitingPictureTakesItOffTheListOnly) {
    const std::u16string photo = picture("IMG_0001.jpg");
    controller->Enqueue(photo);

    // Dequeue of a waiting picture only removes its list entry, and Dequeue of a path never queued
    // changes nothing, so removed holds the one photo.
    controller->Dequeue(photo);
    controller->Dequeue(picture("never-queued.jpg"));

    EXPECT_TRUE(window.listed().empty());
    EXPECT_EQ(window.removed, std::vector{photo});
}

TEST_F(PublishingControllerTest, DestroyingTheControllerCancelsTheUploadInProgress) {
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(1, 20s));

    // The controller is destroyed while the server still holds its answer; delivering posted
    // events afterwards must add no progress or status text, so nothing from the cancelled upload
    // reaches the window.
    controller.reset();
    const std::size_t shown = window.progressTexts.size() + window.statusTexts.size();
    QCoreApplication::sendPostedEvents();

    EXPECT_EQ(window.progressTexts.size() + window.statusTexts.size(), shown);
}

TEST_F(PublishingControllerTest, AnAddressThatCannotBeSplitStartsNothing) {
    // The port is not a number, so the address cannot be split: the upload never starts, the
    // connection is let go, and the picture stays listed with no retry timer.
    useService("http://photos.example.org:notaport");
    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);

    EXPECT_EQ(window.status(), idle);
    EXPECT_EQ(connections.releases.size(), 1u);
    EXPECT_FALSE(clock.untilNext().has_value()) << "nothing is tried again by itself";
    EXPECT_EQ(window.listed().size(), 1u);
}

// The ways an upload can fail and leave its picture queued, each of which is tried again after a
// wait that doubles, not at once.
struct Failure {
    const char* what;
    // The HTTP status the loopback server answers with.
    unsigned httpStatus;
    // The answer body; a statusCode line in it is the service's own status.
    std::string body;
    // The service answered with a status of its own: the picture goes after the others.
    bool refused;
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.what;
}

class FailedUploadTest : public PublishingControllerTest,
                         public testing::WithParamInterface<Failure> {};

// A picture enqueued one millisecond before the wait ends must leave exactly 1 ms to go; the retry
// then fails again and arms twice firstRetryDelay.
TEST_P(FailedUploadTest, IsTriedAgainAfterAWaitThatANewPictureDoesNotCutShort) {
    LoopbackHttpServer::Behaviour failing;
    failing.status = GetParam().httpStatus;
    failing.body = GetParam().body;
    server.setBehaviour(failing);
    controller->Enqueue(picture("a.jpg"));
    report(0x10);

    ASSERT_TRUE(waitForTimer());
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay);
    EXPECT_EQ(server.requests().size(), 1u);
    clock.advance(PublishingController::firstRetryDelay - 1ms);
    controller->Enqueue(picture("b.jpg"));
    EXPECT_EQ(clock.untilNext(), 1ms) << "the new picture cut the wait short";
    clock.advance(1ms);

    ASSERT_TRUE(server.waitForRequests(2, 20s));
    ASSERT_TRUE(waitForTimer());
    EXPECT_EQ(clock.untilNext(), 2 * PublishingController::firstRetryDelay);
    // A picture refused with a service status goes behind the others, so b.jpg is sent second;
    // after a plain failure a.jpg keeps its place and is retried first.
    EXPECT_EQ(sentFiles(),
              (std::vector<std::string>{"a.jpg", GetParam().refused ? "b.jpg" : "a.jpg"}));
    EXPECT_TRUE(messages.shown.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailedUploadTest,
    testing::Values(Failure{"ServerError", 500, "", false},
                    Failure{"NoStatusCode", 200, "nothing=here\r\n", false},
                    Failure{"StatusWithoutText", 200, "statusCode=5\r\n", true},
                    Failure{"TextInTheBackground", 200, "statusCode=5\r\nerrorText=Later.\r\n",
                            true}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.what); });

TEST_F(PublishingControllerTest, AServiceAnswering500GetsNineAttemptsInTenMinutes) {
    LoopbackHttpServer::Behaviour failing;
    failing.status = 500;
    failing.body.clear();
    server.setBehaviour(failing);
    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);

    // Waits of 2, 4, ... 256 seconds, then five minutes each: attempts at 0, 2, 6, 14, 30, 62,
    // 126, 254 and 510 seconds.
    const auto end = clock.now() + 10min;
    // Each pass advances the clock by the armed wait, which makes one more attempt, and stops when
    // the next wait would pass ten minutes: after the attempt at 510 s the wait is 300 s, and 810
    // s is past 600 s, so there are nine requests.
    for (;;) {
        ASSERT_TRUE(waitForTimer()) << server.requests().size() << " attempts";
        const std::chrono::milliseconds wait = *clock.untilNext();
        // No armed wait may be longer than longestRetryDelay.
        EXPECT_LE(wait, PublishingController::longestRetryDelay);
        if (clock.now() + wait > end)
            break;
        clock.advance(wait);
    }
    EXPECT_EQ(server.requests().size(), 9u);
}

// One wait, which only an upload that got bytes through starts short again: a connection that
// comes back ends the wait at once, but the failures go on counting.
TEST_F(PublishingControllerTest, ASuccessStartsTheWaitsAgainFromTheShortestANewConnectionDoesNot) {
    LoopbackHttpServer::Behaviour failing;
    failing.status = 500;
    failing.body.clear();
    server.setBehaviour(failing);
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitForTimer());
    clock.advance(*clock.untilNext());
    ASSERT_TRUE(server.waitForRequests(2, 20s));
    ASSERT_TRUE(waitForTimer());
    // After two failures the first wait was firstRetryDelay and the second is twice that.
    ASSERT_EQ(clock.untilNext(), 2 * PublishingController::firstRetryDelay);

    // The connection is lost and comes back: the picture goes at once, and its failure waits
    // longer still.
    report(0x20);
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(3, 20s));
    ASSERT_TRUE(waitForTimer());
    // The returning connection skipped the armed wait but did not reset the failures, so this
    // third failure waits four times the first delay, not one.
    EXPECT_EQ(clock.untilNext(), 4 * PublishingController::firstRetryDelay);
    clock.advance(*clock.untilNext());
    ASSERT_TRUE(server.waitForRequests(4, 20s));
    ASSERT_TRUE(waitForTimer());
    ASSERT_EQ(clock.untilNext(), 8 * PublishingController::firstRetryDelay);

    // Now a succeeds, and the next picture's failure waits the shortest time again.
    controller->Enqueue(picture("b.jpg"));
    // The answer to the fifth attempt, a's, is held under the default behaviour, which accepts it;
    // failing is put back before the release, so b's request after a's success fails and shows its
    // wait restarted at firstRetryDelay.
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    clock.advance(*clock.untilNext());
    ASSERT_TRUE(server.waitForRequests(5, 20s));
    server.setBehaviour(failing);
    server.releaseAnswers();
    ASSERT_TRUE(waitForTimer());
    EXPECT_EQ(sentFiles().back(), "b.jpg");
    EXPECT_EQ(window.removed.size(), 1u) << "a was published";
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay);
}

TEST_F(PublishingControllerTest, AnUploadThatCannotStartIsDroppedAndWaitsForTheNextPicture) {
    // Another program (lumivista-publish, after a rejection) wiped the account.
    SettingsStore other(settings.hivePath());
    ASSERT_TRUE(other.setValue(u"tid", u"", true));
    const std::u16string first = picture("a.jpg");

    controller->Enqueue(first);
    report(0x10);
    // The upload cannot start, so the queue goes idle, releases its connection and arms no retry
    // timer, while a.jpg stays queued.
    EXPECT_EQ(window.status(), idle);
    EXPECT_EQ(connections.releases.size(), 1u);
    EXPECT_FALSE(clock.untilNext().has_value()) << "nothing is tried again by itself";

    // The user signs in again there, and a new picture comes.
    ASSERT_TRUE(StoreRegistration(other, u"", u"ann", u"secret", u"T-2"));
    const std::u16string second = picture("b.jpg");
    controller->Enqueue(second);
    ASSERT_EQ(connections.requests.size(), 2u);
    report(0x10);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

TEST_F(PublishingControllerTest, ThePauseEndingDuringAnUploadLetsItGoOn) {
    LoopbackHttpServer::Behaviour refusing;
    refusing.body = "statusCode=1\r\nerrorText=The disk is full.\r\n";
    server.setBehaviour(refusing);
    window.active = true;
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    // The refusal with the window active starts the pause; the wait ends once the status is idle
    // and the pause timer is armed.
    ASSERT_TRUE(waitFor([&] { return window.status() == idle && clock.untilNext(); }));

    // A new picture during the pause: the queue goes on, the refused picture after the new
    // one, and b's upload is still running when the pause's timer fires.
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    // b.jpg, queued during the pause, is sent after the report; its answer is held so the pause
    // timer fires while b's upload is still open.
    controller->Enqueue(picture("b.jpg"));
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(2, 20s));
    clock.advance(PublishingController::pauseAfterError);
    server.releaseAnswers();

    ASSERT_TRUE(waitUntilIdle());
    // a.jpg's first try, then b.jpg, then a.jpg again: the refused picture went behind b, and the
    // pause timer firing mid-upload did not stop b.
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"a.jpg", "b.jpg", "a.jpg"}));
}

// The service says trying the picture again cannot help: it stops at once, for good, and no
// longer counts as waiting, until the user asks for it or its file changes.
TEST_F(PublishingControllerTest, APictureRefusedForGoodIsNotSentAgainUntilTheUserAsks) {
    LoopbackHttpServer::Behaviour refusing;
    // retry=no makes the refusal final: the entry becomes RefusedForGood with the service's text
    // and no longer counts as waiting.
    refusing.body = "statusCode=5\r\nerrorText=Larger than the service takes\r\nretry=no\r\n";
    server.setBehaviour(refusing);
    window.active = true;
    const std::u16string photo = picture("a.jpg");
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return !messages.shown.empty(); }));
    ASSERT_TRUE(waitFor([&] { return controller->State().waiting == 0; }));
    EXPECT_EQ(window.entryState(photo),
              (PictureState{
                  PictureState::Kind::RefusedForGood, 0, {}, u"Larger than the service takes"}));
    EXPECT_EQ(DescribePicture(window.entryState(photo), controller->State()).line,
              QStringLiteral("Refused by the service: Larger than the service takes"));
    EXPECT_EQ(window.listed(), std::vector{photo}) << "it stays listed";

    // An hour of clock time sends nothing and shows no second message.
    letAnHourPass();
    EXPECT_EQ(server.requests().size(), 1u) << "never sent again by itself";
    EXPECT_EQ(messages.shown.size(), 1u);

    // "Try again": it goes once more, and this time the service takes it.
    server.setBehaviour({});
    // TryAgain returns true for the refused picture and queues it once more; the report then lets
    // it go.
    EXPECT_TRUE(controller->TryAgain(photo));
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(server.requests().size(), 2u);
}

// Where the service says nothing of trying again, the picture is tried again with the growing
// wait, and its error is shown in front of the user once, not at every try.
TEST_F(PublishingControllerTest, ARefusalIsShownOncePerPictureNotOncePerTry) {
    LoopbackHttpServer::Behaviour refusing;
    refusing.body = "statusCode=5\r\nerrorText=Not now\r\n";
    server.setBehaviour(refusing);
    window.active = true;
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return !messages.shown.empty() && clock.untilNext(); }));
    // Tries two to five: each advances past the armed wait, reports, and waits for that request
    // and then for the next timer, while the message list keeps its single text.
    for (std::size_t tries = 2; tries <= 5; ++tries) {
        clock.advance(*clock.untilNext());
        report(0x10);
        ASSERT_TRUE(server.waitForRequests(tries, 20s));
        ASSERT_TRUE(waitFor([&] { return clock.untilNext().has_value(); }));
    }
    EXPECT_EQ(messages.shown, std::vector{QStringLiteral("Not now")});
    // Between tries the state's reason is Retrying.
    EXPECT_EQ(controller->State().reason, PublishingState::Reason::Retrying);
}

// A passing trouble the service names comes back when it says.
TEST_F(PublishingControllerTest, TheServicesWaitIsTheNextTry) {
    LoopbackHttpServer::Behaviour busy;
    // retryAfter=90 replaces the doubling wait: the timer is 90 s, and nextTry is the same instant
    // on the wall clock, wallStart plus 90 s.
    busy.body = "statusCode=7\r\nerrorText=Storage is busy\r\nretryAfter=90\r\n";
    server.setBehaviour(busy);
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitForTimer());
    EXPECT_EQ(clock.untilNext(), 90s);
    EXPECT_EQ(controller->State().nextTry, wallStart + 90s);
}

// Against the reference service.
class ReferenceServiceTest : public PublishingControllerTest {
protected:
    // Points the controller at the reference service, creates an account there and stores a
    // registration with the issued terminalId, so that uploads are accepted.
    void SetUp() override {
        PublishingControllerTest::SetUp();
        useService(service.address());
        const Credentials::Issued issued =
            service.credentials().create("ann", "secret", "ann@example.org");
        ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
        ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"secret",
                                      QString::fromStdString(issued.terminalId).toStdU16String()));
    }

    TestService service;
};

TEST_F(ReferenceServiceTest, PublishesEveryQueuedPicture) {
    controller->Enqueue(picture("IMG_0001.jpg", 5000));
    controller->Enqueue(picture("IMG_0002.jpg", 7000));
    report(0x10);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(service.photoFiles().size(), 2u);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(ReferenceServiceTest, ARejectedAccountSignedInAgainPublishesTheQueueWithTheNewAccount) {
    // The password was changed on the service's web site.
    ASSERT_TRUE(settings.setValue(u"password", u"old secret", true));
    int welcomePages = 0;
    // The lambda answers the dialogs run during the test: it counts welcome pages, signs in on the
    // service with the right password, stores the new registration and accepts.
    ModalRunOverride runs([&](QDialog& dialog) {
        if (qobject_cast<CWelcomeDlg*>(&dialog) != nullptr)
            ++welcomePages;
        const Credentials::Issued issued = service.credentials().signIn("ann", "secret");
        StoreRegistration(settings, u"", u"ann", u"secret",
                          QString::fromStdString(issued.terminalId).toStdU16String());
        return int(QDialog::Accepted);
    });
    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);

    // One welcome page and one message asking to sign in; after that the queued picture goes out
    // under the new registration.
    ASSERT_TRUE(waitFor([&] { return welcomePages == 1; }));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].contains(QStringLiteral("sign in")));
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(service.photoFiles().size(), 1u);
}

TEST_F(PublishingControllerTest, ARejectedAccountNotSignedInAgainHoldsTheQueue) {
    LoopbackHttpServer::Behaviour rejecting;
    rejecting.body = "statusCode=2\r\nerrorText=Please sign in again.\r\n";
    server.setBehaviour(rejecting);
    int welcomePages = 0;
    // Counts each dialog and declines it.
    ModalRunOverride runs([&](QDialog&) {
        ++welcomePages;
        return int(QDialog::Rejected);
    });
    const std::u16string first = picture("a.jpg");
    controller->Enqueue(first);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return welcomePages == 1; }));
    EXPECT_EQ(messages.shown, std::vector{QStringLiteral("Please sign in again.")});

    // A new picture, a report and ten minutes send nothing more: the status stays idle, only the
    // first request was made and both pictures stay listed.
    const std::u16string second = picture("b.jpg");
    controller->Enqueue(second);
    report(0x10);
    clock.advance(10min);
    QCoreApplication::sendPostedEvents();

    EXPECT_EQ(window.status(), idle);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(window.listed(), (std::vector{first, second}));
    // reload rereads the settings file, where the rejection left tid empty.
    settings.reload();
    EXPECT_EQ(settings.getValue(u"tid"), u"") << "the welcome page comes again at the next start";
}

// An https service whose certificate signs itself: the upload ends on it, and the user is asked.
class PublishingTrustTest : public PublishingControllerTest {
protected:
    void SetUp() override {
        PublishingControllerTest::SetUp();
        // Uses https on the loopback TLS server, whose certificate signs itself.
        useService("https://127.0.0.1:" + std::to_string(tlsService.port()));
    }

    // The key under which the trusted fingerprint is stored and looked up in the settings.
    ServiceAddress address() const {
        return ServiceAddress{"127.0.0.1", tlsService.port(), "", true};
    }

    // The self-signed certificate the server presents, with the fingerprint the question is
    // expected to show.
    const TestCertificate served = makeSelfSignedTestLeaf({});
    LoopbackTlsServer tlsService{served.certificatePem, served.keyPem};
    std::vector<std::string> askedFingerprints;
    // What the user answers; it is a decline unless a test sets it.
    int answer = QDialog::Rejected;
    // For each certificate question, records the fingerprint its label shows, with whitespace
    // removed and normalized so it compares with served.fingerprint, then returns answer.
    ModalRunOverride trustAnswers{[this](QDialog& dialog) {
        auto* question = dynamic_cast<CTrustCertificateDlg*>(&dialog);
        EXPECT_NE(question, nullptr);
        if (question != nullptr) {
            // Shown in groups to compare; read back in the form it is kept in.
            askedFingerprints.push_back(http::normalizedFingerprint(
                question->findChild<QLabel*>(QStringLiteral("fingerprintValue"))
                    ->text()
                    .remove(QRegularExpression(QStringLiteral("\\s")))
                    .toStdString()));
        }
        return answer;
    }};
};

TEST_F(PublishingTrustTest, TrustedOnBeingAskedThePictureGoesOutAtOnce) {
    answer = QDialog::Accepted;
    const std::u16string photo = picture("IMG_0001.jpg");
    controller->Enqueue(photo);
    ASSERT_EQ(connections.requests.size(), 1u);
    ASSERT_EQ(connections.mappedUrls.size(), 1u);
    EXPECT_EQ(connections.mappedUrls[0],
              QStringLiteral("https://127.0.0.1:%1").arg(tlsService.port()));
    report(0x10);
    // The connection was let go while the user was asked; a new one is asked for at once.
    ASSERT_TRUE(waitFor([&] { return connections.requests.size() == 2; }));
    // Only one question was asked, and no request reached the server before the answer.
    EXPECT_EQ(askedFingerprints, std::vector{served.fingerprint});
    EXPECT_TRUE(tlsService.requestHeads().empty());
    // The next report lets the upload go under the now trusted certificate, without asking again.
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return tlsService.requestHeads().size() == 1; }));
    EXPECT_EQ(askedFingerprints.size(), 1u);
    EXPECT_TRUE(tlsService.requestHeads()[0].starts_with("POST /upload HTTP/1.1\r\n"));
    ASSERT_TRUE(waitFor([&] { return window.listed().empty(); }));
    // A fresh store on the same settings file reads back the trusted fingerprint, so the trust was
    // written out.
    EXPECT_EQ(SettingsStore(settings.hivePath()).getTrustedCertificate(address()),
              served.fingerprint);
    EXPECT_TRUE(messages.shown.empty()) << "the question said it all";
}

TEST_F(PublishingTrustTest, NotTrustedThePictureWaitsAndNothingIsSent) {
    const std::u16string photo = picture("IMG_0001.jpg");
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return !askedFingerprints.empty(); }));
    // Declining sets the reason to Untrusted; nothing is stored as trusted, no request is made and
    // the picture stays listed.
    ASSERT_TRUE(
        waitFor([&] { return controller->State().reason == PublishingState::Reason::Untrusted; }));
    EXPECT_EQ(askedFingerprints, std::vector{served.fingerprint});
    EXPECT_EQ(window.listed(), std::vector{photo}) << "the picture stays queued";
    EXPECT_TRUE(tlsService.requestHeads().empty());
    EXPECT_EQ(settings.getTrustedCertificate(address()), "");
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_TRUE(window.certificateNotices.empty()) << "nothing was trusted before to change";
}

// A user who suspects interception can decline: the question is not asked again by itself, and
// nothing is sent, until they ask to review the certificate.
TEST_F(PublishingTrustTest, DeclinedPublishingIsHeldWithoutAskingAgainUntilTheUserReviewsIt) {
    controller->Enqueue(picture("IMG_0001.jpg"));
    report(0x10);
    ASSERT_TRUE(
        waitFor([&] { return controller->State().reason == PublishingState::Reason::Untrusted; }));
    // The decline is remembered, and no timer is armed to ask again.
    EXPECT_TRUE(controller->CertificateDeclined());
    EXPECT_FALSE(clock.untilNext().has_value()) << "nothing is tried again by itself";
    const QString held = QStringLiteral("Publishing Progress: 1 photo waiting: Held: the "
                                        "certificate of 127.0.0.1:%1 is not trusted")
                             .arg(tlsService.port());
    EXPECT_EQ(window.progress(), held);

    // A new connection, a new picture and an hour change nothing.
    report(0x10);
    controller->Enqueue(picture("IMG_0002.jpg"));
    report(0x10);
    letAnHourPass();
    EXPECT_EQ(askedFingerprints.size(), 1u);
    EXPECT_TRUE(tlsService.requestHeads().empty());
    EXPECT_EQ(controller->State().reason, PublishingState::Reason::Untrusted);
    EXPECT_EQ(controller->State().waiting, 2u);

    // Asked for, the question comes once more; trusted, both go.
    answer = QDialog::Accepted;
    // ReviewCertificate clears the decline; the next report asks the question again, and accepting
    // it sends both pictures.
    controller->ReviewCertificate();
    EXPECT_FALSE(controller->CertificateDeclined());
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return askedFingerprints.size() == 2; }));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return tlsService.requestHeads().size() == 2; }));
    ASSERT_TRUE(waitFor([&] { return window.listed().empty(); }));
}

// A certificate other than the one trusted is told of even with the window hidden, then asked
// about; the one trusted before stays trusted unless the user trusts the new one.
TEST_F(PublishingTrustTest, AChangedCertificateIsToldOfAndAskedAbout) {
    // The fingerprint of a different self-signed certificate is stored as trusted first, so the
    // served one counts as changed.
    ASSERT_TRUE(settings.setTrustedCertificate(address(), makeSelfSignedTestLeaf({}).fingerprint));
    const std::u16string photo = picture("IMG_0001.jpg");
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return !askedFingerprints.empty(); }));
    // The change is announced in a certificate notice, besides the question.
    ASSERT_EQ(window.certificateNotices.size(), 1u);
    EXPECT_TRUE(window.certificateNotices[0].contains(QStringLiteral("changed")))
        << window.certificateNotices[0].toStdString();
    EXPECT_EQ(askedFingerprints, std::vector{served.fingerprint});
    EXPECT_TRUE(tlsService.requestHeads().empty());
    EXPECT_EQ(window.listed(), std::vector{photo});
}

} // namespace
