#pragma once

#include "Listener.h"
#include "TrustedProxies.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class ConnectionSession;

// What the listener's threads and its connections share.
struct Listener::State : std::enable_shared_from_this<State> {
    State(ListenerSettings settings, ListenerServices services);

    void accept();
    void onAccept(boost::beast::error_code error, boost::asio::ip::tcp::socket socket);
    // counted: the address the session's connection counts for, or empty for none.
    void sessionEnded(ConnectionSession* session, const std::string& counted);
    // Moves a connection's count from the address it counts for (counted, may be empty) to
    // client's (or to none when client is empty). False, counting it for none, when client
    // already holds as many connections as one address may.
    bool countFor(std::string& counted, const std::string& client);
    void beginStop();
    bool isStopping() {
        std::lock_guard guard(mutex);
        return stopping;
    }

    ListenerSettings settings;
    ListenerServices services;
    // Set when the listener serves HTTPS; read by every connection, changed by none.
    std::unique_ptr<boost::asio::ssl::context> tls;
    boost::asio::io_context io;
    boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    boost::asio::steady_timer drainTimer;
    boost::asio::thread_pool workers;
    // The web requests that read (pages, photos), apart from the workers: those may all be
    // waiting for a password hash, and a page must not wait behind them.
    boost::asio::thread_pool pages;
    std::vector<std::thread> threads;
    std::uint16_t boundPort = 0;
    // Set by start(), before any connection; read only after.
    TrustedProxies proxies;

    std::mutex mutex;
    std::size_t active = 0;
    bool acceptPaused = false;
    bool stopping = false;
    std::unordered_map<ConnectionSession*, std::weak_ptr<ConnectionSession>> sessions;
    // Open connections per client address. A trusted proxy's connection counts for the client
    // of the request it carries, and between requests for no one.
    std::unordered_map<std::string, std::size_t> perAddress;
};
