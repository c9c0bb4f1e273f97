#pragma once

#include "MessageTarget.h"

#include <QObject>
#include <QPointer>

class QEvent;

// The window a worker thread posts to, as the core sees it (MessageTarget). The relay lives on
// the interface thread beside its target; a worker only ever posts to the relay, which is
// thread-safe, and the relay delivers on the interface thread, there checking whether the
// target still exists. A target destroyed before delivery loses the message quietly.
//
// The relay itself must outlive every worker that may post to it: its owner destroys the
// requests first (which waits for their workers).
class MessageRelay final : public QObject, public MessageTarget {
    Q_OBJECT

public:
    explicit MessageRelay(QObject* target, QObject* parent = nullptr);

    MessageRelay(const MessageRelay&) = delete;
    MessageRelay& operator=(const MessageRelay&) = delete;

    // Any thread.
    void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) override;

    QObject* target() const { return targetObject.data(); }

protected:
    bool event(QEvent* event) override;

private:
    QPointer<QObject> targetObject;
};
