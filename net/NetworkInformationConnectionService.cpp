/*
 * Tracks whether the network is reachable and whether the connection is metered, and tells each
 * open connection request of changes by a queued program message to the window it named. With the
 * System backend, Qt's network information supplies the first readings, and its change signals go
 * through setReachable and setMetered; with None, only those setters change anything.
 * requestConnection hands out a new handle for each accepted request and queues its first status.
 * setReachable queues a status for every open non-loopback request, and deliverLater sends each
 * one later on the event loop, dropping it if the request was released by then.
 */
#include "NetworkInformationConnectionService.h"

#include "ProgramEvent.h"

#include <QHostAddress>
#include <QNetworkInformation>
#include <QUrl>
#include <cstdio>

namespace {

bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Text that is no address gives a null QHostAddress, so a name like "photos.example.org" is
    // not loopback.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool countsAsReachable(QNetworkInformation::Reachability reachability) {
    return reachability != QNetworkInformation::Reachability::Disconnected;
}

} // namespace

NetworkInformationConnectionService::NetworkInformationConnectionService(Backend backend,
                                                                         QObject* parent)
    : QObject(parent) {
    if (backend != Backend::System)
        return;
    using Feature = QNetworkInformation::Feature;
    // NetworkManager's backend offers both; one that offers only reachability still decides
    // that much.
    const bool loaded =
        QNetworkInformation::loadBackendByFeatures(Feature::Reachability | Feature::Metered) ||
        QNetworkInformation::loadBackendByFeatures(Feature::Reachability);
    // Without a loaded backend the service keeps its defaults: reachable and unmetered.
    QNetworkInformation* information = loaded ? QNetworkInformation::instance() : nullptr;
    if (information == nullptr || !information->supports(Feature::Metered)) {
        // Once per run: the machine's service is made once.
        std::fputs("lumivista: no network information backend reports metered connections; "
                   "every connection counts as unmetered\n",
                   stderr);
    }
    if (information == nullptr)
        return;
    // Without Metered support, metered stays false and no metered signal is connected.
    if (information->supports(Feature::Metered)) {
        metered = information->isMetered();
        connect(information, &QNetworkInformation::isMeteredChanged, this,
                [this](bool meteredNow) { setMetered(meteredNow); });
    }
    // The first reading is set directly; later changes go through setReachable, which ignores a
    // value that repeats the current one.
    reachable = countsAsReachable(information->reachability());
    connect(information, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) {
                setReachable(countsAsReachable(reachability));
            });
}

bool NetworkInformationConnectionService::mapUrl(const QString& url, QUuid& network) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    network = isLoopbackHost(parsed.host()) ? loopbackNetwork : defaultNetwork;
    return true;
}

bool NetworkInformationConnectionService::requestConnection(const ConnectionRequest& request,
                                                            ConnectionHandle& handle) {
    // A refused request gets no handle, and lastHandle does not advance.
    if (request.size != 64 || request.disabled)
        return false;
    // Without the destination flag, destinationNetwork is ignored and the request follows
    // reachability.
    const bool loopback = (request.parameterMask & ConnectionRequest::destinationGiven) != 0 &&
                          request.destinationNetwork == loopbackNetwork;
    // lastHandle starts at 0, so the first handle is 1.
    handle = ++lastHandle;
    requests[handle] = {request.notificationWindow, request.notificationMessage,
                        request.notificationValue, loopback, false};
    // The status is queued, so the caller holds the handle before any message for it can arrive.
    deliverLater(handle, loopback || reachable ? ConnectionStatus::Connected
                                               : ConnectionStatus::WaitingConnection);
    return true;
}

bool NetworkInformationConnectionService::releaseConnection(ConnectionHandle handle) {
    // A status already queued for this handle finds no request when it runs and is dropped.
    return requests.erase(handle) != 0;
}

void NetworkInformationConnectionService::setReachable(bool reachableNow) {
    if (reachable == reachableNow)
        return;
    reachable = reachableNow;
    // Loopback requests are skipped: they stay connected whatever the network does.
    for (const auto& [handle, request] : requests) {
        if (request.loopback)
            continue;
        deliverLater(handle,
                     reachable ? ConnectionStatus::Connected : ConnectionStatus::Disconnected);
    }
}

void NetworkInformationConnectionService::setMetered(bool meteredNow) {
    if (metered == meteredNow)
        return;
    metered = meteredNow;
    // A metered change is reported once, not to each request.
    reportMeteredChanged();
}

void NetworkInformationConnectionService::deliverLater(ConnectionHandle handle,
                                                       std::uint32_t status) {
    QMetaObject::invokeMethod(
        this,
        [this, handle, status] {
            // The handle is looked up only when the queued call runs, so a release in between
            // silences it.
            const auto found = requests.find(handle);
            if (found == requests.end())
                return;
            OpenRequest& request = found->second;
            // A request waiting for the network hears nothing of a loss it never saw end.
            if (status == ConnectionStatus::Disconnected && !request.connected)
                return;
            // A WaitingConnection status leaves connected false, so a later Disconnected is
            // dropped above.
            request.connected = status == ConnectionStatus::Connected;
            // The QPointer is null once the window is destroyed, and the message is then skipped.
            if (QObject* window = request.window.data())
                sendProgramMessage(window, request.message, std::intptr_t(status), request.value);
        },
        Qt::QueuedConnection);
}
