#pragma once

#include <QEvent>
#include <cstdint>

class QObject;

// One of the program's own messages (ProgramMessages.h) as a Qt event: its type is the
// message number, and it carries the message's two parameters.
class ProgramEvent final : public QEvent {
public:
    // `sender` tells apart who posted through a relay (MessageRelay::newSender); 0 for none.
    ProgramEvent(std::uint32_t message, std::intptr_t first, std::intptr_t second,
                 std::uint64_t sender = 0);

    std::uint32_t message() const { return static_cast<std::uint32_t>(type()); }
    std::intptr_t first() const { return firstParameter; }
    std::intptr_t second() const { return secondParameter; }
    std::uint64_t sender() const { return senderTag; }

    ProgramEvent* clone() const override { return new ProgramEvent(*this); }

    // True for the numbers a program message may take: from the first user message (0x400) to
    // the end of Qt's user range.
    static bool isMessageNumber(std::uint32_t message);

private:
    std::intptr_t firstParameter;
    std::intptr_t secondParameter;
    std::uint64_t senderTag;
};

// Delivers the message at once, on the calling thread, which must be the receiver's; false when
// there is no receiver or it did not handle the message. A pointer parameter need stay valid
// only during the call.
bool sendProgramMessage(QObject* receiver, std::uint32_t message, std::intptr_t first,
                        std::intptr_t second);

// Queues the message for the receiver's thread and returns at once. A receiver destroyed before
// delivery never sees it. Only the thread the receiver lives on may post to it safely unless the
// receiver is known to outlive the call (see MessageRelay for workers).
void postProgramMessage(QObject* receiver, std::uint32_t message, std::intptr_t first,
                        std::intptr_t second);
