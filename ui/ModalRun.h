#pragma once

#include <functional>

class QDialog;

// Runs a dialog modally and gives its result. Every modal dialog of the program goes through
// here, so that tests can drive nested dialogs (a welcome page that opens the registration
// dialog) step by step instead of waiting inside QDialog::exec.
int RunModal(QDialog& dialog);

// Stands in for RunModal while it lives; overrides nest.
class ModalRunOverride final {
public:
    using Runner = std::function<int(QDialog& dialog)>;

    explicit ModalRunOverride(Runner runner);
    ~ModalRunOverride();

    ModalRunOverride(const ModalRunOverride&) = delete;
    ModalRunOverride& operator=(const ModalRunOverride&) = delete;

private:
    Runner previous;
};
