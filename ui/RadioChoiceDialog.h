#pragma once

#include "SoftKeyDialog.h"

#include <QString>
#include <vector>

class QRadioButton;

// A choice of one value among a few, one radio button each, above the soft keys of the
// settings menu ("Cancel" and "Ok"). It takes the value in force (an index into the choices)
// and, after "Ok" (result 1), gives the chosen one; "Cancel", Escape and closing end it with
// 2. It stores nothing: the caller does. A subclass sets its form up on page() and names its
// buttons with their commands.
class RadioChoiceDialog : public SoftKeyDialog {
    Q_OBJECT

public:
    ~RadioChoiceDialog() override;

    RadioChoiceDialog(const RadioChoiceDialog&) = delete;
    RadioChoiceDialog& operator=(const RadioChoiceDialog&) = delete;

protected:
    RadioChoiceDialog(int value, const QString& name, const QString& title, QWidget* parent);

    // The widget the subclass sets its form up on.
    QWidget* page() const { return pageWidget; }
    // The buttons in the order of the values they stand for, and the command each sends when
    // it is checked or unchecked (a click or the arrow keys), as the platform's automatic
    // radio buttons do.
    void setChoices(std::vector<QRadioButton*> buttons, std::vector<unsigned> commands);
    // The value shown and chosen; meaningful to the caller after result 1.
    int chosenValue() const { return value; }

    bool OnInitDialog() override;
    void OnCommand(unsigned command) override;

private:
    QWidget* pageWidget = nullptr;
    std::vector<QRadioButton*> choiceButtons;
    std::vector<unsigned> choiceCommands;
    int value;
};
