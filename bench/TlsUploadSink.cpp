// lumivista-tls-upload-sink: the receiving end of the TLS upload benchmark.
//
//     lumivista-tls-upload-sink AUTHORITY_FILE
//
// Makes an authority and a certificate it signs for localhost and 127.0.0.1, writes the
// authority to AUTHORITY_FILE for the clients, listens on a free port of 127.0.0.1 and prints
// "PORT <n>". Each connection's one request is read through TLS to its end (chunked or with a
// length), its body dropped, and answered "statusCode=0". Runs until killed. Every byte goes
// through OpenSSL and Beast's parser and nothing more, so that both clients meet the same sink.

#include "TestCertificates.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beastHttp = boost::beast::http;
using Tcp = asio::ip::tcp;

namespace {

void serve(Tcp::socket& socket, ssl::context& tls) {
    boost::system::error_code error;
    ssl::stream<Tcp::socket&> stream(socket, tls);
    stream.handshake(ssl::stream_base::server, error);
    if (error)
        return;
    boost::beast::flat_buffer input;
    beastHttp::request_parser<beastHttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::vector<char> scratch(1024 * 1024);
    beastHttp::read_header(stream, input, parser, error);
    while (!error && !parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        beastHttp::read(stream, input, parser, error);
        if (error == beastHttp::error::need_buffer)
            error = {};
    }
    if (error)
        return;
    constexpr std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n"
        "Connection: close\r\n\r\nstatusCode=0\r\n";
    asio::write(stream, asio::buffer(answer), error);
    stream.shutdown(error);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: lumivista-tls-upload-sink AUTHORITY_FILE\n";
        return 2;
    }
    try {
        const TestCertificate authority = makeTestAuthority("Lumivista Bench CA");
        const TestCertificate leaf = makeTestLeaf(authority, {});
        std::ofstream(argv[1]) << authority.certificatePem;

        asio::io_context context;
        ssl::context tls(ssl::context::tls_server);
        tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
        tls.use_certificate_chain(asio::buffer(leaf.certificatePem));
        tls.use_private_key(asio::buffer(leaf.keyPem), ssl::context::pem);
        Tcp::acceptor listener(context, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::cout << "PORT " << listener.local_endpoint().port() << std::endl;
        for (;;) {
            Tcp::socket socket(context);
            listener.accept(socket);
            serve(socket, tls);
        }
    } catch (const std::exception& error) {
        std::cerr << "lumivista-tls-upload-sink: " << error.what() << "\n";
        return 1;
    }
}
