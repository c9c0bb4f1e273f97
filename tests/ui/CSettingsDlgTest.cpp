/*
 * Tests the publishing-mode dialog by running it through RunModal, the way the main window does,
 * with a script acting as the user once the dialog is active. Each test builds a CSettingsDlg from
 * a starting mode and a metered flag. Its script checks the widgets and presses keys or clicks.
 * The test then checks the result code and, after "Ok", selectedMode and
 * selectedPublishOverMetered. TemporaryEnvironment must be valid before any case runs.
 */
#include "CSettingsDlg.h"

#include "ModalRun.h"
#include "RegistrationTestSupport.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"

#include <QCheckBox>
#include <QLabel>
#include <QRadioButton>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Runs the dialog as the main window does, through RunModal, and acts as the user while it is
// up: the script sees it once it takes key presses.
int runDialog(CSettingsDlg& dialog, const std::function<void(CSettingsDlg&)>& script) {
    // RunModal hands the dialog to this lambda, which opens it without blocking so the script can
    // act on it; the result it returns is what runDialog gives back to the test.
    const ModalRunOverride runs([&script](QDialog& shown) {
        shown.open();
        // The script runs only after the window is active, so its key presses reach the dialog; a
        // failure is recorded but the script still runs.
        if (!QTest::qWaitForWindowActive(&shown, bound))
            ADD_FAILURE() << "the dialog did not come up";
        script(static_cast<CSettingsDlg&>(shown));
        // The script's last key is meant to end the dialog; if it stays up, done(0) closes it so
        // the next case starts clean, and result 0 matches no expected code (1 or 2), so the case
        // fails.
        if (!QTest::qWaitFor([&shown] { return !shown.isVisible(); }, bound)) {
            ADD_FAILURE() << "the dialog did not end";
            shown.done(0);
        }
        return shown.result();
    });
    return RunModal(dialog);
}

// Looks the radio button up by its object name inside the dialog.
QRadioButton* button(CSettingsDlg& dialog, const char* name) {
    return dialog.findChild<QRadioButton*>(QString::fromLatin1(name));
}

class CSettingsDlgTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    TemporaryEnvironment environment;
};

// For each of the three modes, only that mode's button is checked and has focus, and the title,
// heading and soft-key labels are the same; Escape closes each case so runDialog's wait ends.
TEST_F(CSettingsDlgTest, OpensWithTheModeInForceCheckedAndFocused) {
    struct Case {
        OperatingMode mode;
        const char* shown;
    };
    for (const Case& test :
         {Case{Silent, "silentButton"}, Case{AskMe, "askMeButton"}, Case{Manual, "manualButton"}}) {
        SCOPED_TRACE(test.shown);
        CSettingsDlg dialog(test.mode, true);
        runDialog(dialog, [&](CSettingsDlg& shown) {
            EXPECT_EQ(shown.windowTitle(), QStringLiteral("Lumivista Settings"));
            EXPECT_EQ(shown.findChild<QLabel*>(QStringLiteral("headingLabel"))->text(),
                      QStringLiteral("Publishing Mode"));
            EXPECT_EQ(shown.softKeys()->keyText(SoftKeyBar::leftKey), QStringLiteral("Cancel"));
            EXPECT_EQ(shown.softKeys()->keyText(SoftKeyBar::rightKey), QStringLiteral("Ok"));
            for (const char* name : {"silentButton", "askMeButton", "manualButton"})
                EXPECT_EQ(button(shown, name)->isChecked(), name == test.shown) << name;
            EXPECT_EQ(shown.focusWidget(), button(shown, test.shown));
            pressKey(&shown, Qt::Key_Escape);
        });
    }
}

// Up and Down move the choice through Silent, AskMe and Manual in that order; for example, from
// Manual two Ups reach Silent. F2 and Context2 end with result 1, and F1, Context1 and Escape end
// with result 2.
TEST_F(CSettingsDlgTest, KeysChooseTheModeAndEndTheDialog) {
    struct Case {
        OperatingMode initial;
        std::vector<Qt::Key> keys;
        int result;
        OperatingMode chosen; // read only after "Ok"
    };
    const Case cases[] = {
        {Silent, {Qt::Key_F2}, 1, Silent},
        {Silent, {Qt::Key_Down, Qt::Key_F2}, 1, AskMe},
        {Silent, {Qt::Key_Down, Qt::Key_Down, Qt::Key_Context2}, 1, Manual},
        {Manual, {Qt::Key_Up, Qt::Key_Up, Qt::Key_F2}, 1, Silent},
        {AskMe, {Qt::Key_Down, Qt::Key_Up, Qt::Key_F2}, 1, AskMe},
        {AskMe, {Qt::Key_Down, Qt::Key_F1}, 2, AskMe},
        {AskMe, {Qt::Key_Up, Qt::Key_Context1}, 2, AskMe},
        {Silent, {Qt::Key_Down, Qt::Key_Escape}, 2, Silent},
        // Return belongs to no soft key: the dialog stays until "Ok".
        {Silent, {Qt::Key_Down, Qt::Key_Return, Qt::Key_F2}, 1, AskMe},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "from " << test.initial << ", " << test.keys.size()
                                        << " keys, ending with " << test.keys.back());
        CSettingsDlg dialog(test.initial, true);
        const int result = runDialog(dialog, [&](CSettingsDlg& shown) {
            for (const Qt::Key key : test.keys)
                pressKey(&shown, key);
        });
        EXPECT_EQ(result, test.result);
        // selectedMode is checked only after "Ok"; after a cancel these cases state nothing about
        // it.
        if (result == SoftKeyDialog::resultOk) {
            EXPECT_EQ(dialog.selectedMode(), test.chosen);
        }
    }
}

// A mouse click on Manual's indicator replaces the Silent choice, and pressing the bar's right key
// ("Ok") directly returns Manual.
TEST_F(CSettingsDlgTest, ClickedButtonIsTheChoice) {
    CSettingsDlg dialog(Silent, true);
    const int result = runDialog(dialog, [](CSettingsDlg& shown) {
        // On the round indicator: the rest of a wide button's row takes no clicks.
        QRadioButton* clicked = button(shown, "manualButton");
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(6, clicked->height() / 2));
        EXPECT_FALSE(button(shown, "silentButton")->isChecked());
        // Goes through the soft-key bar itself rather than a keyboard key.
        shown.softKeys()->pressKey(SoftKeyBar::rightKey);
    });
    EXPECT_EQ(result, SoftKeyDialog::resultOk);
    EXPECT_EQ(dialog.selectedMode(), Manual);
}

// The check box shows the choice in force; "Ok" gives what it shows then, with the mode.
TEST_F(CSettingsDlgTest, MeteredCheckBoxShowsAndReturnsTheChoice) {
    // initial is the box's state at construction, click says whether the script toggles it, and
    // ending is the key that ends the dialog with result.
    struct Case {
        bool initial;
        bool click;
        Qt::Key ending;
        int result;
    };
    // The expected box state is initial != click; for example, from true a click gives false, and
    // without a click it stays true.
    const Case cases[] = {
        {true, false, Qt::Key_F2, 1}, {true, true, Qt::Key_F2, 1},
        {false, true, Qt::Key_F2, 1}, {false, false, Qt::Key_F2, 1},
        {true, true, Qt::Key_F1, 2},  {false, true, Qt::Key_Escape, 2},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "from " << test.initial << ", clicked " << test.click
                                        << ", ending with " << test.ending);
        CSettingsDlg dialog(AskMe, test.initial);
        const int result = runDialog(dialog, [&](CSettingsDlg& shown) {
            auto* check = shown.findChild<QCheckBox*>(QStringLiteral("meteredCheck"));
            EXPECT_EQ(check->text(), QStringLiteral("Publish over metered connections"));
            EXPECT_EQ(check->isChecked(), test.initial);
            if (test.click)
                QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(6, check->height() / 2));
            EXPECT_EQ(check->isChecked(), test.initial != test.click);
            pressKey(&shown, test.ending);
        });
        EXPECT_EQ(result, test.result);
        if (result == SoftKeyDialog::resultOk) {
            EXPECT_EQ(dialog.selectedPublishOverMetered(), test.initial != test.click);
            EXPECT_EQ(dialog.selectedMode(), AskMe);
        }
    }
}

// 7 matches none of the three modes, so no button starts checked; with no choice made, "Ok" gives
// back the mode the dialog was built with.
TEST_F(CSettingsDlgTest, UnknownModeChecksNothingAndComesBackUnchanged) {
    const auto unknown = static_cast<OperatingMode>(7);
    CSettingsDlg dialog(unknown, true);
    const int result = runDialog(dialog, [](CSettingsDlg& shown) {
        for (const char* name : {"silentButton", "askMeButton", "manualButton"})
            EXPECT_FALSE(button(shown, name)->isChecked()) << name;
        pressKey(&shown, Qt::Key_F2);
    });
    EXPECT_EQ(result, SoftKeyDialog::resultOk);
    EXPECT_EQ(dialog.selectedMode(), unknown);
}

} // namespace
