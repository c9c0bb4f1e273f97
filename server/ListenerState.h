#pragma once

#include "Listener.h"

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
    void sessionEnded(ConnectionSession* session, const std::string& address);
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

    std::mutex mutex;
    std::size_t active = 0;
    bool acceptPaused = false;
    bool stopping = false;
    std::unordered_map<ConnectionSession*, std::weak_ptr<ConnectionSession>> sessions;
    // Open connections per client address.
    std::unordered_map<std::string, std::size_t> perAddress;
};
