#pragma once

#include "RequestOptions.h"

#include <chrono>

class ConnectionService;

// What the registration dialogs take from their surroundings. The defaults are the real ones;
// tests put in a scripted connection service and a progress period they drive themselves.
struct RegistrationOptions {
    ConnectionService* connections = nullptr; // null: the machine's own service
    RequestOptions request;
    std::chrono::milliseconds progressPeriod{250};
};
