#pragma once

#include "MessageTarget.h"

#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>

class QEvent;

// The window a worker thread posts to, as the core sees it (MessageTarget). The relay lives on
// the interface thread beside its target; a worker only ever posts to the relay, which is
// thread-safe, and the relay delivers on the interface thread, there checking whether the
// target still exists. A target destroyed before delivery loses the message quietly.
//
// The relay itself must outlive every worker that may post to it: its owner destroys the
// requests first (which waits for their workers).
//
// A target that runs one piece of work after another (an exchange that a reconnect replaces)
// gives each its own sender: what an older sender posted and the target has not yet been
// given is dropped once a newer sender exists, so that it is never read as the newer one's.
class MessageRelay final : public QObject, public MessageTarget {
    Q_OBJECT

public:
    explicit MessageRelay(QObject* target, QObject* parent = nullptr);

    MessageRelay(const MessageRelay&) = delete;
    MessageRelay& operator=(const MessageRelay&) = delete;

    // Any thread.
    void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) override;

    QObject* target() const { return targetObject.data(); }

    // A sender for the next piece of work, posting through this relay; from now on only its
    // posts (and the relay's own) are delivered. Made on the interface thread; it must not
    // outlive the relay.
    std::unique_ptr<MessageTarget> newSender();

protected:
    bool event(QEvent* event) override;

private:
    class Sender;

    void postFrom(std::uint64_t sender, std::uint32_t message, std::intptr_t first,
                  std::intptr_t second);

    QPointer<QObject> targetObject;
    // The newest sender's tag; 0 before the first. Read and written on the interface thread.
    std::uint64_t currentSender = 0;
};
