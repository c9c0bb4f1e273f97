#pragma once

#include "CConnectionClient.h"
#include "HttpConnection.h"
#include "RegistrationOptions.h"
#include "ServiceAddress.h"
#include "SoftKeyDialog.h"

#include <cstdint>
#include <memory>
#include <string>

class CRegisterRequest;
class MessageRelay;
class MessageTarget;
class QProgressBar;
class QTimerEvent;
class SettingsStore;

namespace Ui {
class RegisterForm;
}

// The modal dialog in which the user creates an account ("Register") or signs in to one, and
// through which the program obtains its terminal id. It checks the input, brings up the data
// connection with its own connection client, runs one registration exchange at a time while
// the progress bar cycles, and on success stores the account itself and ends with 1.
//
// States: editing (Next enabled), connecting, exchanging. Cancel during an exchange stops it
// and keeps the dialog open; Cancel otherwise ends the dialog with 2.
class CRegisterDlg final : public SoftKeyDialog {
    Q_OBJECT

public:
    // The messages the dialog takes (the same numbers mean other things to other windows).
    static constexpr std::uint32_t registrationDoneMessage = 0x401; // posted by the exchange
    static constexpr std::uint32_t connectionStatusMessage = 0x402; // sent by the client
    static constexpr int progressTimer = 1;
    static constexpr int progressSteps = 20;

    CRegisterDlg(bool registerMode, SettingsStore* settings, QWidget* parent = nullptr,
                 RegistrationOptions options = {});
    ~CRegisterDlg() override;

    // For tests: the running progress timer (0 when none), the bar's position, and whether an
    // exchange is in flight.
    int progressTimerId() const { return timerId; }
    int progressPosition() const { return progressPos; }
    bool exchangeRunning() const { return exchange != nullptr; }
    ConnState connectionState() const { return connection.GetState(); }

protected:
    bool OnInitDialog() override;
    void OnCommand(unsigned command) override;
    void OnCancel() override;
    bool event(QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    // The account name a sign-in starts from: the one stored, or the one last used; empty when
    // there is none.
    QString accountLastUsed() const;
    void UpdateData();
    void OnNext();
    bool validateAndParse();
    void startExchange();
    void startProgress();
    // After a certificate was refused: asks the user, and once they trust it, stores that and
    // runs the exchange again. False when it is not trusted.
    bool retryWithTrustedCertificate(const http::CertificateDetails& certificate);
    void OnTimer();
    void setNextEnabled(bool enabled);
    void resetProgress();
    void setEditsEnabled(bool enabled);
    void OnConnectionStatus(std::uint32_t code);
    void OnRegistrationDone();

    std::unique_ptr<Ui::RegisterForm> ui;
    std::u16string accountText;
    std::u16string passwordText;
    std::u16string emailText;
    QProgressBar* progressBar = nullptr;
    int timerId = 0;
    int progressPos = 0;
    std::u16string serviceHost;
    unsigned short servicePort = 0;
    std::u16string servicePath;
    ServiceAddress serviceAddress;
    bool serviceSecure = false;
    http::TlsOptions serviceTls;
    std::string accountUtf8;
    std::string passwordUtf8;
    std::string emailUtf8;
    SettingsStore* settings;
    RegistrationOptions options;
    // Declared before the exchange, so that they outlive the exchange's worker.
    std::unique_ptr<MessageRelay> relay;
    // The running (or last) exchange's own way to the relay.
    std::unique_ptr<MessageTarget> sender;
    std::unique_ptr<CRegisterRequest> exchange;
    CConnectionClient connection;
    bool registerMode;
};
