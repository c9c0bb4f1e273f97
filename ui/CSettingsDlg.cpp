#include "CSettingsDlg.h"

#include "ui_SettingsDlg.h"

CSettingsDlg::CSettingsDlg(OperatingMode mode, QWidget* parent)
    : RadioChoiceDialog(static_cast<int>(mode), QStringLiteral("settingsDialog"),
                        QStringLiteral("Lumivista Settings"), parent),
      ui(std::make_unique<Ui::SettingsForm>()) {
    ui->setupUi(page());
    setChoices({ui->silentButton, ui->askMeButton, ui->manualButton},
               {modeCommands.begin(), modeCommands.end()});
}

CSettingsDlg::~CSettingsDlg() = default;
