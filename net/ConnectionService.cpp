/*
 * Holds the two network ids, the shared system service and the metered-change listeners, each kept
 * with a QPointer to its context so that listeners whose context is destroyed are dropped and
 * never called.
 */
#include "ConnectionService.h"

#include "NetworkInformationConnectionService.h"

const QUuid ConnectionService::loopbackNetwork{
    QStringLiteral("{6c4e2a1f-9d0b-4e53-8b7a-0f1d2c3b4a51}")};
const QUuid ConnectionService::defaultNetwork{
    QStringLiteral("{436ef144-b4fb-4863-a041-8f3a1fd8e6e4}")};

ConnectionService& ConnectionService::system() {
    // Made on first call and kept until the program ends.
    static NetworkInformationConnectionService service;
    return service;
}

void ConnectionService::onMeteredChanged(QObject* context, std::function<void()> changed) {
    meteredListeners.emplace_back(context, std::move(changed));
}

void ConnectionService::reportMeteredChanged() {
    std::erase_if(meteredListeners, [](const auto& listener) { return listener.first.isNull(); });
    // A listener may add listeners of its own: the ones called are those known now.
    const auto listeners = meteredListeners;
    for (const auto& [context, changed] : listeners) {
        // Checked again: an earlier listener may have destroyed this context.
        if (!context.isNull())
            changed();
    }
}
