/*
 * Tests SoftKeyDialog through TestDialog, a subclass that records every command and cancel and can
 * refuse the cancel. Each test opens a dialog with open() and waits until its window is active,
 * then drives it with key presses, clicks or close(), and checks the recorded commands, the
 * dialog's visibility and its result. A parameterized suite repeats one cancel check for three
 * ways of cancelling. Other tests cover RunModal's result, a menu that cannot be built, a soft key
 * that opens a pop-up, and message boxes with and without an override. Each test first asserts
 * that its TemporaryEnvironment is valid.
 */
#include "SoftKeyDialog.h"

#include "Menus.h"
#include "MessageBoxes.h"
#include "ModalRun.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Milliseconds allowed when waiting for the window to become active or for the pop-up to become
// visible.
constexpr int bound = 10000;

// A key press as the keyboard gives it; QTest's key clicks know no context keys.
void pressKey(QWidget* widget, Qt::Key key) {
    // sendEvent delivers both events before pressKey returns, so a test can check the outcome on
    // the next line.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// A dialog with the registration menu ("Next", "Cancel") and one field; it can be told to
// refuse the cancel operation, as a dialog with an exchange to stop first does.
class TestDialog final : public SoftKeyDialog {
public:
    // A menu id the bar cannot build, such as 9999 below, makes OnInitDialog fail.
    explicit TestDialog(unsigned menu = IDR_REGISTER_MENU) : menuId(menu) {
        field = new QLineEdit(form());
        auto* layout = new QVBoxLayout(form());
        layout->addWidget(field);
    }

    // Commands in the order they arrived, recorded before the base class handles them.
    std::vector<unsigned> commands;
    // Counts every call to OnCancel, including the refused ones.
    int cancels = 0;
    bool refuseCancel = false;
    QLineEdit* field = nullptr;

protected:
    bool OnInitDialog() override {
        if (!createMenuBar(menuId))
            return false;
        // Key presses in the tests are sent to the field, so it takes the focus.
        field->setFocus();
        return true;
    }
    void OnCommand(unsigned command) override {
        commands.push_back(command);
        // Recording comes first, so a command that closes the dialog, such as IDCANCEL_COMMAND, is
        // still counted.
        SoftKeyDialog::OnCommand(command);
    }
    void OnCancel() override {
        ++cancels;
        // A refused cancel skips the base class, so the dialog stays visible and finished is not
        // emitted.
        if (!refuseCancel)
            SoftKeyDialog::OnCancel();
    }

private:
    unsigned menuId;
};

class SoftKeyDialogTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    // Opens the dialog (modal, without a nested loop) and waits until it takes key presses.
    static void openDialog(TestDialog& dialog) {
        // open() returns at once, unlike exec(), so the test keeps running on this thread while
        // the dialog is shown.
        dialog.open();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog, bound));
    }

    TemporaryEnvironment environment;
};

TEST_F(SoftKeyDialogTest, KeysCarryTheMenuTextsAndRunTheirCommands) {
    TestDialog dialog;
    openDialog(dialog);
    SoftKeyBar* keys = dialog.softKeys();
    EXPECT_EQ(keys->keyText(SoftKeyBar::leftKey), QStringLiteral("Next"));
    EXPECT_EQ(keys->keyText(SoftKeyBar::rightKey), QStringLiteral("Cancel"));

    // Three routes to the left key: F1, the Context1 key, and a click on the button named
    // "leftSoftKey". Each one should run ID_NEXT.
    QTest::keyClick(dialog.field, Qt::Key_F1);
    pressKey(dialog.field, Qt::Key_Context1);
    QTest::mouseClick(dialog.findChild<QToolButton*>(QStringLiteral("leftSoftKey")),
                      Qt::LeftButton);
    EXPECT_EQ(dialog.commands, (std::vector<unsigned>{ID_NEXT, ID_NEXT, ID_NEXT}));

    // Return belongs to the field, not to a soft key.
    QTest::keyClick(dialog.field, Qt::Key_Return);
    EXPECT_EQ(dialog.commands.size(), 3u);
    EXPECT_TRUE(dialog.isVisible());

    // With the left key disabled, F1 must add nothing to the commands.
    keys->setKeyEnabled(SoftKeyBar::leftKey, false);
    QTest::keyClick(dialog.field, Qt::Key_F1);
    EXPECT_EQ(dialog.commands.size(), 3u) << "a disabled key ran its command";

    // F2 is the right key. Because refuseCancel is false, it closes the dialog with resultCancel.
    QTest::keyClick(dialog.field, Qt::Key_F2);
    EXPECT_EQ(dialog.commands.back(), unsigned(IDCANCEL_COMMAND));
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), SoftKeyDialog::resultCancel);
}

struct CancelCase {
    const char* name;
    void (*act)(TestDialog& dialog);
};

// The test runs each act twice, so each act must still work on a dialog that stayed open after a
// refused cancel.
const CancelCase cancelCases[] = {
    {"CancelKey", [](TestDialog& dialog) { pressKey(dialog.field, Qt::Key_Context2); }},
    {"Escape", [](TestDialog& dialog) { QTest::keyClick(dialog.field, Qt::Key_Escape); }},
    {"Close", [](TestDialog& dialog) { dialog.close(); }},
};

class SoftKeyDialogCancelTest : public SoftKeyDialogTest,
                                public testing::WithParamInterface<CancelCase> {};

TEST_P(SoftKeyDialogCancelTest, RunsTheCancelOperationWhichMayKeepTheDialogOpen) {
    TestDialog dialog;
    dialog.refuseCancel = true;
    openDialog(dialog);
    // The spy is made after opening, so it counts only the finishes caused by the acts.
    QSignalSpy finished(&dialog, &QDialog::finished);

    GetParam().act(dialog);
    EXPECT_EQ(dialog.cancels, 1);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(finished.count(), 0);

    dialog.refuseCancel = false;
    GetParam().act(dialog);
    EXPECT_EQ(dialog.cancels, 2);
    EXPECT_FALSE(dialog.isVisible());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), SoftKeyDialog::resultCancel);
}

// The generated names come from the case names, so they must stay unique and alphanumeric for
// gtest.
INSTANTIATE_TEST_SUITE_P(Ways, SoftKeyDialogCancelTest, testing::ValuesIn(cancelCases),
                         [](const testing::TestParamInfo<CancelCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SoftKeyDialogTest, ModalRunEndsWithOneForOk) {
    TestDialog dialog;
    // The zero-delay timer fires once RunModal's loop processes events, so accept() happens inside
    // the modal run.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.accept(); });
    EXPECT_EQ(RunModal(dialog), SoftKeyDialog::resultOk);
}

TEST_F(SoftKeyDialogTest, DialogWhoseMenuCannotBeBuiltEndsWithCancel) {
    TestDialog dialog(9999);
    EXPECT_EQ(dialog.exec(), SoftKeyDialog::resultCancel);
}

TEST_F(SoftKeyDialogTest, KeyWithSeveralItemsOpensThemAsAPopUp) {
    TestDialog dialog(IDR_MAIN_MENU);
    openDialog(dialog);
    QTest::keyClick(dialog.field, Qt::Key_F2);
    // The pop-up is looked up as a QMenu child of the soft key bar. Its visibility is awaited in
    // case it is shown later.
    auto* menu = dialog.softKeys()->findChild<QMenu*>();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([menu] { return menu->isVisible(); }, bound));
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList{QStringLiteral("Add photo and publish"),
                                  QStringLiteral("Add video and publish"),
                                  QStringLiteral("Don't send these photos"),
                                  QStringLiteral("Settings"), QStringLiteral("Image Privacy")}));
    // Index 3 is "Settings" in the list above. Triggering it should record ID_SETTINGS and nothing
    // else.
    menu->actions()[3]->trigger();
    menu->close();
    EXPECT_EQ(dialog.commands, (std::vector<unsigned>{ID_SETTINGS}));
}

TEST_F(SoftKeyDialogTest, MessageBoxesGoThroughTheOverrideWhileItLives) {
    std::vector<std::pair<QString, MessageIcon>> shown;
    {
        // The override lives only in this scope. After the scope ends, ShowMessageBox shows a real
        // box again.
        MessageBoxOverride answer([&](QWidget*, const QString& text, MessageIcon icon) {
            shown.emplace_back(text, icon);
        });
        ShowMessageBox(nullptr, QStringLiteral("No Password entered"), MessageIcon::None);
        ShowMessageBox(nullptr, QStringLiteral("Connection Manager Error"), MessageIcon::Error);
    }
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].second, MessageIcon::Error);

    // Without an override the real box comes up: plain text, the error icon, one OK button.
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString text;
    int buttons = 0;
    // ShowMessageBox blocks until its box is closed, so this timer polls every 10 ms for the modal
    // box. It stops at the first box found, reads the box, then clicks OK.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, &answer, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr)
            return;
        answer.stop();
        icon = box->icon();
        text = box->text();
        buttons = int(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    });
    answer.start(10);
    ShowMessageBox(nullptr, QStringLiteral("Registration Error:\r\n<b>taken</b>"),
                   MessageIcon::Error);
    EXPECT_EQ(icon, QMessageBox::Critical);
    // The "\r\n" arrives as "\n", and the tag is left exactly as given.
    EXPECT_EQ(text, QStringLiteral("Registration Error:\n<b>taken</b>"));
    EXPECT_EQ(buttons, 1);
}

} // namespace
