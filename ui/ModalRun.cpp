/*
 * Keeps one static runner slot that is empty unless a ModalRunOverride lives; RunModal hands the
 * dialog to that runner and returns its result, otherwise it runs QDialog::exec.
 */
#include "ModalRun.h"

#include <QDialog>
#include <utility>

namespace {

ModalRunOverride::Runner& currentRunner() {
    static ModalRunOverride::Runner runner;
    return runner;
}

} // namespace

int RunModal(QDialog& dialog) {
    if (const auto& runner = currentRunner())
        return runner(dialog);
    return dialog.exec();
}

ModalRunOverride::ModalRunOverride(Runner runner)
    : previous(std::exchange(currentRunner(), std::move(runner))) {}

ModalRunOverride::~ModalRunOverride() {
    currentRunner() = std::move(previous);
}
