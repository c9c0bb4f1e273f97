#pragma once

#include "RadioChoiceDialog.h"
#include "SettingsStore.h"

#include <array>
#include <memory>

namespace Ui {
class ImagePrivacyForm;
}

// Lets the user choose whether the pictures published from now on are public or private. It
// takes the privacy in force and, after "Ok" (result 1), gives the chosen one; "Cancel",
// Escape and closing end it with 2. It stores nothing: the caller does.
class CImagePrivacy final : public RadioChoiceDialog {
    Q_OBJECT

public:
    // The radio buttons' commands, in the order of the privacy values they stand for.
    static constexpr std::array<unsigned, 2> privacyCommands{1009, 1010};

    explicit CImagePrivacy(Privacy privacy, QWidget* parent = nullptr);
    ~CImagePrivacy() override;

    // The privacy shown and chosen; meaningful to the caller after result 1.
    Privacy selectedPrivacy() const { return static_cast<Privacy>(chosenValue()); }

private:
    std::unique_ptr<Ui::ImagePrivacyForm> ui;
};
