#pragma once

#include "RadioChoiceDialog.h"
#include "SettingsStore.h"

#include <array>
#include <memory>

namespace Ui {
class SettingsForm;
}

// Lets the user choose the publishing mode: publish new photos at once, ask for each, or
// publish only what is picked by hand; and, below it, whether to publish over metered
// connections. It takes the values in force and, after "Ok" (result 1), gives the chosen ones;
// "Cancel", Escape and closing end it with 2. It stores nothing: the caller does.
class CSettingsDlg final : public RadioChoiceDialog {
    Q_OBJECT

public:
    // The radio buttons' commands, in the order of the modes they stand for.
    static constexpr std::array<unsigned, 3> modeCommands{1004, 1005, 1006};

    CSettingsDlg(OperatingMode mode, bool publishOverMetered, QWidget* parent = nullptr);
    ~CSettingsDlg() override;

    // The mode shown and chosen; meaningful to the caller after result 1.
    OperatingMode selectedMode() const { return static_cast<OperatingMode>(chosenValue()); }
    // Whether to publish over metered connections; meaningful to the caller after result 1.
    bool selectedPublishOverMetered() const;

private:
    std::unique_ptr<Ui::SettingsForm> ui;
};
