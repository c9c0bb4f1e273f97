/*
 * The constructor makes the two hidden tool buttons once. create fills in their text, command and
 * optional pop-up from a menu resource, shows them, and watches the window for the function keys.
 * Clicks, F1/F2 and pop-up items all end in commandTriggered. pressKey is the single gate: it
 * checks that the key is enabled and visible, and opens the pop-up instead when the key has items.
 * Enabling by command looks only at pop-up actions, which are found by the command stored in their
 * data.
 */
#include "SoftKeyBar.h"

#include "Menus.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QToolButton>

SoftKeyBar::SoftKeyBar(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("softKeyBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    for (std::size_t index = 0; index < keys.size(); ++index) {
        auto* key = new QToolButton(this);
        key->setObjectName(index == leftKey ? QStringLiteral("leftSoftKey")
                                            : QStringLiteral("rightSoftKey"));
        key->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Soft keys are pressed, never tabbed to: the focus stays in the form.
        key->setFocusPolicy(Qt::NoFocus);
        key->setVisible(false);
        // The index is captured by value; it is both the key's slot and its entry in commands and
        // menus, which pressKey reads.
        connect(key, &QToolButton::clicked, this, [this, index] { pressKey(int(index)); });
        layout->addWidget(key);
        keys[index] = key;
    }
}

bool SoftKeyBar::create(unsigned menuId) {
    const MenuResource* menu = findMenu(menuId);
    if (menu == nullptr)
        return false;
    const std::array<const SoftKey*, 2> softKeys{&menu->left, &menu->right};
    for (std::size_t index = 0; index < keys.size(); ++index) {
        const SoftKey& softKey = *softKeys[index];
        keys[index]->setText(QString::fromStdU16String(std::u16string(softKey.text)));
        keys[index]->setVisible(true);
        commands[index] = softKey.command;
        // Calling create again replaces the previous pop-up; deleting null does nothing, and
        // clearing the slot turns a key without items into a plain command key.
        delete menus[index];
        menus[index] = nullptr;
        if (!softKey.items.empty()) {
            menus[index] = new QMenu(this);
            for (const MenuItem& item : softKey.items) {
                const unsigned command = item.command;
                QAction* action = menus[index]->addAction(
                    QString::fromStdU16String(std::u16string(item.text)), this,
                    [this, command] { emit commandTriggered(command); });
                // The command is kept in the action's data so that setCommandEnabled and
                // isCommandEnabled can find it.
                action->setData(command);
            }
        }
    }
    // The filter moves to whichever window holds the bar now, and is removed first so it is never
    // installed twice.
    if (watchedWindow != nullptr)
        watchedWindow->removeEventFilter(this);
    watchedWindow = window();
    watchedWindow->installEventFilter(this);
    return true;
}

void SoftKeyBar::setCommandEnabled(unsigned command, bool enabled) {
    for (QMenu* menu : menus) {
        if (menu == nullptr)
            continue;
        for (QAction* action : menu->actions()) {
            if (action->data().toUInt() == command)
                action->setEnabled(enabled);
        }
    }
}

bool SoftKeyBar::isCommandEnabled(unsigned command) const {
    for (const QMenu* menu : menus) {
        if (menu == nullptr)
            continue;
        for (const QAction* action : menu->actions()) {
            if (action->data().toUInt() == command)
                return action->isEnabled();
        }
    }
    // Reached when no pop-up item carries the command, even when that command is one of the keys'
    // own.
    return false;
}

void SoftKeyBar::setKeyEnabled(int index, bool enabled) {
    if (index == leftKey || index == rightKey)
        keys[std::size_t(index)]->setEnabled(enabled);
}

bool SoftKeyBar::isKeyEnabled(int index) const {
    return (index == leftKey || index == rightKey) && keys[std::size_t(index)]->isEnabled();
}

QString SoftKeyBar::keyText(int index) const {
    return index == leftKey || index == rightKey ? keys[std::size_t(index)]->text() : QString();
}

void SoftKeyBar::pressKey(int index) {
    if (!isKeyEnabled(index) || !keys[std::size_t(index)]->isVisible())
        return;
    if (QMenu* menu = menus[std::size_t(index)]) {
        QToolButton* key = keys[std::size_t(index)];
        // The menu is placed with its bottom at the key's top-left corner, so it opens upward
        // above the bar.
        menu->popup(key->mapToGlobal(QPoint(0, 0)) - QPoint(0, menu->sizeHint().height()));
        return;
    }
    emit commandTriggered(commands[std::size_t(index)]);
}

bool SoftKeyBar::eventFilter(QObject* watched, QEvent* event) {
    // Key presses reach the window when the focused field leaves them alone, as it does the
    // function and context keys.
    if (watched == watchedWindow && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_F1 || key == Qt::Key_Context1) {
            pressKey(leftKey);
            // Returning true consumes the key, so the window does not handle it as well.
            return true;
        }
        if (key == Qt::Key_F2 || key == Qt::Key_Context2) {
            pressKey(rightKey);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
