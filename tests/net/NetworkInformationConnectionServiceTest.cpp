/*
 * Checks NetworkInformationConnectionService on its own, built without a backend so that the tests
 * set reachability themselves. A request is built as a client would build one, with a
 * StatusRecorder as its notification window. Statuses are posted, never sent inside the call, and
 * runPosted dispatches them. The tests cover the mapping of URLs to the loopback network, the
 * statuses a request sees as reachability changes, release, the metered listeners, and a service
 * on this machine's own backend.
 */
#include "NetworkInformationConnectionService.h"

#include "ProgramEvent.h"
#include "ProgramMessages.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Keeps the first value of each MSG_CONNMGR_STATUS event in arrival order; other events go to
// QObject.
class StatusRecorder final : public QObject {
public:
    std::vector<std::uint32_t> statuses;

protected:
    bool event(QEvent* event) override {
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr || message->message() != MSG_CONNMGR_STATUS)
            return QObject::event(event);
        statuses.push_back(static_cast<std::uint32_t>(message->first()));
        return true;
    }
};

class NetworkInformationConnectionServiceTest : public testing::Test {
protected:
    // Names the destination only when mapUrl maps the URL, as the client does, and expects the
    // request to be granted with a nonzero handle.
    ConnectionHandle request(const QString& url, StatusRecorder& recorder) {
        ConnectionRequest record;
        QUuid network;
        if (service.mapUrl(url, network)) {
            record.parameterMask = ConnectionRequest::destinationGiven;
            record.destinationNetwork = network;
        }
        record.priority = ConnectionRequest::priorityUserBackground;
        record.notificationWindow = &recorder;
        record.notificationMessage = MSG_CONNMGR_STATUS;
        ConnectionHandle handle = 0;
        EXPECT_TRUE(service.requestConnection(record, handle));
        EXPECT_NE(handle, 0u);
        return handle;
    }

    static void runPosted() { QCoreApplication::sendPostedEvents(); }

    // With no backend, the network starts out reachable, as
    // ReachableNetworkConnectsLaterNeverInsideTheCall shows; the tests change it through
    // setReachable.
    NetworkInformationConnectionService service{NetworkInformationConnectionService::Backend::None};
};

TEST_F(NetworkInformationConnectionServiceTest, LoopbackHostsMapToTheLoopbackNetwork) {
    const struct {
        const char* url;
        bool mapped;
        bool loopback;
    } cases[] = {
        {"http://localhost", true, true},
        {"http://LOCALHOST:8080/x", true, true},
        {"http://127.0.0.1:8080", true, true},
        {"http://127.200.3.4", true, true},
        {"http://[::1]:80/p", true, true},
        {"http://photos.example.org", true, false},
        {"http://128.0.0.1", true, false},
        {"http://", false, false},
        {"", false, false},
    };
    for (const auto& mapCase : cases) {
        QUuid network;
        EXPECT_EQ(service.mapUrl(QString::fromLatin1(mapCase.url), network), mapCase.mapped)
            << mapCase.url;
        if (mapCase.mapped) {
            EXPECT_EQ(network == ConnectionService::loopbackNetwork, mapCase.loopback)
                << mapCase.url;
        }
    }
}

TEST_F(NetworkInformationConnectionServiceTest, ReachableNetworkConnectsLaterNeverInsideTheCall) {
    StatusRecorder recorder;
    request(QStringLiteral("http://photos.example.org"), recorder);
    EXPECT_TRUE(recorder.statuses.empty());
    runPosted();
    EXPECT_EQ(recorder.statuses, (std::vector<std::uint32_t>{0x10}));
}

// While the network is unreachable, the remote request gets waiting (0x40); each later change
// reaches it as connected (0x10) or disconnected (0x20). The loopback request is connected from
// the first and hears none of the changes. runPosted after each change dispatches that change's
// status before the next one.
TEST_F(NetworkInformationConnectionServiceTest, UnreachableWaitsThenConnectsLosesAndReturns) {
    service.setReachable(false);
    StatusRecorder remote;
    StatusRecorder local;
    request(QStringLiteral("http://photos.example.org"), remote);
    request(QStringLiteral("http://127.0.0.1:8080"), local);
    runPosted();

    service.setReachable(true);
    runPosted();
    service.setReachable(false);
    runPosted();
    service.setReachable(true);
    runPosted();

    EXPECT_EQ(remote.statuses, (std::vector<std::uint32_t>{0x40, 0x10, 0x20, 0x10}));
    // Loopback never depends on the network.
    EXPECT_EQ(local.statuses, (std::vector<std::uint32_t>{0x10}));
}

// Release ends the request at once. Neither the connected status already posted nor the later loss
// of the network is seen, and a second release of the same handle fails.
TEST_F(NetworkInformationConnectionServiceTest, ReleasedRequestHearsNothingMore) {
    StatusRecorder recorder;
    const ConnectionHandle handle = request(QStringLiteral("http://photos.example.org"), recorder);
    EXPECT_TRUE(service.releaseConnection(handle));
    runPosted();
    service.setReachable(false);
    runPosted();

    EXPECT_TRUE(recorder.statuses.empty());
    EXPECT_FALSE(service.releaseConnection(handle));
}

// A listener is tied to a context object, and once that object is gone it is no longer called.
// Setting the same value twice calls no one. isMetered already gives the new value inside the
// call, so heard holds true and then false.
TEST_F(NetworkInformationConnectionServiceTest, MeteredChangesReachTheListenersThatLive) {
    EXPECT_FALSE(service.isMetered());
    std::vector<bool> heard;
    QObject listener;
    auto gone = std::make_unique<QObject>();
    int heardByGone = 0;
    service.onMeteredChanged(&listener, [&] { heard.push_back(service.isMetered()); });
    service.onMeteredChanged(gone.get(), [&] { ++heardByGone; });

    service.setMetered(true);
    service.setMetered(true); // no change, nothing heard
    gone.reset();
    service.setMetered(false);

    EXPECT_EQ(heard, (std::vector<bool>{true, false}));
    EXPECT_EQ(heardByGone, 1);
    EXPECT_FALSE(service.isMetered());
}

// Built with its default backend. Whatever that backend reports, a request naming the loopback
// network is granted and connected.
TEST_F(NetworkInformationConnectionServiceTest, SystemBackendLoadsOrCountsAsReachable) {
    // Whatever this machine offers, a loopback request is granted and connects.
    NetworkInformationConnectionService system;
    StatusRecorder recorder;
    ConnectionRequest record;
    record.parameterMask = ConnectionRequest::destinationGiven;
    record.destinationNetwork = ConnectionService::loopbackNetwork;
    record.notificationWindow = &recorder;
    record.notificationMessage = MSG_CONNMGR_STATUS;
    ConnectionHandle handle = 0;
    ASSERT_TRUE(system.requestConnection(record, handle));
    runPosted();
    EXPECT_EQ(recorder.statuses, (std::vector<std::uint32_t>{0x10}));
}

} // namespace
