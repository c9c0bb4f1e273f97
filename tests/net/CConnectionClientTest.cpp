/*
 * Drives a CConnectionClient against a FakeConnectionService and checks what an owner object is
 * told. Connect makes the client hand the service a request record whose notification window is an
 * object of the client's own. deliver then posts a status to that window and flushes posted
 * events, so the client turns the status into messages for its owner. Owner records each message's
 * type, any trace text and the client's state as read inside the handler, which shows whether the
 * state changed before the owner was told. Release and the client's destructor are checked through
 * the service's list of released handles.
 */
#include "CConnectionClient.h"

#include "FakeConnectionService.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// The message number each owner is registered with; events carrying any other number fall through
// to QObject::event and are not recorded.
constexpr std::uint32_t ownerMessage = 0x402;

struct Notification {
    std::uint32_t type;
    std::u16string trace; // for type 1
    // Read through client->GetState() inside the handler, so it shows whether the client updated
    // its state before or after sending the message.
    ConnState stateDuringCall;
};

// The owner's window: records what it is sent, and the client's state at that moment.
class Owner final : public QObject {
public:
    // Set by SetUp for the fixture's owner and by hand for any other owner; event reads the
    // client's state on every accepted message, so it has to be set before a status is delivered.
    CConnectionClient* client = nullptr;
    std::vector<Notification> received;

protected:
    // Accepts only a ProgramEvent carrying ownerMessage. Its first value is the notification type;
    // for NotifyTrace alone, its second is read as a pointer to a zero-terminated UTF-16 line.
    // Returning true marks the event handled.
    bool event(QEvent* event) override {
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr || message->message() != ownerMessage)
            return QObject::event(event);
        const auto type = static_cast<std::uint32_t>(message->first());
        std::u16string trace;
        if (type == NotifyTrace)
            trace = reinterpret_cast<const char16_t*>(message->second());
        received.push_back({type, trace, client->GetState()});
        return true;
    }
};

class CConnectionClientTest : public testing::Test {
protected:
    void SetUp() override { owner.client = &client; }

    // Posts the status as the service would, then dispatches posted events on this thread. Every
    // test reads owner.received right after, so the client's messages to its owner have to have
    // arrived by the time this returns.
    void deliver(std::uint32_t status) {
        service.deliver(status);
        QCoreApplication::sendPostedEvents();
    }

    std::vector<std::uint32_t> types() const {
        std::vector<std::uint32_t> result;
        for (const Notification& notification : owner.received)
            result.push_back(notification.type);
        return result;
    }

    // Declared before client, which is constructed from it, so the service exists first and, being
    // destroyed last, still takes the release the client's destructor makes.
    FakeConnectionService service;
    CConnectionClient client{service};
    Owner owner;
    // A remote-looking URL that the fake maps to its default network; the fake refuses only an
    // empty URL, or any URL once refuseMapping is set.
    const QString url = QStringLiteral("http://photos.example.org");
};

// With a mappable URL the record names its destination (parameterMask 1), and the proxy option
// shows as flags 1. The window in the record is the client's own object, not the owner, so every
// status passes through the client first, and nothing reaches the owner inside Connect.
TEST_F(CConnectionClientTest, ConnectHandsTheServiceTheRequestRecord) {
    client.SetProxyOption(true);

    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));

    EXPECT_EQ(client.GetState(), ConnState::Pending);
    ASSERT_EQ(service.requests.size(), 1u);
    const ConnectionRequest& request = service.requests[0];
    EXPECT_EQ(request.size, 64u);
    EXPECT_EQ(request.parameterMask, 1u);
    EXPECT_EQ(request.flags, 1u);
    EXPECT_EQ(request.priority, 0x2000u);
    EXPECT_FALSE(request.exclusive);
    EXPECT_FALSE(request.disabled);
    EXPECT_EQ(request.destinationNetwork, ConnectionService::defaultNetwork);
    EXPECT_EQ(request.notificationMessage, MSG_CONNMGR_STATUS);
    EXPECT_EQ(request.notificationValue, 0);
    ASSERT_NE(request.notificationWindow, nullptr);
    EXPECT_EQ(request.notificationWindow->objectName(), QStringLiteral("ConMngrWndProc"));
    EXPECT_TRUE(owner.received.empty()) << "the outcome came inside the call";
}

// An empty URL and a URL the service will not map both yield a request with no destination.
// Release comes between the two Connect calls because a Connect while a request is open asks for
// nothing new.
TEST_F(CConnectionClientTest, NullOrUnmappableUrlRequestsWithoutADestination) {
    ASSERT_TRUE(client.Connect(QString(), &owner, ownerMessage));
    ASSERT_TRUE(client.Release());
    service.refuseMapping = true;
    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));

    ASSERT_EQ(service.requests.size(), 2u);
    for (const ConnectionRequest& request : service.requests) {
        EXPECT_EQ(request.parameterMask, 0u);
        EXPECT_TRUE(request.destinationNetwork.isNull());
        EXPECT_EQ(request.flags, 0u) << "the proxy flag was never switched on";
    }
}

// Connect returns true while a request is pending or connected, but it records no request and
// keeps the first owner. So only owner hears the connected status and other hears nothing.
TEST_F(CConnectionClientTest, ConnectWhilePendingOrConnectedRequestsNothingAndKeepsTheFirstOwner) {
    Owner other;
    other.client = &client;
    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));
    EXPECT_TRUE(client.Connect(url, &other, 0x466));
    deliver(0x10);
    EXPECT_TRUE(client.Connect(url, &other, 0x466));

    EXPECT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(types(), (std::vector<std::uint32_t>{NotifyConnected}));
    EXPECT_TRUE(other.received.empty());
}

struct StatusCase {
    std::uint32_t status;
    std::vector<std::uint32_t> notifications;
    ConnState stateAfter; // after Connect (Pending) and then the status
};

// The table groups statuses by bits rather than by exact code. 0x10 alone is connected and 0x20
// alone disconnected, while 0x11 tells nothing. Any other code with the 0x20 bit is a failure,
// even 0x60, which also has the 0x40 bit, so the 0x20 test wins. Codes with 0x40 alone are
// waiting, and 0x00, 0x80 and 0x81 say nothing. Only connected moves the state away from Pending.
TEST_F(CConnectionClientTest, StatusGroupsFollowTheirBits) {
    const StatusCase cases[] = {
        {0x10, {NotifyConnected}, ConnState::Connected},
        {0x20, {NotifyDisconnected}, ConnState::Pending},
        {0x21, {NotifyFailed}, ConnState::Pending},
        // Named as waiting, but failures by their bit.
        {0x25, {NotifyFailed}, ConnState::Pending},
        {0x26, {NotifyFailed}, ConnState::Pending},
        {0x2B, {NotifyFailed}, ConnState::Pending},
        {0x40, {NotifyWaiting}, ConnState::Pending},
        {0x42, {NotifyWaiting}, ConnState::Pending},
        {0x00, {}, ConnState::Pending},
        {0x11, {}, ConnState::Pending},
        {0x80, {}, ConnState::Pending},
        {0x81, {}, ConnState::Pending},
        // Unlisted codes by the same bits.
        {0x60, {NotifyFailed}, ConnState::Pending},
        {0x43, {NotifyWaiting}, ConnState::Pending},
    };
    for (const StatusCase& statusCase : cases) {
        // Each case starts from Idle. The first Release, with nothing requested, succeeds without
        // calling the service; each later one ends the previous case's request, so that Connect
        // asks again.
        ASSERT_TRUE(client.Release());
        owner.received.clear();
        ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));

        deliver(statusCase.status);

        // std::hex labels a failing case with its status in hexadecimal, as the table writes it.
        EXPECT_EQ(types(), statusCase.notifications) << std::hex << statusCase.status;
        EXPECT_EQ(client.GetState(), statusCase.stateAfter) << std::hex << statusCase.status;
    }
}

// A failure status leaves the request open: Connect asks for nothing new and nothing is released.
// A connected status is passed on each time it comes, even twice in a row, and a waiting status
// after it sets the state back to Pending.
TEST_F(CConnectionClientTest, FailureLeavesTheRequestOpenSoALaterConnectedStillCounts) {
    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));
    deliver(0x21);
    EXPECT_TRUE(client.Connect(url, &owner, ownerMessage));
    EXPECT_EQ(service.requests.size(), 1u);
    EXPECT_TRUE(service.releases.empty());

    deliver(0x10);
    deliver(0x10);
    deliver(0x40);

    EXPECT_EQ(types(), (std::vector<std::uint32_t>{NotifyFailed, NotifyConnected, NotifyConnected,
                                                   NotifyWaiting}));
    // The owner already sees the new state while it is told.
    EXPECT_EQ(owner.received[1].stateDuringCall, ConnState::Connected);
    // Index 3 is the waiting message; the owner already reads Pending while handling it.
    EXPECT_EQ(owner.received[3].stateDuringCall, ConnState::Pending);
}

// With tracing on, each delivered status first sends a trace line naming it. 0x81 and the unlisted
// 0x99 send only that line, so three statuses give four messages: trace, connected, trace, trace.
TEST_F(CConnectionClientTest, TracingSendsTheStatusLineFirst) {
    client.SetTraceStatus(true);
    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));

    deliver(0x10);
    deliver(0x81);
    deliver(0x99);

    ASSERT_EQ(owner.received.size(), 4u);
    EXPECT_EQ(owner.received[0].trace, u"ConnMgr: CONNMGR_STATUS_CONNECTED\r\n");
    EXPECT_EQ(owner.received[1].type, unsigned(NotifyConnected));
    EXPECT_EQ(owner.received[2].trace, u"ConnMgr: CONNMGR_STATUS_WAITINGCONNECTIONABORT\r\n");
    EXPECT_EQ(owner.received[3].trace, u"ConnMgr: NOT EXPECTED EVENT\r\n");
}

// A target destroyed before the status arrives is told nothing, yet the client still moves to
// Connected. A Connect with no owner at all still makes a request and follows the statuses.
TEST_F(CConnectionClientTest, TargetThatIsGoneHearsNothingButTheStateIsKept) {
    auto gone = std::make_unique<Owner>();
    gone->client = &client;
    ASSERT_TRUE(client.Connect(url, gone.get(), ownerMessage));
    gone.reset();

    deliver(0x10);
    EXPECT_EQ(client.GetState(), ConnState::Connected);

    ASSERT_TRUE(client.Release());
    ASSERT_TRUE(client.Connect(url, nullptr, ownerMessage));
    EXPECT_EQ(service.requests.size(), 2u);
    deliver(0x40);
    EXPECT_EQ(client.GetState(), ConnState::Pending);
}

// A refused request leaves the client Idle. A refused release keeps it Pending and still passing
// statuses on. A release that succeeds hands the service the handle it gave last, returns to Idle
// and drops the owner, so a status delivered afterwards adds nothing.
TEST_F(CConnectionClientTest, RefusedRequestOrReleaseChangesNothing) {
    service.refuseRequests = true;
    EXPECT_FALSE(client.Connect(url, &owner, ownerMessage));
    EXPECT_EQ(client.GetState(), ConnState::Idle);

    service.refuseRequests = false;
    ASSERT_TRUE(client.Connect(url, &owner, ownerMessage));
    service.refuseReleases = true;
    EXPECT_FALSE(client.Release());
    EXPECT_EQ(client.GetState(), ConnState::Pending);
    deliver(0x10);
    EXPECT_EQ(types(), (std::vector<std::uint32_t>{NotifyConnected}));

    service.refuseReleases = false;
    EXPECT_TRUE(client.Release());
    EXPECT_EQ(service.releases, (std::vector<ConnectionHandle>{service.lastHandle}));
    EXPECT_EQ(client.GetState(), ConnState::Idle);
    // Released: the owner is forgotten.
    deliver(0x10);
    EXPECT_EQ(owner.received.size(), 1u);
}

// Release with nothing requested succeeds without reaching the service; a client destroyed while
// its request is open releases it once.
TEST_F(CConnectionClientTest, ReleaseWithNothingRequestedSucceedsAndDestructionReleases) {
    EXPECT_TRUE(client.Release());
    EXPECT_TRUE(service.releases.empty());
    {
        CConnectionClient second(service);
        ASSERT_TRUE(second.Connect(url, &owner, ownerMessage));
    }
    EXPECT_EQ(service.releases.size(), 1u);
}

} // namespace
