/*
 * Runs the whole service inside the test process and offers raw-socket helpers for talking to it.
 * The constructor makes a data folder inside a temporary folder, then start opens the record
 * store, byte store and partial uploads, wraps them in credentials and a gallery, and starts a
 * listener. The listener's log callback appends to a mutex-guarded list of lines that
 * waitForLogLines waits on. restart tears these down, listener first, and calls start again on the
 * port it had. exchangeRaw sends bytes over a loopback connection, and answerBody and answerStatus
 * split the reply.
 */
#include "ServerTestSupport.h"

#include "SocketReading.h"

#include <arpa/inet.h>
#include <ctime>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

TestService::TestService() : TestService(Config{}) {}

TestService::TestService(Config config)
    : config(std::move(config)), dataFolder(folder.path() / "data") {
    fs::create_directory(dataFolder);
    // Port 0 lets the listener pick a free port; restart later reuses whatever port it was given.
    start(0);
}

void TestService::start(std::uint16_t port) {
    std::string error;
    recordStore = SqliteRecordStore::open(dataFolder / "records.sqlite", error);
    partialUploads = std::make_unique<PartialUploads>();
    // A failed open is recorded with ADD_FAILURE and start carries on, so the test reports the
    // error text; a configured clock also sets the time PartialUploads opens at.
    if (!recordStore || !byteStore.open(dataFolder, error) ||
        !partialUploads->open(dataFolder, config.now ? config.now() : std::time(nullptr), error))
        ADD_FAILURE() << error;
    // The fallback hasher member is declared before accounts, so it is destroyed after the
    // Credentials that refers to it.
    accounts = std::make_unique<Credentials>(*recordStore, config.hasher ? *config.hasher : hasher);
    galleryView =
        std::make_unique<StorageGallery>(*recordStore, byteStore, *accounts, config.makeThumbnail);

    ListenerSettings settings;
    settings.port = port;
    settings.basePath = config.basePath;
    settings.headerTimeout = config.headerTimeout;
    settings.progressTimeout = config.progressTimeout;
    settings.drainTimeout = config.drainTimeout;
    if (config.adjust)
        config.adjust(settings);
    ExchangeSettings exchange;
    exchange.maximumUpload = config.maximumUpload;
    exchange.freeSpaceReserve = config.keepFree;
    exchange.now = config.now;
    exchange.makeThumbnail = config.makeThumbnail;
    ListenerServices services{
        *accounts, *recordStore, byteStore, exchange, config.web, [this](const std::string& line) {
            // Each line is appended under the mutex and every waiter is woken, so waitForLogLines
            // rechecks its count after each line.
            std::lock_guard guard(mutex);
            lines.push_back(line);
            logged.notify_all();
        }};
    services.partial = partialUploads.get();
    listener = std::make_unique<Listener>(settings, std::move(services));
    if (!listener->start(error))
        ADD_FAILURE() << error;
}

void TestService::restart() {
    // The port is read before the listener is destroyed, because it is only known to the running
    // listener.
    const std::uint16_t port = listener->port();
    // The listener goes first so no request reaches the stores while they close, and the objects
    // built on the record store go before the store itself.
    listener.reset();
    galleryView.reset();
    accounts.reset();
    partialUploads.reset();
    recordStore.reset();
    start(port);
}

TestService::~TestService() {
    // Members are destroyed in reverse order, which would destroy mutex, logged and lines before
    // the listener whose log callback still uses them.
    listener.reset();
}

std::vector<std::string> TestService::logLines() const {
    std::lock_guard guard(mutex);
    return lines;
}

bool TestService::waitForLogLines(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock guard(mutex);
    // Returns false when the bound passes with fewer than count lines.
    return logged.wait_for(guard, bound, [&] { return lines.size() >= count; });
}

namespace {

std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ignored;
    // The error is swallowed, so a missing folder gives an empty list.
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        files.push_back(entry.path());
    return files;
}

} // namespace

std::vector<fs::path> TestService::photoFiles() const {
    return filesIn(dataFolder / "photos");
}

std::vector<fs::path> TestService::incomingFiles() const {
    return filesIn(dataFolder / "incoming");
}

std::vector<fs::path> TestService::outsideData() const {
    std::vector<fs::path> outside;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
        // A path outside the data folder becomes relative with a leading "..": root/x gives "../x"
        // and is kept, while root/data/photos gives "photos" and is skipped.
        const auto relative = entry.path().lexically_relative(dataFolder);
        if (relative.empty() || *relative.begin() == "..")
            if (entry.path() != dataFolder)
                outside.push_back(entry.path());
    }
    return outside;
}

std::string exchangeRaw(std::uint16_t port, const std::string& request, bool halfClose,
                        std::chrono::milliseconds bound) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection returns an empty answer.
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return {};
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error instead of SIGPIPE; on any
        // error, sending stops and whatever the service answered is still read.
        const ssize_t count =
            ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (count <= 0)
            break;
        sent += static_cast<std::size_t>(count);
    }
    if (halfClose)
        ::shutdown(socket, SHUT_WR);
    // At most 1 MiB (1 << 20 bytes) is read.
    std::string answer = receiveFromSocket(socket, std::size_t{1} << 20, bound);
    ::close(socket);
    return answer;
}

std::string answerBody(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    // Skips the four bytes of the blank line: "HTTP/1.1 200 OK\r\n\r\nhi" gives "hi".
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

unsigned answerStatus(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12)
        return 0;
    // The prefix is 9 characters and the code the next 3, so "HTTP/1.1 404 Not Found" gives 404;
    // 12 is the shortest answer that holds them.
    return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}
