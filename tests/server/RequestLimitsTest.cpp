/*
 * Drives a running TestService over loopback sockets with hand-built HTTP requests, to check how
 * it bounds, parses, logs and ends uploads. Helpers assemble a multipart upload from a head, parts
 * that share one boundary and a closing delimiter, and uploadFields supplies the first part's
 * fields for the account anna. Each test sends bytes with exchangeRaw, then checks the answer's
 * status and body, the service's log lines and what is left in its folders for incoming files,
 * photos and outside data. Tests that need other limits or timeouts build their own TestService
 * from a Config.
 */
#include "ServerTestSupport.h"
#include "SocketReading.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Every part and the closing line are delimited by this value, and the Content-Type that multipart
// builds names it, so the two must stay equal.
const std::string boundary = "---------------------------11111222223333";

// Content-Length is the caller's figure, not measured, so a test can declare more body than it
// sends; the breaking-off cases declare 1 << 20 and send far less.
std::string head(const std::string& contentType, std::size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Unlike head, this measures the body itself, so the declared length always matches the bytes that
// follow.
std::string multipart(const std::string& body) {
    return head("multipart/form-data; boundary=" + boundary, body.size()) + body;
}

// Each part opens with "--" and the boundary, has one Content-Disposition header and a blank line,
// and ends its content with CRLF before the next delimiter.
std::string part(const std::string& disposition, const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" +
           content + "\r\n";
}

// The final delimiter adds "--" after the boundary; "a truncated body" leaves it out and is
// refused with 400.
std::string closing() {
    return "--" + boundary + "--\r\n";
}

// One field per CRLF line, the last one unterminated because part appends the CRLF. These values
// are accepted for the fixture's account, as the statusCode=0 answers show.
std::string uploadFields(const std::string& terminalId) {
    return "authentication=basic\r\naccount=anna\r\nTerminalId=" + terminalId +
           "\r\npassword=cHc=\r\nfilePrivacy=public\r\nlanguage=en";
}

// Every test of this fixture runs against one service with an upload limit of 100000 bytes and one
// registered account, anna.
class RequestLimitsTest : public testing::Test {
protected:
    // The account must exist before any request names it, and the terminal id it is issued is what
    // uploadFields sends.
    RequestLimitsTest() : service(config()) {
        const auto issued = service.credentials().create("anna", "pw", "anna@example.org");
        EXPECT_EQ(issued.outcome, Credentials::Outcome::Done);
        terminalId = issued.terminalId;
    }

    // Static because it runs in the member initializer, before the fixture exists; only
    // maximumUpload departs from the defaults.
    static TestService::Config config() {
        TestService::Config settings;
        settings.maximumUpload = 100000;
        return settings;
    }

    std::string terminalId;
    TestService service;
};

TEST_F(RequestLimitsTest, RefusesMalformedRequestsAndWritesNothing) {
    struct Case {
        const char* what;
        std::string request;
        unsigned httpStatus;
        const char* answerPart;
    };
    // 503 bytes, far under the 100000 limit, so only the request's shape decides each case.
    const std::string file = "\xff\xd8\xff" + std::string(500, 'j');
    // A 400 marks a request refused while it is parsed; a 200 marks one whose framing was sound
    // but whose answer body carries the error. "a body over the limit" sends 100001 bytes, one
    // past maximumUpload.
    const Case cases[] = {
        {"no boundary", head("multipart/form-data", 10) + "0123456789", 400,
         "statusCode=1\r\nerrorText=Unknown request\r\n"},
        {"not multipart at all", head("text/plain", 5) + "hello", 400, "Unknown request"},
        {"a truncated body",
         multipart(part("name=\"upload\"", uploadFields(terminalId)) +
                   part("name=\"pics\"; filename=\"a.jpg\"", file)),
         400, "Unknown request"},
        {"a part without headers",
         multipart("--" + boundary + "\r\n\r\n" + uploadFields(terminalId) + "\r\n" + closing()),
         400, "Unknown request"},
        {"an overlong header line",
         multipart(part("name=\"upload\"; x=\"" + std::string(3000, 'x') + "\"",
                        uploadFields(terminalId)) +
                   closing()),
         400, "Unknown request"},
        {"an unknown first part",
         multipart(part("name=\"delete\"", uploadFields(terminalId)) + closing()), 200,
         "statusCode=1\r\nerrorText=Unknown request\r\n"},
        {"a body over the limit",
         multipart(part("name=\"upload\"", uploadFields(terminalId)) +
                   part("name=\"pics\"; filename=\"big.jpg\"", std::string(100001, 'b')) +
                   closing()),
         200, "errorText=The file is larger than the service's limit of 100000 bytes."},
        {"a file name that climbs out of the folder, stored under the service's own name",
         multipart(part("name=\"upload\"", uploadFields(terminalId)) +
                   part("name=\"pics\"; filename=\"../../../escaped.jpg\"", file) + closing()),
         200, "statusCode=0\r\n"},
    };
    // The cases share one service, so the folder checks after each also catch anything an earlier
    // case left behind.
    for (const Case& test : cases) {
        const std::string answer = exchangeRaw(service.port(), test.request);
        EXPECT_EQ(answerStatus(answer), test.httpStatus) << test.what << "\n" << answer;
        EXPECT_NE(answerBody(answer).find(test.answerPart), std::string::npos) << test.what << "\n"
                                                                               << answer;
        EXPECT_TRUE(service.outsideData().empty()) << test.what;
        // Incoming files must be gone whether the request was refused or stored, so this holds
        // even after the last case.
        EXPECT_TRUE(service.incomingFiles().empty()) << test.what;
    }
    // Only the last case stored a file, under a name of the service's choosing.
    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    // The record keeps the client's name as sent, path and all.
    EXPECT_EQ(photos[0].fileName, "../../../escaped.jpg");
    ASSERT_EQ(service.photoFiles().size(), 1u);
    // On disk the file is named only from the photo's id, so the climbing path never reaches the
    // file system.
    EXPECT_EQ(service.photoFiles()[0].filename(), std::to_string(photos[0].id) + ".photo");
}

TEST_F(RequestLimitsTest, AnswersContinueAndChunkedBodies) {
    const std::string body = part("name=\"upload\"", uploadFields(terminalId)) +
                             part("name=\"pics\"; filename=\"c.jpg\"", "\xff\xd8\xff chunked") +
                             closing();
    // The target has a doubled slash and the head asks for 100 Continue; the stored photo shows
    // both are accepted as an upload.
    std::string chunked = "POST //upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; "
                          "boundary=" +
                          boundary + "\r\n\r\n";
    // Each piece is preceded by its length in hex; a 20-byte body would go as chunks of 7, 7 and
    // 6, headed "7", "7" and "6".
    for (std::size_t at = 0; at < body.size(); at += 7) {
        const std::string piece = body.substr(at, 7);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    // The zero-length chunk and the empty trailer end the body.
    chunked += "0\r\n\r\n";
    const std::string answer = exchangeRaw(service.port(), chunked);
    // The interim answer has no body and must come first, directly followed by the final one.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << answer;
    // Only the final answer, from its status line on, is given to answerBody.
    EXPECT_EQ(answerBody(answer.substr(answer.find("HTTP/1.1 200"))), "statusCode=0\r\n");
    EXPECT_EQ(service.photoFiles().size(), 1u);
}

TEST_F(RequestLimitsTest, ConnectionsWithoutARequestAreNoError) {
    // A connection closed with nothing sent gets an empty reply.
    EXPECT_EQ(exchangeRaw(service.port(), ""), "");
    const std::string answer =
        exchangeRaw(service.port(), "GET /u/anna HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answerStatus(answer), 404u) << "no web side is plugged in";
    ASSERT_TRUE(service.waitForLogLines(1));
    const auto lines = service.logLines();
    // waitForLogLines asks for just one line, so this count shows the empty connection added none.
    ASSERT_EQ(lines.size(), 1u) << "the silent connection is not logged";
    EXPECT_NE(lines[0].find("\"GET /u/anna\" exchange=web"), std::string::npos) << lines[0];
}

TEST_F(RequestLimitsTest, LogsOneEscapedLineWithoutThePassword) {
    // The account name carries a quote and an escape sequence, which the log must escape as \" and
    // \x1b.
    const std::string body =
        part("name=\"upload\"", "authentication=basic\r\naccount=an\"na\x1b[31m\r\nTerminalId=" +
                                    terminalId + "\r\npaeiylds=h5IutdA0MFEss5B9x4Ve") +
        closing();
    const std::string answer = exchangeRaw(service.port(), multipart(body));
    EXPECT_NE(answerBody(answer).find("statusCode=2"), std::string::npos) << answer;
    ASSERT_TRUE(service.waitForLogLines(1));
    const std::string line = service.logLines().at(0);
    EXPECT_NE(line.find("exchange=upload account=\"an\\\"na\\x1b[31m\" http=200 status=2"),
              std::string::npos)
        << line;
    // Neither the password as sent nor the shown fragments of it may appear in the line, and no
    // raw escape byte may either.
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

// An upload's line names its file, escaped, and says whether the file was stored as a new photo
// or was the same as one the account already had; an upload that broke off or was refused
// names its file and no storing.
TEST_F(RequestLimitsTest, LogsTheFileOfEachUploadAndWhetherItWasStored) {
    // One content for every case, so the second upload carries the same bytes as the first.
    const std::string photo = "\xff\xd8\xff" + std::string(500, 'p');
    const auto upload = [&](const std::string& fields, const std::string& fileName) {
        return part("name=\"upload\"", fields) +
               part("name=\"pics\"; filename=\"" + fileName + "\"", photo) + closing();
    };
    const std::string wrongPassword =
        "authentication=basic\r\naccount=anna\r\nTerminalId=" + terminalId +
        "\r\npassword=bm90IGl0";
    // Built once so the breaking-off case can declare its full length while sending 100 bytes
    // fewer.
    const std::string whole = upload(uploadFields(terminalId), "cut.jpg");
    // The first file name is percent-encoded; the log shows it decoded and then escaped, %22 as \"
    // and %0D%0A as \x0d\x0a.
    const struct {
        const char* what;
        std::string request;
        const char* logged;
        bool stored;
    } cases[] = {
        {"a new photo", multipart(upload(uploadFields(terminalId), "a%22b%0D%0A.jpg")),
         "file=\"a\\\"b\\x0d\\x0a.jpg\" stored=new", true},
        {"the same bytes again", multipart(upload(uploadFields(terminalId), "again.jpg")),
         "file=\"again.jpg\" stored=same", true},
        {"a body that breaks off",
         head("multipart/form-data; boundary=" + boundary, whole.size()) +
             whole.substr(0, whole.size() - 100),
         "file=\"cut.jpg\" note=\"the body broke off\"", false},
        {"a wrong password", multipart(upload(wrongPassword, "refused.jpg")),
         "status=2 bytes=", false},
    };
    // Cases run in order on one service, so line index matches case index, and "the same bytes
    // again" depends on the first case having stored its photo.
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        SCOPED_TRACE(cases[index].what);
        exchangeRaw(service.port(), cases[index].request);
        ASSERT_TRUE(service.waitForLogLines(index + 1));
        const std::string line = service.logLines().at(index);
        EXPECT_NE(line.find(cases[index].logged), std::string::npos) << line;
        // " stored=" appears only for the two uploads that reached storing.
        EXPECT_EQ(line.find(" stored=") != std::string::npos, cases[index].stored) << line;
        // The accepted password's value must not leak into any line.
        EXPECT_EQ(line.find("cHc="), std::string::npos) << line;
    }
    // The refused upload's line still names its file.
    EXPECT_NE(service.logLines().at(3).find("file=\"refused.jpg\""), std::string::npos);
}

// The body in chunks of `size` bytes, as the photo client sends a file.
std::string inChunks(const std::string& body, std::size_t size) {
    std::string chunked;
    // For a 10000-byte body and size 4096 this yields chunks headed "1000", "1000" and "710", the
    // hex of 4096, 4096 and 1808.
    for (std::size_t at = 0; at < body.size(); at += size) {
        const std::string piece = body.substr(at, size);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
        chunked += line + piece + "\r\n";
    }
    return chunked + "0\r\n\r\n";
}

// No Content-Length is sent, so the service can find the body's end only through the chunk
// framing.
std::string chunkedHead(const std::string& target, const std::string& contentType) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
           "Content-Type: " + contentType + "\r\n\r\n";
}

TEST(RequestBodyTest, TakesALargeChunkedBodyWholeAndThenTheNextRequest) {
    TestService service;
    const auto issued = service.credentials().create("anna", "pw", "a@example.org");
    // Several times what one read takes, in the client's 4,096-byte chunks, and a second
    // request right behind it on the same connection.
    std::string file = "\xff\xd8\xff";
    // Digit runs that change with the index, with a CRLF at every 97th index, so the content is
    // neither one repeated byte nor free of line breaks.
    for (std::size_t index = 0; file.size() < 1'500'000; ++index)
        file += std::to_string(index * 2654435761u % 1000003) + (index % 97 == 0 ? "\r\n" : ";");
    const std::string body = part("name=\"upload\"", uploadFields(issued.terminalId)) +
                             part("name=\"pics\"; filename=\"big.jpg\"", file) + closing();
    // The GET follows the terminating chunk on the same connection; its 404 in the same reply
    // shows the service stopped at the body's end and read the next request from the bytes after
    // it.
    const std::string answer = exchangeRaw(
        service.port(), chunkedHead("/upload", "multipart/form-data; boundary=" + boundary) +
                            inChunks(body, 4096) + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_NE(answer.find("statusCode=0\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 404"), std::string::npos) << "the second request: " << answer;
    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    const auto stored = service.gallery().photoFile(photos[0].id);
    ASSERT_TRUE(stored);
    std::ifstream in(*stored, std::ios::binary);
    // Comparing the whole stored file shows no chunk framing leaked into the content.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == file)
        << "the stored file differs from the one sent";
}

TEST(RequestBodyTest, EndsABodyThatBreaksOffOrOutgrowsTheWebLimit) {
    TestService service;
    const auto issued = service.credentials().create("anna", "pw", "a@example.org");
    // The client goes away in the middle of its file: no answer, nothing kept.
    const std::string start =
        head("multipart/form-data; boundary=" + boundary, 1 << 20) +
        part("name=\"upload\"", uploadFields(issued.terminalId)) + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"pics\"; filename=\"a\"\r\n\r\n" +
        std::string(300'000, 'x');
    EXPECT_EQ(exchangeRaw(service.port(), start), "");
    ASSERT_TRUE(service.waitForLogLines(1));
    EXPECT_NE(service.logLines()[0].find("the body broke off"), std::string::npos)
        << service.logLines()[0];
    EXPECT_TRUE(service.incomingFiles().empty());
    EXPECT_TRUE(service.photoFiles().empty());

    // A web request's body without a length is measured as it arrives. (Kept short enough to
    // arrive in one read: an answer to a client still sending may be lost to its reset.)
    const struct {
        std::size_t size;
        unsigned httpStatus;
    } cases[] = {{8 * 1024, 404}, {8 * 1024 + 1, 413}};
    for (const auto& test : cases) {
        const std::string answer =
            exchangeRaw(service.port(), chunkedHead("/signin", "text/plain") +
                                            inChunks(std::string(test.size, 'w'), 1000));
        EXPECT_EQ(answerStatus(answer), test.httpStatus) << test.size << "\n" << answer;
    }
}

TEST(RequestTimeoutTest, CutsOffASlowClient) {
    TestService::Config settings;
    // Both timeouts are short so a stalled client is cut off well within the test.
    settings.headerTimeout = std::chrono::milliseconds(300);
    settings.progressTimeout = std::chrono::milliseconds(300);
    TestService service(settings);
    // The first start stops before the head's blank line; the second sends a whole head and then
    // stalls inside the body.
    for (const std::string& start :
         {std::string("POST /upload HTTP/1.1\r\nHost: x\r\n"),
          head("multipart/form-data; boundary=" + boundary, 1000) + "--" + boundary}) {
        // Sends the start and then nothing more, never closing its side.
        const std::string answer = exchangeRaw(service.port(), start, false);
        EXPECT_EQ(answerStatus(answer), 0u) << answer;
        EXPECT_TRUE(answer.empty()) << "the service closed the connection without an answer";
    }
    // Each cut-off connection is logged, unlike the silent connection of the earlier test.
    ASSERT_TRUE(service.waitForLogLines(2));
    EXPECT_NE(service.logLines()[0].find("cut off"), std::string::npos);
    EXPECT_NE(service.logLines()[1].find("cut off"), std::string::npos);
}

TEST(RequestShutdownTest, StopsAcceptingAndDropsWhatOutlivesTheDrainTime) {
    TestService::Config settings;
    // A short drain time, so stop gives up on the stalled upload quickly.
    settings.drainTimeout = std::chrono::milliseconds(200);
    TestService service(settings);
    const auto issued = service.credentials().create("anna", "pw", "a@example.org");
    // A request in flight whose body never ends.
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(service.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string start =
        head("multipart/form-data; boundary=" + boundary, 1 << 20) +
        part("name=\"upload\"", uploadFields(issued.terminalId)) + "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"pics\"; filename=\"a\"\r\n\r\n" +
        std::string(5000, 'x');
    ASSERT_EQ(::send(socket, start.data(), start.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(start.size()));
    // Wait until the file has started to arrive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Yields until the upload's incoming file appears, giving up after ten seconds.
    while (service.incomingFiles().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(service.incomingFiles().size(), 1u);

    service.server().stop();
    // After wait returns, the dropped upload's file must already be removed and its connection
    // closed without an answer.
    service.server().wait();
    EXPECT_TRUE(service.incomingFiles().empty()) << "the dropped upload's file is removed";
    EXPECT_EQ(receiveFromSocket(socket, 1 << 20), "");
    ::close(socket);
    // A new connection after shutdown gets nothing within 500 milliseconds.
    EXPECT_EQ(
        exchangeRaw(service.port(), "GET / HTTP/1.1\r\n\r\n", true, std::chrono::milliseconds(500)),
        "")
        << "no longer accepting";
    ASSERT_TRUE(service.waitForLogLines(1));
    EXPECT_NE(service.logLines()[0].find("dropped at shutdown"), std::string::npos)
        << service.logLines()[0];
}

} // namespace
