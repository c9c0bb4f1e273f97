/*
 * Checks the words a publishing window shows for the upload queue and for each picture. It tests
 * them first as plain functions (DescribePicture, ShortLocalTime, WaitingLine) fed hand-built
 * states, then end to end through the controller fixture, a loopback server and a fake clock.
 * Every test that formats a time holds a BritishLocale for its whole life, so times read as
 * 24-hour "14:05". The end-to-end tests enqueue pictures, call report, wait on a timer or a
 * condition, and then compare controller->State() with what the window was given.
 */
#include "PublishingFixture.h"
#include "PublishingStateText.h"

#include <QLocale>
#include <tuple>

namespace {

using Activity = PublishingState::Activity;
using Reason = PublishingState::Reason;
using Kind = PictureState::Kind;

// Times read as a user in Britain reads them: 24 hours, hours and minutes.
class BritishLocale {
public:
    // The member saved is built before this body runs, so it holds the previous default locale
    // before the British one replaces it.
    BritishLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom)); }
    // Puts back the previous default so later tests don't inherit the British locale.
    ~BritishLocale() { QLocale::setDefault(saved); }

private:
    QLocale saved;
};

// Builds the time point through QDateTime in the local time zone, so formatting it back locally
// gives the same hour and minute; localTime(14, 5) reads as "14:05" under BritishLocale.
std::chrono::system_clock::time_point localTime(int hour, int minute) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(
        QDateTime(QDate(2026, 12, 13), QTime(hour, minute)).toMSecsSinceEpoch()));
}

// One table row: a test name, the picture's own state, the queue's state, and the expected line
// and detail, where an empty detail means none is shown.
struct ShownState {
    const char* what;
    PictureState picture;
    PublishingState queue;
    QString line;
    QString detail;
};

// Googletest prints a failing parameter with this overload, so a failure names the row instead of
// dumping the struct's bytes.
void PrintTo(const ShownState& shown, std::ostream* out) {
    *out << shown.what;
}

// Gives a queue of 3 waiting pictures; the Connection reason makes the activity Connecting and
// every other reason makes it Waiting. Only Retrying and Paused get a next try, at 14:05 local
// time; other reasons keep the default time point.
PublishingState queueWaiting(Reason reason, bool unreachable = false,
                             std::u16string lastError = u"The disk is full.") {
    PublishingState state;
    state.activity = reason == Reason::Connection ? Activity::Connecting : Activity::Waiting;
    state.reason = reason;
    state.waiting = 3;
    state.unreachable = unreachable;
    state.lastError = std::move(lastError);
    if (reason == Reason::Retrying || reason == Reason::Paused)
        state.nextTry = localTime(14, 5);
    return state;
}

// Each parameterised test gets its own locale holder, built before the test body and removed after
// it.
class EntryTextTest : public testing::TestWithParam<ShownState> {
    BritishLocale locale;
};

// The picture's state and the queue's state are passed together, because a picture with no kind of
// its own takes its words from the queue.
TEST_P(EntryTextTest, SaysWhatBecomesOfThePictureUnderItsName) {
    const PictureText text = DescribePicture(GetParam().picture, GetParam().queue);
    EXPECT_EQ(text.line, GetParam().line);
    EXPECT_EQ(text.detail, GetParam().detail);
}

// Rows whose picture is default-built are described by the queue. Unreachable with an empty error
// gives the detail "The service cannot be reached.", while a non-empty lastError is shown as is.
// Refused, Unreadable, Gone and Published pictures keep their own words whatever the queue does.
// The last lambda turns each row's what into the test name, so names must be unique and usable as
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    EveryState, EntryTextTest,
    testing::Values(ShownState{"WaitingForTheConnection",
                               {},
                               queueWaiting(Reason::Connection),
                               QStringLiteral("Waiting for the connection"),
                               {}},
                    ShownState{"Sending",
                               {Kind::Sending, 40, {}, {}},
                               queueWaiting(Reason::None),
                               QStringLiteral("Sending (40%)"),
                               {}},
                    ShownState{"RetryingAfterAnError",
                               {},
                               queueWaiting(Reason::Retrying),
                               QStringLiteral("Retrying at 14:05"),
                               QStringLiteral("The disk is full.")},
                    ShownState{"ServiceCannotBeReached",
                               {},
                               queueWaiting(Reason::Retrying, true, u""),
                               QStringLiteral("Retrying at 14:05"),
                               QStringLiteral("The service cannot be reached.")},
                    ShownState{"PausedAfterAnError",
                               {},
                               queueWaiting(Reason::Paused),
                               QStringLiteral("Paused until 14:05"),
                               QStringLiteral("The disk is full.")},
                    ShownState{"SignInAgain",
                               {},
                               queueWaiting(Reason::SignIn),
                               QStringLiteral("Waiting for you to sign in again"),
                               {}},
                    ShownState{"Unmetered",
                               {},
                               queueWaiting(Reason::Unmetered),
                               QStringLiteral("Waiting for an unmetered connection"),
                               {}},
                    ShownState{
                        "ItsTurn", {}, queueWaiting(Reason::None), QStringLiteral("Waiting"), {}},
                    ShownState{"Refused",
                               {Kind::Refused, 0, {}, u"Not a photo."},
                               queueWaiting(Reason::Connection),
                               QStringLiteral("Refused, tried again after the others"),
                               QStringLiteral("Not a photo.")},
                    ShownState{"Unreadable",
                               {Kind::Unreadable, 0, {}, u"permission denied"},
                               queueWaiting(Reason::None),
                               QStringLiteral("Could not be read, tried again later"),
                               QStringLiteral("permission denied")},
                    ShownState{"FileGone",
                               {Kind::Gone, 0, {}, {}},
                               queueWaiting(Reason::None),
                               QStringLiteral("File gone"),
                               {}},
                    ShownState{"Published",
                               {Kind::Published, 0, localTime(9, 30), {}},
                               queueWaiting(Reason::Retrying),
                               QStringLiteral("Published at 09:30"),
                               {}}),
    [](const testing::TestParamInfo<ShownState>& info) { return std::string(info.param.what); });

// A time to wait for is read as hours and minutes, whatever the locale's own short format has.
TEST(ShortLocalTimeTest, GivesHoursAndMinutesInTheLocalesOwnWay) {
    // The locale sits beside its expected text so one loop can check every case.
    const struct {
        QLocale locale;
        QString expected;
    } cases[] = {
        {QLocale::c(), QStringLiteral("14:05")},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), QStringLiteral("14:05")},
        {QLocale(QLocale::English, QLocale::UnitedStates), QStringLiteral("2:05 PM")},
        {QLocale(QLocale::German, QLocale::Germany), QStringLiteral("14:05")},
    };
    // Built while the process default is still in force, so it is what each iteration restores.
    const QLocale saved;
    for (const auto& each : cases) {
        // Adds the locale's name, such as "en_US", to any failure from this iteration.
        SCOPED_TRACE(each.locale.name().toStdString());
        QLocale::setDefault(each.locale);
        const QString shown = ShortLocalTime(localTime(14, 5));
        // The default is restored before the check, so the next case and later tests start from
        // the saved locale.
        QLocale::setDefault(saved);
        EXPECT_EQ(shown, each.expected);
    }
}

TEST(WaitingLineTest, GivesTheCountAndTheReasonOnlyWhileNothingIsSent) {
    BritishLocale locale;
    PublishingState state = queueWaiting(Reason::Paused);
    // With 3 waiting the count is plural, followed by the queue's reason and its time.
    EXPECT_EQ(WaitingLine(state),
              QStringLiteral("Publishing Progress: 3 photos waiting: Paused after an error until "
                             "14:05"));
    // A single waiting picture is counted in the singular, "1 photo".
    state.waiting = 1;
    EXPECT_EQ(WaitingLine(state),
              QStringLiteral("Publishing Progress: 1 photo waiting: Paused after an error until "
                             "14:05"));
    // Videos are named as videos.
    for (const auto& [waiting, videos, named] : {std::tuple{3u, 1u, "2 photos and 1 video"},
                                                 {2u, 2u, "2 videos"},
                                                 {1u, 1u, "1 video"},
                                                 {4u, 3u, "1 photo and 3 videos"}}) {
        // Videos are counted inside waiting, so photos are waiting minus videos: 3 and 1 give "2
        // photos and 1 video", and 2 and 2 drop the photo part entirely.
        state.waiting = waiting;
        state.videos = videos;
        EXPECT_EQ(WaitingLine(state),
                  QStringLiteral("Publishing Progress: %1 waiting: Paused after an error until "
                                 "14:05")
                      .arg(QString::fromLatin1(named)));
    }
    state.waiting = 1;
    state.videos = 0;
    // While a picture is being sent the line is empty even though one is still waiting.
    state.activity = Activity::Sending;
    EXPECT_EQ(WaitingLine(state), QString()) << "the upload's progress has the line";
    // A plain Waiting queue with no reason also gives no line.
    state = queueWaiting(Reason::None);
    EXPECT_EQ(WaitingLine(state), QString());
    // Connecting with nothing waiting gives no line either: the count must be above zero.
    state = queueWaiting(Reason::Connection);
    state.waiting = 0;
    EXPECT_EQ(WaitingLine(state), QString());
}

// Wraps the controller fixture so each of its tests runs under the British locale.
class PublishingStateTest : public PublishingControllerTest {
    BritishLocale locale;
};

TEST_F(PublishingStateTest,
       WithTheServiceStoppedTheWindowSaysItCannotBeReachedAndWhenTheNextTryIs) {
    // Nothing listens on port 1: every connection is refused.
    useService("127.0.0.1:1");
    // Three pictures, so the progress line uses the plural count.
    const std::vector<std::u16string> photos{picture("a.jpg"), picture("b.jpg"), picture("c.jpg")};
    for (const std::u16string& photo : photos)
        controller->Enqueue(photo);
    // Before any attempt has failed the controller is only connecting, and the window already
    // shows the waiting count.
    EXPECT_EQ(controller->State().activity, Activity::Connecting);
    EXPECT_EQ(window.progress(),
              QStringLiteral("Publishing Progress: 3 photos waiting: Waiting for the connection"));

    report(0x10);
    // The refused connection must leave a retry timer pending before the state is read.
    ASSERT_TRUE(waitForTimer());
    const PublishingState& state = controller->State();
    EXPECT_EQ(state.activity, Activity::Waiting);
    EXPECT_EQ(state.reason, Reason::Retrying);
    EXPECT_TRUE(state.unreachable);
    EXPECT_EQ(state.waiting, 3u);
    // The expected text below ties the fixture's start time plus firstRetryDelay to 14:00 local
    // time.
    EXPECT_EQ(state.nextTry, wallStart + PublishingController::firstRetryDelay);
    // The error reaches the window only through the progress line.
    EXPECT_EQ(window.status(), online) << "the status line keeps its words";
    EXPECT_EQ(window.progress(), QStringLiteral("Publishing Progress: 3 photos waiting: The "
                                                "service cannot be reached, next try at 14:00"));
    ASSERT_FALSE(window.states.empty());
    // The last state handed to the window must equal the controller's own, not a copy that was
    // changed afterwards.
    EXPECT_EQ(window.states.back(), state) << "the window was shown the controller's state";
    for (const std::u16string& photo : photos)
        EXPECT_EQ(window.entryState(photo).kind, Kind::Queued) << "each waits for the queue";

    // The waits grow; the line follows them.
    for (int attempt = 0; attempt < 6; ++attempt) {
        // Advances the fake clock by exactly the pending delay to fire the retry, then waits until
        // the retry has failed and a new timer is pending.
        clock.advance(*clock.untilNext());
        ASSERT_TRUE(waitFor([&] {
            return clock.untilNext().has_value() && controller->State().reason == Reason::Retrying;
        }));
    }
    // The clock's now is time elapsed since the start, so the next try on the wall clock is the
    // start plus elapsed time plus the remaining delay; the line is built with ShortLocalTime
    // because that sum depends on the delays.
    const auto next = wallStart + clock.now() + *clock.untilNext();
    EXPECT_EQ(controller->State().nextTry, next);
    EXPECT_EQ(window.progress(),
              QStringLiteral("Publishing Progress: 3 photos waiting: The service cannot be "
                             "reached, next try at ") +
                  ShortLocalTime(next));
}

TEST_F(PublishingStateTest, AnErrorShownPausesTheQueueUntilATimeItSays) {
    LoopbackHttpServer::Behaviour refusing;
    // An answer body with statusCode=1 and an errorText; this test shows it pauses the queue and
    // keeps the text.
    refusing.body = "statusCode=1\r\nerrorText=The disk is full.\r\n";
    server.setBehaviour(refusing);
    window.active = true;
    const std::u16string photo = picture("a.jpg");
    controller->Enqueue(photo);
    report(0x10);
    // Waits both for the shown message and for the pause timer, so every check below sees the
    // paused state.
    ASSERT_TRUE(waitFor([&] { return !messages.shown.empty() && clock.untilNext(); }));

    EXPECT_EQ(controller->State().reason, Reason::Paused);
    EXPECT_EQ(controller->State().nextTry, wallStart + PublishingController::pauseAfterError);
    EXPECT_EQ(controller->State().lastError, u"The disk is full.");
    EXPECT_FALSE(controller->State().unreachable);
    EXPECT_EQ(window.progress(), QStringLiteral("Publishing Progress: 1 photo waiting: Paused "
                                                "after an error until 14:05"));
    // The picture itself is marked Refused, carrying the server's error text and a zero percent.
    EXPECT_EQ(window.entryState(photo), (PictureState{Kind::Refused, 0, {}, u"The disk is full."}));
}

TEST_F(PublishingStateTest, TheEntryBeingSentShowsItsPercentAndGoesBackToTheQueueAfter) {
    LoopbackHttpServer::Behaviour held;
    // The server holds its reply, so the Sending state stays observable after the body has gone
    // out.
    held.holdAnswer = true;
    server.setBehaviour(held);
    const std::u16string photo = picture("a.jpg", 100000);
    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return window.entryState(photo).kind == Kind::Sending; }));
    EXPECT_EQ(controller->State().activity, Activity::Sending);
    // The percent reaches 100 while the reply is still held, so the full body was sent before any
    // answer.
    ASSERT_TRUE(waitFor([&] { return window.entryState(photo).percent == 100; }));

    server.releaseAnswers();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(window.published.size(), 1u);
    EXPECT_EQ(window.published[0].first, photo);
    // The fake clock was never advanced, so the publishing time equals the start.
    EXPECT_EQ(window.published[0].second, wallStart);
    // Once idle, the queue state is back to a default-built one.
    EXPECT_EQ(controller->State(), PublishingState{});
}

TEST_F(PublishingStateTest, ARejectedAccountWaitsForTheUserToSignInAgain) {
    LoopbackHttpServer::Behaviour rejecting;
    // An answer with statusCode=2, which this test shows makes the queue wait for a new sign-in.
    rejecting.body = "statusCode=2\r\nerrorText=Please sign in again.\r\n";
    server.setBehaviour(rejecting);
    int welcomePages = 0;
    // Every modal dialog run is counted here and answered Rejected, so the test never blocks on a
    // page.
    ModalRunOverride runs([&](QDialog&) {
        ++welcomePages;
        return int(QDialog::Rejected);
    });
    controller->Enqueue(picture("a.jpg"));
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return welcomePages == 1; }));
    // The reason is checked separately after the page has closed, because it is awaited on its own
    // after the page count.
    ASSERT_TRUE(waitFor([&] { return controller->State().reason == Reason::SignIn; }));
    EXPECT_EQ(window.progress(), QStringLiteral("Publishing Progress: 1 photo waiting: Waiting "
                                                "for you to sign in again"));
}

} // namespace
