#pragma once

#include "ConnectionService.h"

#include <map>

// The connection service on Linux. A loopback destination is always reachable. Otherwise Qt's
// network information decides, loaded by the feature it must offer (Reachability) since the
// default backend is missing where NetworkManager is; without any backend the network counts as
// reachable. Reachability Online, Site, Local and Unknown count as reachable (a service on the
// local network must work); only Disconnected does not. The same backend says whether the
// connection is metered; where none can tell, it counts as unmetered, and standard error says
// so once.
//
// A request hears 0x10 when reachable, else 0x40 and then 0x10 when the network returns; a loss
// while connected gives 0x20, and 0x10 again when the network returns.
class NetworkInformationConnectionService final : public QObject, public ConnectionService {
    Q_OBJECT

public:
    enum class Backend {
        System, // Qt's network information, when a backend with reachability loads
        None,   // none: reachable and unmetered until told otherwise through the setters
    };

    explicit NetworkInformationConnectionService(Backend backend = Backend::System,
                                                 QObject* parent = nullptr);

    bool mapUrl(const QString& url, QUuid& network) override;
    bool requestConnection(const ConnectionRequest& request, ConnectionHandle& handle) override;
    bool releaseConnection(ConnectionHandle handle) override;

    bool isReachable() const { return reachable; }
    // What the backend reports; tests call it to stand in for one.
    void setReachable(bool reachableNow);

    bool isMetered() const override { return metered; }
    // What the backend reports; tests call it to stand in for one.
    void setMetered(bool meteredNow);

private:
    struct OpenRequest {
        QPointer<QObject> window;
        std::uint32_t message = 0;
        std::intptr_t value = 0;
        bool loopback = false;
        bool connected = false; // the last status this request heard was 0x10
    };

    // Delivers the status later on this thread, if the request is still open then.
    void deliverLater(ConnectionHandle handle, std::uint32_t status);

    std::map<ConnectionHandle, OpenRequest> requests;
    ConnectionHandle lastHandle = 0;
    bool reachable = true;
    bool metered = false;
};
