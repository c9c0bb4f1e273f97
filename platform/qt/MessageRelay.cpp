#include "MessageRelay.h"

#include "ProgramEvent.h"

#include <QCoreApplication>

class MessageRelay::Sender final : public MessageTarget {
public:
    Sender(MessageRelay* relay, std::uint64_t tag) : relay(relay), tag(tag) {}

    void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) override {
        relay->postFrom(tag, message, first, second);
    }

private:
    MessageRelay* relay;
    std::uint64_t tag;
};

MessageRelay::MessageRelay(QObject* target, QObject* parent)
    : QObject(parent), targetObject(target) {}

void MessageRelay::post(std::uint32_t message, std::intptr_t first, std::intptr_t second) {
    postFrom(0, message, first, second);
}

std::unique_ptr<MessageTarget> MessageRelay::newSender() {
    return std::make_unique<Sender>(this, ++currentSender);
}

void MessageRelay::postFrom(std::uint64_t sender, std::uint32_t message, std::intptr_t first,
                            std::intptr_t second) {
    if (!ProgramEvent::isMessageNumber(message))
        return;
    QCoreApplication::postEvent(this, new ProgramEvent(message, first, second, sender));
}

bool MessageRelay::event(QEvent* event) {
    auto* programEvent = dynamic_cast<ProgramEvent*>(event);
    if (programEvent == nullptr)
        return QObject::event(event);
    // Posted by a sender that a newer one has replaced: its work is over for the target.
    if (programEvent->sender() != 0 && programEvent->sender() != currentSender)
        return true;
    // The QPointer is read on the interface thread, the only one that destroys the target.
    if (QObject* receiver = targetObject.data())
        sendProgramMessage(receiver, programEvent->message(), programEvent->first(),
                           programEvent->second());
    return true;
}
