/*
 * The constructor puts an empty page on the form, and a subclass fills it and calls setChoices to
 * pair each button's index with a command. When the dialog is shown, OnInitDialog builds the
 * settings soft keys and checks the button for the given value. Each toggle then reaches
 * OnCommand, which records the checked button's index before the base class handles OK and Cancel.
 */
#include "RadioChoiceDialog.h"

#include "Menus.h"

#include <QRadioButton>
#include <QVBoxLayout>

RadioChoiceDialog::RadioChoiceDialog(int value, const QString& name, const QString& title,
                                     QWidget* parent)
    : SoftKeyDialog(parent), value(value) {
    setObjectName(name);
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(form());
    layout->setContentsMargins(0, 0, 0, 0);
    pageWidget = new QWidget(form());
    layout->addWidget(pageWidget);
}

RadioChoiceDialog::~RadioChoiceDialog() = default;

void RadioChoiceDialog::setChoices(std::vector<QRadioButton*> buttons,
                                   std::vector<unsigned> commands) {
    choiceButtons = std::move(buttons);
    choiceCommands = std::move(commands);
    // The one a button unchecks sends its own command too, and changes nothing.
    for (std::size_t index = 0; index < choiceButtons.size() && index < choiceCommands.size();
         ++index) {
        connect(choiceButtons[index], &QRadioButton::toggled, this,
                [this, command = choiceCommands[index]] { OnCommand(command); });
    }
}

bool RadioChoiceDialog::OnInitDialog() {
    // With no buttons there is nothing to show, and false ends the dialog with 2.
    if (!createMenuBar(IDR_SETTINGS_MENU) || choiceButtons.empty())
        return false;
    // A value outside the choices checks nothing; "Ok" then gives it back unchanged.
    const bool known = value >= 0 && static_cast<std::size_t>(value) < choiceButtons.size();
    QRadioButton* shown = choiceButtons[known ? static_cast<std::size_t>(value) : 0];
    if (known)
        shown->setChecked(true);
    shown->setFocus();
    return true;
}

void RadioChoiceDialog::OnCommand(unsigned command) {
    for (std::size_t index = 0; index < choiceCommands.size(); ++index) {
        // Only the button now checked updates value: a move from choice 0 to choice 2 sends both
        // commands, but only choice 2 passes isChecked, so value becomes 2.
        if (command == choiceCommands[index] && choiceButtons[index]->isChecked())
            value = static_cast<int>(index);
    }
    SoftKeyDialog::OnCommand(command);
}
