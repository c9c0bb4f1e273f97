#pragma once

// How lumivista-publish ends; its --help text explains the numbers to the user.
enum class ExitCode : int {
    // Everything asked for was done: the account is stored, or every file was published.
    Success = 0,
    // Something was tried and did not succeed: the service refused the account or a file,
    // could not be reached, or a file could not be read.
    Failure = 1,
    // Nothing was tried: the arguments or the typed input were refused, the service address
    // is malformed, or no account is stored to publish with.
    Usage = 2,
};
