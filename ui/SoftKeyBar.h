#pragma once

#include <QWidget>
#include <array>

class QEvent;
class QMenu;
class QToolButton;

// The two soft keys at the bottom of a window, built from a menu of the program's resources.
// A key runs its command when clicked or pressed (F1 and Context1 for the left key, F2 and
// Context2 for the right); a key holding several items opens them as a pop-up menu. Return is
// not a soft key: it belongs to the field being edited.
class SoftKeyBar final : public QWidget {
    Q_OBJECT

public:
    static constexpr int leftKey = 0;
    static constexpr int rightKey = 1;

    explicit SoftKeyBar(QWidget* parent);

    // Builds the keys from the menu with that id and starts listening for the keys on the
    // bar's window. False when there is no such menu.
    bool create(unsigned menuId);

    // Nothing happens for an index other than 0 or 1.
    void setKeyEnabled(int index, bool enabled);
    bool isKeyEnabled(int index) const;
    QString keyText(int index) const;
    // Enables or disables the pop-up items that run command; nothing when none does.
    void setCommandEnabled(unsigned command, bool enabled);
    bool isCommandEnabled(unsigned command) const;
    // As the key's shortcut does: runs its command, or opens its pop-up. Nothing when disabled.
    void pressKey(int index);

signals:
    void commandTriggered(unsigned command);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::array<QToolButton*, 2> keys{};
    std::array<unsigned, 2> commands{};
    std::array<QMenu*, 2> menus{};
    QWidget* watchedWindow = nullptr;
};
