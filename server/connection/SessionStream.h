#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <optional>
#include <utility>

// A connection's bytes: plain TCP, or TLS over it when the listener serves HTTPS. Either way
// the deadline of every step is the TCP stream's, so that the handshake and every record read
// or written count against the same time-outs as plain bytes do. Reads and writes pick the
// layer at run time, so that one connection class serves both.
class SessionStream final {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;

    // With `tls`, which must outlive the stream, the connection speaks TLS.
    SessionStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
        : plain(std::move(socket)) {
        if (tls)
            secure.emplace(plain, *tls);
    }
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    executor_type get_executor() { return plain.get_executor(); }
    // The TCP layer: its deadline, its socket, and raw reads of bytes that are dropped.
    boost::beast::tcp_stream& tcp() { return plain; }
    bool isSecure() const { return secure.has_value(); }

    template <class Handler> void async_handshake(Handler&& handler) {
        secure->async_handshake(boost::asio::ssl::stream_base::server,
                                std::forward<Handler>(handler));
    }
    // Sends the TLS close_notify and waits for the client's.
    template <class Handler> void async_shutdown(Handler&& handler) {
        secure->async_shutdown(std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        if (secure)
            secure->async_read_some(buffers, std::forward<Handler>(handler));
        else
            plain.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        if (secure)
            secure->async_write_some(buffers, std::forward<Handler>(handler));
        else
            plain.async_write_some(buffers, std::forward<Handler>(handler));
    }

private:
    // Declared first: the TLS layer refers to it and must go before it.
    boost::beast::tcp_stream plain;
    std::optional<boost::beast::ssl_stream<boost::beast::tcp_stream&>> secure;
};
