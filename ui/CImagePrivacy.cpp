#include "CImagePrivacy.h"

#include "Menus.h"
#include "ui_ImagePrivacyDlg.h"

#include <QVBoxLayout>

CImagePrivacy::CImagePrivacy(Privacy privacy, QWidget* parent)
    : SoftKeyDialog(parent), ui(std::make_unique<Ui::ImagePrivacyForm>()), privacy(privacy) {
    setObjectName(QStringLiteral("imagePrivacyDialog"));
    setWindowTitle(QStringLiteral("Image Privacy"));
    auto* layout = new QVBoxLayout(form());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(form());
    ui->setupUi(page);
    layout->addWidget(page);
    privacyButtons = {ui->publicButton, ui->privateButton};
    // A button checked by a click or by the arrow keys sends its command, as the platform's
    // automatic radio buttons do; the one it unchecks sends its own too, and changes nothing.
    for (std::size_t index = 0; index < privacyButtons.size(); ++index) {
        connect(privacyButtons[index], &QRadioButton::toggled, this,
                [this, index] { OnCommand(privacyCommands[index]); });
    }
}

CImagePrivacy::~CImagePrivacy() = default;

bool CImagePrivacy::OnInitDialog() {
    if (!createMenuBar(IDR_SETTINGS_MENU))
        return false;
    // A value outside the two checks nothing; "Ok" then gives it back unchanged.
    const bool known = privacy == Public || privacy == Private;
    QRadioButton* shown = privacyButtons[known ? static_cast<std::size_t>(privacy) : 0];
    if (known)
        shown->setChecked(true);
    shown->setFocus();
    return true;
}

void CImagePrivacy::OnCommand(unsigned command) {
    for (std::size_t index = 0; index < privacyCommands.size(); ++index) {
        if (command == privacyCommands[index] && privacyButtons[index]->isChecked())
            privacy = static_cast<Privacy>(index);
    }
    SoftKeyDialog::OnCommand(command);
}
