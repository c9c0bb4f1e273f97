#include "SoftKeyDialog.h"

#include "Menus.h"
#include "SoftKeyBar.h"
#include "WindowPlacement.h"

#include <QVBoxLayout>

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
        // On a phone's screen a dialog takes the whole screen, as the phone's own dialogs do.
        const QRect available = placement::AvailableArea(*this);
        if (!available.isEmpty() && placement::IsPhoneSized(available))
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
