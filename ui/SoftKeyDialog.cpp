#include "SoftKeyDialog.h"

#include "Menus.h"
#include "SoftKeyBar.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// A screen this narrow is a phone's: a dialog there takes the whole screen, as the phone's
// own dialogs do.
constexpr int phoneWidth = 600;

bool isPhoneSized(const QWidget& widget) {
    const QScreen* screen = widget.screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    return screen != nullptr && screen->availableGeometry().width() < phoneWidth;
}

} // namespace

SoftKeyDialog::SoftKeyDialog(QWidget* parent) : QDialog(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    formWidget = new QWidget(this);
    formWidget->setObjectName(QStringLiteral("form"));
    layout->addWidget(formWidget, 1);
    menuBar = new SoftKeyBar(this);
    layout->addWidget(menuBar);
    connect(menuBar, &SoftKeyBar::commandTriggered, this, &SoftKeyDialog::OnCommand);
}

void SoftKeyDialog::setVisible(bool visible) {
    if (visible && !initialised) {
        initialised = true;
        if (isPhoneSized(*this))
            setWindowState(windowState() | Qt::WindowMaximized);
        if (!OnInitDialog()) {
            // Ended while being shown: the modal loop that is about to start must see the end,
            // so it comes once the loop runs.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    if (isVisible())
                        done(result() == 0 ? resultCancel : result());
                },
                Qt::QueuedConnection);
        }
    }
    QDialog::setVisible(visible);
}

bool SoftKeyDialog::createMenuBar(unsigned menuId) {
    return menuBar->create(menuId);
}

bool SoftKeyDialog::OnInitDialog() {
    return true;
}

void SoftKeyDialog::OnCommand(unsigned command) {
    if (command == IDOK_COMMAND)
        OnOK();
    else if (command == IDCANCEL_COMMAND)
        OnCancel();
}

void SoftKeyDialog::OnOK() {
    done(resultOk);
}

void SoftKeyDialog::OnCancel() {
    done(resultCancel);
}
