#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// A request for the data connection, as the connection service takes it: 64 bytes on the phone,
// with every field not named here zero.
struct ConnectionRequest {
    // parameterMask: the destination network is given.
    static constexpr std::uint32_t destinationGiven = 0x1;
    // flags: a connection that can reach HTTP proxies.
    static constexpr std::uint32_t proxyHttp = 0x1;
    // priority: user background.
    static constexpr std::uint32_t priorityUserBackground = 0x2000;

    std::uint32_t size = 64;
    std::uint32_t parameterMask = 0;
    std::uint32_t flags = 0;
    std::uint32_t priority = 0;
    bool exclusive = false;
    bool disabled = false;
    QUuid destinationNetwork;
    // Where the statuses go: posted as notificationMessage with the status as the first
    // parameter and notificationValue as the second.
    QPointer<QObject> notificationWindow;
    std::uint32_t notificationMessage = 0;
    std::intptr_t notificationValue = 0;
};

// The status codes a connection service delivers.
namespace ConnectionStatus {
inline constexpr std::uint32_t Unknown = 0x00;
inline constexpr std::uint32_t Connected = 0x10;
inline constexpr std::uint32_t Disconnected = 0x20;
inline constexpr std::uint32_t ConnectionFailed = 0x21;
inline constexpr std::uint32_t WaitingConnection = 0x40;
} // namespace ConnectionStatus

// 0 when there is no connection.
using ConnectionHandle = std::uint64_t;

// What brings the data connection up: it takes a request and later, on the interface thread
// and never inside the request call, delivers status codes to the request's notification
// window, until the connection is released.
class ConnectionService {
public:
    virtual ~ConnectionService() = default;

    // The network a URL's host is reached through: the loopback network for localhost,
    // 127.0.0.0/8 and ::1, the default network for any other host. False when the URL names no
    // host.
    virtual bool mapUrl(const QString& url, QUuid& network) = 0;
    // False when the request is refused; then no status ever comes.
    virtual bool requestConnection(const ConnectionRequest& request, ConnectionHandle& handle) = 0;
    // Ends the request: no status comes for it afterwards. False when the handle is unknown.
    virtual bool releaseConnection(ConnectionHandle handle) = 0;

    // Whether the connection is metered (charged by the byte), or guessed to be. A service that
    // cannot tell says no.
    virtual bool isMetered() const { return false; }
    // Calls changed on the interface thread each time isMetered changes, for as long as context
    // lives.
    void onMeteredChanged(QObject* context, std::function<void()> changed);

    static const QUuid loopbackNetwork;
    static const QUuid defaultNetwork;

    // The machine's own service (Qt's network information), made on first use on the interface
    // thread and kept until the program ends.
    static ConnectionService& system();

protected:
    // The services call it once isMetered gives its new answer.
    void reportMeteredChanged();

private:
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> meteredListeners;
};
