/*
 * Checks Decide, which takes a publishing state, one event, facts about the queue and the
 * connection, and the current time, and returns a step holding the next state and a decision:
 * connect, release, start, cancel, ask about trust, or wake at a time. The first test checks
 * single steps from a table, all at the fixed time t0. PolicyRun then chains steps as a caller
 * must, feeding each returned state into the next call and moving its clock only to the wake time
 * the last decision asked for. This covers the retry backoff, a declined certificate and holds
 * across several events. The last test checks Describe, which turns a state and queue facts into
 * what the user is shown.
 */
#include "SendPolicy.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using publishing::Connection;
using publishing::Decide;
using publishing::Decision;
using publishing::Event;
using publishing::Facts;
using publishing::Hold;
using publishing::Phase;
using publishing::State;
using publishing::TimePoint;
using Kind = Event::Kind;

// A fixed instant rather than the real clock, so every expected wake time in the table is an exact
// sum such as t0 + 2s.
const TimePoint t0 = TimePoint(std::chrono::hours(24 * 365 * 50));

// In these tests the one flag means what its kind gives it: pause on, metered on, the certificate
// trusted, or signed in.
Event Plain(Kind kind, bool flag = false) {
    Event event;
    event.kind = kind;
    event.flag = flag;
    return event;
}

// With the defaults this is a try that sent no bytes, showed no error, is not final and carries no
// wait from the service. The table shows the mix matters: Retry waits 2s, Refused with an error
// shown pauses 5min and releases, and Refused with final set starts the next picture even when an
// error was shown.
Event Ended(UploadOutcome outcome, bool bytesThrough = false, bool errorShown = false,
            bool final = false, std::optional<std::chrono::seconds> retryAfter = {}) {
    Event event;
    event.kind = Kind::UploadEnded;
    event.verdict.outcome = outcome;
    event.verdict.final = final;
    event.verdict.retryAfter = retryAfter;
    event.bytesThrough = bytesThrough;
    event.errorShown = errorShown;
    return event;
}

// Per the table, Connection::Down with pictures ready makes a new picture ask to connect, Asked
// makes it ask nothing more, and Up lets a picture start.
const Facts nothingWaits{false, false, Connection::Down};
const Facts readyDown{true, true, Connection::Down};
const Facts readyAsked{true, true, Connection::Asked};
const Facts readyUp{true, true, Connection::Up};
// Pictures are queued but none is ready now, so after an ending the policy goes Idle and releases
// the connection instead of starting one.
const Facts heldBackOnly{true, false, Connection::Up};

// Phase and uploading are set together because the table expects uploading to be true exactly when
// the resulting phase is Sending.
State Sending() {
    State state;
    state.phase = Phase::Sending;
    state.uploading = true;
    return state;
}

// The wait left counts from t0, so Waiting(false, 1500ms) seen by a QueueChanged at t0 keeps
// wakeAt at t0 + 1500ms.
State Waiting(bool pause, std::chrono::milliseconds left) {
    State state;
    state.phase = pause ? Phase::ErrorPause : Phase::RetryWait;
    state.deadline = t0 + left;
    state.deadlineIsPause = pause;
    return state;
}

// One Decide call at t0: the state before, the event and facts given, and the phase, hold and
// decision expected after it.
struct Case {
    std::string name;
    State before;
    Event event;
    Facts facts;
    Phase phase;
    Hold hold;
    Decision decision;
};

TEST(SendPolicyTest, DecidesEachPhaseFromTheStateTheEventAndTheFacts) {
    // Each of these states differs from the default in one field only; signedOut clears signedIn,
    // so the default state is signed in.
    State paused;
    paused.paused = true;
    State metered;
    metered.metered = true;
    State declined;
    declined.trustDeclined = true;
    State signedOut;
    signedOut.signedIn = false;
    State asking;
    asking.asking = true;
    const std::vector<Case> cases = {
        {"a picture while nothing runs asks for the connection",
         State{},
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"a second picture before the connection is up asks for none",
         State{},
         Plain(Kind::QueueChanged),
         readyAsked,
         Phase::Connecting,
         Hold::None,
         {}},
        {"the connection up starts the oldest picture",
         State{},
         Plain(Kind::ConnectionUp),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"a picture while one is sent waits its turn",
         Sending(),
         Plain(Kind::QueueChanged),
         readyUp,
         Phase::Sending,
         Hold::None,
         {}},
        {"the last picture published releases the connection",
         Sending(),
         Ended(UploadOutcome::Published, true),
         nothingWaits,
         Phase::Idle,
         Hold::None,
         {.release = true}},
        {"a published picture with more waiting starts the next",
         Sending(),
         Ended(UploadOutcome::Published, true),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"a failed try waits two seconds with the connection kept",
         Sending(),
         Ended(UploadOutcome::Retry),
         readyUp,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 2s}},
        {"the service's own wait is taken as it is",
         Sending(),
         Ended(UploadOutcome::Retry, false, false, false, 90s),
         readyUp,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 90s}},
        {"an error shown in front pauses five minutes without the connection",
         Sending(),
         Ended(UploadOutcome::Refused, false, true),
         readyUp,
         Phase::ErrorPause,
         Hold::None,
         {.release = true, .wakeAt = t0 + 5min}},
        {"a picture refused for good lets the next go at once",
         Sending(),
         Ended(UploadOutcome::Refused, false, false, true),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"a refusal for good shown in front does not pause the others",
         Sending(),
         Ended(UploadOutcome::Refused, false, true, true),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"a refusal that may pass waits like a failure",
         Sending(),
         Ended(UploadOutcome::Refused),
         readyUp,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 2s}},
        {"an unreadable picture lets the next go",
         Sending(),
         Ended(UploadOutcome::Unreadable),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"only pictures held back each for its own wait: idle",
         Sending(),
         Ended(UploadOutcome::Unreadable),
         heldBackOnly,
         Phase::Idle,
         Hold::None,
         {.release = true}},
        {"a refused account signs out",
         Sending(),
         Ended(UploadOutcome::AccountRefused),
         readyUp,
         Phase::SignedOut,
         Hold::None,
         {.release = true}},
        {"a refused certificate asks the user",
         Sending(),
         Ended(UploadOutcome::CertificateRefused),
         readyUp,
         Phase::AskingTrust,
         Hold::None,
         {.release = true, .askTrust = true}},
        {"a certificate declined in this run is not asked about again",
         declined,
         Ended(UploadOutcome::CertificateRefused),
         readyUp,
         Phase::Held,
         Hold::UntrustedHost,
         {.release = true}},
        {"declined, a new connection does not ask again",
         declined,
         Plain(Kind::ConnectionUp),
         readyUp,
         Phase::Held,
         Hold::UntrustedHost,
         {.release = true}},
        {"declined, a new picture waits held",
         declined,
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::Held,
         Hold::UntrustedHost,
         {.release = true}},
        {"the user reviewing the certificate tries again",
         declined,
         Plain(Kind::ReviewTrust),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"trusted, it goes at once",
         asking,
         Plain(Kind::TrustAnswered, true),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"declined, it is held",
         asking,
         Plain(Kind::TrustAnswered, false),
         readyDown,
         Phase::Held,
         Hold::UntrustedHost,
         {.release = true}},
        {"while asked, a new picture waits for the answer",
         asking,
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::AskingTrust,
         Hold::None,
         {.release = true}},
        {"the user's pause stops the upload under way",
         Sending(),
         Plain(Kind::PauseChanged, true),
         readyUp,
         Phase::Held,
         Hold::PausedByUser,
         {.cancel = true}},
        {"a metered connection stops the upload under way",
         Sending(),
         Plain(Kind::MeteredChanged, true),
         readyUp,
         Phase::Held,
         Hold::Metered,
         {.cancel = true}},
        {"paused, the connection up sends nothing",
         paused,
         Plain(Kind::ConnectionUp),
         readyUp,
         Phase::Held,
         Hold::PausedByUser,
         {}},
        {"metered, a new picture is held",
         metered,
         Plain(Kind::QueueChanged),
         readyUp,
         Phase::Held,
         Hold::Metered,
         {}},
        {"metered, the connection is still asked for: it tells when that changes",
         metered,
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::Held,
         Hold::Metered,
         {.connect = true}},
        {"resumed, the picture goes",
         paused,
         Plain(Kind::PauseChanged, false),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"resuming ends the pause after an error",
         [] {
             // In an error pause with four minutes left while also paused by the user, resuming
             // connects at once instead of waiting out the rest of the pause.
             State state = Waiting(true, 4min);
             state.paused = true;
             return state;
         }(),
         Plain(Kind::PauseChanged, false),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"signed out, a picture waits for the sign-in",
         signedOut,
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::SignedOut,
         Hold::None,
         {.release = true}},
        {"signed in, what waits goes at once",
         signedOut,
         Plain(Kind::SignedIn, true),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"no account at the start signs out",
         Sending(),
         [] {
             // noAccount decides between signing out here and the 2s retry wait of the next case.
             Event event = Plain(Kind::StartRefused);
             event.noAccount = true;
             return event;
         }(),
         readyUp,
         Phase::SignedOut,
         Hold::None,
         {.release = true}},
        {"a start refused otherwise waits like a failure",
         Sending(),
         Plain(Kind::StartRefused),
         readyUp,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 2s}},
        {"a new picture goes with the retry wait, not before it",
         Waiting(false, 1500ms),
         Plain(Kind::QueueChanged),
         readyUp,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 1500ms}},
        {"a new picture ends the pause after an error",
         Waiting(true, 4min),
         Plain(Kind::QueueChanged),
         readyDown,
         Phase::Connecting,
         Hold::None,
         {.connect = true}},
        {"a connection back ends the retry wait",
         Waiting(false, 1s),
         Plain(Kind::ConnectionUp),
         readyUp,
         Phase::Sending,
         Hold::None,
         {.start = true}},
        {"a connection back leaves the pause after an error",
         Waiting(true, 1s),
         Plain(Kind::ConnectionUp),
         readyUp,
         Phase::ErrorPause,
         Hold::None,
         {.release = true, .wakeAt = t0 + 1s}},
        {"what was left of a wait at the last stop is waited out",
         State{},
         [] {
             // With nothing running, a leftover wait of 40s becomes a retry wait ending at t0 +
             // 40s rather than an immediate connect.
             Event event = Plain(Kind::WaitLeft);
             event.wait = 40s;
             return event;
         }(),
         readyDown,
         Phase::RetryWait,
         Hold::None,
         {.wakeAt = t0 + 40s}},
        {"the queue emptied during a wait forgets the wait",
         Waiting(false, 1s),
         Plain(Kind::QueueChanged),
         nothingWaits,
         Phase::Idle,
         Hold::None,
         {.release = true}},
    };
    for (const Case& test : cases) {
        // Names the failing case in each assertion message, since all cases share one loop.
        SCOPED_TRACE(test.name);
        // Every case runs at t0, so each expected wakeAt is the chosen wait added to t0.
        const publishing::Step step = Decide(test.before, test.event, test.facts, t0);
        EXPECT_EQ(step.state.phase, test.phase);
        EXPECT_EQ(step.state.hold, test.hold);
        EXPECT_EQ(step.decision.connect, test.decision.connect);
        EXPECT_EQ(step.decision.release, test.decision.release);
        EXPECT_EQ(step.decision.start, test.decision.start);
        EXPECT_EQ(step.decision.cancel, test.decision.cancel);
        EXPECT_EQ(step.decision.askTrust, test.decision.askTrust);
        // wakeAt is an optional, so a case that expects none fails if any wake time is set.
        EXPECT_EQ(step.decision.wakeAt, test.decision.wakeAt);
        // Checked for every case: uploading must be true in Sending and false in every other
        // phase.
        EXPECT_EQ(step.state.uploading, test.phase == Phase::Sending);
    }
}

// Runs events through the policy as the controller does, keeping the state.
struct PolicyRun {
    // Starts as the default state, the same one the table's State{} cases start from.
    State state;
    TimePoint now = t0;
    // Only the latest decision is kept, and ring reads its wakeAt.
    Decision last;

    // The returned state replaces the kept one, so each call sees what the previous ones left.
    Phase on(const Event& event, const Facts& facts) {
        const publishing::Step step = Decide(state, event, facts, now);
        state = step.state;
        last = step.decision;
        return state.phase;
    }
    // The one timer rings when it was set for.
    Phase ring(const Facts& facts) {
        EXPECT_TRUE(last.wakeAt.has_value());
        // Jumps the clock exactly to the wake time, so the Timer event lands on the deadline and
        // any wait measured after it starts from there. The last decision must have set a wake
        // time.
        now = *last.wakeAt;
        return on(Plain(Kind::Timer), facts);
    }
};

TEST(SendPolicyTest, TheWaitDoublesToFiveMinutesAndOnlyBytesThroughStartItShortAgain) {
    PolicyRun run;
    // From the default state, with a picture ready and the connection up, this starts the first
    // upload.
    run.on(Plain(Kind::ConnectionUp), readyUp);
    std::vector<std::chrono::milliseconds> waits;
    for (int failure = 0; failure < 10; ++failure) {
        // Each failure with no bytes through, taken from Sending, must enter RetryWait.
        ASSERT_EQ(run.on(Ended(UploadOutcome::Retry), readyUp), Phase::RetryWait);
        // now is where the failure was reported, so this difference is the wait the policy chose.
        waits.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(*run.last.wakeAt - run.now));
        // A new picture neither ends the wait nor starts it short again.
        ASSERT_EQ(run.on(Plain(Kind::QueueChanged), readyUp), Phase::RetryWait);
        // Even failures end their wait by the timer and odd ones by the connection dropping and
        // returning, so neither path may reset the backoff.
        if (failure % 2 == 0) {
            ASSERT_EQ(run.ring(readyUp), Phase::Sending);
        } else {
            // A connection that came back ends the wait, and the wait after keeps growing.
            run.on(Plain(Kind::ConnectionDown), readyDown);
            ASSERT_EQ(run.on(Plain(Kind::ConnectionUp), readyUp), Phase::Sending);
        }
        ASSERT_TRUE(run.last.start);
    }
    // Each failure doubles the wait from 2s; the ninth would be 512s and is capped at 300s, as is
    // the tenth.
    const std::vector<std::chrono::milliseconds> expected = {2s,  4s,   8s,   16s,  32s,
                                                             64s, 128s, 256s, 300s, 300s};
    EXPECT_EQ(waits, expected);

    // A piece that got through, though the try failed after it, starts the wait short again.
    run.on(Ended(UploadOutcome::Retry, true), readyUp);
    EXPECT_EQ(*run.last.wakeAt - run.now, 2s);
    run.ring(readyUp);
    // With no bytes through, the next failure doubles the wait to 4s.
    run.on(Ended(UploadOutcome::Retry), readyUp);
    EXPECT_EQ(*run.last.wakeAt - run.now, 4s);
    run.ring(readyUp);
    // A publish, which sent bytes, also resets the wait, so the failure after it waits 2s again.
    run.on(Ended(UploadOutcome::Published, true), readyUp);
    run.on(Ended(UploadOutcome::Retry), readyUp);
    EXPECT_EQ(*run.last.wakeAt - run.now, 2s);
}

TEST(SendPolicyTest, ACertificateDeclinedIsNotAskedAgainUntilTheUserAsks) {
    PolicyRun run;
    // Asks for the connection, since it is down; the connection coming up then starts the upload
    // whose end refuses the certificate.
    run.on(Plain(Kind::QueueChanged), readyDown);
    run.on(Plain(Kind::ConnectionUp), readyUp);
    EXPECT_EQ(run.on(Ended(UploadOutcome::CertificateRefused), readyUp), Phase::AskingTrust);
    EXPECT_TRUE(run.last.askTrust);
    // Declining leaves the run Held with hold UntrustedHost.
    EXPECT_EQ(run.on(Plain(Kind::TrustAnswered, false), readyDown), Phase::Held);
    // However the world turns, nothing is sent and nothing asked.
    for (const Event& event :
         {Plain(Kind::ConnectionUp), Plain(Kind::QueueChanged), Plain(Kind::Timer),
          Plain(Kind::PauseChanged, false), Plain(Kind::SignedIn, true)}) {
        // Each of these events, with the connection up and pictures ready, leaves the run Held
        // with no start, no ask and no wake time. So neither the timer, a resume nor a sign-in
        // gets round the decline.
        EXPECT_EQ(run.on(event, readyUp), Phase::Held);
        EXPECT_FALSE(run.last.start);
        EXPECT_FALSE(run.last.askTrust);
        EXPECT_FALSE(run.last.wakeAt.has_value());
        EXPECT_EQ(run.state.hold, Hold::UntrustedHost);
    }
    // Asked for by the user: one more try, whose refusal asks once more.
    EXPECT_EQ(run.on(Plain(Kind::ReviewTrust), readyUp), Phase::Sending);
    EXPECT_EQ(run.on(Ended(UploadOutcome::CertificateRefused), readyUp), Phase::AskingTrust);
    EXPECT_TRUE(run.last.askTrust);
    // The answer asked for while an answer is awaited is not asked twice.
    run.on(Plain(Kind::QueueChanged), readyUp);
    // The QueueChanged above came while in AskingTrust and must not ask a second time.
    EXPECT_FALSE(run.last.askTrust);
}

TEST(SendPolicyTest, AnUploadStoppedByAPauseGoesAgainOnceResumedAndMeteredWaitsOutTheRetry) {
    PolicyRun run;
    // ConnectionUp from the default state starts sending, so there is an upload for the pause to
    // cancel.
    run.on(Plain(Kind::ConnectionUp), readyUp);
    ASSERT_TRUE(run.state.uploading);
    EXPECT_EQ(run.on(Plain(Kind::PauseChanged, true), readyUp), Phase::Held);
    EXPECT_TRUE(run.last.cancel);
    // Cancelling clears uploading at once; the policy does not wait for an UploadEnded.
    EXPECT_FALSE(run.state.uploading);
    // No upload end follows a cancel; resuming starts the picture again.
    EXPECT_EQ(run.on(Plain(Kind::PauseChanged, false), readyUp), Phase::Sending);
    EXPECT_TRUE(run.last.start);

    // A hold that comes during a retry wait keeps the wait: once it goes, the wait goes on.
    run.on(Ended(UploadOutcome::Retry), readyUp);
    // A metered connection during a retry wait holds the run.
    EXPECT_EQ(run.on(Plain(Kind::MeteredChanged, true), readyUp), Phase::Held);
    // Unmetered again returns to RetryWait rather than starting. This decision must carry the kept
    // wake time, since ring below reads it.
    EXPECT_EQ(run.on(Plain(Kind::MeteredChanged, false), readyUp), Phase::RetryWait);
    // The kept deadline rings and the picture goes.
    EXPECT_EQ(run.ring(readyUp), Phase::Sending);
}

} // namespace

namespace {

// What the user is told follows the phase: sending, or why the waiting pictures wait, with the
// next try where there is one and the service's address where the certificate is the reason.
TEST(SendPolicyDescribeTest, EachPhaseIsToldWithItsReason) {
    using Activity = PublishingState::Activity;
    using Reason = PublishingState::Reason;
    // A fixed instant given as the queue's deadline, so nextTry can be compared exactly.
    const auto at = std::chrono::system_clock::time_point(std::chrono::hours(500'000));
    // For each phase and hold: the activity and reason expected, and whether nextTry and host are
    // passed on.
    const struct {
        const char* name;
        Phase phase;
        Hold hold;
        bool connectionAsked;
        Activity activity;
        Reason reason;
        bool nextTry;
        bool host;
    } cases[] = {
        {"idle", Phase::Idle, Hold::None, false, Activity::Waiting, Reason::None, false, false},
        {"sending", Phase::Sending, Hold::None, false, Activity::Sending, Reason::None, false,
         false},
        {"asked for the connection", Phase::Connecting, Hold::None, true, Activity::Connecting,
         Reason::Connection, false, false},
        {"waiting for the connection", Phase::Connecting, Hold::None, false, Activity::Waiting,
         Reason::Connection, false, false},
        {"retry wait", Phase::RetryWait, Hold::None, false, Activity::Waiting, Reason::Retrying,
         true, false},
        {"error pause", Phase::ErrorPause, Hold::None, false, Activity::Waiting, Reason::Paused,
         true, false},
        {"asking trust", Phase::AskingTrust, Hold::None, false, Activity::Waiting,
         Reason::TrustAnswer, false, true},
        {"paused", Phase::Held, Hold::PausedByUser, false, Activity::Waiting, Reason::PausedByUser,
         false, false},
        {"metered", Phase::Held, Hold::Metered, false, Activity::Waiting, Reason::Unmetered, false,
         false},
        {"untrusted", Phase::Held, Hold::UntrustedHost, false, Activity::Waiting, Reason::Untrusted,
         false, true},
        {"signed out", Phase::SignedOut, Hold::None, false, Activity::Waiting, Reason::SignIn,
         false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        State state;
        state.phase = each.phase;
        state.hold = each.hold;
        // The queue facts are the same in every case except connectionAsked, which splits
        // Connecting into a Connecting activity and a Waiting one.
        publishing::QueueFacts queue;
        queue.waiting = 3;
        queue.videos = 1;
        queue.unreachable = true;
        queue.lastError = u"Busy";
        queue.connectionAsked = each.connectionAsked;
        queue.host = "photos.example:8443";
        queue.deadline = at;

        const PublishingState shown = publishing::Describe(state, queue);
        EXPECT_EQ(shown.activity, each.activity);
        EXPECT_EQ(shown.reason, each.reason);
        // The deadline is shown as the next try only in RetryWait and ErrorPause.
        EXPECT_EQ(shown.nextTry, each.nextTry ? std::optional(at) : std::nullopt);
        // The host is shown only while asking about trust or while held for an untrusted host.
        EXPECT_EQ(shown.host, each.host ? "photos.example:8443" : "");
        // Counts, reachability and the last error are passed through whatever the phase.
        EXPECT_EQ(shown.waiting, 3u);
        EXPECT_EQ(shown.videos, 1u);
        EXPECT_TRUE(shown.unreachable);
        EXPECT_EQ(shown.lastError, u"Busy");

        // Nothing waits: nothing to wait for, whatever the phase, but for an upload under way.
        queue.waiting = 0;
        const PublishingState empty = publishing::Describe(state, queue);
        EXPECT_EQ(empty.reason, Reason::None);
        EXPECT_EQ(empty.activity,
                  each.phase == Phase::Sending ? Activity::Sending : Activity::Idle);
    }
}

} // namespace
