#pragma once

#include "HttpConnection.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

// What a request takes from its surroundings beyond the service address. The defaults are the
// real ones; tests put in a resolver, short time-outs, fixed boundary draws or their own hive.
struct RequestOptions {
    http::ConnectionOptions connection;
    // Draws from 0 to 32,767 for the boundary; the default is the process-wide sequence,
    // seeded once from the tick counter.
    std::function<int()> draw;
    // The hive an upload reads the privacy setting from and wipes a rejected account in.
    std::filesystem::path hive;
    // Told, on the worker, when the service rejects the account (statusCode 2), once the
    // account values have been wiped (wiped true) or the wipe has given up (wiped false: the
    // hive stayed busy for accountWipeBound, or could not be written); must hand the text on
    // and return without waiting. Not told when the request is cancelled before the wipe.
    std::function<void(const std::u16string& errorText, bool wiped)> accountRejected;
    // How long the wipe keeps trying while other writers hold the hive.
    std::chrono::milliseconds accountWipeBound{std::chrono::seconds(30)};
};
