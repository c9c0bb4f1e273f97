#pragma once

#include <QString>
#include <functional>

class QWidget;

// The icons the program's message boxes carry: input errors none, failures the error icon,
// success the information icon.
enum class MessageIcon { None, Error, Information };

// Shows a message box with an OK button and waits for the user (a modal run on the interface
// thread). Line breaks written as CR LF show as one break.
void ShowMessageBox(QWidget* parent, const QString& text, MessageIcon icon);

// Stands in for every message box while it lives: tests answer them this way, and see what
// the user would have been told. Overrides nest; the previous handler comes back.
class MessageBoxOverride final {
public:
    using Handler = std::function<void(QWidget* parent, const QString& text, MessageIcon icon)>;

    explicit MessageBoxOverride(Handler handler);
    ~MessageBoxOverride();

    MessageBoxOverride(const MessageBoxOverride&) = delete;
    MessageBoxOverride& operator=(const MessageBoxOverride&) = delete;

private:
    Handler previous;
};
