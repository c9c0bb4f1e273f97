/*
 * Shows the welcome page at first start and hands off to the registration dialog, with
 * CheckRegistration as the entry point. It returns true at once when the stored tid is longer than
 * one character; otherwise it runs the welcome dialog modally, whose Register and Sign-in keys
 * each run a CRegisterDlg with the same settings and options. A successful registration closes the
 * welcome dialog with OK, and the result then rests on whether a tid was stored.
 */
#include "CWelcomeDlg.h"

#include "CRegisterDlg.h"
#include "Menus.h"
#include "ModalRun.h"
#include "ResourceStrings.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "ui_WelcomeDlg.h"

#include <QVBoxLayout>

CWelcomeDlg::CWelcomeDlg(SettingsStore* settings, QWidget* parent, RegistrationOptions options)
    : SoftKeyDialog(parent), ui(std::make_unique<Ui::WelcomeForm>()), settings(settings),
      options(std::move(options)) {
    setObjectName(QStringLiteral("welcomeDialog"));
    setWindowTitle(QString::fromStdU16String(LoadResString(IDS_APP_TITLE)));
    auto* layout = new QVBoxLayout(form());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(form());
    ui->setupUi(page);
    layout->addWidget(page);
}

CWelcomeDlg::~CWelcomeDlg() = default;

bool CWelcomeDlg::OnInitDialog() {
    if (!createMenuBar(IDR_WELCOME_MENU))
        return false;
    // The text fills the page through the form's layout, whatever the screen size.
    QString text = QString::fromStdU16String(LoadResString(IDS_WELCOME_TEXT));
    // Resource text may carry CRLF line ends; the editor is given plain newlines.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    ui->welcomeText->setPlainText(text);
    QTextCursor cursor(ui->welcomeText->document());
    cursor.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    // Selecting the whole document merges the centring into every block at once.
    cursor.mergeBlockFormat(centred);
    // The page opens at the top of its text, and its scroll bar with it.
    ui->welcomeText->moveCursor(QTextCursor::Start);
    ui->welcomeText->ensureCursorVisible();
    // Nothing has the focus: the soft keys are all there is to press.
    ui->welcomeText->setFocusPolicy(Qt::ClickFocus);
    setFocus();
    return true;
}

void CWelcomeDlg::OnCommand(unsigned command) {
    if (command == ID_REGISTER)
        OnRegister();
    else if (command == ID_SIGN_IN)
        OnSignIn();
    else
        SoftKeyDialog::OnCommand(command);
}

void CWelcomeDlg::OnRegister() {
    runRegistration(true);
}

void CWelcomeDlg::OnSignIn() {
    runRegistration(false);
}

void CWelcomeDlg::runRegistration(bool registerMode) {
    CRegisterDlg dialog(registerMode, settings, nullptr, options);
    // CRegisterDlg ends with resultOk only after storing the registration; a cancelled one leaves
    // the welcome page up.
    if (RunModal(dialog) == resultOk)
        OnOK();
}

bool CheckRegistration(SettingsStore* settings, const RegistrationOptions& options) {
    if (settings == nullptr)
        return false;
    if (settings->getValue(u"tid").size() > 1)
        return true;
    CWelcomeDlg dialog(settings, nullptr, options);
    if (RunModal(dialog) != SoftKeyDialog::resultOk)
        return false;
    // A tid written by the registration is what confirms success; OK alone is not taken as proof.
    return !settings->getValue(u"tid").empty();
}
