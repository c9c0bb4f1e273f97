/*
 * Tests the registration and sign-in dialog against a local test service, a fake connection
 * service, a TCP listener that never answers and a self-signed TLS server. The tests cover field
 * checks, the connect-then-exchange order, error reports, cancellation, the progress bar and
 * certificate trust. The fixture points the service environment variable at the test service and
 * passes the fake connections and a one-hour progress period through RegistrationOptions. It also
 * records every message box. A typical test opens a dialog, types into the fields, presses F1,
 * then calls connectionUp so the exchange starts. It then reads the outcome from the recorded
 * messages, the settings store and the dialog's own state queries.
 */
#include "CRegisterDlg.h"

#include "AccountRegistration.h"
#include "AccountWipe.h"
#include "CTrustCertificateDlg.h"
#include "FakeConnectionService.h"
#include "LoopbackTlsServer.h"
#include "MessageRelay.h"
#include "ModalRun.h"
#include "ProgramEvent.h"
#include "RegistrationTestSupport.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"
#include "TestCertificates.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimerEvent>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CRegisterDlgTest : public testing::Test {
protected:
    // Every setting made here comes before any test calls openDialog, which hands settings and
    // options to the dialog's constructor. Derived fixtures call this first, then override the
    // service variable.
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(service.address()));
        options.connections = &connections;
        // The test ticks the progress timer itself.
        options.progressPeriod = 1h;
    }

    std::unique_ptr<CRegisterDlg> openDialog(bool registerMode) {
        // No parent, and open() rather than a modal run, so the test keeps control and feeds
        // events itself. The unique_ptr owns the dialog.
        auto dialog = std::make_unique<CRegisterDlg>(registerMode, &settings, nullptr, options);
        dialog->open();
        // A window that never becomes active is recorded as a failure, but the dialog is still
        // returned so the test can go on.
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get(), bound));
        return dialog;
    }

    static QLineEdit* edit(CRegisterDlg& dialog, const char* name) {
        return dialog.findChild<QLineEdit*>(QLatin1String(name));
    }

    // Each field is cleared before typing, so a second fill in the same dialog replaces the
    // earlier text instead of adding to it. The e-mail defaults to empty, which is what sign-in
    // tests leave in it.
    static void fill(CRegisterDlg& dialog, const QString& account, const QString& password,
                     const QString& email = {}) {
        for (auto [name, text] : {std::pair{"accountEdit", account},
                                  {"passwordEdit", password},
                                  {"emailEdit", email}}) {
            QLineEdit* field = edit(dialog, name);
            field->clear();
            // Text goes in as key clicks, the way a user would type it. Empty text types nothing.
            if (!text.isEmpty())
                QTest::keyClicks(field, text);
        }
        // The focus ends on the account field whatever was typed last, so the F1 that follows is
        // pressed from a known place.
        edit(dialog, "accountEdit")->setFocus();
    }

    static QString statusLine(CRegisterDlg& dialog) {
        return dialog.findChild<QLabel*>(QStringLiteral("statusLabel"))->text();
    }

    static bool nextEnabled(CRegisterDlg& dialog) {
        // The enabled state of the left soft key, which is the one F1 presses to go on.
        return dialog.softKeys()->isKeyEnabled(SoftKeyBar::leftKey);
    }

    // Connection granted (0x10) as the service reports it, once the event loop runs.
    void connectionUp() {
        connections.deliver(0x10);
        // Handles the posted report now, so the checks that follow see the dialog's reaction to
        // it.
        QCoreApplication::sendPostedEvents();
    }

    static bool waitForEnd(CRegisterDlg& dialog) {
        // False when the dialog is still shown once the shared wait limit has passed.
        return QTest::qWaitFor([&dialog] { return !dialog.isVisible(); }, bound);
    }

    TemporaryEnvironment environment;
    TestService service;
    // The store file sits inside the temporary directory. environment is declared earlier, so it
    // is built first and its path is ready here.
    SettingsStore settings{
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString()};
    FakeConnectionService connections;
    RegistrationOptions options;
    // Each entry in shown pairs a message box's text with its icon.
    MessageBoxRecorder messages;
};

struct ValidationCase {
    // name becomes the instance's test name; message is the exact text the single message box must
    // show.
    const char* name;
    bool registerMode;
    const char* account;
    const char* password;
    const char* email;
    const char* message;
};

class CRegisterDlgValidationTest : public CRegisterDlgTest,
                                   public testing::WithParamInterface<ValidationCase> {};

TEST_P(CRegisterDlgValidationTest, RefusesWithItsMessageAndAsksForNoConnection) {
    const ValidationCase& input = GetParam();
    auto dialog = openDialog(input.registerMode);
    fill(*dialog, QString::fromUtf8(input.account), QString::fromUtf8(input.password),
         QString::fromUtf8(input.email));

    // One press must give one message with no icon. No connection request may be made, the
    // progress timer must stay off and the fields must stay editable.
    pressKey(dialog.get(), Qt::Key_F1);

    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].first, QString::fromUtf8(input.message));
    EXPECT_EQ(messages.shown[0].second, MessageIcon::None);
    EXPECT_TRUE(connections.requests.empty());
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_EQ(dialog->progressTimerId(), 0);
    EXPECT_TRUE(edit(*dialog, "accountEdit")->isEnabled());
}

// A value of spaces counts as none, so "   " gives the same message as "". In sign-in mode the
// e-mail is not asked for, so only the missing password is reported.
const ValidationCase validationCases[] = {
    {"NoAccount", true, "", "", "", "No Account Name entered"},
    {"BlankAccount", true, "   ", "pw", "a@b.c", "No Account Name entered"},
    {"PasswordOfSpaces", true, "ann", "    ", "a@b.c", "No Password entered"},
    {"NoEmail", true, "ann", "pw", "  ", "No eMail entered"},
    {"SignInNoPassword", false, "ann", "", "", "No Password entered"},
};

// Names each instance from the case, so a failure reads Cases/CRegisterDlgValidationTest....
INSTANTIATE_TEST_SUITE_P(Cases, CRegisterDlgValidationTest, testing::ValuesIn(validationCases),
                         [](const testing::TestParamInfo<ValidationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(CRegisterDlgTest, ControlCharactersAndABadAddressAreRefusedToo) {
    auto dialog = openDialog(true);
    fill(*dialog, {}, QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    // setText puts the escape character and the sequence after it into the field directly, without
    // key events.
    edit(*dialog, "accountEdit")->setText(QStringLiteral("ann\x1b[2J"));
    pressKey(dialog.get(), Qt::Key_F1);

    // A port that is not a number is refused as a bad address before any connection is requested.
    // Two presses therefore give exactly the two messages below.
    environment.set("LUMIVISTA_SERVICE", QByteArrayLiteral("127.0.0.1:notaport"));
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);

    EXPECT_EQ(messages.texts(),
              (QStringList{QStringLiteral("The account name must not contain control characters "
                                          "(line breaks, tabs, escapes)."),
                           QStringLiteral("Incorrect Server Address format")}));
    EXPECT_TRUE(connections.requests.empty());
}

TEST_F(CRegisterDlgTest, RegistersOnceTheConnectionIsUpAndStoresTheTrimmedAccount) {
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("  ann  "), QStringLiteral("secret-pw"),
         QStringLiteral(" ann@example.org "));

    // One press starts by asking for a connection; the exchange itself waits for the grant.
    pressKey(dialog.get(), Qt::Key_F1);

    // Connecting: nothing goes to the service until the connection is reported up.
    ASSERT_EQ(connections.requests.size(), 1u);
    EXPECT_EQ(connections.requests[0].flags, 1u) << "the proxy option was not switched on";
    EXPECT_EQ(dialog->connectionState(), ConnState::Pending);
    EXPECT_FALSE(dialog->exchangeRunning());
    EXPECT_FALSE(nextEnabled(*dialog));
    EXPECT_FALSE(edit(*dialog, "accountEdit")->isEnabled());
    EXPECT_FALSE(edit(*dialog, "passwordEdit")->isEnabled());
    // The e-mail too: the exchange has read it already, so it must not look editable.
    EXPECT_FALSE(edit(*dialog, "emailEdit")->isEnabled());
    EXPECT_NE(dialog->progressTimerId(), 0);
    EXPECT_EQ(statusLine(*dialog), QStringLiteral("Logging On..."));
    // The field goes on showing what the user typed.
    EXPECT_EQ(edit(*dialog, "accountEdit")->text(), QStringLiteral("  ann  "));

    // Only the granted report starts the exchange with the service.
    connectionUp();
    EXPECT_TRUE(dialog->exchangeRunning());
    ASSERT_TRUE(waitForEnd(*dialog));

    EXPECT_EQ(dialog->result(), CRegisterDlg::resultOk);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].first, QStringLiteral("Registration Completed Successfully"));
    EXPECT_EQ(messages.shown[0].second, MessageIcon::Information);
    // A second store opened on the same file proves the values reached disk, not only the dialog's
    // store in memory.
    const SettingsStore stored(settings.hivePath());
    // Leading and trailing spaces typed around the account are gone in what is stored.
    EXPECT_EQ(stored.getValue(u"account"), u"ann");
    EXPECT_EQ(stored.getValue(u"password"), u"secret-pw");
    EXPECT_EQ(stored.getValue(u"appPath"), u"");
    // The identifier the service handed back is stored and is longer than one character.
    EXPECT_GT(stored.getValue(u"tid").size(), 1u);
    EXPECT_EQ(dialog->progressTimerId(), 0);
}

TEST_F(CRegisterDlgTest, ServiceErrorKeepsTheDialogOpenAndTheConnectionForTheNextTry) {
    auto dialog = openDialog(false);
    fill(*dialog, QStringLiteral("nobody"), QStringLiteral("wrong"));
    pressKey(dialog.get(), Qt::Key_F1);
    connectionUp();
    // A wrong password in sign-in mode makes the service answer with an error, which comes back as
    // an Error message box.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.shown.empty(); }, bound));

    // Said as what it was: a sign-in.
    EXPECT_EQ(messages.shown[0].first,
              QStringLiteral("Sign-in error:\r\nThe account name or password is wrong."));
    EXPECT_EQ(messages.shown[0].second, MessageIcon::Error);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_TRUE(edit(*dialog, "accountEdit")->isEnabled());
    // The dialog returns to editing: status cleared, progress reset to 0 and no identifier stored.
    EXPECT_EQ(statusLine(*dialog), QString());
    EXPECT_EQ(dialog->progressPosition(), 0);
    EXPECT_EQ(settings.getValue(u"tid"), u"");
    // The password is the field to type again, whole, ready to be replaced.
    EXPECT_EQ(dialog->focusWidget(), edit(*dialog, "passwordEdit"));
    EXPECT_EQ(edit(*dialog, "passwordEdit")->selectedText(), QStringLiteral("wrong"));

    // The connection is still up: the next try goes to the service at once.
    pressKey(dialog.get(), Qt::Key_F1);
    EXPECT_TRUE(dialog->exchangeRunning());
    // Still the single request from the first try: the retry asked for no new connection.
    EXPECT_EQ(connections.requests.size(), 1u);
    // The retry reaches the service and fails the same way, which adds the second message.
    ASSERT_TRUE(QTest::qWaitFor([&] { return messages.shown.size() == 2; }, bound));
}

// Signing in again starts from the account last used, stored or wiped after the service refused
// it, with the password to type; a new account, or a first sign-in, starts from nothing.
TEST_F(CRegisterDlgTest, SignInAgainStartsFromTheLastAccountWithThePasswordToType) {
    // Creates the account on the test service, so the later sign-in with it can succeed.
    ASSERT_EQ(service.credentials().create("ann", "secret-pw", "ann@example.org").outcome,
              Credentials::Outcome::Done);
    // Opens a dialog and checks the account text, where the focus sits and that the password is
    // empty. The dialog is returned so the last check can go on with it.
    const auto opensWith = [&](bool registerMode, const QString& account, const char* focused) {
        auto dialog = openDialog(registerMode);
        EXPECT_EQ(edit(*dialog, "accountEdit")->text(), account);
        EXPECT_EQ(dialog->focusWidget(), edit(*dialog, focused));
        EXPECT_EQ(edit(*dialog, "passwordEdit")->text(), QString());
        return dialog;
    };
    {
        SCOPED_TRACE("nothing stored yet");
        opensWith(false, QString(), "accountEdit");
    }
    // Stores a registration for the same account, with an old password and identifier.
    ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"old-pw", u"T-1"));
    {
        SCOPED_TRACE("the account stored");
        opensWith(false, QStringLiteral("ann"), "passwordEdit");
        SCOPED_TRACE("a new account");
        // Register mode ignores the stored account and starts blank, with the focus on the account
        // field.
        opensWith(true, QString(), "accountEdit");
    }

    // The service refused the account: it is wiped from the settings file, and the program's
    // store reads that back before the welcome page comes.
    ASSERT_TRUE(WipeRefusedAccount(settings.hivePath(), 5s, [] { return false; }));
    settings.reload();
    ASSERT_EQ(settings.getValue(u"account"), u"");
    SCOPED_TRACE("the account wiped");
    auto dialog = opensWith(false, QStringLiteral("ann"), "passwordEdit");
    // Typed where the focus is, the password is all the sign-in needs.
    QTest::keyClicks(dialog->focusWidget(), QStringLiteral("secret-pw"));
    // Only the password was typed; the account comes from the prefilled field.
    pressKey(dialog.get(), Qt::Key_F1);
    connectionUp();
    ASSERT_TRUE(waitForEnd(*dialog));
    EXPECT_EQ(dialog->result(), CRegisterDlg::resultOk);
    // A successful sign-in writes the account back into the settings.
    EXPECT_EQ(settings.getValue(u"account"), u"ann");
    EXPECT_GT(settings.getValue(u"tid").size(), 1u);
}

TEST_F(CRegisterDlgTest, SignInHidesTheEmailAndSendsNone) {
    ASSERT_EQ(service.credentials().create("ann", "secret-pw", "ann@example.org").outcome,
              Credentials::Outcome::Done);
    auto dialog = openDialog(false);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Activation"));
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("headingLabel"))->text(),
              QStringLiteral("Activate your account"));
    // In sign-in mode both the e-mail field and its label are hidden.
    EXPECT_FALSE(edit(*dialog, "emailEdit")->isVisible());
    EXPECT_FALSE(dialog->findChild<QLabel*>(QStringLiteral("emailLabel"))->isVisible());

    fill(*dialog, QStringLiteral("ann"), QStringLiteral("secret-pw"));
    pressKey(dialog.get(), Qt::Key_F1);
    connectionUp();
    ASSERT_TRUE(waitForEnd(*dialog));

    EXPECT_EQ(dialog->result(), CRegisterDlg::resultOk);
    EXPECT_EQ(settings.getValue(u"account"), u"ann");
    EXPECT_GT(settings.getValue(u"tid").size(), 1u);

    auto registering = openDialog(true);
    EXPECT_EQ(registering->windowTitle(), QStringLiteral("Registration"));
    EXPECT_EQ(registering->findChild<QLabel*>(QStringLiteral("headingLabel"))->text(),
              QStringLiteral("Register your account"));
    EXPECT_TRUE(edit(*registering, "emailEdit")->isVisible());
    EXPECT_FALSE(registering->findChild<QProgressBar*>(QStringLiteral("progressBar"))->isVisible())
        << "idle, the bar would look like a fourth field";
}

TEST_F(CRegisterDlgTest, ConnectionFailureWhileConnectingOrEditingIsReported) {
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);

    // A report other than the grant, delivered while connecting, returns the dialog to editing:
    // Next enabled, timer stopped, fields usable.
    connections.deliver(0x21);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_EQ(dialog->progressTimerId(), 0);
    EXPECT_TRUE(edit(*dialog, "accountEdit")->isEnabled());
    // While editing, with nothing in flight, a further report still reaches the user.
    connections.deliver(0x20);
    QCoreApplication::sendPostedEvents();
    const QString couldNotConnect =
        QStringLiteral("Connection Manager Error:\r\n Could Not Connect");
    EXPECT_EQ(messages.texts(), (QStringList{couldNotConnect, couldNotConnect}));
    EXPECT_EQ(messages.shown[0].second, MessageIcon::Error);

    // The request stays open: Next waits for it without asking again.
    pressKey(dialog.get(), Qt::Key_F1);
    EXPECT_EQ(connections.requests.size(), 1u);
    EXPECT_NE(dialog->progressTimerId(), 0);
    EXPECT_FALSE(dialog->exchangeRunning());
    connectionUp();
    EXPECT_TRUE(dialog->exchangeRunning());
    ASSERT_TRUE(waitForEnd(*dialog));
    EXPECT_EQ(dialog->result(), CRegisterDlg::resultOk);
}

TEST_F(CRegisterDlgTest, RefusedConnectionRequestNeverStartsTheProgress) {
    // The request itself fails at once, so the dialog reports the error before any progress
    // starts.
    connections.refuseRequests = true;
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);

    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Connection Manager Error")});
    EXPECT_EQ(messages.shown[0].second, MessageIcon::Error);
    EXPECT_EQ(dialog->progressTimerId(), 0);
    EXPECT_TRUE(nextEnabled(*dialog));
}

TEST_F(CRegisterDlgTest, CancelWhileConnectingClosesAtOnceAndReleases) {
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);

    // F2 while connecting cancels at once. The connection is released exactly once, and no
    // exchange ever started.
    pressKey(dialog.get(), Qt::Key_F2);

    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), CRegisterDlg::resultCancel);
    EXPECT_EQ(connections.releases.size(), 1u);
    EXPECT_EQ(dialog->progressTimerId(), 0);
}

TEST_F(CRegisterDlgTest, ProgressCyclesTwentyOneTicks) {
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);
    // Its range of 0 to 20 gives 21 positions.
    auto* bar = dialog->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 20);

    // Sends a timer event with the dialog's own progress timer id directly. The one-hour period
    // set in SetUp keeps real ticks out of the count.
    auto tick = [&dialog] {
        QTimerEvent event(dialog->progressTimerId());
        QCoreApplication::sendEvent(dialog.get(), &event);
    };
    // Twenty ticks from 0 reach 20. The 21st wraps back to 0 and the 22nd gives 1.
    for (int i = 0; i < 20; ++i)
        tick();
    EXPECT_EQ(bar->value(), 20);
    tick();
    EXPECT_EQ(bar->value(), 0);
    tick();
    EXPECT_EQ(bar->value(), 1);
    // Another timer's tick is not the progress.
    QTimerEvent other(dialog->progressTimerId() + 1000);
    QCoreApplication::sendEvent(dialog.get(), &other);
    EXPECT_EQ(dialog->progressPosition(), 1);
}

// A service that takes the connection and never answers: the exchange stays in flight.
class CRegisterDlgStalledTest : public CRegisterDlgTest {
protected:
    void SetUp() override {
        CRegisterDlgTest::SetUp();
        // The listener accepts connections but nothing ever answers on them, so an exchange
        // against it stays in flight.
        ASSERT_TRUE(stalled.listen(QHostAddress::LocalHost));
        environment.set("LUMIVISTA_SERVICE",
                        "127.0.0.1:" + QByteArray::number(stalled.serverPort()));
    }

    // Opens a register dialog, fills it, presses F1 and grants the connection. It returns with the
    // exchange running.
    std::unique_ptr<CRegisterDlg> exchanging() {
        auto dialog = openDialog(true);
        fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw-secret"), QStringLiteral("a@b.c"));
        pressKey(dialog.get(), Qt::Key_F1);
        connectionUp();
        EXPECT_TRUE(dialog->exchangeRunning());
        return dialog;
    }

    QTcpServer stalled;
};

TEST_F(CRegisterDlgStalledTest, FirstCancelStopsTheExchangeSecondClosesTheDialog) {
    auto dialog = exchanging();
    // While it runs every field is greyed out and the progress bar shows; only then.
    for (const char* name : {"accountEdit", "passwordEdit", "emailEdit"})
        EXPECT_FALSE(edit(*dialog, name)->isEnabled()) << name;
    auto* progress = dialog->findChild<QProgressBar*>(QStringLiteral("progressBar"));
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->isVisible());

    // The first Escape stops the exchange and releases the connection, but leaves the dialog open
    // and editable.
    pressKey(dialog.get(), Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->exchangeRunning());
    EXPECT_FALSE(progress->isVisible());
    for (const char* name : {"accountEdit", "passwordEdit", "emailEdit"})
        EXPECT_TRUE(edit(*dialog, name)->isEnabled()) << name;
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_EQ(statusLine(*dialog), QString());
    EXPECT_EQ(connections.releases.size(), 1u);

    // With nothing in flight, F2 closes the dialog as cancelled. No message was shown and no
    // identifier was stored.
    pressKey(dialog.get(), Qt::Key_F2);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->result(), CRegisterDlg::resultCancel);
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(SettingsStore(settings.hivePath()).getValue(u"tid"), u"");
}

TEST_F(CRegisterDlgStalledTest, LostConnectionStopsTheExchange) {
    auto dialog = exchanging();

    // A connection report during the exchange stops it and shows one "Could Not Connect" message,
    // but the dialog stays open.
    connections.deliver(0x20);
    QCoreApplication::sendPostedEvents();

    EXPECT_FALSE(dialog->exchangeRunning());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_EQ(messages.texts(),
              QStringList{QStringLiteral("Connection Manager Error:\r\n Could Not Connect")});
}

// Holds back the end of an exchange that a relay is about to deliver, as a busy interface
// thread would, and delivers it later when asked.
class HeldRelayMessages final : public QObject {
public:
    // Filters every event the application delivers, from construction until destruction.
    explicit HeldRelayMessages(std::uint32_t message) : message(message) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~HeldRelayMessages() override { QCoreApplication::instance()->removeEventFilter(this); }
    HeldRelayMessages(const HeldRelayMessages&) = delete;
    HeldRelayMessages& operator=(const HeldRelayMessages&) = delete;

    bool holding() const { return held != nullptr; }

    // Delivers what was held to the relay it was meant for, as the event loop would have.
    void release() {
        // From here on nothing more is held, so the released event passes the filter unchanged.
        holdingOn = false;
        // The QPointer reads null once the relay is destroyed; then nothing is posted. postEvent
        // takes over the released copy.
        if (held != nullptr && receiver != nullptr)
            QCoreApplication::postEvent(receiver, held.release());
        // Delivers it at once, so the checks after release() see its effect.
        QCoreApplication::sendPostedEvents();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* programEvent = dynamic_cast<ProgramEvent*>(event);
        // Holds only the first program event carrying the given message that is bound for a
        // MessageRelay, and only while holding is on. Everything else passes through.
        if (!holdingOn || held != nullptr || programEvent == nullptr ||
            programEvent->message() != message || qobject_cast<MessageRelay*>(watched) == nullptr)
            return false;
        // A copy is kept and the original is stopped here by returning true, so the relay never
        // sees it until release().
        held.reset(programEvent->clone());
        receiver = watched;
        return true;
    }

private:
    std::uint32_t message;
    bool holdingOn = true;
    std::unique_ptr<ProgramEvent> held;
    QPointer<QObject> receiver;
};

// The first exchange fails at once (its host cannot be found) but its end is still on its way
// when the connection is reported up again; the new exchange, against a service that never
// answers, must not take that end for its own.
TEST_F(CRegisterDlgStalledTest, EndOfAReplacedExchangeIsNotReadAsTheNewOnes) {
    environment.set("LUMIVISTA_SERVICE",
                    "stalled.invalid:" + QByteArray::number(stalled.serverPort()));
    // Shared and atomic, because the resolver copy held by the options may be called away from the
    // test's thread. It may also outlive this scope.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    options.request.connection.resolver = [lookups](const std::string&) {
        // The first lookup finds no address, so the first exchange fails at once. Later lookups
        // reach the stalled listener.
        if (lookups->fetch_add(1) == 0)
            return std::vector<std::string>{};
        return std::vector<std::string>{"127.0.0.1"};
    };
    // Catches the first exchange's end before the dialog can read it.
    HeldRelayMessages late(CRegisterDlg::registrationDoneMessage);
    auto dialog = openDialog(true);
    fill(*dialog, QStringLiteral("ann"), QStringLiteral("pw"), QStringLiteral("a@b.c"));
    pressKey(dialog.get(), Qt::Key_F1);
    connectionUp();
    // Waits until the failed first exchange's end is caught and held.
    ASSERT_TRUE(QTest::qWaitFor([&late] { return late.holding(); }, bound));

    // The connection comes up again: a new exchange replaces the first.
    connectionUp();
    ASSERT_TRUE(dialog->exchangeRunning());
    // The new exchange has done its lookup, so it is running when the old end is let through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lookups->load() >= 2; }, bound));
    // The held end of the first exchange now arrives. The dialog must ignore it: still running, no
    // message, Next disabled, status unchanged.
    late.release();

    EXPECT_TRUE(dialog->exchangeRunning());
    EXPECT_TRUE(messages.shown.empty()) << messages.texts().join(u'|').toStdString();
    EXPECT_FALSE(nextEnabled(*dialog));
    EXPECT_EQ(statusLine(*dialog), QStringLiteral("Logging On..."));

    // The dialog goes on with the new exchange: Cancel stops it.
    pressKey(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->exchangeRunning());
    EXPECT_TRUE(messages.shown.empty());
}

// An https service whose certificate signs itself: only the user can vouch for it.
class CRegisterDlgTrustTest : public CRegisterDlgTest {
protected:
    void SetUp() override {
        CRegisterDlgTest::SetUp();
        // The https address with the /app path points at the TLS server below.
        environment.set("LUMIVISTA_SERVICE",
                        QByteArray::fromStdString(
                            "https://127.0.0.1:" + std::to_string(tlsService.port()) + "/app"));
    }

    // The same host, port and path as the service variable. Trusted fingerprints are stored and
    // looked up under this key.
    ServiceAddress address() const {
        return ServiceAddress{"127.0.0.1", tlsService.port(), "/app", true};
    }

    // What the trust dialog showed the user.
    struct Asked {
        QString problem;
        QString host;
        QString subject;
        QString issuer;
        QString validUntil;
        QString fingerprint;
        bool changedWarning = false;
        bool trustIsDefault = false;
        // The fingerprint trusted before, shown beside a changed one; empty when not shown.
        QString trustedBefore;
    };

    // A fingerprint as the dialog groups it, back in the form it is kept in, after checking
    // the grouping: sixteen groups of four digits, eight a line.
    static std::string readGrouped(const QString& shown) {
        // Sixteen groups of four digits, eight on each line: 2 lines × 8 groups × 4 digits = 64
        // digits. Once the spaces and line break are removed, the normalized form can be compared
        // with the stored one.
        const QStringList lines = shown.split(u'\n');
        EXPECT_EQ(lines.size(), 2) << shown.toStdString();
        for (const QString& line : lines) {
            const QStringList groups = line.split(u' ');
            EXPECT_EQ(groups.size(), 8) << shown.toStdString();
            for (const QString& group : groups)
                EXPECT_EQ(group.size(), 4) << shown.toStdString();
        }
        return http::normalizedFingerprint(QString(shown).remove(u'\n').remove(u' ').toStdString());
    }

    static QString label(QDialog& dialog, const char* name) {
        return dialog.findChild<QLabel*>(QLatin1String(name))->text();
    }

    void signIn(CRegisterDlg& dialog) {
        fill(dialog, QStringLiteral("ann"), QStringLiteral("secret-pw"));
        pressKey(&dialog, Qt::Key_F1);
        connectionUp();
    }

    const TestCertificate served = makeSelfSignedTestLeaf({});
    // The TLS server uses the self-signed leaf and answers with a body carrying status 0 and
    // identifier T-42, which the trust test later finds stored.
    LoopbackTlsServer tlsService{served.certificatePem, served.keyPem,
                                 "statusCode=0\r\nterminalId=T-42\r\n"};
    // asked and answer are declared before trustAnswers, so they exist when the override is built.
    std::vector<Asked> asked;
    int answer = QDialog::Rejected;
    // Every modal run during these tests lands here. The callback records what the trust dialog
    // shows and answers with answer, which is Rejected unless a test changes it.
    ModalRunOverride trustAnswers{[this](QDialog& dialog) {
        EXPECT_NE(dynamic_cast<CTrustCertificateDlg*>(&dialog), nullptr);
        asked.push_back({label(dialog, "problemLabel"), label(dialog, "hostValue"),
                         label(dialog, "subjectValue"), label(dialog, "issuerValue"),
                         label(dialog, "validUntilValue"), label(dialog, "fingerprintValue"),
                         !dialog.findChild<QLabel*>(QStringLiteral("changedLabel"))->isHidden(),
                         dialog.findChild<QPushButton*>(QStringLiteral("trustButton"))->isDefault(),
                         dialog.findChild<QLabel*>(QStringLiteral("trustedBeforeValue")) != nullptr
                             ? label(dialog, "trustedBeforeValue")
                             : QString()});
        return answer;
    }};
};

TEST_F(CRegisterDlgTrustTest, CancelShowsWhyTheCertificateWasRefusedAndSendsNothing) {
    auto dialog = openDialog(false);
    signIn(*dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.shown.empty(); }, bound));

    // The refused certificate is asked about exactly once.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].problem.contains(QStringLiteral("not signed by an authority")));
    EXPECT_EQ(asked[0].host, QStringLiteral("127.0.0.1:%1").arg(tlsService.port()));
    EXPECT_EQ(asked[0].subject, QStringLiteral("CN=localhost"));
    EXPECT_EQ(asked[0].issuer, QStringLiteral("CN=localhost"));
    EXPECT_TRUE(asked[0].validUntil.endsWith(QStringLiteral(" UTC")));
    EXPECT_EQ(readGrouped(asked[0].fingerprint), served.fingerprint);
    EXPECT_FALSE(asked[0].changedWarning);
    EXPECT_EQ(asked[0].trustedBefore, QString()) << "nothing was trusted before";
    // Trusting is not the default button, so Return alone does not vouch for the certificate.
    EXPECT_FALSE(asked[0].trustIsDefault);

    // The sentence, not a bare "Connection error", under the sign-in's own heading.
    EXPECT_EQ(messages.shown[0].first, QStringLiteral("Sign-in error:\r\n") + asked[0].problem);
    // After the refusal the dialog stays open and editable. No fingerprint is stored and no
    // request reached the server.
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(nextEnabled(*dialog));
    EXPECT_EQ(settings.getTrustedCertificate(address()), "");
    EXPECT_TRUE(tlsService.requestHeads().empty());
}

TEST_F(CRegisterDlgTrustTest, TrustStoresTheFingerprintAndRunsTheExchangeAgain) {
    // Accepting the trust dialog stores the fingerprint and runs the exchange again.
    answer = QDialog::Accepted;
    auto dialog = openDialog(false);
    signIn(*dialog);
    ASSERT_TRUE(waitForEnd(*dialog));

    EXPECT_EQ(asked.size(), 1u);
    EXPECT_EQ(dialog->result(), CRegisterDlg::resultOk);
    EXPECT_EQ(messages.texts(), QStringList{QStringLiteral("Registration Completed Successfully")});
    EXPECT_EQ(SettingsStore(settings.hivePath()).getTrustedCertificate(address()),
              served.fingerprint);
    EXPECT_EQ(SettingsStore(settings.hivePath()).getValue(u"tid"), u"T-42");
    // Exactly one request, a POST to the /app path's upload endpoint, reached the server. Its
    // answer supplied T-42.
    ASSERT_EQ(tlsService.requestHeads().size(), 1u);
    EXPECT_TRUE(tlsService.requestHeads()[0].starts_with("POST /app/upload HTTP/1.1\r\n"));
    // The connection stayed up: the second exchange needed no new one.
    EXPECT_EQ(connections.requests.size(), 1u);
}

TEST_F(CRegisterDlgTrustTest, ACertificateThatChangedIsAskedAboutWithAWarning) {
    // A fingerprint from a different self-signed leaf is stored as trusted, so the served one no
    // longer matches it.
    const std::string before = makeSelfSignedTestLeaf({}).fingerprint;
    ASSERT_TRUE(settings.setTrustedCertificate(address(), before));
    auto dialog = openDialog(false);
    signIn(*dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !messages.shown.empty(); }, bound));

    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].changedWarning);
    EXPECT_TRUE(asked[0].problem.contains(QStringLiteral("has changed")));
    EXPECT_EQ(readGrouped(asked[0].fingerprint), served.fingerprint);
    // The one trusted before beside it, to compare group by group.
    EXPECT_EQ(readGrouped(asked[0].trustedBefore), before);
    // The answer is Rejected, so the fingerprint trusted before stays stored and nothing is sent.
    EXPECT_EQ(settings.getTrustedCertificate(address()), before);
    EXPECT_TRUE(tlsService.requestHeads().empty());
}

} // namespace
