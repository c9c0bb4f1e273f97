/*
 * Drives CRegisterRequest against a loopback HTTP server and checks the exact multipart POST it
 * sends, how each answer becomes a terminal id, an error text and a posted message value, and when
 * a new Start is refused. Each test builds a server with a scripted answer, starts the request
 * with a RecordingTarget, waits for the single posted message, and then reads GetResult. Start,
 * the wait for the posted message, Cancel and a later Start form the lifecycle the tests exercise.
 * A finished worker stays held until Cancel, and a request destroyed mid-exchange posts nothing.
 */
#include "CRegisterRequest.h"

#include "LoopbackHttpServer.h"
#include "ServiceTestSupport.h"
#include "TextConversion.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// The message number passed to every Start, and expected back as the number of the message the
// worker posts.
constexpr std::uint32_t doneMessage = 0x401;

// Every draw returns 12345, so the boundary is the same on every run and the tests can compare
// whole bodies against the fixed boundary below.
RequestOptions FixedDraws() {
    RequestOptions options;
    options.draw = [] { return 12345; };
    return options;
}

// The boundary the request produces under FixedDraws, as the byte-exact checks in the first test
// confirm.
const std::string boundary = "---------------------------"
                             "54321543215432";

// Runs one exchange against the server and waits for the posted message.
struct Exchange {
    // The defaults give the fixed boundary and a loopback host; with the path "/photos", the
    // request line becomes "POST /photos/upload".
    explicit Exchange(LoopbackHttpServer& server, bool create,
                      RequestOptions options = FixedDraws(), std::u16string host = u"127.0.0.1")
        : request(create, std::move(host), server.port(), u"/photos", std::move(options)) {}

    // The && means a Start that returns false skips the wait, so a refused Start fails fast
    // instead of waiting for a message that never comes.
    bool run(const std::string& account, const std::string& password, const std::string& email) {
        return request.Start(&target, doneMessage, account, password, email) &&
               target.waitForMessage();
    }

    std::string terminalId;
    std::u16string errorText;
    // GetResult fills the two fields above; their values are only checked after run has seen the
    // posted message.
    bool result() { return request.GetResult(terminalId, errorText); }

    // Members are destroyed in reverse order, so the request and any worker it holds go before the
    // target the worker posts to.
    RecordingTarget target;
    CRegisterRequest request;
};

TEST(CRegisterRequestTest, SignsInWithFourLinesInARegisterPart) {
    LoopbackHttpServer server({.body = "statusCode=0\r\nterminalId=77\r\n"});
    Exchange exchange(server, false);
    ASSERT_TRUE(exchange.run("a", "secret", "ignored@example.org"));

    ASSERT_TRUE(server.waitForRequests(1));
    const auto request = server.requests().at(0);
    // For sign-in (create false) the e-mail is dropped, and the password is sent base64-encoded:
    // "secret" becomes "c2VjcmV0".
    const std::string body = "--" + boundary +
                             "\r\n"
                             "Content-Disposition: form-data; name=\"register\"\r\n"
                             "\r\n"
                             "authentication=basic\r\n"
                             "account=a\r\n"
                             "password=c2VjcmV0\r\n"
                             "language=en\r\n"
                             "--" +
                             boundary + "--\r\n";
    // Content-Length is computed from the body string built above, so any change to a part line
    // must keep both in step; Host carries the server's ephemeral port.
    const std::string head = "POST /photos/upload HTTP/1.1\r\n"
                             "Host: 127.0.0.1:" +
                             std::to_string(server.port()) +
                             "\r\n"
                             "User-Agent: RudEvEzeve\r\n"
                             "Connection: Keep-Alive\r\n"
                             "Content-Type: multipart/form-data; boundary=" +
                             boundary +
                             "\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) +
                             "\r\n"
                             "\r\n";
    EXPECT_EQ(request.raw, head + body);

    ASSERT_TRUE(exchange.result());
    EXPECT_EQ(exchange.terminalId, "77");
    EXPECT_EQ(exchange.errorText, u"");
    // A statusCode of 0 with a terminal id posts exactly one message, with 0 in both the first and
    // second values.
    ASSERT_EQ(exchange.target.messages().size(), 1u);
    EXPECT_EQ(exchange.target.messages()[0].number, doneMessage);
    EXPECT_EQ(exchange.target.messages()[0].first, 0);
    EXPECT_EQ(exchange.target.messages()[0].second, 0);
}

// Values go into the part without escaping: an '=' or a CR LF inside the account appears byte for
// byte, and UTF-8 is not re-encoded.
TEST(CRegisterRequestTest, BodiesCarryTheValuesUnchanged) {
    struct Case {
        const char* name;
        bool create;
        std::string account, password, email;
        std::string lines; // the content lines of the part
    };
    const Case cases[] = {
        {"create puts the e-mail last", true, "anna", "pw", "anna@example.org",
         "authentication=basic\r\naccount=anna\r\npassword=cHc=\r\nlanguage=en\r\n"
         "email=anna@example.org\r\n"},
        {"an empty password", false, "anna", "", "",
         "authentication=basic\r\naccount=anna\r\npassword=\r\nlanguage=en\r\n"},
        {"= and a line break in the account", false, "a=b\r\nc", "p", "",
         "authentication=basic\r\naccount=a=b\r\nc\r\npassword=cA==\r\nlanguage=en\r\n"},
        {"UTF-8 is sent as it is", true, "j\xc3\xb6rg", "\xc3\xa4", "j@x",
         "authentication=basic\r\naccount=j\xc3\xb6rg\r\npassword=w6Q=\r\nlanguage=en\r\n"
         "email=j@x\r\n"},
    };
    for (const Case& test : cases) {
        // The answer has no statusCode and ends with a bare LF, which is enough for the terminal
        // id to be read.
        LoopbackHttpServer server({.body = "terminalId=1\n"});
        Exchange exchange(server, test.create);
        ASSERT_TRUE(exchange.run(test.account, test.password, test.email)) << test.name;
        ASSERT_TRUE(server.waitForRequests(1)) << test.name;
        // The part is named "create" when creating and "register" when signing in; only "create"
        // adds the email= line, after language=.
        const std::string part = test.create ? "create" : "register";
        EXPECT_EQ(server.requests().at(0).body,
                  "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part +
                      "\"\r\n\r\n" + test.lines + "--" + boundary + "--\r\n")
            << test.name;
    }
}

TEST(CRegisterRequestTest, TurnsEachAnswerIntoAResult) {
    struct Case {
        const char* name;
        unsigned httpStatus;
        std::string body;
        bool hasResult;
        std::string terminalId;
        std::u16string errorText;
        std::intptr_t posted;
    };
    // A 200 with a terminalId gives the id, and otherwise errorText, else "Server error". The
    // posted value is the statusCode, or -1 without one. An empty body or a non-200 status gives
    // "Connection error" and -1, even when the 500 body holds a valid terminal id.
    const Case cases[] = {
        {"terminal id", 200, "statusCode=0\nterminalId=T1\n", true, "T1", u"", 0},
        {"terminal id and error text", 200, "terminalId=T1\nerrorText=note\n", true, "T1", u"note",
         -1},
        {"error text only", 200, "errorText=Account exists\n", true, "", u"Account exists", -1},
        {"error text with status", 200, "statusCode=3\nerrorText=Bad\n", true, "", u"Bad", 3},
        {"status only", 200, "statusCode=1\n", true, "", u"Server error", 1},
        {"neither key", 200, "hello=world\n", true, "", u"Server error", -1},
        {"empty body", 200, "", true, "", u"Connection error", -1},
        {"HTTP 500", 500, "statusCode=0\nterminalId=T1\n", true, "", u"Connection error", -1},
    };
    for (const Case& test : cases) {
        LoopbackHttpServer server({.status = test.httpStatus, .body = test.body});
        Exchange exchange(server, true);
        ASSERT_TRUE(exchange.run("a", "p", "e")) << test.name;
        EXPECT_EQ(exchange.result(), test.hasResult) << test.name;
        EXPECT_EQ(exchange.terminalId, test.terminalId) << test.name;
        EXPECT_EQ(exchange.errorText, test.errorText) << test.name;
        EXPECT_EQ(exchange.target.messages().at(0).first, test.posted) << test.name;
        // Cancel releases the worker the exchange still holds; HttpStatus is then read back as the
        // status the server sent.
        exchange.request.Cancel();
        EXPECT_EQ(exchange.request.HttpStatus(), test.httpStatus) << test.name;
    }
}

TEST(CRegisterRequestTest, TellsAnUnknownHostFromOtherFailures) {
    LoopbackHttpServer server;
    RequestOptions options = FixedDraws();
    // A resolver that returns no addresses makes the host unknown: the result is "Server Address
    // Error", no connection reaches the server, and HttpStatus stays 0.
    options.connection.resolver = [](const std::string&) { return std::vector<std::string>{}; };
    Exchange unknownHost(server, false, options, u"photos.invalid");
    ASSERT_TRUE(unknownHost.run("a", "p", ""));
    ASSERT_TRUE(unknownHost.result());
    EXPECT_EQ(unknownHost.errorText, u"Server Address Error");
    EXPECT_EQ(unknownHost.target.messages().at(0).first, -1);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_EQ(unknownHost.request.HttpStatus(), 0u);

    // Nothing listens on the port of a server that is gone.
    std::uint16_t closedPort = 0;
    {
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    RecordingTarget target;
    // The path is empty here; only the failure text is checked, which a refused connect turns into
    // "Connection error", unlike an unknown host.
    CRegisterRequest refused(false, u"127.0.0.1", closedPort, u"", FixedDraws());
    ASSERT_TRUE(refused.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(target.waitForMessage());
    std::string terminalId;
    std::u16string errorText;
    ASSERT_TRUE(refused.GetResult(terminalId, errorText));
    EXPECT_EQ(errorText, u"Connection error");
}

TEST(CRegisterRequestTest, PostsNothingWhenDestroyedBeforeTheAnswer) {
    // With answer false, the server takes the request and never replies, so the worker is still
    // waiting when the scope ends.
    LoopbackHttpServer server({.answer = false});
    RecordingTarget target;
    {
        CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", FixedDraws());
        ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
        ASSERT_TRUE(server.waitForRequests(1));
        // Destroyed while the worker waits for the answer.
    }
    // The destructor must stop the worker without a post; any message here would have gone to a
    // request that no longer exists.
    EXPECT_TRUE(target.messages().empty());
}

TEST(CRegisterRequestTest, StartsAgainOnlyAfterCancelWithANewBoundary) {
    LoopbackHttpServer server({.body = "terminalId=5\n"});
    RequestOptions options;
    // The draws count up from 0, so each Start that builds a request gets a different boundary
    // from the last.
    options.draw = [next = 0]() mutable { return next++; };
    RecordingTarget target;
    CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", options);

    ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(target.waitForMessage());
    const std::string first = request.Boundary();
    // The worker has ended, but its thread is still held.
    EXPECT_FALSE(request.Start(&target, doneMessage, "a", "p", ""));
    // A refused Start leaves the boundary untouched, so no new request was built.
    EXPECT_EQ(request.Boundary(), first);

    request.Cancel();
    ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_NE(request.Boundary(), first);
    const auto requests = server.requests();
    // The second request's Content-Type header carries the boundary the request now reports.
    EXPECT_NE(requests.at(1).head.find("boundary=" + request.Boundary()), std::string::npos);
}

// A terminal id goes into the hive, into every upload's TerminalId= line and onto the
// terminal of whoever looks at the hive: one with control characters or bytes that are not
// UTF-8 is not stored, and the user is told the answer could not be used.
TEST(CRegisterRequestTest, RefusesATerminalIdItCannotUse) {
    struct Case {
        const char* name;
        std::string terminalIdLine; // after "terminalId=", before LF
        std::string terminalId;     // "" when refused
    };
    // Plain ASCII, a blank and valid multibyte UTF-8 are kept. C0 controls, DEL, C1 controls,
    // malformed or truncated sequences, encoded surrogates and U+FFFD are refused. Since CR LF
    // line ends lose their CR, "T1\r\r" still keeps one CR and is refused.
    const Case cases[] = {
        {"a plain id", "T-1234", "T-1234"},
        {"UTF-8 and a blank", "T\xc3\xbc 7", "T\xc3\xbc 7"},
        {"an escape sequence", "T1\x1b]0;owned\x07", ""},
        {"a CR inside", "T1\rTerminalId=T2", ""},
        {"a CR left at the end", "T1\r\r", ""},
        {"a tab", "T\t1", ""},
        {"DEL", "T1\x7f", ""},
        {"a C1 control (NEL)", "T1\xc2\x85", ""},
        {"invalid UTF-8", "caf\xe9", ""},
        {"a truncated sequence", "T1\xe2\x82", ""},
        {"an encoded surrogate", "T1\xed\xa0\x80", ""},
        {"the replacement character itself", "T1\xef\xbf\xbd", ""},
    };
    // On refusal this text replaces the server's errorText "Hi", while the posted value stays 0
    // because the answer's statusCode is 0.
    const std::u16string unusable = u"The service's answer could not be used";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LoopbackHttpServer server(
            {.body = "statusCode=0\nterminalId=" + test.terminalIdLine + "\nerrorText=Hi\n"});
        Exchange exchange(server, false);
        ASSERT_TRUE(exchange.run("a", "p", ""));
        ASSERT_TRUE(exchange.result());
        EXPECT_EQ(exchange.terminalId, test.terminalId);
        EXPECT_EQ(exchange.errorText, test.terminalId.empty() ? unusable : u"Hi");
        EXPECT_EQ(exchange.target.messages().at(0).first, 0);
    }
}

// A Start refused because a worker is still held changes nothing: the running exchange still
// reports to its own window with its own message and sends its own values.
TEST(CRegisterRequestTest, ARefusedStartLeavesTheRunningExchangeAlone) {
    // holdAnswer keeps the answer back until releaseAnswers, so the first exchange is certainly
    // still running when the second Start is tried.
    LoopbackHttpServer server({.body = "statusCode=0\nterminalId=T1\n", .holdAnswer = true});
    RecordingTarget first;
    RecordingTarget second;
    CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", FixedDraws());

    ASSERT_TRUE(request.Start(&first, doneMessage, "anna", "pw", ""));
    ASSERT_TRUE(server.waitForRequests(1));
    // Another target, message number and set of values, none of which may reach the running
    // exchange or be posted anywhere.
    EXPECT_FALSE(request.Start(&second, doneMessage + 1, "bert", "x", "b@example.org"));
    server.releaseAnswers();

    ASSERT_TRUE(first.waitForMessage());
    ASSERT_EQ(first.messages().size(), 1u);
    EXPECT_EQ(first.messages()[0].number, doneMessage);
    EXPECT_EQ(first.messages()[0].first, 0);
    // Cancel ends the worker first, so the empty check on the second target cannot be passed by a
    // post that comes later.
    request.Cancel();
    EXPECT_TRUE(second.messages().empty());
    std::string terminalId;
    std::u16string errorText;
    ASSERT_TRUE(request.GetResult(terminalId, errorText));
    EXPECT_EQ(terminalId, "T1");
    EXPECT_NE(server.requests().at(0).body.find("account=anna\r\n"), std::string::npos);
}

// A new exchange starts from nothing: what the last one received does not mix into its result.
TEST(CRegisterRequestTest, AStartForgetsTheLastExchange) {
    LoopbackHttpServer server({.body = "statusCode=0\nterminalId=T1\n"});
    RecordingTarget first;
    CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", FixedDraws());
    ASSERT_TRUE(request.Start(&first, doneMessage, "a", "p", ""));
    ASSERT_TRUE(first.waitForMessage());
    request.Cancel();

    // Only requests sent after this point get the new answer, which has an errorText and no
    // statusCode or terminalId.
    server.setBehaviour({.body = "errorText=Busy\n"});
    RecordingTarget second;
    ASSERT_TRUE(request.Start(&second, doneMessage, "a", "p", ""));
    ASSERT_TRUE(second.waitForMessage());
    EXPECT_EQ(second.messages().at(0).first, -1);
    std::string terminalId;
    std::u16string errorText;
    ASSERT_TRUE(request.GetResult(terminalId, errorText));
    // The earlier "T1" must not survive into this result, and the -1 above comes from the missing
    // statusCode.
    EXPECT_EQ(terminalId, "");
    EXPECT_EQ(errorText, u"Busy");
}

} // namespace
