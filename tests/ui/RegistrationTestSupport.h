#pragma once

#include "MessageBoxes.h"

#include <QApplication>
#include <QKeyEvent>
#include <QString>
#include <QWidget>
#include <utility>
#include <vector>

inline constexpr int bound = 15000;

// A key press as the keyboard gives it, to whatever has the focus in the widget's window.
inline void pressKey(QWidget* window, Qt::Key key) {
    QWidget* receiver = window->focusWidget() != nullptr ? window->focusWidget() : window;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(receiver, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(receiver, &release);
}

// Answers every message box, keeping what the user would have read.
class MessageBoxRecorder final {
public:
    std::vector<std::pair<QString, MessageIcon>> shown;

    QStringList texts() const {
        QStringList result;
        for (const auto& [text, icon] : shown)
            result << text;
        return result;
    }

private:
    MessageBoxOverride answer{[this](QWidget*, const QString& text, MessageIcon icon) {
        shown.emplace_back(text, icon);
    }};
};
