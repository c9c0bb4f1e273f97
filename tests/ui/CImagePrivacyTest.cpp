/*
 * Drives the image privacy dialog through the main window's modal runner and acts as the user from
 * inside it. Each test checks one of these: the texts, which choice starts checked and focused,
 * which keys end the dialog and with what, and that a click on a radio indicator becomes the
 * selection. runDialog installs a ModalRunOverride whose callback opens the dialog, waits for it
 * to become active, runs the script, then waits for it to close. Every script must therefore end
 * the dialog with a key or soft key. If it does not, the wait fails and the dialog is forced shut
 * with result 0.
 */
#include "CImagePrivacy.h"

#include "ModalRun.h"
#include "RegistrationTestSupport.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"

#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the dialog as the main window does, through RunModal, and acts as the user while it is
// up: the script sees it once it takes key presses.
int runDialog(CImagePrivacy& dialog, const std::function<void(CImagePrivacy&)>& script) {
    // The override lasts only for this call, so it serves the RunModal below. The callback's value
    // is the dialog's result().
    const ModalRunOverride runs([&script](QDialog& shown) {
        shown.open();
        // bound is the shared wait limit. A dialog that never becomes active is recorded as a
        // failure, but the script still runs, so its own expectations show what went wrong.
        if (!QTest::qWaitForWindowActive(&shown, bound))
            ADD_FAILURE() << "the dialog did not come up";
        script(static_cast<CImagePrivacy&>(shown));
        // When the script left the dialog up, done(0) closes it so the test can go on, and
        // result() then reads 0. That matches no case in the key table below.
        if (!QTest::qWaitFor([&shown] { return !shown.isVisible(); }, bound)) {
            ADD_FAILURE() << "the dialog did not end";
            shown.done(0);
        }
        return shown.result();
    });
    return RunModal(dialog);
}

// Searches all descendants for a radio button with this object name and returns null when there is
// none.
QRadioButton* button(CImagePrivacy& dialog, const char* name) {
    return dialog.findChild<QRadioButton*>(QString::fromLatin1(name));
}

class CImagePrivacyTest : public testing::Test {
protected:
    // ASSERT in SetUp stops the test before its body when the temporary environment could not be
    // made.
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    TemporaryEnvironment environment;
};

TEST_F(CImagePrivacyTest, OpensWithThePrivacyInForceCheckedAndFocused) {
    // One case per privacy value: shown names the button that must start checked and keep the
    // focus.
    struct Case {
        Privacy privacy;
        const char* shown;
    };
    for (const Case& test : {Case{Private, "privateButton"}, Case{Public, "publicButton"}}) {
        SCOPED_TRACE(test.shown);
        CImagePrivacy dialog(test.privacy);
        runDialog(dialog, [&](CImagePrivacy& shown) {
            EXPECT_EQ(shown.windowTitle(), QStringLiteral("Image Privacy"));
            EXPECT_EQ(shown.findChild<QLabel*>(QStringLiteral("headingLabel"))->text(),
                      QStringLiteral("Image Privacy:"));
            EXPECT_EQ(shown.softKeys()->keyText(SoftKeyBar::leftKey), QStringLiteral("Cancel"));
            EXPECT_EQ(shown.softKeys()->keyText(SoftKeyBar::rightKey), QStringLiteral("Ok"));
            EXPECT_EQ(button(shown, "publicButton")->text(), QStringLiteral("Public"));
            EXPECT_EQ(button(shown, "privateButton")->text(), QStringLiteral("Private"));
            // Exactly one of the two buttons is checked: the one the case names.
            for (const char* name : {"publicButton", "privateButton"})
                EXPECT_EQ(button(shown, name)->isChecked(), name == test.shown) << name;
            EXPECT_EQ(shown.focusWidget(), button(shown, test.shown));
            // Below the choices, a line says that a change reaches only what is published
            // later.
            auto* scope = shown.findChild<QLabel*>(QStringLiteral("scopeLabel"));
            ASSERT_NE(scope, nullptr);
            EXPECT_TRUE(scope->isVisible());
            EXPECT_EQ(scope->text(),
                      QStringLiteral("The choice applies to the pictures published from now on. "
                                     "Those already published keep the privacy they were "
                                     "published with."));
            // Up from Private selects Public in the key test below, so Private is the lower
            // button. A top below its bottom puts the line after both choices.
            EXPECT_GT(scope->geometry().top(), button(shown, "privateButton")->geometry().bottom());
            // Escape ends the dialog, so runDialog's wait for it to close succeeds.
            pressKey(&shown, Qt::Key_Escape);
        });
    }
}

TEST_F(CImagePrivacyTest, KeysChooseThePrivacyAndEndTheDialog) {
    // result is the dialog's end code. In this table F2 and Context2 end with 1, and F1, Context1
    // and Escape end with 2.
    struct Case {
        Privacy initial;
        std::vector<Qt::Key> keys;
        int result;
        Privacy chosen; // read only after "Ok"
    };
    // Worked case: from Private, Up selects Public and F2 ends with 1, so selectedPrivacy() must
    // read Public. With Up then F1, the end code is 2 and the choice is not read.
    const Case cases[] = {
        {Private, {Qt::Key_F2}, 1, Private},
        {Private, {Qt::Key_Up, Qt::Key_F2}, 1, Public},
        {Public, {Qt::Key_Down, Qt::Key_Context2}, 1, Private},
        {Public, {Qt::Key_Down, Qt::Key_Up, Qt::Key_F2}, 1, Public},
        {Private, {Qt::Key_Up, Qt::Key_F1}, 2, Private},
        {Private, {Qt::Key_Up, Qt::Key_Context1}, 2, Private},
        {Private, {Qt::Key_Up, Qt::Key_Escape}, 2, Private},
        // Return belongs to no soft key: the dialog stays until "Ok".
        {Private, {Qt::Key_Up, Qt::Key_Return, Qt::Key_F2}, 1, Public},
    };
    for (const Case& test : cases) {
        // keys.back() needs at least one key, and every case has one.
        SCOPED_TRACE(testing::Message() << "from " << test.initial << ", " << test.keys.size()
                                        << " keys, ending with " << test.keys.back());
        CImagePrivacy dialog(test.initial);
        const int result = runDialog(dialog, [&](CImagePrivacy& shown) {
            for (const Qt::Key key : test.keys)
                pressKey(&shown, key);
        });
        EXPECT_EQ(result, test.result);
        // The choice is checked only when the dialog was accepted, since chosen has no meaning
        // after a cancel.
        if (result == SoftKeyDialog::resultOk) {
            EXPECT_EQ(dialog.selectedPrivacy(), test.chosen);
        }
    }
}

TEST_F(CImagePrivacyTest, ClickedButtonIsTheChoice) {
    CImagePrivacy dialog(Private);
    const int result = runDialog(dialog, [](CImagePrivacy& shown) {
        // On the round indicator: the rest of a wide button's row takes no clicks.
        QRadioButton* clicked = button(shown, "publicButton");
        // x = 6 at half the height lands on the indicator at the button's left edge.
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(6, clicked->height() / 2));
        // The two choices exclude each other, so clicking Public leaves Private unchecked.
        EXPECT_FALSE(button(shown, "privateButton")->isChecked());
        // The right soft key is the one labelled "Ok", so it accepts the clicked choice.
        shown.softKeys()->pressKey(SoftKeyBar::rightKey);
    });
    EXPECT_EQ(result, SoftKeyDialog::resultOk);
    EXPECT_EQ(dialog.selectedPrivacy(), Public);
}

} // namespace
