#include "AccountRejectionPrompt.h"

#include "CWelcomeDlg.h"
#include "MessageBoxes.h"
#include "ModalRun.h"
#include "SettingsStore.h"

#include <utility>

AccountRejectionPrompt::AccountRejectionPrompt(SettingsStore* settings, OutcomeHandler onOutcome,
                                               RegistrationOptions options, QObject* parent)
    : QObject(parent), settings(settings), onOutcome(std::move(onOutcome)),
      options(std::move(options)) {}

std::function<void(const std::u16string&, bool)> AccountRejectionPrompt::handler() {
    return [this](const std::u16string& errorText, bool wiped) {
        QMetaObject::invokeMethod(
            this, [this, errorText, wiped] { OnAccountRejected(errorText, wiped); },
            Qt::QueuedConnection);
    };
}

void AccountRejectionPrompt::OnAccountRejected(const std::u16string& errorText, bool wiped) {
    // A second rejection while the user is at the first one's page asks nothing new.
    if (prompting || settings == nullptr)
        return;
    prompting = true;
    ShowMessageBox(nullptr, QString::fromStdU16String(errorText), MessageIcon::Error);
    // The worker wiped the account in the hive; this store must not go on holding it.
    settings->reload();
    bool signedIn = false;
    if (wiped || settings->getValue(u"tid").size() <= 1) {
        signedIn = CheckRegistration(settings, options);
    } else {
        // The refused account is still stored (the hive stayed busy): the registration check
        // would take it for a registered one, so the welcome page comes up directly.
        CWelcomeDlg dialog(settings, nullptr, options);
        signedIn = RunModal(dialog) == SoftKeyDialog::resultOk;
    }
    prompting = false;
    if (onOutcome)
        onOutcome(signedIn);
}
