/*
 * Keeps the listener's shared state: an io_context run by `threads`, a strand that owns the
 * acceptor and both timers, and counts of active connections per client address kept under
 * `mutex`. Exactly one accept is outstanding at a time: each onAccept registers a session and
 * calls accept() again. Sessions report their end through sessionEnded(), which lowers the counts
 * and may resume a paused accept. Stopping is posted to the accept strand: beginStop() closes the
 * acceptor, asks idle sessions to stop and arms the drain timer. When that timer fires, the
 * sessions still left are dropped.
 */
#include "Listener.h"

#include "ConnectionSession.h"
#include "ListenerState.h"
#include "TlsContext.h"

#include <boost/asio/post.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using Tcp = asio::ip::tcp;

// Zero threads or workers become one, and pages gets half the workers: 4 workers give 2 page
// threads, 1 worker gives 1.
Listener::State::State(ListenerSettings settings, ListenerServices services)
    : settings(std::move(settings)), services(std::move(services)),
      io(static_cast<int>(std::max(1u, this->settings.threads))),
      acceptStrand(asio::make_strand(io)), acceptor(acceptStrand), retryTimer(acceptStrand),
      drainTimer(acceptStrand), workers(std::max(1u, this->settings.workers)),
      pages(std::max(1u, this->settings.workers / 2)) {}

void Listener::State::accept() {
    {
        std::lock_guard guard(mutex);
        if (stopping)
            return;
        // At the cap, new connections wait in the kernel's queue until one ends.
        if (active >= settings.maximumConnections) {
            acceptPaused = true;
            return;
        }
    }
    // Each connection gets its own strand, so its handlers never run at once, apart from the
    // accept strand.
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](beast::error_code error, Tcp::socket socket) {
                              self->onAccept(error, std::move(socket));
                          });
}

void Listener::State::onAccept(beast::error_code error, Tcp::socket socket) {
    if (error) {
        // operation_aborted is what closing the acceptor in beginStop() produces.
        if (error == asio::error::operation_aborted || isStopping())
            return;
        // Out of descriptors or a similar passing trouble: try again shortly rather than
        // spinning on an error that will not clear at once.
        retryTimer.expires_after(std::chrono::milliseconds(100));
        retryTimer.async_wait([self = shared_from_this()](beast::error_code waited) {
            if (!waited)
                self->accept();
        });
        return;
    }
    beast::error_code unknown;
    const auto remote = socket.remote_endpoint(unknown);
    // Every connection whose peer address cannot be read counts under the one key "?", and it is
    // never treated as proxied.
    std::string address = unknown ? std::string("?") : remote.address().to_string();
    // A trusted proxy's connections carry the requests of many clients: each counts for the
    // client of the request it carries once its head has named it, so that the cap below
    // holds per client behind the proxy, not for all of them together. The proxy itself is
    // held only to the connection cap.
    const bool proxied = !unknown && proxies.trusts(address);
    // One client address may hold only so many of the connection slots: past that, a new
    // connection from it is closed at once, and the slots stay free for everyone else.
    bool overCap = false;
    if (!proxied) {
        std::lock_guard guard(mutex);
        const auto found = perAddress.find(address);
        overCap = found != perAddress.end() && found->second >= settings.maximumPerAddress;
    }
    if (overCap) {
        beast::error_code ignored;
        socket.close(ignored);
        accept();
        return;
    }
    // The map keeps only a weak pointer, so registering the session does not keep it alive.
    auto session = std::make_shared<ConnectionSession>(shared_from_this(), std::move(socket),
                                                       address, proxied);
    {
        std::lock_guard guard(mutex);
        ++active;
        if (!proxied)
            ++perAddress[address];
        sessions.emplace(session.get(), session);
    }
    // begin() runs on the session's own strand, not on the accept strand.
    asio::post(session->executor(), [session] { session->begin(); });
    accept();
}

void Listener::State::sessionEnded(ConnectionSession* session, const std::string& counted) {
    bool resume = false;
    bool drained = false;
    {
        std::lock_guard guard(mutex);
        // A session that failed to register (never counted) is not in the map.
        if (sessions.erase(session) != 0) {
            --active;
            // An empty `counted` is a proxied connection that counts for no client, and it has no
            // perAddress entry to lower.
            if (const auto found = perAddress.find(counted);
                !counted.empty() && found != perAddress.end() && --found->second == 0)
                perAddress.erase(found);
        }
        // Resuming is posted to the accept strand, because this runs on the session's thread and
        // the acceptor belongs to that strand.
        resume = acceptPaused && !stopping;
        if (resume)
            acceptPaused = false;
        // When the last session ends during a stop, the drain timer is cancelled. Its handler then
        // sees an error and drops nothing, and the wait no longer lasts the full drain time.
        drained = stopping && active == 0;
    }
    if (resume)
        asio::post(acceptStrand, [self = shared_from_this()] { self->accept(); });
    if (drained)
        asio::post(acceptStrand, [self = shared_from_this()] { self->drainTimer.cancel(); });
}

// Example with a cap of 16: counted "a" and client "b", where "b" already holds 16. "a" is lowered
// and `counted` is cleared, and the result is false. When counted already equals client, nothing
// changes and the result is true.
bool Listener::State::countFor(std::string& counted, const std::string& client) {
    std::lock_guard guard(mutex);
    if (counted == client)
        return true;
    if (const auto found = perAddress.find(counted);
        !counted.empty() && found != perAddress.end() && --found->second == 0)
        perAddress.erase(found);
    counted.clear();
    if (client.empty())
        return true;
    if (const auto found = perAddress.find(client);
        found != perAddress.end() && found->second >= settings.maximumPerAddress)
        return false;
    ++perAddress[client];
    counted = client;
    return true;
}

void Listener::State::beginStop() {
    std::vector<std::shared_ptr<ConnectionSession>> open;
    {
        std::lock_guard guard(mutex);
        if (stopping)
            return;
        stopping = true;
        // Expired weak pointers belong to sessions already being destroyed and are skipped.
        for (const auto& [pointer, weak] : sessions) {
            if (auto session = weak.lock())
                open.push_back(std::move(session));
        }
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    // Posted after the lock is released, each to its session's own strand.
    for (const auto& session : open)
        asio::post(session->executor(), [session] { session->stopIfIdle(); });
    // With no sessions open there is nothing to drain, so no timer is armed.
    if (open.empty())
        return;
    drainTimer.expires_after(settings.drainTimeout);
    drainTimer.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error)
            return;
        std::vector<std::shared_ptr<ConnectionSession>> left;
        {
            std::lock_guard guard(self->mutex);
            for (const auto& [pointer, weak] : self->sessions) {
                if (auto session = weak.lock())
                    left.push_back(std::move(session));
            }
        }
        for (const auto& session : left)
            asio::post(session->executor(), [session] { session->dropNow(); });
    });
}

// The state is shared so that pending handlers, which hold it through shared_from_this(), keep it
// alive.
Listener::Listener(ListenerSettings settings, ListenerServices services)
    : state(std::make_shared<State>(std::move(settings), std::move(services))) {}

Listener::~Listener() {
    // Stops and then joins, so no thread or pool outlives the state it runs on.
    stop();
    wait();
}

bool Listener::start(std::string& error) {
    const auto& settings = state->settings;
    if (!settings.tlsCertificate.empty() || !settings.tlsKey.empty()) {
        // A certificate without a key, or a key without a certificate, is refused rather than
        // falling back to plain HTTP.
        if (settings.tlsCertificate.empty() || settings.tlsKey.empty()) {
            error = "HTTPS needs both a certificate and its private key";
            return false;
        }
        state->tls =
            makeTlsContext(settings.tlsCertificate, settings.tlsKey,
                           settings.tlsKeyIsOurs ? KeyOwner::Ours : KeyOwner::Given, error);
        if (!state->tls)
            return false;
    }
    std::vector<std::string> proxies;
    for (const std::string& proxy : settings.trustedProxies) {
        // Each proxy address is stored in canonical form, and the first invalid one aborts the
        // start.
        const auto address = TrustedProxies::canonical(proxy);
        if (!address) {
            error = "not an IP address for a trusted proxy: " + proxy;
            return false;
        }
        proxies.push_back(*address);
    }
    state->proxies = TrustedProxies(std::move(proxies));
    beast::error_code failure;
    const auto address = asio::ip::make_address(state->settings.address, failure);
    if (failure) {
        error = "not an IP address: " + state->settings.address;
        return false;
    }
    const Tcp::endpoint endpoint(address, state->settings.port);
    auto& acceptor = state->acceptor;
    // `||` stops at the first step that fails, and `failure` holds that step's error.
    if (acceptor.open(endpoint.protocol(), failure) ||
        acceptor.set_option(asio::socket_base::reuse_address(true), failure) ||
        acceptor.bind(endpoint, failure) ||
        acceptor.listen(asio::socket_base::max_listen_connections, failure)) {
        error = "cannot listen on " + state->settings.address + ":" +
                std::to_string(state->settings.port) + ": " + failure.message();
        return false;
    }
    // With port 0 the kernel picks a free port, which is read back here.
    state->boundPort = acceptor.local_endpoint().port();
    // Posted before the threads exist, so the first accept runs once io.run() begins.
    asio::post(state->acceptStrand, [self = state] { self->accept(); });
    for (unsigned thread = 0; thread < std::max(1u, state->settings.threads); ++thread)
        state->threads.emplace_back([self = state] { self->io.run(); });
    return true;
}

std::uint16_t Listener::port() const {
    return state->boundPort;
}

bool Listener::secure() const {
    return state->tls != nullptr;
}

void Listener::stop() {
    // Never started: nothing runs that could take the request.
    if (state->threads.empty() || stopRequested.exchange(true))
        return;
    asio::post(state->acceptStrand, [self = state] { self->beginStop(); });
}

void Listener::wait() {
    for (auto& thread : state->threads) {
        if (thread.joinable())
            thread.join();
    }
    // The pools are joined only after the io threads, so no connection can still post work to
    // them.
    state->workers.join();
    state->pages.join();
}
