#pragma once

#include "Backoff.h"
#include "PublishingState.h"
#include "UploadOutcome.h"

#include <chrono>
#include <optional>
#include <string>

// When the queue's pictures may go out, decided in one place. The policy holds no queue and no
// connection: it is given the state it returned last, one event, and what the queue and the
// connection look like now, and it returns what to do and its next state. Nothing in it waits,
// reads a clock or calls out, so every decision can be checked from a table.
namespace publishing {

using TimePoint = std::chrono::steady_clock::time_point;

enum class Phase {
    Idle,        // nothing may go: nothing waits, or only pictures each waiting for its own turn
    Connecting,  // the data connection has been asked for
    Sending,     // an upload is under way
    RetryWait,   // the last try failed; the next one is at the deadline
    ErrorPause,  // an error was shown to the user; nothing goes until the deadline
    AskingTrust, // the user is being asked about the service's certificate
    Held,        // held for the hold's reason, until it goes
    SignedOut,   // no account, or the service refused it: until the user signs in
};

enum class Hold {
    None,
    PausedByUser,  // the user paused publishing
    Metered,       // the connection is metered and the user said not to use one
    UntrustedHost, // the user declined the service's certificate
};

enum class Connection { Down, Asked, Up };

// What the queue and the connection look like when an event is decided.
struct Facts {
    bool waiting = false; // pictures are queued (whether or not one may go now)
    bool ready = false;   // one of them may go now
    Connection connection = Connection::Down;
};

struct Event {
    enum class Kind {
        QueueChanged, // a picture added, taken off, or released from its own wait
        ConnectionUp,
        ConnectionDown,
        Timer,          // the one timer rang
        PauseChanged,   // flag: paused by the user
        MeteredChanged, // flag: the connection is metered and the user said not to use one
        UploadEnded,    // verdict, bytesThrough, errorShown
        StartRefused,   // an upload could not start: noAccount, badAddress, or else busy
        UploadStopped,  // the upload under way stopped without an outcome: it goes again
        TrustAnswered,  // flag: trusted
        ReviewTrust,    // the user asks to see the certificate again
        SignedIn,       // flag: an account is stored
        WaitLeft,       // wait: what the first picture had left of its wait at the last stop
    };
    Kind kind = Kind::QueueChanged;
    bool flag = false;
    UploadVerdict verdict;
    // The upload got bytes through to the service (published, or a piece kept).
    bool bytesThrough = false;
    // The upload's error is being shown to the user in front of them: the error pause follows.
    bool errorShown = false;
    // StartRefused: the account could not be had at all (nothing stored): signed out.
    bool noAccount = false;
    // StartRefused: the service's address cannot be read: nothing goes until a new picture.
    bool badAddress = false;
    std::chrono::milliseconds wait{0};
};

struct State {
    Phase phase = Phase::Idle;
    Hold hold = Hold::None;
    bool paused = false;
    bool metered = false;
    bool signedIn = true;
    bool asking = false; // a certificate question is open
    bool trustDeclined = false;
    bool uploading = false;
    bool badAddress = false;
    // When the retry wait or the error pause ends.
    std::optional<TimePoint> deadline;
    bool deadlineIsPause = false;
    Backoff backoff;

    bool operator==(const State&) const = default;
};

// What to do, besides taking on the next state.
struct Decision {
    bool connect = false;  // ask for the data connection
    bool release = false;  // release the data connection
    bool start = false;    // start the oldest picture that may go
    bool cancel = false;   // stop the upload under way: its picture goes again in its turn
    bool askTrust = false; // ask the user about the service's certificate
    // The one timer: rings at this time; stopped when empty.
    std::optional<TimePoint> wakeAt = std::nullopt;

    bool operator==(const Decision&) const = default;
};

struct Step {
    State state;
    Decision decision;
};

// The pause after an error shown to the user.
inline constexpr std::chrono::minutes errorPause{5};

Step Decide(const State& state, const Event& event, const Facts& facts, TimePoint now);

// What the user is told of the queue besides the policy's state.
struct QueueFacts {
    std::size_t waiting = 0;
    std::size_t videos = 0;
    // The last upload got no answer from the service; its error text (empty for none).
    bool unreachable = false;
    std::u16string lastError;
    // The data connection has been asked for and is not up yet.
    bool connectionAsked = false;
    // The service's host and port, as the user reads it.
    std::string host;
    // When the policy's deadline comes, by the wall clock.
    std::optional<std::chrono::system_clock::time_point> deadline;
};
// How publishing stands, for the window, the tray and the notifications.
PublishingState Describe(const State& state, const QueueFacts& queue);

} // namespace publishing
