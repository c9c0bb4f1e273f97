/*
 * Tests that program messages travel as Qt events. ProgramEvent keeps the program's own message
 * numbers. sendProgramMessage delivers during the call, while postProgramMessage queues the
 * message for later. MessageRelay carries posts from worker threads to the application's main
 * thread in order. It drops what was queued for a receiver destroyed since, and what a replaced
 * sender queued. It also refuses numbers outside the program's range. Recorder stands in as the
 * receiver and notes each ProgramEvent it gets, with the thread it arrived on.
 */
#include "MessageRelay.h"

#include "ProgramEvent.h"
#include "ProgramMessages.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Longest wait, in milliseconds, that qWaitFor spins the event loop for the worker's messages
// before the test fails.
constexpr int bound = 10000;

// One delivered ProgramEvent: its number, its two word-sized arguments, and whether it arrived on
// the application's main thread.
struct Received {
    std::uint32_t message;
    std::intptr_t first;
    std::intptr_t second;
    bool onInterfaceThread;
};

class Recorder final : public QObject {
public:
    std::vector<Received> received;

protected:
    // Records each ProgramEvent and accepts it by returning true; any other event goes on to
    // QObject, so the object still handles its usual events.
    bool event(QEvent* event) override {
        if (auto* message = dynamic_cast<ProgramEvent*>(event)) {
            received.push_back({message->message(), message->first(), message->second(),
                                QThread::currentThread() == qApp->thread()});
            return true;
        }
        return QObject::event(event);
    }
};

TEST(ProgramEventTest, MessagesAreQtEventsNumberedAsTheProgramNumbersThem) {
    EXPECT_EQ(static_cast<int>(MSG_CONNMGR_STATUS), 1025);
    EXPECT_EQ(static_cast<int>(MSG_FILE_CHANGE), 33025);
    for (const std::uint32_t message : {MSG_CONNMGR_STATUS, MSG_CONNECTION, MSG_UPLOAD_DONE,
                                        MSG_NEW_PICTURE, MSG_ASK_ANSWER, MSG_FILE_CHANGE})
        EXPECT_TRUE(ProgramEvent::isMessageNumber(message)) << message;
    // 0x3FF is 1023, two below the 1025 of MSG_CONNMGR_STATUS, and is not taken as a program
    // message.
    EXPECT_FALSE(ProgramEvent::isMessageNumber(0x3FF));
}

TEST(ProgramEventTest, SentArrivesDuringTheCallPostedLater) {
    Recorder receiver;
    const wchar_t* path = L"/home/u/IMG_0001.jpg";

    // Sending delivers inside the call, so the pointer can travel as an integer and be read back
    // unchanged while the string is still alive.
    EXPECT_TRUE(
        sendProgramMessage(&receiver, MSG_NEW_PICTURE, 0, reinterpret_cast<std::intptr_t>(path)));
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0].message, MSG_NEW_PICTURE);
    EXPECT_EQ(receiver.received[0].second, reinterpret_cast<std::intptr_t>(path));

    postProgramMessage(&receiver, MSG_UPLOAD_DONE, 7, 0);
    EXPECT_EQ(receiver.received.size(), 1u) << "a posted message arrived inside the call";
    // Delivers what is queued for this receiver only, without running a full event loop.
    QCoreApplication::sendPostedEvents(&receiver);
    ASSERT_EQ(receiver.received.size(), 2u);
    EXPECT_EQ(receiver.received[1].message, MSG_UPLOAD_DONE);
    EXPECT_EQ(receiver.received[1].first, 7);
}

TEST(MessageRelayTest, WorkerPostsAreDeliveredOnTheInterfaceThreadInOrder) {
    Recorder receiver;
    MessageRelay relay(&receiver);
    MessageTarget* target = &relay;

    std::thread worker([target] {
        for (int i = 0; i < 50; ++i)
            target->post(0x401, i, -i);
    });
    // Joined first, so all 50 posts are queued before the event loop runs; qWaitFor then spins it
    // until they arrive or bound runs out.
    worker.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return receiver.received.size() == 50; }, bound));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(receiver.received[std::size_t(i)].first, i);
        EXPECT_EQ(receiver.received[std::size_t(i)].second, -i);
        EXPECT_TRUE(receiver.received[std::size_t(i)].onInterfaceThread);
    }
}

TEST(MessageRelayTest, MessageForATargetGoneBeforeDeliveryIsDropped) {
    auto receiver = std::make_unique<Recorder>();
    MessageRelay relay(receiver.get());
    std::thread worker([&relay] { relay.post(0x401, -1, 0); });
    worker.join();

    // The receiver is destroyed while its message still waits in the relay's queue; delivering
    // afterwards must reach nothing, and the relay then reports no target.
    receiver.reset();
    QCoreApplication::sendPostedEvents(&relay);

    EXPECT_EQ(relay.target(), nullptr);
}

TEST(MessageRelayTest, WhatAReplacedSenderPostedIsDropped) {
    Recorder receiver;
    MessageRelay relay(&receiver);
    // Each newSender gives a MessageTarget for one piece of work; a newer one makes the older
    // one's queued posts be dropped, while posts made through the relay itself still arrive, after
    // the second sender's.
    std::unique_ptr<MessageTarget> first = relay.newSender();
    std::thread([&first] { first->post(0x401, 1, 0); }).join();

    // The first piece of work is replaced before its end has been delivered.
    std::unique_ptr<MessageTarget> second = relay.newSender();
    std::thread([&second] { second->post(0x401, 2, 0); }).join();
    relay.post(0x402, 3, 0);
    QCoreApplication::sendPostedEvents(&relay);

    ASSERT_EQ(receiver.received.size(), 2u);
    EXPECT_EQ(receiver.received[0].first, 2);
    EXPECT_EQ(receiver.received[1].message, 0x402u);
}

TEST(MessageRelayTest, NumbersOutsideTheProgramRangeAreNotPosted) {
    Recorder receiver;
    MessageRelay relay(&receiver);

    // 0x10 lies outside the program's numbers, so nothing is queued for the receiver.
    relay.post(0x10, 1, 0);
    QCoreApplication::sendPostedEvents(&relay);

    EXPECT_TRUE(receiver.received.empty());
}

} // namespace
