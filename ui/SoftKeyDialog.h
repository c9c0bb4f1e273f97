#pragma once

#include <QDialog>

class SoftKeyBar;
class QVBoxLayout;

// A modal page with a form above a soft-key bar. It ends with 1 (OK) or 2 (Cancel); Escape and
// closing the window run the cancel operation, as the Cancel soft key does, so a dialog that
// refuses to end on cancel (one with an exchange to stop first) stays open either way.
//
// OnInitDialog runs once, just before the dialog is first shown; a dialog whose soft-key bar
// cannot be built ends with 2. The dialog comes up at its natural size on a desktop and fills
// the screen on a phone-sized one.
class SoftKeyDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int resultOk = 1;
    static constexpr int resultCancel = 2;

    explicit SoftKeyDialog(QWidget* parent = nullptr);

    SoftKeyDialog(const SoftKeyDialog&) = delete;
    SoftKeyDialog& operator=(const SoftKeyDialog&) = delete;

    void setVisible(bool visible) override;
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

    SoftKeyBar* softKeys() const { return menuBar; }
    // The widget the subclass sets its form up on.
    QWidget* form() const { return formWidget; }

protected:
    // Builds the soft-key bar from the menu with that id. False when there is no such menu.
    bool createMenuBar(unsigned menuId);

    // True to go on; false has ended the dialog (with 2 unless it chose another result).
    virtual bool OnInitDialog();
    // The soft keys' commands: 1 runs OnOK, 2 OnCancel; others are the subclass's.
    virtual void OnCommand(unsigned command);
    virtual void OnOK();
    virtual void OnCancel();

private:
    QWidget* formWidget = nullptr;
    SoftKeyBar* menuBar = nullptr;
    bool initialised = false;
};
