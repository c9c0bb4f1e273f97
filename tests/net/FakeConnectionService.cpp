/*
 * Answers each call as the test's flags say and keeps a record of it. mapUrl gives defaultNetwork
 * unless the URL is empty or mapping is refused, and requests and releases fail when their refuse
 * flag is set. deliver posts to the last request's window, and setMetered tells listeners only on
 * a real change.
 */
#include "FakeConnectionService.h"

#include "ProgramEvent.h"

bool FakeConnectionService::mapUrl(const QString& url, QUuid& network) {
    mappedUrls.push_back(url);
    if (refuseMapping || url.isEmpty())
        return false;
    network = defaultNetwork;
    return true;
}

bool FakeConnectionService::requestConnection(const ConnectionRequest& request,
                                              ConnectionHandle& handle) {
    // A refused request is still recorded.
    requests.push_back(request);
    if (refuseRequests)
        return false;
    // Handles count up from one, so zero is never given; lastHandle lets a test name the handle it
    // expects released.
    handle = ++lastHandle;
    return true;
}

bool FakeConnectionService::releaseConnection(ConnectionHandle handle) {
    if (refuseReleases)
        return false;
    releases.push_back(handle);
    return true;
}

void FakeConnectionService::deliver(std::uint32_t status) {
    if (requests.empty())
        return;
    const ConnectionRequest& request = requests.back();
    postProgramMessage(request.notificationWindow.data(), request.notificationMessage,
                       std::intptr_t(status), request.notificationValue);
}

void FakeConnectionService::setMetered(bool meteredNow) {
    if (metered == meteredNow)
        return;
    metered = meteredNow;
    reportMeteredChanged();
}
