/*
 * Runs a blocking HTTPS server on one thread that serves a single connection at a time. For each
 * connection it accepts, does the TLS handshake, records the SNI name, reads one request with
 * Beast, records its head and body, answers 200 with the configured body, and closes. The recorded
 * names, heads and bodies and the stop flag live in Shared under its mutex, which the thread
 * reaches through its own copy of the shared_ptr. The destructor sets stopping, shuts down the
 * listener and the socket being served so that blocked calls return, then joins.
 */
#include "LoopbackTlsServer.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <openssl/ssl.h>
#include <sstream>
#include <sys/socket.h>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beastHttp = boost::beast::http;
using Tcp = asio::ip::tcp;

struct LoopbackTlsServer::Shared {
    asio::io_context context;
    ssl::context tls{ssl::context::tls_server};
    Tcp::acceptor listener{context};
    std::string body;
    Reading reading = Reading::Requests;
    mutable std::mutex mutex;
    std::condition_variable stopped;
    bool stopping = false;
    int current = -1; // the socket being served, shut down to stop
    std::vector<std::string> names;
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
};

LoopbackTlsServer::LoopbackTlsServer(std::string certificatePem, std::string keyPem,
                                     std::string body, Reading reading)
    : shared(std::make_shared<Shared>()) {
    shared->body = std::move(body);
    shared->reading = reading;
    // These overloads throw on bad PEM, so a wrong certificate or key fails the constructor before
    // the thread starts.
    shared->tls.use_certificate_chain(asio::buffer(certificatePem));
    shared->tls.use_private_key(asio::buffer(keyPem), ssl::context::pem);
    // Port 0 lets the system pick a free port, which local_endpoint reads back below.
    const Tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    shared->listener.open(local.protocol());
    shared->listener.bind(local);
    if (reading == Reading::Nothing) {
        // Set before listening, so that the window the connection offers is small from the
        // start; accepted sockets inherit it.
        shared->listener.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    shared->listener.listen();
    listeningPort = shared->listener.local_endpoint().port();
    acceptor = std::thread([shared = shared] {
        for (;;) {
            boost::system::error_code error;
            Tcp::socket socket(shared->context);
            shared->listener.accept(socket, error);
            {
                const std::lock_guard lock(shared->mutex);
                // Checked before the error, because the destructor's shutdown makes accept fail,
                // and that must end the thread rather than loop.
                if (shared->stopping)
                    return;
                if (error)
                    continue;
                // Published under the mutex so the destructor can shut this socket down
                // mid-handshake or mid-read. It is reset to -1 under the same lock before the
                // socket closes, so a reused descriptor number is never shut down.
                shared->current = socket.native_handle();
            }
            ssl::stream<Tcp::socket&> stream(socket, shared->tls);
            stream.handshake(ssl::stream_base::server, error);
            if (!error) {
                const char* name =
                    SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
                {
                    std::unique_lock lock(shared->mutex);
                    shared->names.emplace_back(name != nullptr ? name : "");
                    if (shared->reading == Reading::Nothing) {
                        // In Nothing mode the thread parks here until the server stops, and it
                        // accepts no further connections; the socket closes as it goes out of
                        // scope.
                        shared->stopped.wait(lock, [&] { return shared->stopping; });
                        return;
                    }
                }
                boost::beast::flat_buffer buffer;
                beastHttp::request_parser<beastHttp::string_body> parser;
                // Lifts Beast's default body limit so that large uploads are read whole instead of
                // failing the read.
                parser.body_limit(std::numeric_limits<std::uint64_t>::max());
                // On a read error, such as a client closing part-way, nothing is recorded and no
                // answer is sent; the connection is simply closed.
                beastHttp::read(stream, buffer, parser, error);
                if (!error) {
                    std::ostringstream head;
                    head << parser.get().base();
                    {
                        const std::lock_guard lock(shared->mutex);
                        shared->heads.push_back(head.str());
                        shared->bodies.push_back(parser.get().body());
                    }
                    // Beast encodes HTTP/1.1 as 11. prepare_payload then sets Content-Length from
                    // the body.
                    beastHttp::response<beastHttp::string_body> answer(beastHttp::status::ok, 11);
                    answer.set(beastHttp::field::content_type, "text/plain");
                    answer.body() = shared->body;
                    answer.prepare_payload();
                    beastHttp::write(stream, answer, error);
                }
            }
            const std::lock_guard lock(shared->mutex);
            shared->current = -1;
            socket.close(error);
        }
    });
}

LoopbackTlsServer::~LoopbackTlsServer() {
    {
        const std::lock_guard lock(shared->mutex);
        shared->stopping = true;
        // Shutting the sockets down ends a blocked accept, handshake or read at once.
        ::shutdown(shared->listener.native_handle(), SHUT_RDWR);
        if (shared->current >= 0)
            ::shutdown(shared->current, SHUT_RDWR);
        shared->stopped.notify_all();
    }
    acceptor.join();
}

std::vector<std::string> LoopbackTlsServer::serverNames() const {
    const std::lock_guard lock(shared->mutex);
    return shared->names;
}

std::vector<std::string> LoopbackTlsServer::requestHeads() const {
    const std::lock_guard lock(shared->mutex);
    return shared->heads;
}

std::vector<std::string> LoopbackTlsServer::requestBodies() const {
    const std::lock_guard lock(shared->mutex);
    return shared->bodies;
}
