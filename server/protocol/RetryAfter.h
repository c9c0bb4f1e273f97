#pragma once

#include <chrono>

// A trouble that passes, after which a client's try may well succeed.
enum class PassingTrouble {
    // The account's password attempts are used up for now.
    TooManyGuesses,
    // New accounts from the client's address are used up for now.
    TooManyAccounts,
    // Every one of the account's resumable uploads has a piece arriving.
    TooManyUploads,
    // The client holds as many connections as one address may.
    TooManyConnections,
    // The records could not be read or written.
    ServiceTrouble,
    // The file's bytes could not be written or kept.
    StorageTrouble,
    // The disk is too full to take the file beside the space the service keeps free.
    DiskFull,
};

// The longest wait a client is ever asked for: past it, a client had better give up.
inline constexpr std::chrono::seconds longestRetryAfter{3600};

// How long a client is asked to wait before it tries again: the multipart answers'
// "retryAfter=" and the resumable uploads' Retry-After. Whole seconds, 1 to longestRetryAfter.
std::chrono::seconds retryAfter(PassingTrouble trouble);
