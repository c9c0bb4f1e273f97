#pragma once

#include "ConnectionService.h"

#include <vector>

// A connection service driven by the test: it records each request and release, can refuse
// either, and delivers whatever status the test asks for, posted as the real service does.
class FakeConnectionService final : public ConnectionService {
public:
    bool mapUrl(const QString& url, QUuid& network) override;
    bool requestConnection(const ConnectionRequest& request, ConnectionHandle& handle) override;
    bool releaseConnection(ConnectionHandle handle) override;

    // Posts the status to the last request's notification window; it arrives once the event
    // loop runs.
    void deliver(std::uint32_t status);

    bool isMetered() const override { return metered; }
    // Turns the connection metered or unmetered and tells the listeners at once, as the real
    // service does when its backend reports a change.
    void setMetered(bool meteredNow);

    std::vector<ConnectionRequest> requests;
    // Every URL the connection was asked for, in order.
    std::vector<QString> mappedUrls;
    std::vector<ConnectionHandle> releases;
    bool refuseRequests = false;
    bool refuseReleases = false;
    bool refuseMapping = false;
    ConnectionHandle lastHandle = 0;
    bool metered = false;
};
