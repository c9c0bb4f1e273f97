#include "CRegisterDlg.h"

#include "AccountRegistration.h"
#include "CRegisterRequest.h"
#include "CTrustCertificateDlg.h"
#include "Menus.h"
#include "MessageBoxes.h"
#include "MessageRelay.h"
#include "ProgramEvent.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "ServiceTls.h"
#include "SettingsStore.h"
#include "SoftKeyBar.h"
#include "StringIds.h"
#include "TextConversion.h"
#include "ui_RegisterDlg.h"

#include <QTimerEvent>
#include <QVBoxLayout>

namespace {

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

} // namespace

CRegisterDlg::CRegisterDlg(bool registerMode, SettingsStore* settings, QWidget* parent,
                           RegistrationOptions options)
    : SoftKeyDialog(parent), ui(std::make_unique<Ui::RegisterForm>()), settings(settings),
      options(std::move(options)), relay(std::make_unique<MessageRelay>(this)),
      connection(this->options.connections != nullptr ? *this->options.connections
                                                      : ConnectionService::system()),
      registerMode(registerMode) {
    setObjectName(QStringLiteral("registerDialog"));
    setWindowTitle(QStringLiteral("Activation"));
    auto* layout = new QVBoxLayout(form());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(form());
    ui->setupUi(page);
    layout->addWidget(page);
    progressBar = ui->progressBar;
}

// The exchange goes first (its destruction waits for its worker), then the relay it posted to.
CRegisterDlg::~CRegisterDlg() {
    exchange.reset();
}

bool CRegisterDlg::OnInitDialog() {
    if (registerMode) {
        setWindowTitle(resourceText(IDS_REGISTRATION));
        ui->headingLabel->setText(resourceText(IDS_REGISTER_ACCOUNT));
    } else {
        ui->emailLabel->hide();
        ui->emailEdit->hide();
    }
    // Idle, the bar would look like one more empty field: it shows only while an exchange runs.
    progressBar->hide();
    if (!createMenuBar(IDR_REGISTER_MENU))
        return false;
    connection.SetProxyOption(true);
    const QString lastAccount = registerMode ? QString() : accountLastUsed();
    if (lastAccount.isEmpty()) {
        ui->accountEdit->setFocus();
    } else {
        // Signing in again is most often with the same account: only the password is left to
        // type. The name stays editable for another account.
        ui->accountEdit->setText(lastAccount);
        ui->passwordEdit->setFocus();
    }
    return true;
}

QString CRegisterDlg::accountLastUsed() const {
    if (settings == nullptr)
        return {};
    // The account in force, or, once a refused one was wiped, the name it had.
    std::u16string account = settings->getValue(u"account");
    if (account.empty())
        account = settings->getLastAccount();
    return QString::fromStdU16String(account);
}

void CRegisterDlg::OnCommand(unsigned command) {
    if (command == ID_NEXT)
        OnNext();
    else
        SoftKeyDialog::OnCommand(command);
}

void CRegisterDlg::UpdateData() {
    accountText = ui->accountEdit->text().toStdU16String();
    passwordText = ui->passwordEdit->text().toStdU16String();
    emailText = ui->emailEdit->text().toStdU16String();
}

void CRegisterDlg::OnNext() {
    UpdateData();
    if (!validateAndParse())
        return;

    const ConnState state = connection.GetState();
    if (state == ConnState::Idle) {
        const QString url =
            (serviceSecure ? QStringLiteral("https://") : QStringLiteral("http://")) +
            QString::fromStdU16String(serviceHost);
        if (!connection.Connect(url, this, connectionStatusMessage)) {
            ShowMessageBox(this, resourceText(IDS_CONNECTION_MANAGER_ERROR), MessageIcon::Error);
            return;
        }
    }

    startProgress();
    if (state == ConnState::Connected)
        startExchange();
}

void CRegisterDlg::startProgress() {
    setNextEnabled(false);
    // The exchange has read every value: none may look editable while it runs.
    setEditsEnabled(false);

    progressPos = 0;
    if (timerId != 0)
        killTimer(timerId);
    timerId = startTimer(options.progressPeriod);
    progressBar->setRange(0, progressSteps);
    progressBar->show();

    ui->statusLabel->setText(resourceText(IDS_LOGGING_ON));
}

bool CRegisterDlg::validateAndParse() {
    RegistrationInput checked;
    const RegistrationProblem problem =
        CheckRegistrationInput(WideToUtf8(defaultServiceHost()), registerMode, accountText,
                               passwordText, emailText, checked);
    if (problem != RegistrationProblem::None) {
        ShowMessageBox(this, QString::fromStdU16String(RegistrationProblemText(problem)),
                       MessageIcon::None);
        return false;
    }
    serviceHost = Utf8ToWide(checked.address.host);
    servicePort = checked.address.port;
    servicePath = Utf8ToWide(checked.address.path);
    serviceAddress = checked.address;
    serviceSecure = checked.address.secure;
    if (settings != nullptr) {
        serviceTls = TlsOptionsFor(checked.address, *settings);
    } else {
        serviceTls = {};
        serviceTls.enabled = checked.address.secure;
    }
    // The trimmed texts replace what was read; the fields go on showing what the user typed.
    accountText = checked.account;
    passwordText = checked.password;
    emailText = checked.email;
    accountUtf8 = WideToUtf8(accountText);
    passwordUtf8 = WideToUtf8(passwordText);
    emailUtf8 = WideToUtf8(emailText);
    return true;
}

void CRegisterDlg::startExchange() {
    exchange.reset();
    // The exchange reports through a sender of its own: an end that a replaced exchange
    // posted, and that is still on its way, is dropped rather than read as this one's.
    sender = relay->newSender();
    RequestOptions requestOptions = options.request;
    requestOptions.connection.tls = serviceTls;
    exchange = std::make_unique<CRegisterRequest>(registerMode, serviceHost, servicePort,
                                                  servicePath, std::move(requestOptions));
    if (!exchange->Start(sender.get(), registrationDoneMessage, accountUtf8, passwordUtf8,
                         emailUtf8)) {
        // No worker came up, so no message will: the outcome is a failed exchange now.
        sender->post(registrationDoneMessage, -1, 0);
    }
}

void CRegisterDlg::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timerId || timerId == 0) {
        SoftKeyDialog::timerEvent(event);
        return;
    }
    OnTimer();
}

void CRegisterDlg::OnTimer() {
    ++progressPos;
    if (progressPos > progressSteps)
        progressPos = 0;
    progressBar->setValue(progressPos);
}

void CRegisterDlg::setNextEnabled(bool enabled) {
    softKeys()->setKeyEnabled(SoftKeyBar::leftKey, enabled);
}

void CRegisterDlg::resetProgress() {
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    progressPos = 0;
    progressBar->setValue(0);
    progressBar->hide();
}

void CRegisterDlg::setEditsEnabled(bool enabled) {
    ui->accountEdit->setEnabled(enabled);
    ui->passwordEdit->setEnabled(enabled);
    ui->emailEdit->setEnabled(enabled);
}

bool CRegisterDlg::event(QEvent* event) {
    if (auto* message = dynamic_cast<ProgramEvent*>(event)) {
        if (message->message() == connectionStatusMessage) {
            OnConnectionStatus(static_cast<std::uint32_t>(message->first()));
            return true;
        }
        if (message->message() == registrationDoneMessage) {
            OnRegistrationDone();
            return true;
        }
    }
    return SoftKeyDialog::event(event);
}

void CRegisterDlg::OnConnectionStatus(std::uint32_t code) {
    if (code == NotifyConnected) {
        startExchange();
        return;
    }
    if (code != NotifyFailed && code != NotifyDisconnected)
        return;
    exchange.reset();
    resetProgress();
    setNextEnabled(true);
    ui->statusLabel->clear();
    setEditsEnabled(true);
    ShowMessageBox(this, resourceText(IDS_COULD_NOT_CONNECT), MessageIcon::Error);
}

void CRegisterDlg::OnRegistrationDone() {
    ui->statusLabel->clear();
    if (exchange == nullptr)
        return;
    std::string terminalId;
    std::u16string errorText;
    exchange->GetResult(terminalId, errorText);
    // The worker has posted its end, so its outcome is settled and may be read here.
    const bool certificateRefused =
        terminalId.empty() && http::isCertificateError(exchange->Result());
    const http::CertificateDetails certificate = exchange->Certificate();
    exchange.reset();
    resetProgress();
    setEditsEnabled(true);

    if (!terminalId.empty()) {
        const bool stored =
            settings != nullptr && StoreRegistration(*settings, servicePath, accountText,
                                                     passwordText, Utf8ToWide(terminalId));
        if (stored) {
            ShowMessageBox(this, resourceText(IDS_REGISTRATION_DONE), MessageIcon::Information);
            done(resultOk);
            return;
        }
        // Telling the user the registration succeeded would be wrong: the program would not
        // find the account at its next start.
        QString where;
        if (settings != nullptr)
            where = QStringLiteral(" in ") + QString::fromStdString(settings->hivePath().string());
        ShowMessageBox(this,
                       QStringLiteral("The service accepted the account, but it could not be "
                                      "stored%1. Make sure the settings file can be written, then "
                                      "sign in again.")
                           .arg(where),
                       MessageIcon::Error);
        setNextEnabled(true);
        return;
    }
    if (certificateRefused && retryWithTrustedCertificate(certificate))
        return;
    ShowMessageBox(this,
                   resourceText(registerMode ? IDS_REGISTRATION_ERROR : IDS_SIGN_IN_ERROR) +
                       QString::fromStdU16String(errorText),
                   MessageIcon::Error);
    setNextEnabled(true);
    // Most often the password was wrong: it is the field to type again.
    ui->passwordEdit->setFocus();
    ui->passwordEdit->selectAll();
}

bool CRegisterDlg::retryWithTrustedCertificate(const http::CertificateDetails& certificate) {
    // The exchange has ended: the user is asked with nothing waiting on the answer.
    if (settings == nullptr || !AskToTrustCertificate(this, certificate))
        return false;
    if (!settings->setTrustedCertificate(serviceAddress, certificate.fingerprint)) {
        ShowMessageBox(this,
                       QStringLiteral("The certificate could not be stored as trusted. Make sure "
                                      "the settings file can be written, then try again."),
                       MessageIcon::Error);
        setNextEnabled(true);
        // Told already: no second box.
        return true;
    }
    serviceTls.trustedFingerprint = certificate.fingerprint;
    startProgress();
    startExchange();
    return true;
}

void CRegisterDlg::OnCancel() {
    const bool wasRunning = exchange != nullptr;
    exchange.reset();
    resetProgress();
    setNextEnabled(true);
    ui->statusLabel->clear();
    setEditsEnabled(true);
    connection.Release();
    if (!wasRunning)
        SoftKeyDialog::OnCancel();
}
