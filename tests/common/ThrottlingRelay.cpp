/*
 * Runs the relay on one asio io_context driven by a single background thread. The test's thread
 * only reads counters and sets cuts in Shared, which is why those are atomics or guarded by
 * cutLock. acceptNext keeps one accept pending and gives each accepted socket a Connection that
 * owns the client socket, its own socket to the target and a pause timer. Client bytes go
 * readClient, held, passOn, a server write, a timed pause, then paused, which pulls more; server
 * bytes go readServer, a client write, readServer again. Handlers capture shared_from_this, so a
 * Connection lives while any of its operations is pending.
 */
#include "ThrottlingRelay.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

struct ThrottlingRelay::Shared {
    Shared(std::uint16_t targetPort, std::size_t bytesPerSecond)
        : target(asio::ip::address_v4::loopback(), targetPort),
          rate(std::max<std::size_t>(bytesPerSecond, 1)),
          // About twenty pieces a second: a steady stream rather than bursts.
          piece(std::max<std::size_t>(rate / 20, 1)) {}

    asio::io_context io;
    Tcp::acceptor acceptor{io};
    const Tcp::endpoint target;
    const std::size_t rate;
    const std::size_t piece;
    // Incremented when a connection starts and decremented once in endIfDone, after both sides
    // have ended.
    std::atomic<std::size_t> open = 0;
    std::atomic<std::size_t> accepted = 0;
    std::atomic<std::uint64_t> passedOn = 0;
    std::mutex cutLock;
    std::deque<std::uint64_t> cuts;
    // Only one such cut is pending at a time: cutAnswerAfter overwrites it, and it is cleared when
    // made.
    std::optional<std::uint64_t> answerCut;
    std::set<std::size_t> answerNumberCuts;
    std::size_t answers = 0; // the relay's thread only
    std::atomic<std::size_t> cutsMade = 0;

    // How many of `count` bytes may go on before the next cut.
    std::size_t allowed(std::size_t count) {
        std::lock_guard guard(cutLock);
        if (cuts.empty())
            return count;
        // Stops a write exactly at the next cut. With the front cut at 100, 90 bytes passed on and
        // 50 offered, only 10 go.
        return static_cast<std::size_t>(std::min<std::uint64_t>(count, cuts.front() - passedOn));
    }
    // Whether the count passed on has reached the next cut, which is then made.
    bool cutNow() {
        std::lock_guard guard(cutLock);
        // Cuts are kept in increasing order, so only the front one can be reached; each is popped
        // once, so it fires for one connection only.
        if (cuts.empty() || passedOn < cuts.front())
            return false;
        cuts.pop_front();
        ++cutsMade;
        return true;
    }
    // Whether an answer arriving now is to be cut off, which is then done. beginsAnswer: the
    // client sent since the server last did, so that these bytes begin an answer.
    bool cutAnswerNow(bool beginsAnswer) {
        std::lock_guard guard(cutLock);
        // Answers are numbered only when one begins, counted over every connection. erase returns
        // 1 only when that number was asked for, so each number cuts once.
        if (beginsAnswer && answerNumberCuts.erase(++answers) == 1) {
            ++cutsMade;
            return true;
        }
        if (!answerCut || passedOn < *answerCut)
            return false;
        answerCut.reset();
        ++cutsMade;
        return true;
    }
};

namespace {

// One client's connection and the relay's own to the server. Everything runs on the relay's
// one thread.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(ThrottlingRelay::Shared& shared, Tcp::socket accepted)
        : shared(shared), client(std::move(accepted)), server(shared.io), pause(shared.io) {}

    void start() {
        ++shared.open;
        ++shared.accepted;
        // If the target refuses, both sides count as ended at once, so endIfDone still closes the
        // client and decrements open.
        server.async_connect(shared.target, [self = shared_from_this()](auto error) {
            if (error) {
                self->clientEnded = self->serverEnded = true;
                self->endIfDone();
                return;
            }
            // Reading both ways starts only after the target connection exists, so nothing from
            // the client is held before there is a server to pass it to.
            self->readClient();
            self->readServer();
        });
    }

private:
    void readClient() {
        // Backpressure: with heldLimit bytes or more waiting, the client is not read. paused()
        // restarts reading once passOn has drained some.
        if (held.size() >= ThrottlingRelay::heldLimit) {
            readingClient = false;
            return;
        }
        readingClient = true;
        client.async_read_some(asio::buffer(fromClient),
                               [self = shared_from_this()](auto error, std::size_t count) {
                                   self->readingClient = false;
                                   if (error) {
                                       self->clientGone();
                                       return;
                                   }
                                   self->held.append(self->fromClient.data(), count);
                                   self->passOn();
                                   // Reading continues at once, so the client's writes finish well
                                   // before the throttled server side has the bytes.
                                   self->readClient();
                               });
    }

    // The sender is gone, and with it what had not reached the server yet.
    void clientGone() {
        clientEnded = true;
        held.clear();
        // While a write or pause is under way, cancelling the timer sends paused() the end, and it
        // shuts the server side. Shutting here instead could cut short a write still going out.
        if (passing)
            pause.cancel();
        else
            shutServerSide();
        endIfDone();
    }

    // The link dies: the client's connection ends at once, and the server's side as after a
    // client that went away.
    void cut() {
        boost::system::error_code ignored;
        // Lingering with a zero timeout makes close reset the connection, so the client sees the
        // link die rather than an orderly end.
        client.set_option(asio::socket_base::linger(true, 0), ignored);
        client.close(ignored);
        // From now on the server's bytes are read and dropped, so the server can still finish its
        // answer.
        clientWritable = false;
        clientGone();
    }

    // The next piece to the server, then a pause as long as the piece takes at the rate.
    void passOn() {
        // Only one piece is in flight per connection, which is what keeps outgoing unchanged until
        // its write ends.
        if (passing || held.empty() || clientEnded || serverEnded)
            return;
        passing = true;
        const std::size_t count = shared.allowed(std::min(held.size(), shared.piece));
        outgoing.assign(held, 0, count);
        held.erase(0, count);
        asio::async_write(server, asio::buffer(outgoing),
                          [self = shared_from_this()](auto error, std::size_t written) {
                              if (error) {
                                  self->passing = false;
                                  self->held.clear();
                                  return;
                              }
                              self->shared.passedOn += written;
                              self->clientSent = true;
                              // Checked after counting the bytes, so the cut falls right after the
                              // piece that reached it.
                              if (self->shared.cutNow()) {
                                  self->passing = false;
                                  self->cut();
                                  return;
                              }
                              // The pause lasts as long as the piece takes at the rate: a 50-byte
                              // piece at 1000 bytes a second waits 50,000 microseconds.
                              self->pause.expires_after(std::chrono::microseconds(
                                  written * 1'000'000 / self->shared.rate));
                              self->pause.async_wait([self](auto) { self->paused(); });
                          });
    }

    // Runs after every pause, including one cancelled by clientGone or serverGone; the flags set
    // there decide what follows.
    void paused() {
        passing = false;
        if (clientEnded) {
            shutServerSide();
            return;
        }
        // Restarts client reads that readClient stopped at heldLimit; passOn has since taken bytes
        // out of held.
        if (!readingClient)
            readClient();
        passOn();
    }

    void shutServerSide() {
        boost::system::error_code ignored;
        server.shutdown(Tcp::socket::shutdown_send, ignored);
    }

    void readServer() {
        server.async_read_some(
            asio::buffer(fromServer), [self = shared_from_this()](auto error, std::size_t count) {
                if (error) {
                    self->serverGone();
                    return;
                }
                // Reading and clearing clientSent together means only the first server read after
                // client data counts as the start of an answer.
                const bool beginsAnswer = std::exchange(self->clientSent, false);
                // The check comes before forwarding, so none of an answer that is cut reaches the
                // client.
                if (self->clientWritable && self->shared.cutAnswerNow(beginsAnswer))
                    self->cut();
                if (!self->clientWritable) {
                    self->readServer();
                    return;
                }
                // The next server read waits until this write ends, because the write uses
                // fromServer and a new read would overwrite it.
                asio::async_write(self->client, asio::buffer(self->fromServer.data(), count),
                                  [self](auto written, std::size_t) {
                                      // A client that went away still leaves the server's
                                      // answer to be read to its end.
                                      if (written)
                                          self->clientWritable = false;
                                      self->readServer();
                                  });
            });
    }

    // The client's side is shut for writing rather than closed, so the client reads the end of the
    // stream after all forwarded bytes.
    void serverGone() {
        serverEnded = true;
        held.clear();
        pause.cancel();
        boost::system::error_code ignored;
        client.shutdown(Tcp::socket::shutdown_send, ignored);
        endIfDone();
    }

    // open is decremented only once both directions have ended; ended keeps a second call from
    // decrementing it again.
    void endIfDone() {
        if (!clientEnded || !serverEnded || ended)
            return;
        ended = true;
        boost::system::error_code ignored;
        client.close(ignored);
        server.close(ignored);
        --shared.open;
    }

    ThrottlingRelay::Shared& shared;
    Tcp::socket client;
    Tcp::socket server;
    asio::steady_timer pause;
    std::array<char, 16 * 1024> fromClient{};
    std::array<char, 16 * 1024> fromServer{};
    std::string held;
    std::string outgoing;
    bool readingClient = false;
    bool passing = false;
    bool clientEnded = false;
    // The client has sent since the server last did: what the server sends next begins an
    // answer.
    bool clientSent = false;
    bool serverEnded = false;
    bool clientWritable = true;
    bool ended = false;
};

void acceptNext(ThrottlingRelay::Shared& shared) {
    shared.acceptor.async_accept([&shared](auto error, Tcp::socket socket) {
        // An aborted accept means the io_context or acceptor is being shut down, so no new accept
        // is queued. Other errors just skip that socket.
        if (error == asio::error::operation_aborted)
            return;
        if (!error)
            std::make_shared<Connection>(shared, std::move(socket))->start();
        acceptNext(shared);
    });
}

} // namespace

// Each setup step runs only if the ones before it succeeded, so any failure leaves listeningPort
// at 0 and no accept pending.
ThrottlingRelay::ThrottlingRelay(std::uint16_t targetPort, std::size_t bytesPerSecond)
    : shared(std::make_shared<Shared>(targetPort, bytesPerSecond)) {
    // Port 0 tells the test that the relay could not listen.
    const Tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    boost::system::error_code error;
    shared->acceptor.open(local.protocol(), error);
    if (!error)
        shared->acceptor.bind(local, error);
    if (!error)
        shared->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error)
        listeningPort = shared->acceptor.local_endpoint(error).port();
    if (!error)
        acceptNext(*shared);
    // The thread holds its own reference to Shared, so the io_context outlives any handler it
    // still runs.
    runner = std::thread([shared = shared] { shared->io.run(); });
}

ThrottlingRelay::~ThrottlingRelay() {
    // Stopping first makes run() return even with accepts and connections pending, so join cannot
    // hang.
    shared->io.stop();
    runner.join();
}

std::string ThrottlingRelay::address() const {
    return "127.0.0.1:" + std::to_string(listeningPort);
}

std::size_t ThrottlingRelay::acceptedConnections() const {
    return shared->accepted;
}

std::size_t ThrottlingRelay::openConnections() const {
    return shared->open;
}

std::uint64_t ThrottlingRelay::bytesPassedOn() const {
    return shared->passedOn;
}

// Replaces any cuts still pending; the counts are compared with bytesPassedOn, so they are totals
// over every connection.
void ThrottlingRelay::cutAt(std::vector<std::uint64_t> counts) {
    std::lock_guard guard(shared->cutLock);
    shared->cuts.assign(counts.begin(), counts.end());
}

void ThrottlingRelay::cutAnswerAfter(std::uint64_t count) {
    std::lock_guard guard(shared->cutLock);
    shared->answerCut = count;
}

std::size_t ThrottlingRelay::cutsMade() const {
    return shared->cutsMade;
}

// A set, so asking twice for the same number still gives one cut.
void ThrottlingRelay::cutInPlaceOfAnswer(std::size_t number) {
    std::lock_guard guard(shared->cutLock);
    shared->answerNumberCuts.insert(number);
}
