/*
 * Fills the settings form into RadioChoiceDialog's page; the chosen mode comes back through the
 * base class's radio choice, and the metered answer straight from the check box.
 */
#include "CSettingsDlg.h"

#include "ui_SettingsDlg.h"

CSettingsDlg::CSettingsDlg(OperatingMode mode, bool publishOverMetered, QWidget* parent)
    : RadioChoiceDialog(static_cast<int>(mode), QStringLiteral("settingsDialog"),
                        QStringLiteral("Lumivista Settings"), parent),
      ui(std::make_unique<Ui::SettingsForm>()) {
    ui->setupUi(page());
    setChoices({ui->silentButton, ui->askMeButton, ui->manualButton},
               {modeCommands.begin(), modeCommands.end()});
    ui->meteredCheck->setChecked(publishOverMetered);
}

bool CSettingsDlg::selectedPublishOverMetered() const {
    // Read from the widget at call time, so it holds whatever the box shows, whether or not the
    // dialog was accepted.
    return ui->meteredCheck->isChecked();
}

CSettingsDlg::~CSettingsDlg() = default;
