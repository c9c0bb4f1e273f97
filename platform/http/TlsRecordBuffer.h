#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace http {

// Where a TLS connection's records go while a request is sent: into memory, so that many of
// them leave in one write of the caller's instead of one system call each.
//
// Asio's TLS stream hands every record of at most 16 KiB through a pair of memory buffers and a
// turn of the event loop of its own, with a write, a timer update and two waits each. Attached
// here, OpenSSL writes each record once, into this buffer, and the caller sends the block as it
// would plain bytes. Only the writing side moves, and only until the answer is read: then
// whatever OpenSSL writes by itself (an alert, a key update) goes out through Asio again.
class TlsRecordBuffer final {
public:
    TlsRecordBuffer() = default;
    ~TlsRecordBuffer();

    TlsRecordBuffer(const TlsRecordBuffer&) = delete;
    TlsRecordBuffer& operator=(const TlsRecordBuffer&) = delete;

    // Makes `ssl` write its records here until detach; call it once the handshake has ended
    // and everything it wrote has gone out. The buffer must outlive `ssl`. false when OpenSSL
    // could not take the buffer (no memory); `ssl` then writes where it did before.
    bool attach(SSL* ssl, std::size_t blockSize);
    // Gives `ssl` back the write side it had before attach; records not yet consumed are
    // dropped. Does nothing when not attached.
    void detach();

    // Seals the start of `bytes` into records until the buffer holds a block of blockSize or
    // more, or `bytes` ends. Returns how many of the bytes were taken (at least one when any
    // were given), or nothing when OpenSSL failed.
    std::optional<std::size_t> seal(std::span<const std::byte> bytes);

    // The records sealed and not yet consumed, in order.
    std::span<const std::byte> records() const;
    // Drops the first `count` bytes of records(), once they have been sent.
    void consume(std::size_t count);
    bool empty() const { return sent == block.size(); }

private:
    static int onWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);

    SSL* ssl = nullptr;
    // The write side `ssl` had before attach, held for detach.
    BIO* original = nullptr;
    std::size_t blockSize = 0;
    std::vector<std::byte> block;
    std::size_t sent = 0;
};

} // namespace http
