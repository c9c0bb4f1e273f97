/*
 * Every message box goes through one process-wide handler slot. While a MessageBoxOverride lives,
 * its handler gets the parent, text and icon, and no box is shown. Otherwise a modal QMessageBox
 * is built and run, titled with the application's resource title.
 */
#include "MessageBoxes.h"

#include "ResourceStrings.h"
#include "StringIds.h"

#include <QMessageBox>
#include <utility>

namespace {

// A function-local static, so the slot exists on first use whatever the order of static
// initialisation; it stays empty until an override is constructed.
MessageBoxOverride::Handler& currentHandler() {
    static MessageBoxOverride::Handler handler;
    return handler;
}

QMessageBox::Icon boxIcon(MessageIcon icon) {
    switch (icon) {
    case MessageIcon::Error:
        return QMessageBox::Critical;
    case MessageIcon::Information:
        return QMessageBox::Information;
    case MessageIcon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void ShowMessageBox(QWidget* parent, const QString& text, MessageIcon icon) {
    if (const auto& handler = currentHandler()) {
        handler(parent, text, icon);
        return;
    }
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Plain text: a service's error text must not be read as markup.
    QMessageBox box(boxIcon(icon), QString::fromStdU16String(LoadResString(IDS_APP_TITLE)), shown,
                    QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Each override holds the handler it replaced, so destroying nested overrides in reverse order
// restores them one by one.
MessageBoxOverride::MessageBoxOverride(Handler handler)
    : previous(std::exchange(currentHandler(), std::move(handler))) {}

MessageBoxOverride::~MessageBoxOverride() {
    currentHandler() = std::move(previous);
}
