#pragma once

#include "ConnectionService.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

// What a connection client has asked for: numbers the owners read.
enum class ConnState : int {
    Pending = 0,   // a connection has been requested and is not reported up
    Connected = 1, // reported up
    Idle = 2,      // nothing requested
};

// The notifications a connection client sends its owner: the first parameter of the owner's
// message.
enum ConnectionNotification : std::uint32_t {
    NotifyTrace = 1, // second parameter: the status's trace line (const char16_t*, static)
    NotifyWaiting = 2,
    NotifyConnected = 3,
    NotifyFailed = 4,
    NotifyDisconnected = 5,
};

// Brings up the data connection for one owner: asks the connection service for a connection
// suited to the service's URL, receives its statuses in a hidden notification object of its
// own, keeps a three-value state the owner polls, and turns each status into a notification
// sent (synchronously, on the interface thread) to the owner's window.
//
// Lives on the interface thread. Notification handlers may call Connect or Release.
class CConnectionClient {
public:
    explicit CConnectionClient(ConnectionService& service = ConnectionService::system());
    virtual ~CConnectionClient();

    CConnectionClient(const CConnectionClient&) = delete;
    CConnectionClient& operator=(const CConnectionClient&) = delete;

    void SetProxyOption(bool on) { useProxy = on; }
    // Sends a trace line before reacting to each status; a diagnostic switch.
    void SetTraceStatus(bool on) { traceStatus = on; }
    ConnState GetState() const { return state; }

    // Asks for a connection to url (a null QString: none given), to be reported to window with
    // message. Returns true at once, doing nothing, when a connection has been asked for
    // already; false when the service refused the request.
    bool Connect(const QString& url, QObject* window, std::uint32_t message);
    // Gives the connection back. False, changing nothing, when the service refused.
    bool Release();

    // Sends the owner's message with (type, value), if the owner's window still exists.
    virtual void Notify(std::uint32_t type, std::intptr_t value);

    // The trace line for a status, ending in CR LF.
    static const char16_t* StatusLine(std::uint32_t status);

private:
    class HiddenWindow;

    void OnStatus(std::uint32_t status);

    ConnectionService& service;
    bool useProxy = false;
    bool traceStatus = false;
    std::unique_ptr<HiddenWindow> hiddenWindow;
    QPointer<QObject> targetWindow;
    std::uint32_t targetMessage = 0;
    ConnectionHandle connectionHandle = 0;
    ConnState state = ConnState::Idle;
};
