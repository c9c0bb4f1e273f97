#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A real HTTPS server on a free loopback port (IPv4), for tests of the client side's TLS: it
// serves the certificate and key it is given (PEM), reads one request per connection and
// answers it with status 200 and `body`. It records the name each client asked for (SNI) and
// every request. Qt-free.
class LoopbackTlsServer final {
public:
    enum class Reading {
        Requests,
        // Reads nothing after the handshake, with a small receive buffer, so that a client's
        // writes soon find the connection full.
        Nothing,
    };

    LoopbackTlsServer(std::string certificatePem, std::string keyPem,
                      std::string body = "statusCode=0\r\n", Reading reading = Reading::Requests);
    ~LoopbackTlsServer();

    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    std::uint16_t port() const { return listeningPort; }

    // Handshakes finished, with the server name each client sent ("" when none).
    std::vector<std::string> serverNames() const;
    // The heads of the requests answered so far.
    std::vector<std::string> requestHeads() const;
    // Their bodies, in the same order.
    std::vector<std::string> requestBodies() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
    std::uint16_t listeningPort = 0;
    std::thread acceptor;
};
