#include "TlsRecordBuffer.h"

#include <algorithm>
#include <climits>
#include <new>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace http {

namespace {

// The room past a block for the record that crosses its end: 16 KiB of data plus the record's
// header, padding and tag (RFC 8446 section 5.2), with a margin.
constexpr std::size_t recordRoom = 16 * 1024 + 1024;

long onControl(BIO*, int command, long, void*) {
    // OpenSSL flushes its write side after the messages it sends by itself; every record is
    // already here, for the caller to send.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int onCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

} // namespace

int TlsRecordBuffer::onWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    auto* buffer = static_cast<TlsRecordBuffer*>(BIO_get_data(bio));
    try {
        const auto* bytes = reinterpret_cast<const std::byte*>(data);
        buffer->block.insert(buffer->block.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    *written = size;
    return 1;
}

bool TlsRecordBuffer::attach(SSL* connection, std::size_t size) {
    // One method for every connection, made on first use; the lock of a function's static
    // makes that safe from any thread.
    static BIO_METHOD* const method = []() -> BIO_METHOD* {
        const int index = BIO_get_new_index();
        if (index == -1)
            return nullptr;
        BIO_METHOD* made = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "lumivista TLS records");
        if (made != nullptr &&
            (BIO_meth_set_write_ex(made, &TlsRecordBuffer::onWrite) != 1 ||
             BIO_meth_set_ctrl(made, onControl) != 1 || BIO_meth_set_create(made, onCreate) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return made;
    }();
    if (method == nullptr || ssl != nullptr)
        return false;
    try {
        block.reserve(size + recordRoom);
    } catch (const std::bad_alloc&) {
        return false;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr)
        return false;
    BIO_set_data(bio, this);
    // The connection owns the buffer's BIO from here on, and gives up its hold on the one it
    // wrote to before; that one is kept here for detach.
    original = SSL_get_wbio(connection);
    if (original != nullptr && BIO_up_ref(original) != 1) {
        BIO_free(bio);
        original = nullptr;
        return false;
    }
    SSL_set0_wbio(connection, bio);
    // Asio lets OpenSSL free its record buffer after every record; kept, it is not allocated
    // again for each of them.
    SSL_clear_mode(connection, SSL_MODE_RELEASE_BUFFERS);
    ssl = connection;
    blockSize = size;
    return true;
}

TlsRecordBuffer::~TlsRecordBuffer() {
    // Never detached: the connection is gone, and with it its hold on the original BIO.
    if (original != nullptr)
        BIO_free(original);
}

void TlsRecordBuffer::detach() {
    if (ssl == nullptr)
        return;
    // The hold taken in attach passes back to the connection, which frees this buffer's BIO.
    SSL_set0_wbio(ssl, original);
    original = nullptr;
    ssl = nullptr;
    block.clear();
    sent = 0;
}

std::optional<std::size_t> TlsRecordBuffer::seal(std::span<const std::byte> bytes) {
    if (ssl == nullptr)
        return std::nullopt;
    if (sent == block.size()) {
        block.clear();
        sent = 0;
    }
    std::size_t taken = 0;
    while (taken < bytes.size() && block.size() < blockSize) {
        // With partial writes on (as Asio sets them), each call seals one record.
        const std::size_t wanted = std::min<std::size_t>(bytes.size() - taken, INT_MAX);
        std::size_t written = 0;
        if (SSL_write_ex(ssl, bytes.data() + taken, wanted, &written) != 1) {
            // The stream's next operation must not find this failure in the thread's queue.
            ERR_clear_error();
            return std::nullopt;
        }
        taken += written;
    }
    return taken;
}

std::span<const std::byte> TlsRecordBuffer::records() const {
    return std::span(block).subspan(sent);
}

void TlsRecordBuffer::consume(std::size_t count) {
    sent += std::min(count, block.size() - sent);
}

} // namespace http
