#include "MessageRelay.h"

#include "ProgramEvent.h"

#include <QCoreApplication>

MessageRelay::MessageRelay(QObject* target, QObject* parent)
    : QObject(parent), targetObject(target) {}

void MessageRelay::post(std::uint32_t message, std::intptr_t first, std::intptr_t second) {
    if (!ProgramEvent::isMessageNumber(message))
        return;
    QCoreApplication::postEvent(this, new ProgramEvent(message, first, second));
}

bool MessageRelay::event(QEvent* event) {
    auto* programEvent = dynamic_cast<ProgramEvent*>(event);
    if (programEvent == nullptr)
        return QObject::event(event);
    // The QPointer is read on the interface thread, the only one that destroys the target.
    if (QObject* receiver = targetObject.data())
        sendProgramMessage(receiver, programEvent->message(), programEvent->first(),
                           programEvent->second());
    return true;
}
