/*
 * Gets the data connection from a ConnectionService for one owner. Connect sends a request naming
 * the hidden object and MSG_CONNMGR_STATUS as where statuses go, records the owner's window and
 * message, and moves to Pending. The hidden object hands each status to OnStatus, which turns it
 * by bit tests into a state change and a notification sent through Notify. Release gives the
 * handle back and returns to Idle; the destructor calls it.
 */
#include "CConnectionClient.h"

#include "ProgramEvent.h"
#include "ProgramMessages.h"

#include <QEvent>

// Receives the connection service's statuses and hands them to its client.
class CConnectionClient::HiddenWindow final : public QObject {
public:
    explicit HiddenWindow(CConnectionClient* client) : client(client) {
        setObjectName(QStringLiteral("ConMngrWndProc"));
    }

protected:
    bool event(QEvent* event) override {
        // Only ProgramEvents carrying MSG_CONNMGR_STATUS are taken here and reported handled;
        // every other event goes on to QObject.
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr || message->message() != MSG_CONNMGR_STATUS)
            return QObject::event(event);
        if (client != nullptr)
            client->OnStatus(static_cast<std::uint32_t>(message->first()));
        return true;
    }

private:
    CConnectionClient* client;
};

CConnectionClient::CConnectionClient(ConnectionService& service)
    : service(service), hiddenWindow(std::make_unique<HiddenWindow>(this)) {}

CConnectionClient::~CConnectionClient() {
    Release();
}

bool CConnectionClient::Connect(const QString& url, QObject* window, std::uint32_t message) {
    // Pending or Connected: true without a second request.
    if (state != ConnState::Idle)
        return true;
    Release();

    ConnectionRequest request;
    QUuid network;
    // With a null url, or one mapUrl cannot map, the mask is 0 and the destination a null QUuid.
    const bool mapped = !url.isNull() && service.mapUrl(url, network);
    request.parameterMask = mapped ? ConnectionRequest::destinationGiven : 0;
    request.flags = useProxy ? ConnectionRequest::proxyHttp : 0;
    request.priority = ConnectionRequest::priorityUserBackground;
    request.destinationNetwork = mapped ? network : QUuid();
    // Statuses go to the hidden object, which passes them to OnStatus, not straight to the owner.
    request.notificationWindow = hiddenWindow.get();
    request.notificationMessage = MSG_CONNMGR_STATUS;
    request.notificationValue = 0;

    // Set before the request; a refusal clears them again, leaving the client Idle.
    targetMessage = message;
    targetWindow = window;

    if (!service.requestConnection(request, connectionHandle)) {
        // Zeroed so a later Release does not hand back a handle the service never gave.
        connectionHandle = 0;
        targetMessage = 0;
        targetWindow = nullptr;
        return false;
    }
    state = ConnState::Pending;
    return true;
}

bool CConnectionClient::Release() {
    if (connectionHandle != 0) {
        // On refusal it returns before clearing state or the owner, so notifications keep coming.
        if (!service.releaseConnection(connectionHandle))
            return false;
        connectionHandle = 0;
    }
    state = ConnState::Idle;
    targetMessage = 0;
    targetWindow = nullptr;
    return true;
}

void CConnectionClient::Notify(std::uint32_t type, std::intptr_t value) {
    // Null once the owner's window is destroyed: nothing is sent.
    if (QObject* window = targetWindow.data())
        sendProgramMessage(window, targetMessage, std::intptr_t(type), value);
}

void CConnectionClient::OnStatus(std::uint32_t status) {
    if (traceStatus && targetWindow != nullptr)
        Notify(NotifyTrace, reinterpret_cast<std::intptr_t>(StatusLine(status)));
    // The bit tests decide, not the names: 0x25 and 0x26 speak of waiting but are failures.
    if ((status & 0x20) != 0) {
        Notify(status == ConnectionStatus::Disconnected ? NotifyDisconnected : NotifyFailed, 0);
    } else if (status == ConnectionStatus::Connected) {
        // The state changes before the owner hears of it, so that its handler reads the new one.
        state = ConnState::Connected;
        Notify(NotifyConnected, 0);
    } else if ((status & 0x40) != 0) {
        state = ConnState::Pending;
        Notify(NotifyWaiting, 0);
    }
}

// Returns static literals, so the pointer sent with NotifyTrace outlives the call; any unlisted
// code gets the unexpected-event line.
const char16_t* CConnectionClient::StatusLine(std::uint32_t status) {
    switch (status) {
    case 0x00:
        return u"ConnMgr: CONNMGR_STATUS_UNKNOWN\r\n";
    case 0x10:
        return u"ConnMgr: CONNMGR_STATUS_CONNECTED\r\n";
    case 0x11:
        return u"ConnMgr: CONNMGR_STATUS_SUSPENDED\r\n";
    case 0x20:
        return u"ConnMgr: CONNMGR_STATUS_DISCONNECTED\r\n";
    case 0x21:
        return u"ConnMgr: CONNMGR_STATUS_CONNECTIONFAILED\r\n";
    case 0x22:
        return u"ConnMgr: CONNMGR_STATUS_CONNECTIONCANCELED\r\n";
    case 0x23:
        return u"ConnMgr: CONNMGR_STATUS_CONNECTIONDISABLED\r\n";
    case 0x24:
        return u"ConnMgr: CONNMGR_STATUS_NOPATHTODESTINATION\r\n";
    case 0x25:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGFORPATH\r\n";
    case 0x26:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGFORPHONE\r\n";
    case 0x27:
        return u"ConnMgr: CONNMGR_STATUS_PHONEOFF\r\n";
    case 0x28:
        return u"ConnMgr: CONNMGR_STATUS_EXCLUSIVECONFLICT\r\n";
    case 0x29:
        return u"ConnMgr: CONNMGR_STATUS_NORESOURCES\r\n";
    case 0x2A:
        return u"ConnMgr: CONNMGR_STATUS_CONNECTIONLINKFAILED\r\n";
    case 0x2B:
        return u"ConnMgr: CONNMGR_STATUS_AUTHENTICATIONFAILED\r\n";
    case 0x40:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGCONNECTION\r\n";
    case 0x41:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGFORRESOURCE\r\n";
    case 0x42:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGFORNETWORK\r\n";
    case 0x80:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGDISCONNECTION\r\n";
    case 0x81:
        return u"ConnMgr: CONNMGR_STATUS_WAITINGCONNECTIONABORT\r\n";
    default:
        return u"ConnMgr: NOT EXPECTED EVENT\r\n";
    }
}
