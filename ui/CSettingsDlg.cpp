#include "CSettingsDlg.h"

#include "Menus.h"
#include "ui_SettingsDlg.h"

#include <QVBoxLayout>

CSettingsDlg::CSettingsDlg(OperatingMode mode, QWidget* parent)
    : SoftKeyDialog(parent), ui(std::make_unique<Ui::SettingsForm>()), mode(mode) {
    setObjectName(QStringLiteral("settingsDialog"));
    setWindowTitle(QStringLiteral("Lumivista Settings"));
    auto* layout = new QVBoxLayout(form());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(form());
    ui->setupUi(page);
    layout->addWidget(page);
    modeButtons = {ui->silentButton, ui->askMeButton, ui->manualButton};
    // A button checked by a click or by the arrow keys sends its command, as the platform's
    // automatic radio buttons do; the one it unchecks sends its own too, and changes nothing.
    for (std::size_t index = 0; index < modeButtons.size(); ++index) {
        connect(modeButtons[index], &QRadioButton::toggled, this,
                [this, index] { OnCommand(modeCommands[index]); });
    }
}

CSettingsDlg::~CSettingsDlg() = default;

bool CSettingsDlg::OnInitDialog() {
    if (!createMenuBar(IDR_SETTINGS_MENU))
        return false;
    // A mode outside the three checks nothing; "Ok" then gives it back unchanged.
    const bool known = mode >= Silent && mode <= Manual;
    QRadioButton* shown = modeButtons[known ? static_cast<std::size_t>(mode) : 0];
    if (known)
        shown->setChecked(true);
    shown->setFocus();
    return true;
}

void CSettingsDlg::OnCommand(unsigned command) {
    for (std::size_t index = 0; index < modeCommands.size(); ++index) {
        if (command == modeCommands[index] && modeButtons[index]->isChecked())
            mode = static_cast<OperatingMode>(index);
    }
    SoftKeyDialog::OnCommand(command);
}
