#include "RetryAfter.h"

#include "Credentials.h"

#include <algorithm>

namespace {

std::chrono::seconds waitFor(PassingTrouble trouble) {
    switch (trouble) {
    case PassingTrouble::TooManyGuesses:
        // One attempt comes back in each interval: by then the client has at least one.
        return Credentials::guessInterval;
    case PassingTrouble::TooManyAccounts:
        return Credentials::creationInterval;
    case PassingTrouble::TooManyUploads:
        // A piece runs for as long as the client keeps sending it, mostly well under this.
        return std::chrono::seconds(60);
    case PassingTrouble::TooManyConnections:
        // The client's other connections end as their requests do.
        return std::chrono::seconds(30);
    case PassingTrouble::ServiceTrouble:
    case PassingTrouble::StorageTrouble:
        // A database or a store that failed once is often back within the minute.
        return std::chrono::seconds(60);
    case PassingTrouble::DiskFull:
        // Room comes back only as someone makes it: a longer wait, so that clients do not
        // keep sending files that the disk cannot take.
        return std::chrono::seconds(600);
    }
    return std::chrono::seconds(60);
}

} // namespace

std::chrono::seconds retryAfter(PassingTrouble trouble) {
    return std::clamp(waitFor(trouble), std::chrono::seconds(1), longestRetryAfter);
}
