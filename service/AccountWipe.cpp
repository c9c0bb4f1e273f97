#include "AccountWipe.h"

#include "RegistryKey.h"
#include "RequestOptions.h"
#include "SettingsStore.h"

#include <string_view>
#include <system_error>
#include <thread>

namespace {

// How long one attempt waits for other writers, and the pause after an attempt that failed.
// Short, so that a cancel is heard within a fraction of a second.
constexpr std::chrono::milliseconds wipeAttemptTimeout{250};
constexpr std::chrono::milliseconds wipeAttemptPause{50};

bool TryWipe(const std::filesystem::path& hive) {
    // No hive, no account stored: nothing is left to wipe.
    std::error_code error;
    if (!std::filesystem::exists(hive, error) && !error)
        return true;
    // A half-wiped account would pass the registration check with credentials the service has
    // already refused.
    const auto key = registry::RegistryKey::open(hive, SettingsStore::keyPath, wipeAttemptTimeout);
    if (!key)
        return false;
    registry::RegistryKey::WriteGroup group(*key);
    if (!group.started())
        return false;
    for (const std::u16string_view name : {u"appPath", u"password", u"tid", u"account"}) {
        if (!key->remove(name))
            return false;
    }
    return group.commit();
}

} // namespace

bool WipeRefusedAccount(const std::filesystem::path& hive, std::chrono::milliseconds bound,
                        const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (TryWipe(hive))
            return true;
        if (cancelled() || std::chrono::steady_clock::now() >= deadline)
            return false;
        // An attempt that failed without waiting (a hive that cannot be opened) must not make
        // this a busy loop.
        std::this_thread::sleep_for(wipeAttemptPause);
    }
}

void WipeAndTellRefusedAccount(const RequestOptions& options, const std::u16string& text,
                               const std::function<bool()>& cancelled) {
    const std::filesystem::path hive =
        options.hive.empty() ? SettingsStore::defaultHivePath() : options.hive;
    const bool wiped = WipeRefusedAccount(hive, options.accountWipeBound, cancelled);
    if (options.accountRejected && (wiped || !cancelled()))
        options.accountRejected(text, wiped);
}
