#pragma once

#include "RegistrationOptions.h"

#include <QObject>
#include <functional>
#include <string>

class SettingsStore;

// The interface side of the service rejecting the stored account (statusCode 2): the upload
// worker has wiped the account and hands over the service's text; this shows it in a message
// box on the interface thread, then runs the registration check so that the user can sign in
// again, and reports whether they did, so that the owner can resume or hold its queue.
class AccountRejectionPrompt final : public QObject {
    Q_OBJECT

public:
    // Told on the interface thread: true when an account is registered again.
    using OutcomeHandler = std::function<void(bool signedInAgain)>;

    AccountRejectionPrompt(SettingsStore* settings, OutcomeHandler onOutcome,
                           RegistrationOptions options = {}, QObject* parent = nullptr);

    // For RequestOptions::accountRejected. May be called on any thread and returns at once; the
    // prompt must outlive every request that holds it (its owner destroys them first).
    std::function<void(const std::u16string& errorText, bool wiped)> handler();

    // On the interface thread: what the handler hands over.
    void OnAccountRejected(const std::u16string& errorText, bool wiped);

private:
    SettingsStore* settings;
    OutcomeHandler onOutcome;
    RegistrationOptions options;
    bool prompting = false;
};
