/*
 * Tests the first-start check CheckRegistration through the welcome page and the registration
 * dialog it opens. ScriptedModalRuns takes over every modal run, sorts each dialog by its type,
 * hands it to that type's script and counts the runs. The fixture gives each test a temporary
 * folder, a TestService whose address goes into LUMIVISTA_SERVICE, a settings store in that
 * folder, a connection service with no backend, and a recorder of message box texts. The tests
 * show that a stored "tid" longer than one character skips the page, while one character counts as
 * none.
 */
#include "CWelcomeDlg.h"

#include "CRegisterDlg.h"
#include "ModalRun.h"
#include "NetworkInformationConnectionService.h"
#include "RegistrationTestSupport.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"

#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs each modal dialog without a nested QDialog::exec: opens it, hands it to the test's
// script for that kind of dialog, and waits for it to end.
class ScriptedModalRuns final {
public:
    // Scripts per dialog type; with none set, the dialog is still opened and waited for, so it
    // must end on its own or the wait fails.
    std::function<void(CWelcomeDlg&)> welcome;
    std::function<void(CRegisterDlg&)> registration;
    // Run counts the tests read to tell which dialogs came up and how often.
    int welcomeRuns = 0;
    int registrationRuns = 0;

private:
    ModalRunOverride runs{[this](QDialog& dialog) {
        dialog.open();
        if (!QTest::qWaitForWindowActive(&dialog, bound))
            ADD_FAILURE() << "the dialog did not come up";
        // qobject_cast gives null for other types, so a dialog of neither kind is opened and
        // waited for with no script.
        if (auto* page = qobject_cast<CWelcomeDlg*>(&dialog)) {
            ++welcomeRuns;
            if (welcome)
                welcome(*page);
        } else if (auto* registering = qobject_cast<CRegisterDlg*>(&dialog)) {
            ++registrationRuns;
            if (registration)
                registration(*registering);
        }
        // If the script left the dialog up, done(0) ends it so CheckRegistration can go on and the
        // test finishes.
        if (!QTest::qWaitFor([&dialog] { return !dialog.isVisible(); }, bound)) {
            ADD_FAILURE() << "the dialog did not end";
            dialog.done(0);
        }
        return dialog.result();
    }};
};

class CWelcomeDlgTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        // Set before any test calls CheckRegistration, pointing the service variable at this
        // fixture's TestService.
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(service.address()));
        // The service is on loopback, which is always reachable.
        options.connections = &connections;
    }

    // Types each value into its field by object name; an empty string types nothing, as the
    // sign-in case does for the e-mail field.
    static void fill(CRegisterDlg& dialog, const QString& account, const QString& password,
                     const QString& email) {
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("accountEdit")), account);
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit")), password);
        QTest::keyClicks(dialog.findChild<QLineEdit*>(QStringLiteral("emailEdit")), email);
    }

    TemporaryEnvironment environment;
    TestService service;
    // Built after environment, which comes first in declaration order, because its file lies
    // inside the environment's folder.
    SettingsStore settings{
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString()};
    NetworkInformationConnectionService connections{
        NetworkInformationConnectionService::Backend::None};
    RegistrationOptions options;
    MessageBoxRecorder messages;
    ScriptedModalRuns runs;
};

// On a screen too low for the whole text, the page opens at its top, and its scroll bar says so.
TEST_F(CWelcomeDlgTest, ThePageOpensAtTheTopOfItsText) {
    CWelcomeDlg page(&settings, nullptr, options);
    // 260 x 180 is meant to be too low for the whole text; the ASSERT_GT below checks that premise
    // rather than assume it.
    page.resize(260, 180);
    page.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page, bound));
    auto* text = page.findChild<QTextEdit*>(QStringLiteral("welcomeText"));
    ASSERT_NE(text, nullptr);
    // Handles events posted while the page came up before the scroll bar is read.
    QCoreApplication::sendPostedEvents();
    QScrollBar* bar = text->verticalScrollBar();
    ASSERT_GT(bar->maximum(), bar->minimum()) << "the text must not fit for this test";
    EXPECT_EQ(bar->value(), bar->minimum());
    // The block at the viewport's top-left corner is the text's first block.
    EXPECT_EQ(text->cursorForPosition(QPoint(0, 0)).block().blockNumber(), 0);
    page.reject();
}

TEST_F(CWelcomeDlgTest, StoredTerminalIdOfMoreThanOneCharacterShowsNothing) {
    // "T1" has two characters, so CheckRegistration passes without showing the page.
    settings.setValue(u"tid", u"T1", true);
    EXPECT_TRUE(CheckRegistration(&settings, options));
    EXPECT_EQ(runs.welcomeRuns, 0);
}

TEST_F(CWelcomeDlgTest, OneCharacterCountsAsNoneAndLeavingThePageFails) {
    // A single character counts as no terminal id; leaving the page with Escape fails the check
    // and keeps the stored "T".
    settings.setValue(u"tid", u"T", true);
    QString shownText;
    QString title;
    runs.welcome = [&](CWelcomeDlg& page) {
        title = page.windowTitle();
        shownText = page.findChild<QTextEdit*>(QStringLiteral("welcomeText"))->toPlainText();
        pressKey(&page, Qt::Key_Escape);
    };

    EXPECT_FALSE(CheckRegistration(&settings, options));

    EXPECT_EQ(runs.welcomeRuns, 1);
    EXPECT_EQ(title, QStringLiteral("Lumivista"));
    EXPECT_TRUE(shownText.startsWith(QStringLiteral("Thank you for installing Lumivista.\n\n")));
    EXPECT_TRUE(shownText.contains(QStringLiteral("if you don\u2019t have a Lumivista account")));
    EXPECT_EQ(settings.getValue(u"tid"), u"T");
}

TEST_F(CWelcomeDlgTest, RegisterAndNextStoreTheAccount) {
    // F1 on the page opens registration, and F1 there submits the filled form.
    runs.welcome = [](CWelcomeDlg& page) { pressKey(&page, Qt::Key_F1); };
    runs.registration = [](CRegisterDlg& dialog) {
        fill(dialog, QStringLiteral("ann"), QStringLiteral("secret-pw"),
             QStringLiteral("ann@example.org"));
        pressKey(&dialog, Qt::Key_F1);
    };

    EXPECT_TRUE(CheckRegistration(&settings, options));

    EXPECT_EQ(runs.registrationRuns, 1);
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Registration Completed Successfully")});
    // A second store opened on the same file shows the values reached the file itself.
    const SettingsStore stored(settings.hivePath());
    EXPECT_EQ(stored.getValue(u"account"), u"ann");
    EXPECT_EQ(stored.getValue(u"password"), u"secret-pw");
    // A tid longer than one character is what counts as registered.
    EXPECT_GT(stored.getValue(u"tid").size(), 1u);
}

TEST_F(CWelcomeDlgTest, CancelledRegistrationLeavesThePageOpenForASignIn) {
    // The account exists on the service first, so the later sign-in with its password succeeds.
    ASSERT_EQ(service.credentials().create("ann", "secret-pw", "ann@example.org").outcome,
              Credentials::Outcome::Done);
    // Shared by both scripts: the registration script cancels with F2 while true and signs in once
    // the page script clears it.
    bool registeringMode = true;
    runs.welcome = [&](CWelcomeDlg& page) {
        // The registration dialog runs from within this key press, so by the next line it has been
        // cancelled and the page is still up.
        pressKey(&page, Qt::Key_F1); // Register, then cancelled
        EXPECT_TRUE(page.isVisible());
        registeringMode = false;
        pressKey(&page, Qt::Key_F2); // Sign In
    };
    runs.registration = [&](CRegisterDlg& dialog) {
        if (registeringMode) {
            pressKey(&dialog, Qt::Key_F2);
            return;
        }
        fill(dialog, QStringLiteral("ann"), QStringLiteral("secret-pw"), {});
        pressKey(&dialog, Qt::Key_F1);
    };

    EXPECT_TRUE(CheckRegistration(&settings, options));

    EXPECT_EQ(runs.welcomeRuns, 1);
    EXPECT_EQ(runs.registrationRuns, 2);
    EXPECT_EQ(settings.getValue(u"account"), u"ann");
    EXPECT_GT(settings.getValue(u"tid").size(), 1u);
}

} // namespace
