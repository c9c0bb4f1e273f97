/*
 * Runs AccountRejectionPrompt's handler on a worker thread and checks, through the interface
 * thread's event loop, what the user is shown and which outcome it reports. The fixture keeps an
 * account and a tid in a settings hive. ModalRunOverride answers every modal dialog at once, so no
 * dialog waits for a user.
 */
#include "AccountRejectionPrompt.h"

#include "CWelcomeDlg.h"
#include "ModalRun.h"
#include "RegistrationTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"

#include <QDialog>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

class AccountRejectionPromptTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        settings.setValue(u"account", u"ann", false);
        settings.setValue(u"tid", u"T-1", true);
    }

    // The worker's part: wipe the account in the hive, then hand the text over.
    void rejectOnAWorker(bool wipe) {
        // Joined before returning, so the handler has returned before the test checks anything.
        // The message is shown only later, on the interface thread, when qWaitFor processes
        // events.
        std::thread worker([this, wipe] {
            if (wipe) {
                SettingsStore own(settings.hivePath());
                own.setValue(u"tid", u"", true);
            }
            prompt.handler()(u"The account name or password is wrong.", wipe);
        });
        worker.join();
    }

    TemporaryEnvironment environment;
    SettingsStore settings{
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString()};
    MessageBoxRecorder messages;
    std::optional<bool> outcome;
    AccountRejectionPrompt prompt{&settings, [this](bool signedIn) { outcome = signedIn; }};
};

TEST_F(AccountRejectionPromptTest, ShowsTheTextThenTheWelcomePageAndReportsItsOutcome) {
    int welcomePages = 0;
    ModalRunOverride runs([&](QDialog& dialog) {
        if (qobject_cast<CWelcomeDlg*>(&dialog) != nullptr)
            ++welcomePages;
        // The user comes back to the page and signs in (as the dialogs' own tests do it).
        SettingsStore own(settings.hivePath());
        // The user signs in by writing a new tid through a store of its own; reload makes the
        // fixture's store see it.
        own.setValue(u"tid", u"T-2", true);
        settings.reload();
        return int(QDialog::Accepted);
    });

    rejectOnAWorker(true);
    EXPECT_TRUE(messages.shown.empty()) << "shown on the worker";
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, bound));

    EXPECT_TRUE(*outcome);
    EXPECT_EQ(welcomePages, 1);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].first, QStringLiteral("The account name or password is wrong."));
    EXPECT_EQ(messages.shown[0].second, MessageIcon::Error);
}

TEST_F(AccountRejectionPromptTest, LeavingThePageIsReportedEvenWhenTheWipeFailed) {
    int welcomePages = 0;
    ModalRunOverride runs([&](QDialog&) {
        ++welcomePages;
        // 2 is neither QDialog::Accepted nor QDialog::Rejected; leaving the page this way is
        // reported as not signed in.
        return 2;
    });

    rejectOnAWorker(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, bound));

    EXPECT_FALSE(*outcome);
    EXPECT_EQ(welcomePages, 1) << "the refused account still stored kept the page away";
}

} // namespace
