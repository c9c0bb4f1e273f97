#pragma once

#include "BodyDeadline.h"
#include "Exchange.h"
#include "FileAnswer.h"
#include "ListenerState.h"
#include "MultipartParser.h"
#include "RequestLog.h"
#include "RequestReader.h"
#include "SessionStream.h"
#include "TusUploads.h"
#include "WebHandler.h"

#include <array>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One connection: requests one after another (keep-alive), each read, answered and logged.
// Every step runs on the connection's strand; the slow work of an exchange runs on the
// listener's worker pool and comes back to the strand with its answer.
class ConnectionSession final : public std::enable_shared_from_this<ConnectionSession> {
public:
    // proxied: the peer is a trusted proxy, and each request names its client.
    ConnectionSession(std::shared_ptr<Listener::State> owner, boost::asio::ip::tcp::socket socket,
                      std::string address, bool proxied);
    ~ConnectionSession();
    ConnectionSession(const ConnectionSession&) = delete;
    ConnectionSession& operator=(const ConnectionSession&) = delete;

    // Over HTTPS, the TLS handshake first; then the first request.
    void begin();
    auto executor() { return stream.get_executor(); }

    // At shutdown: a connection waiting for its next request is closed at once.
    void stopIfIdle();
    // At the end of the drain time: whatever is still going on is dropped.
    void dropNow();

private:
    enum class Route { Exchange, Tus, Web };

    void handshakeFailed(boost::beast::error_code error);
    void readHead();
    void continueHead();
    void headBrokeOff(boost::beast::error_code error);
    void refuseHead(boost::beast::http::status status);
    void onHead();
    // From a trusted proxy: the request's client, from its X-Forwarded-For header, and the
    // connection counted for it. False when it has been refused for holding too many.
    bool countForwardedClient();
    void readBody();
    // Hands what the read buffer holds of the body on, piece by piece; false when the request
    // has ended with it (answered early, refused or broken off).
    bool parseBody();
    void bodyBrokeOff(boost::beast::error_code error);
    void bodyDone();
    void answerBeforeTheEnd();
    void answerExchange(const ExchangeAnswer& answer);
    void answerTus(const TusAnswer& answer);
    // Whether the request is for the resumable uploads, and begins it when it is.
    bool beginTus(const std::string& path);
    void answerWeb(WebResponse response);
    void sendFilePiece();
    void writeFilePiece(bool read);
    // retryWait: for a trouble that passes, when the client may try again.
    void answerPlain(boost::beast::http::status status, std::string text, bool closeAfter,
                     std::optional<std::chrono::seconds> retryWait = std::nullopt);
    template <class Message> void send(std::shared_ptr<Message> message);
    // The answer has gone out (or could not): on to the next request, or the end. With
    // `answered`, a request whose body was not read to its end has the rest discarded first.
    void finished(bool keepAlive, bool answered = false);
    void discardRest();
    void discardSome();
    void log();
    void close();
    // After an answer that ends the connection: over TLS, the close_notify first, with a short
    // bound on the client's.
    void closeAfterAnswer();
    // Whether the answer may leave the connection open for another request.
    bool mayKeepAlive();
    const ListenerSettings& settings() const { return owner->settings; }

    std::shared_ptr<Listener::State> owner;
    SessionStream stream;
    std::string peer;
    const bool proxied;
    // The address the request at hand is from: the peer's, or from a trusted proxy the client
    // it names. It is what the log shows and what new accounts are counted against.
    std::string client;
    // The address this connection counts for against the per-address cap; empty for none.
    std::string counted;
    // The first request's head has its time from here, so that a slow handshake counts too.
    std::chrono::steady_clock::time_point connected = std::chrono::steady_clock::now();
    bool firstRequest = true;
    RequestReader reader;
    std::array<char, 128 * 1024> piece{};
    bool inRequest = false;
    // Closed by the service as it stops: whatever the read then says, that is why it ended.
    bool dropped = false;
    std::chrono::steady_clock::time_point started;
    RequestLogEntry entry;
    Route route = Route::Web;

    std::optional<BodyDeadline> deadline;
    std::uint64_t discarded = 0;

    std::unique_ptr<Exchange> exchange;
    std::unique_ptr<MultipartParser> multipart;
    std::unique_ptr<TusRequest> tus;
    std::string webBody;

    // A file being sent to a web client.
    std::optional<FileAnswer> fileAnswer;
    std::shared_ptr<void> outgoing;
};
