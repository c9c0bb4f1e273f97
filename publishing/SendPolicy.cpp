#include "SendPolicy.h"

namespace publishing {

namespace {

// Takes the event into the state: what it says about the user, the account, the upload and the
// waits. Whether a picture goes is decided after, for every event alike.
void TakeIn(State& next, const Event& event, TimePoint now) {
    using Kind = Event::Kind;
    switch (event.kind) {
    case Kind::QueueChanged:
        next.badAddress = false;
        // A new picture ends the pause after a shown error for the whole queue; a failed
        // picture's retry wait runs its course, and the new one goes with it.
        if (next.deadline && next.deadlineIsPause)
            next.deadline.reset();
        break;
    case Kind::ConnectionUp:
        // A connection that came back may be what the failures lacked: the retry wait ends,
        // though the next failure waits longer still. An error's pause runs its course.
        if (next.deadline && !next.deadlineIsPause)
            next.deadline.reset();
        break;
    case Kind::ConnectionDown:
        break;
    case Kind::WaitLeft:
        if (event.wait.count() > 0 && !next.deadline) {
            next.deadline = now + event.wait;
            next.deadlineIsPause = false;
        }
        break;
    case Kind::Timer:
        if (next.deadline && now >= *next.deadline)
            next.deadline.reset();
        break;
    case Kind::PauseChanged:
        next.paused = event.flag;
        // Resuming also ends the pause after an error: the user asked for publishing now.
        if (!event.flag && next.deadline && next.deadlineIsPause)
            next.deadline.reset();
        break;
    case Kind::MeteredChanged:
        next.metered = event.flag;
        break;
    case Kind::SignedIn:
        // Signed in again, what waited for it goes at once; a sign-in that changes nothing
        // leaves the waits as they are.
        if (event.flag && !next.signedIn)
            next.deadline.reset();
        next.signedIn = event.flag;
        break;
    case Kind::TrustAnswered:
        next.asking = false;
        next.trustDeclined = !event.flag;
        if (event.flag)
            next.deadline.reset();
        break;
    case Kind::ReviewTrust:
        next.trustDeclined = false;
        next.deadline.reset();
        break;
    case Kind::UploadStopped:
        next.uploading = false;
        break;
    case Kind::StartRefused:
        next.uploading = false;
        if (event.badAddress) {
            next.badAddress = true;
        } else if (event.noAccount) {
            next.signedIn = false;
        } else {
            next.deadline = now + next.backoff.Next();
            next.deadlineIsPause = false;
        }
        break;
    case Kind::UploadEnded: {
        next.uploading = false;
        if (event.bytesThrough)
            next.backoff.Reset();
        const UploadVerdict& verdict = event.verdict;
        // The pause after an error shown keeps a failing service from being hammered while the
        // user reads, in place of the retry wait; a picture refused for good is simply left,
        // and the others go on.
        const bool forGood = verdict.outcome == UploadOutcome::Refused && verdict.final;
        const bool pause = event.errorShown && !forGood &&
                           verdict.outcome != UploadOutcome::AccountRefused &&
                           verdict.outcome != UploadOutcome::CertificateRefused;
        switch (verdict.outcome) {
        case UploadOutcome::Published:
        case UploadOutcome::Unreadable:
        case UploadOutcome::Gone:
            // The queue keeps an unreadable picture back by itself; the others go on at once.
            break;
        case UploadOutcome::Refused:
        case UploadOutcome::Retry:
            if (forGood || pause)
                break; // it leaves the ready pictures: the next one goes at once
            next.deadline =
                now +
                (verdict.retryAfter
                     ? std::chrono::duration_cast<std::chrono::milliseconds>(*verdict.retryAfter)
                     : next.backoff.Next());
            next.deadlineIsPause = false;
            break;
        case UploadOutcome::AccountRefused:
            next.signedIn = false;
            break;
        case UploadOutcome::CertificateRefused:
            // Once declined in this run, the same question is not asked again by itself.
            if (!next.trustDeclined)
                next.asking = true;
            break;
        }
        if (pause) {
            next.deadline = now + errorPause;
            next.deadlineIsPause = true;
        }
        break;
    }
    }
}

} // namespace

Step Decide(const State& state, const Event& event, const Facts& facts, TimePoint now) {
    Step step{state, {}};
    State& next = step.state;
    Decision& decision = step.decision;
    const bool askedBefore = state.asking;
    TakeIn(next, event, now);
    decision.askTrust = next.asking && !askedBefore;
    next.hold = Hold::None;

    if (next.uploading) {
        // An upload under way runs to its end, unless the user paused or the connection may
        // not be used: then it stops, and its picture goes again in its turn.
        if (!next.paused && !next.metered) {
            next.phase = Phase::Sending;
            decision.wakeAt = next.deadline;
            return step;
        }
        decision.cancel = true;
        next.uploading = false;
    }

    if (!next.signedIn) {
        next.phase = Phase::SignedOut;
        decision.release = true;
    } else if (next.badAddress) {
        next.phase = Phase::Idle;
        decision.release = true;
    } else if (next.asking) {
        next.phase = Phase::AskingTrust;
        decision.release = true;
    } else if (next.trustDeclined) {
        next.phase = Phase::Held;
        next.hold = Hold::UntrustedHost;
        decision.release = true;
    } else if (!facts.waiting) {
        next.phase = Phase::Idle;
        next.deadline.reset();
        decision.release = true;
    } else if (next.paused || next.metered) {
        // The connection is asked for and kept: it tells when it stops being metered.
        next.phase = Phase::Held;
        next.hold = next.paused ? Hold::PausedByUser : Hold::Metered;
        decision.connect = facts.connection == Connection::Down;
        decision.wakeAt = next.deadline;
    } else if (next.deadline && now < *next.deadline) {
        next.phase = next.deadlineIsPause ? Phase::ErrorPause : Phase::RetryWait;
        decision.release = next.deadlineIsPause;
        decision.wakeAt = next.deadline;
    } else if (!facts.ready) {
        // Only pictures that wait each for its own turn: the queue says when one may go.
        next.deadline.reset();
        next.phase = Phase::Idle;
        decision.release = true;
    } else {
        next.deadline.reset();
        switch (facts.connection) {
        case Connection::Up:
            next.phase = Phase::Sending;
            next.uploading = true;
            decision.start = true;
            break;
        case Connection::Asked:
            next.phase = Phase::Connecting;
            break;
        case Connection::Down:
            next.phase = Phase::Connecting;
            decision.connect = true;
            break;
        }
    }
    return step;
}

PublishingState Describe(const State& state, const QueueFacts& queue) {
    using Activity = PublishingState::Activity;
    using Reason = PublishingState::Reason;
    PublishingState shown;
    shown.waiting = queue.waiting;
    shown.videos = queue.videos;
    shown.unreachable = queue.unreachable;
    shown.lastError = queue.lastError;
    if (state.phase == Phase::Sending) {
        shown.activity = Activity::Sending;
        return shown;
    }
    if (queue.waiting == 0)
        return shown;
    shown.activity = Activity::Waiting;
    switch (state.phase) {
    case Phase::SignedOut:
        shown.reason = Reason::SignIn;
        break;
    case Phase::AskingTrust:
        shown.reason = Reason::TrustAnswer;
        break;
    case Phase::Held:
        shown.reason = state.hold == Hold::PausedByUser ? Reason::PausedByUser
                       : state.hold == Hold::Metered    ? Reason::Unmetered
                                                        : Reason::Untrusted;
        break;
    case Phase::ErrorPause:
        shown.reason = Reason::Paused;
        shown.nextTry = queue.deadline;
        break;
    case Phase::RetryWait:
        shown.reason = Reason::Retrying;
        shown.nextTry = queue.deadline;
        break;
    case Phase::Connecting:
        shown.activity = queue.connectionAsked ? Activity::Connecting : Activity::Waiting;
        shown.reason = Reason::Connection;
        break;
    case Phase::Idle:
    case Phase::Sending:
        break;
    }
    if (shown.reason == Reason::TrustAnswer || shown.reason == Reason::Untrusted)
        shown.host = queue.host;
    return shown;
}

} // namespace publishing
