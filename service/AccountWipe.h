#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

// Removes the account the service refused from the hive: its four values together or none, so
// that no later request goes out with credentials already refused. Another writer (the program
// saving its settings, a second instance, the publisher) may hold the hive for a while: each
// attempt waits only briefly, so that cancelled() is heard between attempts, and the attempts
// go on until bound. True once no account is stored.
bool WipeRefusedAccount(const std::filesystem::path& hive, std::chrono::milliseconds bound,
                        const std::function<bool()>& cancelled);
