/*
 * Drives CResumableUpload against a peer on a raw socket whose every answer a test scripts. The
 * tests check the headers and checksums sent, the handling of malformed or unfriendly answers,
 * what a probe reports, files that change or are not regular, cancellation, and how refusals
 * affect the stored account. ScriptedPeer serves one connection at a time on its own thread: it
 * reads a head and its Content-Length body, records the request under a lock, then sends the
 * script's bytes and closes. A test builds an upload with makeUpload, starts it with Recorder as
 * listener, waits for OnUploadFinished and cancels before reading Result.
 */
#include "CResumableUpload.h"
#include "Crc32c.h"
#include "LoopbackHttpServer.h"
#include "SettingsStore.h"
#include "TemporaryFolder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The longest any wait here blocks. It is twice the upload's 30-second timeouts, so the upload
// gives up before the test does.
constexpr std::chrono::milliseconds bound = 60s;
// Files of piece + 100 bytes need two PATCH requests, one full piece and then 100 bytes.
constexpr std::uint64_t piece = CResumableUpload::pieceSize;

// One request as the scripted peer read it.
struct Seen {
    std::string method;
    std::string target;
    std::string head;
    std::string body;

    // Both the head and the name are lowered, so the match ignores case. The search includes the
    // preceding CRLF and the ": " so that the request line and names that end in the wanted name
    // never match. Only the first occurrence is returned. For example, a head "PATCH /x
    // HTTP/1.1\r\nUpload-Offset: 0\r\n" gives "0" for "upload-offset". The value runs to the next
    // CRLF, which the last header line also has, because serve keeps it.
    std::optional<std::string> header(std::string_view name) const {
        std::string lowerHead = head;
        for (char& character : lowerHead)
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        std::string wanted = "\r\n";
        for (const char character : name)
            wanted += static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        wanted += ": ";
        const std::size_t at = lowerHead.find(wanted);
        if (at == std::string::npos)
            return std::nullopt;
        const std::size_t start = at + wanted.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// A peer on a free loopback port that reads each request whole (one per connection) and
// answers with whatever the test's script gives for it: the raw bytes of an answer.
class ScriptedPeer final {
public:
    using Script = std::function<std::string(const Seen& request, std::size_t index)>;

    // A request of `stallMethod` is never read past its head nor answered, and the socket's
    // buffers are kept small, so that its sender's writes stall.
    explicit ScriptedPeer(Script script, std::string stallMethod = {})
        : script(std::move(script)), stallMethod(std::move(stallMethod)) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer is set on the listener before listen, so accepted connections start with the
        // small size.
        if (!this->stallMethod.empty()) {
            const int small = 4096;
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        // Port 0 from the zeroed address lets the system pick a free port, which getsockname then
        // reads back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "the peer cannot listen";
        listeningPort = ntohs(address.sin_port);
        // The thread starts last, once the socket and the port are ready.
        runner = std::thread([this] { run(); });
    }

    // readable wakes every 50 ms to check `stopping`, so the join waits at most about one poll.
    // The listener is closed only after the join, so run never polls a closed socket.
    ~ScriptedPeer() {
        stopping = true;
        runner.join();
        ::close(listener);
    }

    std::uint16_t port() const { return listeningPort; }

    std::vector<Seen> requests() const {
        std::lock_guard guard(mutex);
        return seen;
    }

    bool stalledOnce() const {
        std::lock_guard guard(mutex);
        return stalled;
    }

private:
    // Returns false only once stopping is set. Timeouts and poll errors simply poll again.
    bool readable(int socket) const {
        pollfd poller{socket, POLLIN, 0};
        while (!stopping) {
            if (::poll(&poller, 1, 50) > 0)
                return true;
        }
        return false;
    }

    // Requests are served strictly one after another. Another client waits in the backlog of 16
    // until the current connection is closed.
    void run() {
        while (!stopping) {
            if (!readable(listener))
                return;
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            serve(connection);
            ::close(connection);
        }
    }

    // Reads until the head and exactly Content-Length body bytes are in. A head that ends at
    // offset 100 with Content-Length 5 needs 109 bytes, because the terminating blank line takes 4
    // of them. Without a Content-Length header, the body counts as empty.
    void serve(int connection) {
        std::string received;
        char buffer[64 * 1024];
        std::size_t headEnd = std::string::npos;
        std::size_t length = 0;
        while (true) {
            if (headEnd != std::string::npos && received.size() >= headEnd + 4 + length)
                break;
            // The connection closing, or the peer stopping, before the request is whole ends the
            // request without recording or answering it.
            if (!readable(connection))
                return;
            const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(count));
            if (headEnd == std::string::npos &&
                (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
                Seen head;
                head.head = received.substr(0, headEnd + 2);
                length = std::stoull(head.header("Content-Length").value_or("0"));
                // A stalled request is marked under the lock, then left unread and unanswered
                // until the peer stops. The bytes in flight fill the small buffers and the sender
                // blocks.
                if (!stallMethod.empty() && head.head.rfind(stallMethod + " ", 0) == 0) {
                    {
                        std::lock_guard guard(mutex);
                        stalled = true;
                    }
                    while (!stopping)
                        readable(listener);
                    return;
                }
            }
        }
        // The head keeps the CRLF of its last header line for header(). Bytes after the body are
        // dropped.
        Seen request;
        request.head = received.substr(0, headEnd + 2);
        request.body = received.substr(headEnd + 4, length);
        // Splits the request line "METHOD target HTTP/1.1" at its first two spaces.
        const std::size_t space = request.head.find(' ');
        request.method = request.head.substr(0, space);
        request.target =
            request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
        // The index is taken under the same lock as the push, so it equals the request's position
        // in requests().
        std::size_t index = 0;
        {
            std::lock_guard guard(mutex);
            index = seen.size();
            seen.push_back(request);
        }
        // The script runs without the lock held, so it may call requests() itself. An empty answer
        // sends nothing and closes, which the tests use for "no answer".
        const std::string answer = script(request, index);
        for (std::size_t sent = 0; sent < answer.size();) {
            // MSG_NOSIGNAL makes a client that already closed give an error instead of a SIGPIPE
            // that would end the test process.
            const ssize_t count =
                ::send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (count <= 0)
                break;
            sent += static_cast<std::size_t>(count);
        }
    }

    Script script;
    const std::string stallMethod;
    // Guarded by `mutex`. `stopping` is atomic instead, because the runner reads it without the
    // lock.
    bool stalled = false;
    int listener = -1;
    std::uint16_t listeningPort = 0;
    std::atomic<bool> stopping = false;
    mutable std::mutex mutex;
    std::vector<Seen> seen;
    std::thread runner;
};

// Keeps a log of the upload's callbacks and wakes waiters when the upload finishes; progress
// reports are ignored. Wide texts are narrowed one code unit at a time, so only ASCII comes
// through unchanged.
class Recorder final : public CResumableUploadListener {
public:
    void OnUploadCreated(const std::string& url) override { add("created " + url); }
    void OnPieceSent(std::uint64_t offset, std::uint64_t) override {
        add("piece " + std::to_string(offset));
    }
    void OnUploadProgress(const std::string&, std::int32_t) override {}
    void OnUploadGone() override { add("gone"); }
    void OnFileNotSent(const std::string&, const std::u16string& reason) override {
        add("notsent " + std::string(reason.begin(), reason.end()));
    }
    void OnUploadFinished(std::int32_t code, const std::u16string& text) override {
        std::lock_guard guard(mutex);
        status = code;
        errorText = std::string(text.begin(), text.end());
        changed.notify_all();
    }

    // True once a status arrives within `bound`. Status stays set, so tests that run several
    // uploads reset it between runs.
    bool waitForFinish() {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, bound, [&] { return status.has_value(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int32_t> status;
    std::string errorText;
    std::vector<std::string> log;

private:
    void add(std::string line) {
        std::lock_guard guard(mutex);
        log.push_back(std::move(line));
    }
};

// Every answer announces Tus-Resumable 1.0.0, a Content-Length and Connection: close, which
// matches the peer's one request per connection. Content-Type is added only when there is a body.
std::string answer(const std::string& statusLine, const std::vector<std::string>& headers = {},
                   const std::string& body = {}) {
    std::string text = "HTTP/1.1 " + statusLine + "\r\nTus-Resumable: 1.0.0\r\n";
    for (const std::string& header : headers)
        text += header + "\r\n";
    if (!body.empty())
        text += "Content-Type: text/plain; charset=utf-8\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

const std::string offerAnswer =
    answer("204 No Content", {"Tus-Version: 1.0.0", "Tus-Extension: creation,checksum,termination",
                              "Tus-Checksum-Algorithm: sha1,sha256", "Tus-Max-Size: 1073741824"});

// Asks for sha256 checksums, which the checksum test changes per run.
CResumableUpload::Offer checkedOffer() {
    return {true, "sha256", true, std::nullopt};
}

// EVP_EncodeBlock writes 4 characters for every 3 bytes, rounding up, plus a terminating zero,
// which is why one extra byte is allotted. Resizing to the returned count drops that zero. For
// example, 9 bytes give 12 characters in a 13-byte buffer.
std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(size));
    return text;
}

// Returns the raw digest; size is set by EVP_Digest within EVP_MAX_MD_SIZE. Upload-Checksum
// carries the base64 of these raw bytes, while the creation metadata carries the base64 of their
// hex form.
std::string digest(std::string_view bytes, const EVP_MD* algorithm) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), value, &size, algorithm, nullptr);
    return std::string(reinterpret_cast<char*>(value), size);
}

// Two lowercase digits per byte, high half first: byte 0x3a gives "3a".
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        text += digits[static_cast<unsigned char>(byte) >> 4];
        text += digits[static_cast<unsigned char>(byte) & 0x0f];
    }
    return text;
}

class ScriptedPeerTest : public testing::Test {
protected:
    // The byte pattern index * 7 + index / 251 shifts every 251 bytes, so the pieces differ and a
    // misplaced piece would not compare equal. `content` keeps the bytes for the comparisons. The
    // temporary stream is flushed and closed at the end of its statement.
    fs::path makeFile(std::size_t size, const std::string& name = "clip.mp4") {
        const fs::path path = folder.path() / name;
        content.assign(size, '\0');
        for (std::size_t index = 0; index < size; ++index)
            content[index] = static_cast<char>(index * 7 + index / 251);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The settings hive lives in the test's folder, so no run touches settings outside it.
    std::unique_ptr<CResumableUpload> makeUpload(std::uint16_t port,
                                                 std::string accountName = "anna") {
        RequestOptions options;
        options.connection.connectTimeout = 30s;
        options.connection.progressTimeout = 30s;
        options.connection.answerTimeout = 30s;
        options.hive = folder.path() / "hive";
        auto upload = std::make_unique<CResumableUpload>(u"127.0.0.1", port, u"/app", options);
        upload->SetCredentials(std::move(accountName), "pw:secret", "T-1");
        upload->SetPrivacy(false);
        return upload;
    }

    // -2 means no finish was reported at all, which keeps it apart from the upload's own -1.
    // Cancel after the finish stops the upload before Result is read.
    std::int32_t run(ScriptedPeer& peer, const fs::path& file,
                     CResumableUpload::Offer offer = checkedOffer(), const std::string& url = {}) {
        auto upload = makeUpload(peer.port());
        upload->SetFile(file.string(), offer);
        upload->SetResume(url);
        EXPECT_TRUE(upload->Start(&recorder));
        EXPECT_TRUE(recorder.waitForFinish());
        upload->Cancel();
        result = upload->Result();
        return recorder.status.value_or(-2);
    }

    std::vector<std::string> methods(const ScriptedPeer& peer) const {
        std::vector<std::string> names;
        for (const Seen& request : peer.requests())
            names.push_back(request.method);
        return names;
    }

    TemporaryFolder folder;
    std::string content;
    Recorder recorder;
    std::uint32_t result = 0;
};

// The file name carries a quote and a CR, and the account carries a space, a slash and non-ASCII
// bytes. Both must reach the headers percent-encoded. The script confirms each PATCH at its offset
// plus its body size, as a service that keeps every byte would. The relative Location must come
// back resolved against the peer's host and port, and each piece is logged at its end offset.
TEST_F(ScriptedPeerTest, RequestsCarryTheProtocolsAndTheAccountsHeaders) {
    const fs::path file = makeFile(piece + 100, "a\"b\r.mp4");
    ScriptedPeer peer([&](const Seen& request, std::size_t) {
        if (request.method == "POST")
            return answer("201 Created", {"Location: /app/files/u1"});
        const std::string offset = *request.header("Upload-Offset");
        return answer("204 No Content", {"Upload-Offset: " + std::to_string(std::stoull(offset) +
                                                                            request.body.size())});
    });
    auto upload = makeUpload(peer.port(), "an na/\xc3\xbc");
    upload->SetFile(file.string(), checkedOffer());
    ASSERT_TRUE(upload->Start(&recorder));
    ASSERT_TRUE(recorder.waitForFinish());
    upload->Cancel();
    EXPECT_EQ(recorder.status, 0) << recorder.errorText;

    const auto requests = peer.requests();
    ASSERT_EQ(methods(peer), (std::vector<std::string>{"POST", "PATCH", "PATCH"}));
    for (const Seen& request : requests) {
        SCOPED_TRACE(request.method);
        EXPECT_EQ(request.header("Tus-Resumable"), "1.0.0");
        EXPECT_EQ(request.header("Lumivista-Account"), "an%20na%2F%C3%BC");
        EXPECT_EQ(request.header("Lumivista-Password"), base64("pw:secret"));
        EXPECT_EQ(request.header("Lumivista-Terminal-Id"), "T-1");
        // Nothing of the account in the address.
        EXPECT_EQ(request.target.find("anna"), std::string::npos);
        EXPECT_EQ(request.target.find("secret"), std::string::npos);
    }
    const Seen& creation = requests[0];
    EXPECT_EQ(creation.target, "/app/files/");
    EXPECT_EQ(creation.header("Upload-Length"), std::to_string(piece + 100));
    EXPECT_EQ(creation.header("Upload-Metadata"), "filename " + base64("a%22b%0D.mp4") +
                                                      ",privacy " + base64("private") + ",sha256 " +
                                                      base64(hex(digest(content, EVP_sha256()))));
    const Seen& first = requests[1];
    EXPECT_EQ(first.target, "/app/files/u1");
    EXPECT_EQ(first.header("Upload-Offset"), "0");
    EXPECT_EQ(first.header("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(first.header("Upload-Checksum"),
              "sha256 " + base64(digest(content.substr(0, piece), EVP_sha256())));
    EXPECT_TRUE(first.body == content.substr(0, piece));
    const Seen& second = requests[2];
    EXPECT_EQ(second.header("Upload-Offset"), std::to_string(piece));
    EXPECT_TRUE(second.body == content.substr(piece));
    EXPECT_EQ(recorder.log,
              (std::vector<std::string>{
                  "created http://127.0.0.1:" + std::to_string(peer.port()) + "/app/files/u1",
                  "piece " + std::to_string(piece), "piece " + std::to_string(piece + 100)}));
}

TEST_F(ScriptedPeerTest, ChecksumGoesOnlyWithTheExtensionInTheAlgorithmOffered) {
    const fs::path file = makeFile(1000);
    // A file of 1000 bytes fits in one piece, so each run sends one PATCH. The Location "u1" has
    // no leading slash and must still resolve under /app/files/. The algorithm is a copy, because
    // the braced list holds C strings.
    for (const std::string algorithm : {"", "sha1", "sha256", "crc32c"}) {
        SCOPED_TRACE(algorithm);
        recorder.status.reset();
        ScriptedPeer peer([](const Seen& request, std::size_t) {
            if (request.method == "POST")
                return answer("201 Created", {"Location: u1"});
            return answer("204 No Content", {"Upload-Offset: 1000"});
        });
        CResumableUpload::Offer offer = checkedOffer();
        offer.checksumAlgorithm = algorithm;
        EXPECT_EQ(run(peer, file, offer), 0) << recorder.errorText;
        const auto requests = peer.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/app/files/u1");
        const auto checksum = requests[1].header("Upload-Checksum");
        // An empty algorithm means no checksum header at all. crc32c is checked against the Crc32c
        // helper, and the two digests against OpenSSL.
        if (algorithm.empty()) {
            EXPECT_EQ(checksum, std::nullopt);
        } else if (algorithm == "crc32c") {
            Crc32c expected;
            expected.add(content);
            EXPECT_EQ(checksum, "crc32c " + base64(expected.bytes()));
        } else {
            EXPECT_EQ(checksum,
                      algorithm + " " +
                          base64(digest(content, algorithm == "sha1" ? EVP_sha1() : EVP_sha256())));
        }
    }
}

// One scripted case: the answers by method, the ending expected, and the requests the peer must
// have seen.
struct HostileCase {
    const char* name;
    // The answers, by method, in order; the last one of a method repeats.
    std::vector<std::string> creations;
    std::vector<std::string> heads;
    std::vector<std::string> patches;
    std::string resumeUrl;
    std::int32_t status;
    std::uint32_t result;
    // The methods of the requests the peer saw.
    std::vector<std::string> methods;
    // Part of the error text, when one is expected.
    const char* text;
};

void PrintTo(const HostileCase& hostileCase, std::ostream* out) {
    *out << hostileCase.name;
}

class HostilePeerTest : public ScriptedPeerTest, public testing::WithParamInterface<HostileCase> {};

// POST and HEAD draw from their own lists, and any other method from `patches`. An empty list
// answers nothing and closes. The counts are guarded because the script runs on the peer's thread.
TEST_P(HostilePeerTest, EndsWithAnErrorAndNeverLoops) {
    const HostileCase& hostileCase = GetParam();
    const fs::path file = makeFile(piece + 100);
    std::mutex mutex;
    std::map<std::string, std::size_t> counts;
    ScriptedPeer peer([&](const Seen& request, std::size_t) {
        std::lock_guard guard(mutex);
        const auto& list = request.method == "POST"   ? hostileCase.creations
                           : request.method == "HEAD" ? hostileCase.heads
                                                      : hostileCase.patches;
        const std::size_t index = counts[request.method]++;
        return list.empty() ? std::string() : list[std::min(index, list.size() - 1)];
    });
    std::string url = hostileCase.resumeUrl;
    // "{port}" is 6 characters, replaced by the peer's port so the resume address points at this
    // peer.
    if (const auto at = url.find("{port}"); at != std::string::npos)
        url.replace(at, 6, std::to_string(peer.port()));
    EXPECT_EQ(run(peer, file, checkedOffer(), url), hostileCase.status);
    EXPECT_EQ(result, hostileCase.result);
    EXPECT_EQ(methods(peer), hostileCase.methods);
    if (hostileCase.text != nullptr) {
        EXPECT_NE(recorder.errorText.find(hostileCase.text), std::string::npos)
            << recorder.errorText;
    }
}

const std::string created = answer("201 Created", {"Location: /app/files/u1"});
const std::string firstPiece =
    answer("204 No Content", {"Upload-Offset: " + std::to_string(piece)});
const std::string headAtZero =
    answer("200 OK", {"Upload-Offset: 0", "Upload-Length: " + std::to_string(piece + 100)});

// From these cases: 409 on every PATCH ends after three PATCH requests with two HEADs between
// them. An offset at creation equal to the length ends with 0 and sends no PATCH. A HEAD reporting
// less than an already confirmed offset is an invalid answer. A kept address that answers 410
// leads to a new POST. An answer cut off mid-head aborts the connection. A 507 without a body
// still gets a text.
const HostileCase hostileCases[] = {
    {"LocationOnAnotherHost",
     {answer("201 Created", {"Location: http://evil.example/files/u1"})},
     {},
     {},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST"},
     "another host"},
    {"LocationOnAnotherScheme",
     {answer("201 Created", {"Location: https://127.0.0.1/files/u1"})},
     {},
     {},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST"},
     nullptr},
    {"NoLocation",
     {answer("201 Created")},
     {},
     {},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST"},
     nullptr},
    {"AlreadyHeldAtCreation",
     {answer("201 Created",
             {"Location: /app/files/u1", "Upload-Offset: " + std::to_string(piece + 100)})},
     {},
     {},
     "",
     0,
     0,
     {"POST"},
     nullptr},
    {"OffsetBeyondTheEndAtCreation",
     {answer("201 Created", {"Location: /app/files/u1", "Upload-Offset: 99999999999"})},
     {},
     {},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST"},
     nullptr},
    {"OffsetBeyondThePiece",
     {created},
     {},
     {answer("204 No Content", {"Upload-Offset: " + std::to_string(piece + 1)})},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST", "PATCH"},
     nullptr},
    {"OffsetThatDoesNotMove",
     {created},
     {},
     {answer("204 No Content", {"Upload-Offset: 0"})},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST", "PATCH"},
     nullptr},
    {"OffsetNotANumber",
     {created},
     {},
     {answer("204 No Content", {"Upload-Offset: -5"})},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST", "PATCH"},
     nullptr},
    {"EndlessConflicts",
     {created},
     {headAtZero},
     {answer("409 Conflict")},
     "",
     409,
     0,
     {"POST", "PATCH", "HEAD", "PATCH", "HEAD", "PATCH"},
     nullptr},
    {"ConflictThenGoesOn",
     {created},
     {answer("200 OK", {"Upload-Offset: " + std::to_string(piece)})},
     {answer("409 Conflict"),
      answer("204 No Content", {"Upload-Offset: " + std::to_string(piece + 100)})},
     "",
     0,
     0,
     {"POST", "PATCH", "HEAD", "PATCH"},
     nullptr},
    {"GoesBackOnWhatItConfirmed",
     {created},
     {headAtZero},
     {firstPiece, answer("409 Conflict")},
     "",
     -1,
     http::ErrorInvalidServerResponse,
     {"POST", "PATCH", "PATCH", "HEAD"},
     nullptr},
    {"ChecksumMismatch",
     {created},
     {},
     {answer("460 Checksum Mismatch", {},
             "The piece does not match its checksum: it was dropped.\r\n\x1b[2J")},
     "",
     460,
     0,
     {"POST", "PATCH"},
     "The piece does not match its checksum: it was dropped."},
    {"RefusalWithoutWords",
     {created},
     {},
     {answer("507 Insufficient Storage")},
     "",
     507,
     0,
     {"POST", "PATCH"},
     "disk is too full"},
    {"TooLargeAtCreation",
     {answer("413 Request Entity Too Large", {}, "The file is larger than the limit.")},
     {},
     {},
     "",
     413,
     0,
     {"POST"},
     "larger than the limit"},
    {"GoneTwiceInOneTry",
     {created},
     {},
     {answer("404 Not Found")},
     "",
     404,
     0,
     {"POST", "PATCH"},
     nullptr},
    {"KeptUploadGoneThenMadeAgain",
     {created},
     {answer("410 Gone")},
     {answer("204 No Content", {"Upload-Offset: " + std::to_string(piece)}),
      answer("204 No Content", {"Upload-Offset: " + std::to_string(piece + 100)})},
     "http://127.0.0.1:{port}/app/files/old",
     0,
     0,
     {"HEAD", "POST", "PATCH", "PATCH"},
     nullptr},
    {"KeptUploadWithoutOffset",
     {},
     {answer("200 OK")},
     {},
     "http://127.0.0.1:{port}/app/files/old",
     -1,
     http::ErrorInvalidServerResponse,
     {"HEAD"},
     nullptr},
    {"AnswerCutShort",
     {created},
     {},
     {"HTTP/1.1 204 No Content\r\nUpload-Off"},
     "",
     -1,
     http::ErrorConnectionAborted,
     {"POST", "PATCH"},
     nullptr},
};

// Test names come from the case names, so those must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Answers, HostilePeerTest, testing::ValuesIn(hostileCases),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

struct ProbeCase {
    const char* name;
    std::string answer;
    bool offered;
    const char* checksum;
    bool termination;
    std::optional<std::uint64_t> maximumSize;
};

void PrintTo(const ProbeCase& probeCase, std::ostream* out) {
    *out << probeCase.name;
}

class ProbeTest : public ScriptedPeerTest, public testing::WithParamInterface<ProbeCase> {};

// A probe sends exactly one OPTIONS request to the files address, announcing the protocol version.
TEST_P(ProbeTest, TellsWhatTheServiceOffers) {
    const ProbeCase& probeCase = GetParam();
    ScriptedPeer peer([&](const Seen&, std::size_t) { return probeCase.answer; });
    auto upload = makeUpload(peer.port());
    const CResumableUpload::Offer offer = upload->Probe();
    EXPECT_EQ(offer.offered, probeCase.offered);
    EXPECT_EQ(offer.checksumAlgorithm, probeCase.checksum);
    EXPECT_EQ(offer.termination, probeCase.termination);
    EXPECT_EQ(offer.maximumSize, probeCase.maximumSize);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "OPTIONS");
    EXPECT_EQ(requests[0].target, "/app/files/");
    EXPECT_EQ(requests[0].header("Tus-Resumable"), "1.0.0");
}

// These cases show the following. crc32c is chosen before the digests when offered. Unknown
// algorithms leave the choice empty. Spaces after commas are accepted. A maximum size of 0, or one
// that is not a number, means no limit. A missing Tus-Resumable, another version, no creation
// extension, a non-HTTP reply or a closed connection all give not offered.
const ProbeCase probeCases[] = {
    {"EverythingOffered", offerAnswer, true, "sha256", true, 1073741824},
    {"Crc32cBeforeTheDigests",
     answer("204 No Content",
            {"Tus-Extension: creation,checksum", "Tus-Checksum-Algorithm: sha1,sha256,crc32c"}),
     true, "crc32c", false, std::nullopt},
    {"Sha1Alone",
     answer("200 OK", {"Tus-Extension: creation, checksum", "Tus-Checksum-Algorithm: md5, sha1"}),
     true, "sha1", false, std::nullopt},
    {"ChecksumWithoutAnAlgorithmKnown",
     answer("204 No Content",
            {"Tus-Extension: creation,checksum", "Tus-Checksum-Algorithm: md5,crc32"}),
     true, "", false, std::nullopt},
    {"MaximumSizeZeroIsNoLimit",
     answer("204 No Content", {"Tus-Extension: creation", "Tus-Max-Size: 0"}), true, "", false,
     std::nullopt},
    {"MaximumSizeNotANumber",
     answer("204 No Content", {"Tus-Extension: creation", "Tus-Max-Size: lots"}), true, "", false,
     std::nullopt},
    {"NotFound", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, "", false,
     std::nullopt},
    {"NoTusResumable",
     "HTTP/1.1 204 No Content\r\nTus-Extension: creation\r\nContent-Length: 0\r\n\r\n", false, "",
     false, std::nullopt},
    {"AnotherVersion",
     "HTTP/1.1 204 No Content\r\nTus-Resumable: 2.0.0\r\nTus-Version: 2.0.0\r\nTus-Extension: "
     "creation\r\nContent-Length: 0\r\n\r\n",
     false, "", false, std::nullopt},
    {"WithoutCreation", answer("204 No Content", {"Tus-Extension: termination"}), false, "", false,
     std::nullopt},
    {"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, "", false, std::nullopt},
    {"NoAnswer", "", false, "", false, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Answers, ProbeTest, testing::ValuesIn(probeCases),
                         [](const testing::TestParamInfo<ProbeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ScriptedPeerTest, NothingListeningIsNotOffered) {
    // The peer is destroyed before the probe, so its port closes and connecting fails with
    // ErrorCannotConnect.
    int port = 0;
    {
        ScriptedPeer gone([](const Seen&, std::size_t) { return std::string(); });
        port = gone.port();
    }
    auto upload = makeUpload(static_cast<std::uint16_t>(port));
    EXPECT_FALSE(upload->Probe().offered);
    EXPECT_EQ(upload->Result(), http::ErrorCannotConnect);
}

TEST_F(ScriptedPeerTest, FileThatChangesSizeWhileSentIsNotSent) {
    const fs::path file = makeFile(piece + 100);
    // Appending while the first PATCH is answered makes the file change size between pieces. The
    // upload then reports it not sent and sends no second PATCH.
    ScriptedPeer peer([&](const Seen& request, std::size_t) {
        if (request.method == "POST")
            return created;
        // The file grows while its first piece is on its way.
        std::ofstream(file, std::ios::binary | std::ios::app) << "more";
        return firstPiece;
    });
    EXPECT_EQ(run(peer, file), -1);
    EXPECT_EQ(methods(peer), (std::vector<std::string>{"POST", "PATCH"}));
    ASSERT_FALSE(recorder.log.empty());
    EXPECT_EQ(recorder.log.back(), "notsent it changed size while it was sent");
}

TEST_F(ScriptedPeerTest, WhatIsNoRegularFileIsNotSent) {
    ScriptedPeer peer([](const Seen&, std::size_t) { return created; });
    const fs::path fifo = folder.path() / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A pipe, a folder and a missing path each end with one "notsent" entry and -1. No request
    // reaches the peer, which stays up for all three runs.
    for (const fs::path& path : {fifo, folder.path(), folder.path() / "missing.mp4"}) {
        SCOPED_TRACE(path.string());
        recorder.status.reset();
        recorder.log.clear();
        EXPECT_EQ(run(peer, path), -1);
        ASSERT_EQ(recorder.log.size(), 1u);
        EXPECT_EQ(recorder.log[0].rfind("notsent ", 0), 0u);
    }
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ScriptedPeerTest, CancelStopsAPieceTheServiceDoesNotRead) {
    const fs::path file = makeFile(piece + 100);
    ScriptedPeer peer([](const Seen&, std::size_t) { return created; }, "PATCH");
    auto upload = makeUpload(peer.port());
    upload->SetFile(file.string(), checkedOffer());
    ASSERT_TRUE(upload->Start(&recorder));
    // Polls every 5 ms until the peer holds the PATCH unread, so Cancel comes while the upload's
    // write is blocked.
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         !peer.stalledOnce() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(peer.stalledOnce());
    upload->Cancel();
    EXPECT_EQ(upload->Result(), http::ErrorCancelled);
    // A cancelled upload tells its listener nothing more.
    EXPECT_FALSE(recorder.status.has_value());
}

TEST_F(ScriptedPeerTest, CancelStopsAProbeThatGetsNoAnswer) {
    // This server reads the request but never answers, so Probe blocks. It therefore runs on its
    // own thread, and the join shows that Cancel made it return.
    LoopbackHttpServer silent({.answer = false});
    auto upload = makeUpload(silent.port());
    std::atomic<bool> done = false;
    std::thread prober([&] {
        EXPECT_FALSE(upload->Probe().offered);
        done = true;
    });
    ASSERT_TRUE(silent.waitForRequests(1, bound));
    upload->Cancel();
    prober.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(upload->Result(), http::ErrorCancelled);
}

} // namespace

namespace {

// An answer as something in front of the service writes it: no Tus-Resumable.
std::string answerFromProxy(const std::string& statusLine) {
    return "HTTP/1.1 " + statusLine +
           "\r\nContent-Type: text/html\r\nContent-Length: 10\r\nConnection: "
           "close\r\n\r\n<h1>!</h1>";
}

// `status` is what OnUploadFinished reports, and `methods` lists the requests the peer saw.
struct RefusalCase {
    const char* name;
    std::vector<std::string> creations;
    std::vector<std::string> patches;
    std::int32_t status;
    // The account is still stored after the upload.
    bool accountKept;
    bool refusedForGood;
    std::optional<std::chrono::seconds> retryAfter;
    std::vector<std::string> methods;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) {
    *out << refusal.name;
}

class RefusalTest : public ScriptedPeerTest, public testing::WithParamInterface<RefusalCase> {};

// Only the service itself refuses the account; whether trying again can help is what the service
// says, or what its answer's status means where a new try cannot do better.
TEST_P(RefusalTest, IsReadAsTheServiceMeantIt) {
    const RefusalCase& refusal = GetParam();
    {
        SettingsStore hive(folder.path() / "hive");
        ASSERT_TRUE(hive.setValue(u"account", u"anna", true));
        ASSERT_TRUE(hive.setValue(u"tid", u"T-1", true));
    }
    const fs::path file = makeFile(piece + 100);
    std::mutex mutex;
    std::map<std::string, std::size_t> counts;
    ScriptedPeer peer([&](const Seen& request, std::size_t) {
        std::lock_guard guard(mutex);
        // Picks the answer as HostilePeerTest does, but only POST and PATCH are scripted here.
        const auto& list = request.method == "POST" ? refusal.creations : refusal.patches;
        const std::size_t index = counts[request.method]++;
        return list.empty() ? std::string() : list[std::min(index, list.size() - 1)];
    });
    auto upload = makeUpload(peer.port());
    upload->SetFile(file.string(), checkedOffer());
    ASSERT_TRUE(upload->Start(&recorder));
    ASSERT_TRUE(recorder.waitForFinish());
    upload->Cancel();

    EXPECT_EQ(recorder.status, refusal.status);
    EXPECT_EQ(upload->RefusedForGood(), refusal.refusedForGood);
    EXPECT_EQ(upload->RetryAfter(), refusal.retryAfter);
    EXPECT_EQ(methods(peer), refusal.methods);
    EXPECT_EQ(SettingsStore(folder.path() / "hive").getValue(u"tid").empty(), !refusal.accountKept);
}

const std::string createdAgain = answer("201 Created", {"Location: /app/files/u2"});
const std::string lastPiece =
    answer("204 No Content", {"Upload-Offset: " + std::to_string(piece + 100)});

// These cases show the following. A proxy's 403 or 401 gives -1 and keeps the account, while the
// service's own gives 2 and clears it. 413 at creation is refused for good. A piece refused whole
// once leads to a new creation, and refused again it is refused for good. Retry-After in seconds
// is read, but in the date form it is not.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    testing::Values(RefusalCase{"ProxyForbidsTheCreation",
                                {answerFromProxy("403 Forbidden")},
                                {},
                                -1,
                                true,
                                false,
                                std::nullopt,
                                {"POST"}},
                    RefusalCase{"ProxyWantsAuthorisationForAPiece",
                                {created},
                                {answerFromProxy("401 Unauthorized")},
                                -1,
                                true,
                                false,
                                std::nullopt,
                                {"POST", "PATCH"}},
                    RefusalCase{"ServiceRefusesTheAccount",
                                {answer("403 Forbidden")},
                                {},
                                2,
                                false,
                                false,
                                std::nullopt,
                                {"POST"}},
                    RefusalCase{"ServiceRefusesTheAccountAtAPiece",
                                {created},
                                {answer("401 Unauthorized")},
                                2,
                                false,
                                false,
                                std::nullopt,
                                {"POST", "PATCH"}},
                    RefusalCase{"TooLargeForTheService",
                                {answer("413 Request Entity Too Large")},
                                {},
                                413,
                                true,
                                true,
                                std::nullopt,
                                {"POST"}},
                    RefusalCase{"APieceRefusedWholeOnceStartsAgain",
                                {created, createdAgain},
                                {answer("413 Request Entity Too Large"), firstPiece, lastPiece},
                                0,
                                true,
                                false,
                                std::nullopt,
                                {"POST", "PATCH", "POST", "PATCH", "PATCH"}},
                    RefusalCase{"APieceRefusedWholeTwiceIsRefusedForGood",
                                {created, createdAgain},
                                {answer("415 Unsupported Media Type")},
                                415,
                                true,
                                true,
                                std::nullopt,
                                {"POST", "PATCH", "POST", "PATCH"}},
                    RefusalCase{"BusyComeBackLater",
                                {answer("503 Service Unavailable", {"Retry-After: 120"})},
                                {},
                                -1,
                                true,
                                false,
                                std::chrono::seconds(120),
                                {"POST"}},
                    RefusalCase{"TooManyRequests",
                                {created},
                                {answer("429 Too Many Requests", {"Retry-After: 30"})},
                                429,
                                true,
                                false,
                                std::chrono::seconds(30),
                                {"POST", "PATCH"}},
                    RefusalCase{"DiskFullWithAnHttpDate",
                                {created},
                                {answer("507 Insufficient Storage",
                                        {"Retry-After: Wed, 21 Oct 2026 07:28:00 GMT"})},
                                507,
                                true,
                                false,
                                std::nullopt,
                                {"POST", "PATCH"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

} // namespace
