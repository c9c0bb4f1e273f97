#pragma once

#include "RegistrationOptions.h"
#include "SoftKeyDialog.h"

#include <memory>

class SettingsStore;

namespace Ui {
class WelcomeForm;
}

// The first page a user sees while no terminal id is stored: a text and two soft keys,
// "Register" and "Sign In", each opening the registration dialog in its mode. It ends with 1
// once that dialog succeeded, with 2 when cancelled.
class CWelcomeDlg final : public SoftKeyDialog {
    Q_OBJECT

public:
    explicit CWelcomeDlg(SettingsStore* settings, QWidget* parent = nullptr,
                         RegistrationOptions options = {});
    ~CWelcomeDlg() override;

protected:
    bool OnInitDialog() override;
    void OnCommand(unsigned command) override;

private:
    void OnRegister();
    void OnSignIn();
    void runRegistration(bool registerMode);

    std::unique_ptr<Ui::WelcomeForm> ui;
    SettingsStore* settings;
    RegistrationOptions options;
};

// Makes sure an account is registered: true at once when a terminal id of more than one
// character is stored; otherwise the welcome page runs, and the result is whether a terminal id
// is stored once it ends. Needs no window.
bool CheckRegistration(SettingsStore* settings, const RegistrationOptions& options = {});
