#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What publishing is doing and, while pictures wait and none is being sent, why they wait. The
// publishing controller owns one and keeps it up to date; the status lines and the status list
// only show it.
struct PublishingState {
    enum class Activity {
        Idle,       // nothing waits, or nothing can be done until something changes
        Connecting, // the data connection has been asked for
        Sending,    // an upload is under way
        Waiting,    // pictures wait for the reason below
    };
    // Why the queue waits.
    enum class Reason {
        None,         // it does not wait (or each picture waits for a reason of its own)
        Connection,   // for the data connection to come up
        Retrying,     // the last attempt failed; the next one is at nextTry
        Paused,       // an error was shown to the user; nothing is sent until nextTry
        SignIn,       // the service rejected the account: for the user to sign in again
        Unmetered,    // for a connection that is not metered
        PausedByUser, // for the user to resume publishing
        TrustAnswer,  // for the user's answer about the service's certificate
        Untrusted,    // the user declined the service's certificate: held until they review it
    };

    Activity activity = Activity::Idle;
    Reason reason = Reason::None;
    // The pictures in the queue, the one being sent included.
    std::size_t waiting = 0;
    // How many of them are videos.
    std::size_t videos = 0;
    // When the queue is tried again (Retrying and Paused).
    std::optional<std::chrono::system_clock::time_point> nextTry;
    // The last attempt got no answer from the service at all (as opposed to an answer that
    // refused the picture): the service cannot be reached.
    bool unreachable = false;
    // The error text of the last failed attempt, empty when it gave none.
    std::u16string lastError;
    // The service's host and port (TrustAnswer and Untrusted), as the user reads it.
    std::string host;

    bool operator==(const PublishingState&) const = default;
};

// What one entry of the status list says about its picture.
struct PictureState {
    enum class Kind {
        Queued,         // waits with the queue, for the queue's reason
        Sending,        // being sent; percent so far
        Refused,        // the service refused it: tried again after every other picture
        RefusedForGood, // the service said trying again cannot help: kept until the user asks
        Unreadable,     // its file could not be read: tried again later
        Gone,           // its file is gone: it leaves the list
        Published,      // published at when; no longer part of the queue
    };

    Kind kind = Kind::Queued;
    std::int32_t percent = 0;
    std::optional<std::chrono::system_clock::time_point> when;
    // Why it was refused or could not be read, for the user.
    std::u16string error;

    bool operator==(const PictureState&) const = default;
};
