#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

struct RequestOptions;

// Removes the account the service refused from the hive: its four values together or none, so
// that no later request goes out with credentials already refused. Another writer (the program
// saving its settings, a second instance, the publisher) may hold the hive for a while: each
// attempt waits only briefly, so that cancelled() is heard between attempts, and the attempts
// go on until bound. True once no account is stored.
bool WipeRefusedAccount(const std::filesystem::path& hive, std::chrono::milliseconds bound,
                        const std::function<bool()>& cancelled);

// The service itself refused the account of an upload made with options: wipes it from the hive
// (options.hive, or the default one), then hands text on to options.accountRejected, unless the
// upload was cancelled before the wipe landed (it is being torn down and nobody is told). The
// one way both uploads end on a refused account.
void WipeAndTellRefusedAccount(const RequestOptions& options, const std::u16string& text,
                               const std::function<bool()>& cancelled);
