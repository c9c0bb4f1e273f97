#include "CRegisterRequest.h"

#include "LoopbackHttpServer.h"
#include "ServiceTestSupport.h"
#include "TextConversion.h"

#include <deque>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

constexpr std::uint32_t doneMessage = 0x401;

RequestOptions FixedDraws() {
    RequestOptions options;
    options.draw = [] { return 12345; };
    return options;
}

const std::string boundary = "---------------------------"
                             "54321543215432";

// Runs one exchange against the server and waits for the posted message.
struct Exchange {
    explicit Exchange(LoopbackHttpServer& server, bool create,
                      RequestOptions options = FixedDraws(), std::u16string host = u"127.0.0.1")
        : request(create, std::move(host), server.port(), u"/photos", std::move(options)) {}

    bool run(const std::string& account, const std::string& password, const std::string& email) {
        return request.Start(&target, doneMessage, account, password, email) &&
               target.waitForMessage();
    }

    std::string terminalId;
    std::u16string errorText;
    bool result() { return request.GetResult(terminalId, errorText); }

    RecordingTarget target;
    CRegisterRequest request;
};

TEST(CRegisterRequestTest, SignsInWithFourLinesInARegisterPart) {
    LoopbackHttpServer server({.body = "statusCode=0\r\nterminalId=77\r\n"});
    Exchange exchange(server, false);
    ASSERT_TRUE(exchange.run("a", "secret", "ignored@example.org"));

    ASSERT_TRUE(server.waitForRequests(1));
    const auto request = server.requests().at(0);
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
    ASSERT_EQ(exchange.target.messages().size(), 1u);
    EXPECT_EQ(exchange.target.messages()[0].number, doneMessage);
    EXPECT_EQ(exchange.target.messages()[0].first, 0);
    EXPECT_EQ(exchange.target.messages()[0].second, 0);
}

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
        LoopbackHttpServer server({.body = "terminalId=1\n"});
        Exchange exchange(server, test.create);
        ASSERT_TRUE(exchange.run(test.account, test.password, test.email)) << test.name;
        ASSERT_TRUE(server.waitForRequests(1)) << test.name;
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
    }
}

TEST(CRegisterRequestTest, TellsAnUnknownHostFromOtherFailures) {
    LoopbackHttpServer server;
    RequestOptions options = FixedDraws();
    options.connection.resolver = [](const std::string&) { return std::vector<std::string>{}; };
    Exchange unknownHost(server, false, options, u"photos.invalid");
    ASSERT_TRUE(unknownHost.run("a", "p", ""));
    ASSERT_TRUE(unknownHost.result());
    EXPECT_EQ(unknownHost.errorText, u"Server Address Error");
    EXPECT_EQ(unknownHost.target.messages().at(0).first, -1);
    EXPECT_EQ(server.connectionCount(), 0u);

    // Nothing listens on the port of a server that is gone.
    std::uint16_t closedPort = 0;
    {
        LoopbackHttpServer gone;
        closedPort = gone.port();
    }
    RecordingTarget target;
    CRegisterRequest refused(false, u"127.0.0.1", closedPort, u"", FixedDraws());
    ASSERT_TRUE(refused.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(target.waitForMessage());
    std::string terminalId;
    std::u16string errorText;
    ASSERT_TRUE(refused.GetResult(terminalId, errorText));
    EXPECT_EQ(errorText, u"Connection error");
}

TEST(CRegisterRequestTest, PostsNothingWhenDestroyedBeforeTheAnswer) {
    LoopbackHttpServer server({.answer = false});
    RecordingTarget target;
    {
        CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", FixedDraws());
        ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
        ASSERT_TRUE(server.waitForRequests(1));
        // Destroyed while the worker waits for the answer.
    }
    EXPECT_TRUE(target.messages().empty());
}

TEST(CRegisterRequestTest, StartsAgainOnlyAfterCancelWithANewBoundary) {
    LoopbackHttpServer server({.body = "terminalId=5\n"});
    RequestOptions options;
    options.draw = [next = 0]() mutable { return next++; };
    RecordingTarget target;
    CRegisterRequest request(false, u"127.0.0.1", server.port(), u"", options);

    ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(target.waitForMessage());
    const std::string first = request.Boundary();
    // The worker has ended, but its thread is still held.
    EXPECT_FALSE(request.Start(&target, doneMessage, "a", "p", ""));
    EXPECT_EQ(request.Boundary(), first);

    request.Cancel();
    ASSERT_TRUE(request.Start(&target, doneMessage, "a", "p", ""));
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_NE(request.Boundary(), first);
    const auto requests = server.requests();
    EXPECT_NE(requests.at(1).head.find("boundary=" + request.Boundary()), std::string::npos);
}

} // namespace
