/*
 * Turns a program message and its two parameters into a Qt event typed by the message number, and
 * delivers it at once or through the receiver's event queue, dropping a null receiver or an
 * out-of-range number.
 */
#include "ProgramEvent.h"

#include "ProgramMessages.h"

#include <QCoreApplication>
#include <QObject>

ProgramEvent::ProgramEvent(std::uint32_t message, std::intptr_t first, std::intptr_t second,
                           std::uint64_t sender)
    : QEvent(static_cast<QEvent::Type>(message)), firstParameter(first), secondParameter(second),
      senderTag(sender) {}

bool ProgramEvent::isMessageNumber(std::uint32_t message) {
    return message >= firstUserMessage && message <= QEvent::MaxUser;
}

bool sendProgramMessage(QObject* receiver, std::uint32_t message, std::intptr_t first,
                        std::intptr_t second) {
    if (receiver == nullptr || !ProgramEvent::isMessageNumber(message))
        return false;
    // Kept on the stack, as sendEvent has finished with the event by the time it returns.
    ProgramEvent event(message, first, second);
    return QCoreApplication::sendEvent(receiver, &event);
}

void postProgramMessage(QObject* receiver, std::uint32_t message, std::intptr_t first,
                        std::intptr_t second) {
    if (receiver == nullptr || !ProgramEvent::isMessageNumber(message))
        return;
    QCoreApplication::postEvent(receiver, new ProgramEvent(message, first, second));
}
