#pragma once

#include "ByteStore.h"
#include "Credentials.h"
#include "Exchange.h"
#include "PartialUploads.h"
#include "RecordStore.h"
#include "RequestLog.h"
#include "WebHandler.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ListenerSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080; // 0: any free port
    // HTTPS: the certificate (with the authority's intermediate ones after it) and its private
    // key, in PEM. Both empty: plain HTTP.
    std::string tlsCertificate;
    std::string tlsKey;
    // Whether the key is one the service made itself, and must still be its own and 0600.
    bool tlsKeyIsOurs = false;
    // Put before "/upload"; empty or starting with "/", without a trailing "/".
    std::string basePath;
    // Threads that run the connections; hashing and storage run on a pool of their own.
    unsigned threads = 2;
    unsigned workers = 4;
    std::size_t maximumConnections = 256;
    // Of those, how many one client address may hold at once.
    std::size_t maximumPerAddress = 16;
    // Load balancers in front of the service (IPv4 or IPv6 literals), whose X-Forwarded-For
    // header names the client. Their own connections are not held to maximumPerAddress: each
    // counts, while it carries a request, for the client the request came from.
    std::vector<std::string> trustedProxies;
    std::size_t headerLimit = 16 * 1024;
    // A chunk's size line with its extensions, and the trailer after the last chunk.
    std::size_t chunkLineLimit = 4 * 1024;
    // A web request's body (a sign-in form) may be at most this long.
    std::size_t webBodyLimit = 8 * 1024;
    // From the connection's start (or the previous answer) to a whole request head.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    // The longest a request body may go without a byte arriving, and an answer without
    // being taken.
    std::chrono::milliseconds progressTimeout{std::chrono::seconds(30)};
    // Besides: a body has bodyRateGrace and then one second per minimumBodyRate bytes it
    // brought (0: no minimum rate), so that a trickle cannot hold a connection for ever.
    std::uint64_t minimumBodyRate = 1024;
    std::chrono::milliseconds bodyRateGrace{std::chrono::seconds(10)};
    // The whole body of a sign-in, a registration or a web form.
    std::chrono::milliseconds formTimeout{std::chrono::seconds(10)};
    // After an answer given before its request's body had ended (a refused file, a bad
    // request): how much more of the body is read and dropped, and for how long, before the
    // connection closes.
    std::uint64_t discardLimit = 1 << 20;
    std::chrono::milliseconds discardTimeout{std::chrono::seconds(5)};
    // After stop(): how long requests in flight may go on before they are dropped.
    std::chrono::milliseconds drainTimeout{std::chrono::seconds(30)};
};

// What the exchanges need; owned by the caller and outliving the listener.
struct ListenerServices {
    Credentials& credentials;
    RecordStore& records;
    ByteStore& bytes;
    ExchangeSettings exchange;
    // Takes every request that is not an exchange; 404 when null.
    WebHandler* web = nullptr;
    RequestLog log = standardErrorLog();
    // The resumable uploads under {base path}/files/; without them, those addresses are the
    // web handler's like any other.
    PartialUploads* partial = nullptr;
};

// The HTTP/1.1 side of the service, over TLS when a certificate is set: accepts connections,
// answers POST {base path}/upload with an Exchange (the body streamed through the multipart parser
// as it arrives), the resumable uploads under {base path}/files/ with a TusRequest each, and
// hands every other request to the web handler. Requests run on a few threads;
// a connection that sends its head too slowly, or its body too slowly or stalling, is cut off. Past
// the connection cap new connections wait in the kernel's queue; past the cap for one client
// address, a new connection from it is closed at once, and a request through a trusted proxy
// for that client is answered 429.
class Listener final {
public:
    Listener(ListenerSettings settings, ListenerServices services);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and starts the threads. False, with a reason, when the address, the certificate or
    // its key cannot be used.
    bool start(std::string& error);
    // The port bound, once started.
    std::uint16_t port() const;
    bool secure() const;

    // From any thread: stops accepting, lets requests in flight finish for up to the drain
    // time, then drops the rest (their temporary files removed). Returns at once.
    void stop();
    // Until every thread has ended after stop().
    void wait();

    // Everything the threads share; defined beside the connections that use it.
    struct State;

private:
    std::shared_ptr<State> state;
    // Set by the first stop(): later ones must not post to threads that may have ended, where
    // the request, holding the state, would never run and never be freed.
    std::atomic<bool> stopRequested = false;
};
