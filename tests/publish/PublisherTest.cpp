/*
 * Drives Publisher's registration, sign-in and publishing against a LoopbackHttpServer, or a
 * LoopbackTlsServer for https. Tests check exit codes, the exact text on out and errors, what
 * reached the service and what the settings hive holds. The PublisherTest fixture gives each test
 * a fresh hive path in a temporary folder. Its server by default answers a registration with
 * success and terminal id T-42. Helpers build publishers, count password prompts and put the
 * service out of reach in three ways. Parameterised suites on the same fixture cover input checks,
 * refusals, missing accounts, service answers and unreachable services. PublisherOverTls adds a
 * self-signed server for certificate trust.
 */
#include "Publisher.h"

#include "HiveLock.h"
#include "LoopbackHttpServer.h"
#include "LoopbackTlsServer.h"
#include "PublishTestSupport.h"
#include "ServiceAddress.h"
#include "SettingsStore.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"
#include "TextSearch.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Behaviour = LoopbackHttpServer::Behaviour;
using Values = std::map<std::u16string, std::u16string>;

// What storedAccount reads when nothing is stored or after a wipe: all four names, each with an
// empty value.
const Values noAccount = {{u"appPath", u""}, {u"account", u""}, {u"password", u""}, {u"tid", u""}};
// The account a successful registration for anna leaves: the terminal id is the one the default
// server answer gives, and appPath is the path of serviceAddress.
const Values annasAccount = {
    {u"appPath", u"/app"}, {u"account", u"anna"}, {u"password", u"secret"}, {u"tid", u"T-42"}};

// Sets only the HTTP status and body; the behaviour's other fields keep their defaults.
Behaviour answering(std::string body, unsigned status = 200) {
    Behaviour behaviour;
    behaviour.status = status;
    behaviour.body = std::move(body);
    return behaviour;
}

// Ways for the service to be out of reach.
enum class Unreachable { NothingListens, NameUnknown, NeverAnswers };

// Gives the names used for the parameterised test names and for PrintTo. The final return is
// reached only for a value outside the enumeration.
std::string unreachableName(Unreachable kind) {
    switch (kind) {
    case Unreachable::NothingListens:
        return "NothingListens";
    case Unreachable::NameUnknown:
        return "NameUnknown";
    case Unreachable::NeverAnswers:
        return "NeverAnswers";
    }
    return "Unknown";
}

// Found by argument-dependent lookup, so gtest prints an Unreachable parameter by its name rather
// than its bytes.
void PrintTo(Unreachable kind, std::ostream* stream) {
    *stream << unreachableName(kind);
}

// Each test gets its own temporary folder, hive path, captured out and errors streams, and
// loopback server. These are members, so they are made and torn down around every test.
class PublisherTest : public testing::Test {
protected:
    // Five-second connect and progress timeouts keep a case that hangs from stalling the suite.
    Publisher::Options options() const {
        Publisher::Options options;
        options.connection.connectTimeout = 5s;
        options.connection.progressTimeout = 5s;
        return options;
    }

    std::string serviceAddress() const { return server.address() + "/app"; }

    // Each call makes a new Publisher on the fixture's hive and streams. Text from several
    // publishers in one test therefore accumulates in out and errors unless a test clears them.
    Publisher publisher(const std::string& address, const Publisher::Options& options) {
        return Publisher(hive, address, out, errors, options);
    }
    Publisher publisher() { return publisher(serviceAddress(), options()); }

    // The prompt callback counts each call and returns the password captured by value.
    // std::nullopt is how a case makes the password unreadable.
    ExitCode registerAccount(Publisher& publisher, bool create, const std::string& account,
                             const std::string& email, std::optional<std::string> password) {
        return publisher.registerAccount(create, account, email, [this, password] {
            ++passwordRequests;
            return password;
        });
    }

    // A service out of reach in the given way, and the address and options to reach it with.
    std::pair<std::string, Publisher::Options> unreachable(Unreachable kind) {
        Publisher::Options options = this->options();
        switch (kind) {
        case Unreachable::NothingListens:
            // The port was bound and released at once, so connecting there finds nobody listening.
            return {"127.0.0.1:" + std::to_string(unusedPort()), options};
        case Unreachable::NameUnknown:
            // A resolver that returns no addresses makes the host name unknown without any real
            // name lookup.
            options.connection.resolver = [](const std::string&) {
                return std::vector<std::string>();
            };
            return {"photos.invalid", options};
        case Unreachable::NeverAnswers:
            // The server accepts but never answers. The progress timeout is cut to 300 ms so the
            // case fails quickly. The behaviour stays in force on the fixture's server for the
            // rest of the test.
            Behaviour silent;
            silent.answer = false;
            server.setBehaviour(silent);
            options.connection.progressTimeout = 300ms;
            return {serviceAddress(), options};
        }
        // Reached only for a value outside the enumeration.
        return {};
    }

    // Writes counting bytes under the photos folder, which is created if needed.
    fs::path photo(const std::string& name, std::size_t size) {
        return writeFile(folder.path() / "photos" / name, countingBytes(size));
    }

    // Whether any file of the hive's folder holds the text, as UTF-8 or as UTF-16LE.
    bool hiveHolds(const std::string& text) const {
        // Puts a zero byte after each byte. This matches UTF-16LE only for ASCII text, which is
        // all the test passes.
        std::string utf16;
        for (const char character : text)
            utf16.append({character, '\0'});
        // Checks every entry in the hive's folder, not only the hive file itself.
        for (const auto& entry : fs::directory_iterator(hive.parent_path())) {
            const std::string bytes = readFile(entry.path());
            if (contains(bytes, text) || contains(bytes, utf16))
                return true;
        }
        return false;
    }

    TemporaryFolder folder;
    fs::path hive = folder.path() / "config" / "lumivista" / "registry.sqlite";
    std::ostringstream out;
    std::ostringstream errors;
    // By default the server answers a registration with status 0 and terminal id T-42, so
    // registration succeeds.
    LoopbackHttpServer server{answering("statusCode=0\r\nterminalId=T-42\r\n")};
    // Counts how often a Publisher asked for the password through registerAccount's callback.
    int passwordRequests = 0;
};

TEST_F(PublisherTest, RegisterStoresTheTrimmedAccountAsTheDialogDoes) {
    auto tool = publisher();
    // A no-break space (U+00A0) is white space as much as a blank or a tab.
    EXPECT_EQ(registerAccount(tool, true, "\xC2\xA0 anna\t", " anna@example.org ", " secret  "),
              ExitCode::Success);

    EXPECT_EQ(out.str(), "Registration Completed Successfully\n");
    EXPECT_EQ(errors.str(), "");
    EXPECT_EQ(storedAccount(hive), annasAccount);
    EXPECT_FALSE(hiveHolds("anna@example.org")) << "the e-mail address is not stored";

    ASSERT_TRUE(server.waitForRequests(1));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /app/upload HTTP/1.1\r\n")) << requests[0].head;
    const std::string& body = requests[0].body;
    // A registration with create set goes as a form part named create, with the account, the
    // password in encoded form, a language and the trimmed e-mail.
    EXPECT_TRUE(contains(body, "Content-Disposition: form-data; name=\"create\"\r\n\r\n"
                               "authentication=basic\r\naccount=anna\r\npassword=c2VjcmV0\r\n"
                               "language=en\r\nemail=anna@example.org\r\n"))
        << body;
}

TEST_F(PublisherTest, AnAccountThatCannotBeStoredIsNoSuccess) {
    // A file stands where the hive's folder would go.
    writeFile(hive.parent_path(), "not a folder");
    auto tool = publisher();
    EXPECT_EQ(registerAccount(tool, false, "anna", "", "secret"), ExitCode::Failure);

    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(contains(errors.str(), "could not be stored in " + hive.string())) << errors.str();
}

TEST_F(PublisherTest, SignInSendsNoEmailAndReplacesAnEarlierAccount) {
    storeAccount(hive, u"old", u"old-password", u"T-1", u"/old");
    auto tool = publisher();
    EXPECT_EQ(registerAccount(tool, false, "anna", "", "secret"), ExitCode::Success);

    EXPECT_EQ(storedAccount(hive), annasAccount);
    ASSERT_TRUE(server.waitForRequests(1));
    const std::string body = server.requests().at(0).body;
    // A sign-in goes as a part named register, and the part ends right after the language line;
    // the next check makes sure no e-mail line appears anywhere.
    EXPECT_TRUE(contains(body, "Content-Disposition: form-data; name=\"register\"\r\n\r\n"
                               "authentication=basic\r\naccount=anna\r\npassword=c2VjcmV0\r\n"
                               "language=en\r\n--"))
        << body;
    EXPECT_FALSE(contains(body, "email=")) << body;
}

// One input the publisher must refuse before contacting the service, with the prefix of the error
// it must print.
struct InputCase {
    const char* name;
    bool create;
    std::string account;
    std::string email;
    std::optional<std::string> password;
    // "" for no address at all, "server" for the test's server, anything else as it stands.
    std::string address;
    // Compared as a prefix of errors, so a case can give only the opening words of a longer
    // message.
    std::string message;
    // Whether the password prompt ran before the refusal, which shows how far the checks got.
    bool passwordAsked;
};

// Test names and failure messages show the case by its name.
void PrintTo(const InputCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PublisherInputCheck : public PublisherTest, public testing::WithParamInterface<InputCase> {};

TEST_P(PublisherInputCheck, RefusesWithTheDialogsTextAndSendsNothing) {
    const InputCase& input = GetParam();
    // "server" becomes the fixture's address and any other value is used as it stands, so "" tests
    // a missing address.
    auto tool = publisher(input.address == "server" ? serviceAddress() : input.address, options());
    EXPECT_EQ(registerAccount(tool, input.create, input.account, input.email, input.password),
              ExitCode::Usage);

    EXPECT_TRUE(errors.str().starts_with(input.message)) << errors.str();
    EXPECT_EQ(out.str(), "");
    // Each refused input leaves the server unconnected and leaves no hive file, even when the
    // password was asked.
    EXPECT_EQ(passwordRequests, input.passwordAsked ? 1 : 0);
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_FALSE(fs::exists(hive)) << "a refused registration leaves no hive behind";
}

// The cases fix the order of the checks. The address comes first (AddressCheckedBeforeAccount).
// The account is checked before the password is asked, since its cases never ask. The password
// comes before the e-mail (PasswordCheckedBeforeEmail). MalformedServiceAddress uses port 99999,
// which exceeds the largest TCP port, 65535.
const InputCase inputCases[] = {
    {"EmptyAccount", true, "", "a@example.org", "secret", "server", "No Account Name entered\n",
     false},
    {"BlankAccount", false, " \t ", "", "secret", "server", "No Account Name entered\n", false},
    {"BlankPassword", true, "anna", "a@example.org", "   ", "server", "No Password entered\n",
     true},
    {"NoPasswordLine", false, "anna", "", "", "server", "No Password entered\n", true},
    {"UnreadablePassword", false, "anna", "", std::nullopt, "server",
     "The password could not be read", true},
    {"BlankEmail", true, "anna", " ", "secret", "server", "No eMail entered\n", true},
    {"NoServiceAddress", true, "anna", "a@example.org", "secret", "", "No Server Address entered\n",
     false},
    {"MalformedServiceAddress", false, "anna", "", "secret", "127.0.0.1:99999",
     "Incorrect Server Address format", false},
    {"AddressCheckedBeforeAccount", false, "", "", "secret", "", "No Server Address entered\n",
     false},
    {"PasswordCheckedBeforeEmail", true, "anna", "", "", "server", "No Password entered\n", true},
    {"LineBreakInAccount", true, "anna\r\nemail=x", "a@example.org", "secret", "server",
     "The account name must not contain control characters", false},
    {"EscapeInAccount", false, "an\x1B[2Jna", "", "secret", "server",
     "The account name must not contain control characters", false},
    {"C1ControlInAccount", false, "an\xC2\x9Bna", "", "secret", "server",
     "The account name must not contain control characters", false},
    {"LineBreakInEmail", true, "anna", "a@example.org\naccount=bert", "secret", "server",
     "The e-mail address must not contain control characters", true},
};

// The names come from each case's name field. gtest accepts only letters, digits and underscores
// in these names, which is why the names are written as single words.
INSTANTIATE_TEST_SUITE_P(Register, PublisherInputCheck, testing::ValuesIn(inputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A service answer that must make registration fail, with the message shown under "Registration
// Error:".
struct RefusalCase {
    const char* name;
    Behaviour behaviour;
    std::string message;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RefusalCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PublisherRegistrationRefused : public PublisherTest,
                                     public testing::WithParamInterface<RefusalCase> {};

// A stored account for anna is in place before bert's registration fails, and must survive it
// unchanged.
TEST_P(PublisherRegistrationRefused, ShowsTheErrorAndKeepsTheStoredAccount) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    server.setBehaviour(GetParam().behaviour);
    auto tool = publisher();
    EXPECT_EQ(registerAccount(tool, true, "bert", "bert@example.org", "other"), ExitCode::Failure);

    std::string message = GetParam().message;
    // Only the first "server" in the message becomes the address; 6 is that word's length.
    if (const std::size_t at = message.find("server"); at != std::string::npos)
        message.replace(at, 6, serviceAddress());
    EXPECT_EQ(errors.str(), "Registration Error:\n" + message + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(storedAccount(hive), annasAccount);
}

// An errorText counts as a refusal even with no statusCode, when the terminal id is empty. Status
// 0 without a terminal id is reported as a server error. A terminal id carrying control characters
// or an invalid UTF-8 byte is refused as unusable.
const RefusalCase refusalCases[] = {
    {"ServiceErrorText", answering("statusCode=1\r\nerrorText=Account exists\r\n"),
     "Account exists"},
    {"ErrorTextWithEmptyTerminalId", answering("errorText=Account exists\r\nterminalId=\r\n"),
     "Account exists"},
    {"NeitherTerminalIdNorText", answering("statusCode=0\r\n"), "Server error"},
    {"HttpError", answering("", 500),
     "Connection error: the service at server answered with HTTP status 500 instead of 200"},
    {"UnusableTerminalId", answering("statusCode=0\r\nterminalId=T-\x1B]0;x\x07\r\n"),
     "The service's answer could not be used"},
    {"TerminalIdWithInvalidUtf8", answering("statusCode=0\r\nterminalId=T-\xC3\r\n"),
     "The service's answer could not be used"},
};

INSTANTIATE_TEST_SUITE_P(Register, PublisherRegistrationRefused, testing::ValuesIn(refusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublisherTest, RegistrationNamesTheCauseWhenTheServiceIsOutOfReach) {
    struct Case {
        Unreachable kind;
        std::string errorText;
        std::string cause;
    };
    const Case cases[] = {
        {Unreachable::NothingListens, "Connection error", "cannot connect to the service at "},
        {Unreachable::NameUnknown, "Server Address Error",
         "cannot resolve the host name of the service at photos.invalid"},
        {Unreachable::NeverAnswers, "Connection error", " did not answer in time"},
    };
    // errors is cleared for each case, but out is not, since no case prints to it. NeverAnswers
    // comes last because it leaves the server silent.
    for (const Case& expected : cases) {
        errors.str("");
        const auto [address, options] = unreachable(expected.kind);
        auto tool = publisher(address, options);
        EXPECT_EQ(registerAccount(tool, false, "anna", "", "secret"), ExitCode::Failure);
        EXPECT_TRUE(errors.str().starts_with("Registration Error:\n" + expected.errorText + ": "))
            << errors.str();
        EXPECT_TRUE(contains(errors.str(), expected.cause)) << errors.str();
        EXPECT_TRUE(contains(errors.str(), address)) << errors.str();
        // A registration that never reached the service stores nothing at all.
        EXPECT_EQ(storedAccount(hive), noAccount);
    }
}

TEST_F(PublisherTest, PublishesEachFileInItsOwnRequestInOrder) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    // The upload answer carries only status 0; the default answer is shaped for registration.
    server.setBehaviour(answering("statusCode=0\r\n"));
    const fs::path first = photo("a.jpg", 10'000);
    const fs::path second = photo("b.mp4", 300);

    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({first.string(), second.string()}), ExitCode::Success);

    // Files are published one request each, in the order given, and each success is printed on
    // out.
    EXPECT_EQ(out.str(), first.string() + ": published\n" + second.string() + ": published\n");
    EXPECT_EQ(errors.str(), "") << "no progress bar unless asked for";
    ASSERT_TRUE(server.waitForRequests(2));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::pair<fs::path, std::string> sent[] = {{first, "filename=\"a.jpg\""},
                                                     {second, "filename=\"b.mp4\""}};
    for (std::size_t index = 0; index < 2; ++index) {
        const auto& request = requests[index];
        EXPECT_TRUE(request.head.starts_with("POST /app/upload HTTP/1.1\r\n")) << request.head;
        // Each upload form names the account, the terminal id and the encoded password taken from
        // the hive.
        EXPECT_TRUE(contains(request.body, "account=anna\r\nTerminalId=T-42\r\n"
                                           "password=c2VjcmV0\r\n"));
        EXPECT_TRUE(contains(request.body, sent[index].second)) << "request " << index;
        // The file's bytes sit whole between the part's blank line and the next boundary.
        EXPECT_TRUE(contains(request.body, "\r\n\r\n" + readFile(sent[index].first) + "\r\n--"))
            << "request " << index << " carries its file's bytes";
    }
    EXPECT_EQ(storedAccount(hive), annasAccount);
}

TEST_F(PublisherTest, DrawsAProgressBarWhenAsked) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    server.setBehaviour(answering("statusCode=0\r\n"));
    const fs::path file = photo("a.jpg", 10'000);
    Publisher::Options withProgress = options();
    withProgress.showProgress = true;

    auto tool = publisher(serviceAddress(), withProgress);
    EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Success);

    // Pieces of 4,096 bytes: 0, 40, 81 and 100 percent, the line ended once the file is done.
    EXPECT_EQ(errors.str(), "\ra.jpg [          ] 0%"
                            "\ra.jpg [####      ] 40%"
                            "\ra.jpg [########  ] 81%"
                            "\ra.jpg [##########] 100%\n");
    EXPECT_EQ(out.str(), file.string() + ": published\n");
}

TEST_F(PublisherTest, ReportsFilesThatCannotBeReadAndGoesOn) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    server.setBehaviour(answering("statusCode=0\r\n"));
    const fs::path good = photo("good.jpg", 100);
    const fs::path folderGiven = folder.path() / "photos";
    // A missing file is listed first, then the good file, then the rest. Bad files on both sides
    // of the good one show that the run goes on past each.
    std::vector<std::pair<std::string, std::string>> bad = {
        {(folder.path() / "missing.jpg").string(), "no such file"},
        {folderGiven.string(), "not a regular file"},
    };
    // Permissions do not keep the superuser out.
    if (::geteuid() != 0) {
        const fs::path locked = photo("locked.jpg", 100);
        // With no permissions set, opening the file fails for an ordinary user. The geteuid check
        // above leaves this case out when the test runs as the superuser.
        fs::permissions(locked, fs::perms::none);
        bad.emplace_back(locked.string(), "cannot be opened for reading");
    }
    std::vector<std::string> files = {bad[0].first, good.string()};
    for (std::size_t index = 1; index < bad.size(); ++index)
        files.push_back(bad[index].first);

    auto tool = publisher();
    // One unreadable file makes the run a failure even though the good file was published.
    EXPECT_EQ(tool.publishFiles(files), ExitCode::Failure);

    EXPECT_EQ(out.str(), good.string() + ": published\n");
    for (const auto& [file, reason] : bad)
        EXPECT_TRUE(contains(errors.str(), file + ": not published: " + reason + "\n"))
            << errors.str();
    // Unreadable files are found before anything is sent, so only the good file reaches the
    // server.
    EXPECT_EQ(server.requests().size(), 1u) << "only the good file goes out";
}

struct MissingAccountCase {
    const char* name;
    // The account left in the hive, or nothing for no hive at all.
    std::optional<Values> stored;
};

// Test names and failure messages show the case by its name.
void PrintTo(const MissingAccountCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PublisherWithoutAccount : public PublisherTest,
                                public testing::WithParamInterface<MissingAccountCase> {};

TEST_P(PublisherWithoutAccount, AsksForRegistrationAndSendsNothing) {
    // Stored only when the case has an account, so the NoHive case starts with no hive file.
    if (const auto& stored = GetParam().stored)
        storeAccount(hive, stored->at(u"account"), stored->at(u"password"), stored->at(u"tid"),
                     stored->at(u"appPath"));
    const fs::path file = photo("a.jpg", 100);

    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Usage);

    EXPECT_TRUE(contains(errors.str(), "No account is stored in " + hive.string())) << errors.str();
    EXPECT_TRUE(contains(errors.str(), "lumivista-publish register ACCOUNT EMAIL"));
    EXPECT_TRUE(contains(errors.str(), "lumivista-publish signin ACCOUNT"));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(server.connectionCount(), 0u);
    // Publishing never creates the hive: it exists afterwards only if the case wrote one.
    EXPECT_EQ(fs::exists(hive), GetParam().stored.has_value());
}

// An empty terminal id, account name or password each count as no account stored.
const MissingAccountCase missingAccountCases[] = {
    {"NoHive", std::nullopt},
    {"NothingStored", noAccount},
    {"NoTerminalId",
     Values{{u"appPath", u"/app"}, {u"account", u"anna"}, {u"password", u"secret"}, {u"tid", u""}}},
    {"NoAccountName",
     Values{{u"appPath", u"/app"}, {u"account", u""}, {u"password", u"secret"}, {u"tid", u"T-42"}}},
    {"NoPassword",
     Values{{u"appPath", u"/app"}, {u"account", u"anna"}, {u"password", u""}, {u"tid", u"T-42"}}},
};

INSTANTIATE_TEST_SUITE_P(Publish, PublisherWithoutAccount, testing::ValuesIn(missingAccountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An account is stored, so the address check alone explains the Usage exit. It comes before any
// connection.
TEST_F(PublisherTest, PublishingChecksTheServiceAddressFirst) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    const fs::path file = photo("a.jpg", 100);
    const std::pair<std::string, std::string> cases[] = {
        {"", "No Server Address entered\n"},
        {"127.0.0.1:0", "Incorrect Server Address format: 127.0.0.1:0\n"},
    };
    for (const auto& [address, message] : cases) {
        errors.str("");
        auto tool = publisher(address, options());
        EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Usage);
        EXPECT_EQ(errors.str(), message);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

// A service answer that fails one file without stopping the run, and the text that follows ": not
// published" for it.
struct AnswerCase {
    const char* name;
    Behaviour behaviour;
    std::string outcome;
};

// Test names and failure messages show the case by its name.
void PrintTo(const AnswerCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class PublisherServiceAnswer : public PublisherTest,
                               public testing::WithParamInterface<AnswerCase> {};

// With these answers the run goes on: both files are attempted, both fail, and the stored account
// is kept.
TEST_P(PublisherServiceAnswer, ReportsTheFileAsNotPublishedAndGoesOn) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    server.setBehaviour(GetParam().behaviour);
    const fs::path first = photo("a.jpg", 100);
    const fs::path second = photo("b.jpg", 100);

    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({first.string(), second.string()}), ExitCode::Failure);

    std::string outcome = GetParam().outcome;
    // The outcome carries its own separator, a space before a status or a colon for the other
    // cases, so it follows ": not published" directly.
    if (const std::size_t at = outcome.find("server"); at != std::string::npos)
        outcome.replace(at, 6, serviceAddress());
    EXPECT_EQ(errors.str(), first.string() + ": not published" + outcome + "\n" + second.string() +
                                ": not published" + outcome + "\n");
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(server.waitForRequests(2)) << "the second file is still attempted";
    EXPECT_EQ(storedAccount(hive), annasAccount);
}

// Status 3 and status 5 show the status with the service's text or without it. An answer with no
// status is named as such, and an HTTP error gives the status code.
const AnswerCase answerCases[] = {
    {"StatusWithText", answering("statusCode=3\r\nerrorText=Quota exceeded\r\n"),
     " (status 3): Quota exceeded"},
    {"StatusWithoutText", answering("statusCode=5\r\n"), " (status 5)"},
    {"NoStatus", answering("errorText=Something\r\n"), ": the service's answer had no status"},
    {"HttpError", answering("statusCode=0\r\n", 500),
     ": the service at server answered with HTTP status 500 instead of 200"},
};

INSTANTIATE_TEST_SUITE_P(Publish, PublisherServiceAnswer, testing::ValuesIn(answerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PublisherTest, RejectedAccountIsWipedAndTheRestIsNotAttempted) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    // Status 2 is the answer that refuses the account itself; the other statuses only fail the one
    // file.
    server.setBehaviour(answering("statusCode=2\r\nerrorText=Account blocked\r\n"));
    const fs::path files[] = {photo("a.jpg", 100), photo("b.jpg", 100), photo("c.jpg", 100)};

    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({files[0].string(), files[1].string(), files[2].string()}),
              ExitCode::Failure);

    const std::string text = errors.str();
    EXPECT_TRUE(
        text.starts_with(files[0].string() + ": not published (status 2): Account blocked\n"))
        << text;
    EXPECT_TRUE(contains(text, "removed from " + hive.string())) << text;
    EXPECT_TRUE(contains(text, "Sign in again with: lumivista-publish signin ACCOUNT")) << text;
    EXPECT_TRUE(text.ends_with(files[1].string() + ": not published (not attempted)\n" +
                               files[2].string() + ": not published (not attempted)\n"))
        << text;
    EXPECT_EQ(out.str(), "");
    // Only the first file was sent; the two after it were listed as not attempted without
    // contacting the service.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(storedAccount(hive), noAccount);
}

// Each case in this suite is one Unreachable kind.
class PublisherOutOfReach : public PublisherTest,
                            public testing::WithParamInterface<Unreachable> {};

TEST_P(PublisherOutOfReach, NamesTheCauseAndStops) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    const fs::path first = photo("a.jpg", 100);
    const fs::path second = photo("b.jpg", 100);
    const auto [address, options] = unreachable(GetParam());

    auto tool = publisher(address, options);
    EXPECT_EQ(tool.publishFiles({first.string(), second.string()}), ExitCode::Failure);

    // The array is indexed by the enumeration's value, so its order must stay NothingListens,
    // NameUnknown, NeverAnswers.
    const std::string causes[] = {"cannot connect to the service at " + address,
                                  "cannot resolve the host name of the service at " + address,
                                  "the service at " + address + " did not answer in time"};
    // Unlike a status answer, an unreachable service stops the run after the first file, and a
    // line says so before the rest are listed.
    EXPECT_EQ(errors.str(), first.string() +
                                ": not published: " + causes[static_cast<int>(GetParam())] + "\n" +
                                "Stopped after the failed exchange: the remaining files are not "
                                "attempted.\n" +
                                second.string() + ": not published (not attempted)\n");
    EXPECT_EQ(out.str(), "");
    // At most one connection: NeverAnswers reaches the server once, and the other kinds never
    // touch it.
    EXPECT_LE(server.connectionCount(), 1u);
    EXPECT_EQ(storedAccount(hive), annasAccount);
}

INSTANTIATE_TEST_SUITE_P(Publish, PublisherOutOfReach,
                         testing::Values(Unreachable::NothingListens, Unreachable::NameUnknown,
                                         Unreachable::NeverAnswers),
                         [](const auto& info) { return unreachableName(info.param); });

// Text from outside reaches the terminal with its control characters replaced: an escape
// sequence in a service's message or in a file name must not retitle or clear the terminal.
TEST_F(PublisherTest, ControlCharactersFromOutsideNeverReachTheTerminal) {
    // The literal is split before "2J" because a hex escape takes every hex digit after it:
    // written as one, \x9B2 would be read as a single escape. The same holds for the split in
    // shown.
    const std::string hostile = "\x1B]0;owned\x07\x1B[2J\r\xC2\x9B"
                                "2J";
    // Tracing hostile: ESC, BEL, the second ESC and the carriage return each become one three-byte
    // replacement, as does the two-byte C1 character. The printable text between them is kept.
    const std::string shown = "\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\xEF\xBF\xBD[2J"
                              "\xEF\xBF\xBD\xEF\xBF\xBD"
                              "2J";

    server.setBehaviour(answering("statusCode=1\r\nerrorText=" + hostile + "\r\n"));
    auto registering = publisher();
    // A sign-in refused with the hostile text prints it under "Registration Error:" only in its
    // replaced form.
    EXPECT_EQ(registerAccount(registering, false, "anna", "", "secret"), ExitCode::Failure);
    EXPECT_EQ(errors.str(), "Registration Error:\n" + shown + "\n");

    errors.str("");
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    const fs::path file = photo("a\x1B[2J.jpg", 100);
    // The expected path keeps the folder as it stands and replaces only the escape in the file
    // name.
    const std::string shownFile = (folder.path() / "photos").string() + "/a\xEF\xBF\xBD[2J.jpg";
    // Both runs have progress on. The refused run checks the service's text, the successful one
    // the "published" line, and both check the progress line's file name.
    for (const std::string& answer :
         {"statusCode=3\r\nerrorText=" + hostile + "\r\n", std::string("statusCode=0\r\n")}) {
        server.setBehaviour(answering(answer));
        Publisher::Options withProgress = options();
        withProgress.showProgress = true;
        auto tool = publisher(serviceAddress(), withProgress);
        tool.publishFiles({file.string()});
    }
    const std::string printed = out.str() + errors.str();
    // No escape, bell or C1 byte pair may appear in anything the publisher printed on either
    // stream.
    EXPECT_EQ(printed.find('\x1B'), std::string::npos) << printed;
    EXPECT_EQ(printed.find('\x07'), std::string::npos) << printed;
    EXPECT_EQ(printed.find("\xC2\x9B"), std::string::npos) << printed;
    EXPECT_TRUE(contains(errors.str(), shownFile + ": not published (status 3): " + shown + "\n"))
        << errors.str();
    EXPECT_TRUE(contains(errors.str(), "\ra\xEF\xBF\xBD[2J.jpg [")) << "the progress line too";
    EXPECT_EQ(out.str(), shownFile + ": published\n");
}

TEST_F(PublisherTest, AnAnswerThatIsNotHttpIsNamedInWords) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    Behaviour garbage;
    // The raw answer replaces the whole HTTP answer, so no status line or headers reach the
    // publisher.
    garbage.rawAnswer = "HELLO THERE\r\n\r\n";
    server.setBehaviour(garbage);
    const fs::path file = photo("a.jpg", 100);

    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Failure);
    EXPECT_EQ(errors.str(), file.string() + ": not published: the service at " + serviceAddress() +
                                " sent an answer that is not valid HTTP, or one too long to "
                                "read\n");
}

// A settings file that cannot be read is not a missing account: the user is told where it is
// and why, not sent to register again, and nothing is sent or written.
TEST_F(PublisherTest, SettingsThatCannotBeReadAreNamedNotTakenForNoAccount) {
    const fs::path file = photo("a.jpg", 100);
    // Each case leaves something unreadable at the hive path: a file of one repeated byte, a
    // folder, or a real hive cut to its first 1,000 bytes.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"RandomBytes", [&] { writeFile(hive, std::string(4096, '\x5A')); }},
        {"Folder", [&] { fs::create_directories(hive); }},
        {"Truncated",
         [&] {
             storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
             fs::resize_file(hive, 1000);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        // The folder is emptied and remade so that each case starts with nothing left over from
        // the one before.
        fs::remove_all(hive.parent_path());
        fs::create_directories(hive.parent_path());
        make();
        // A folder has no bytes to compare, so "" stands for it and the later check is skipped.
        const std::string before = fs::is_regular_file(hive) ? readFile(hive) : "";
        errors.str("");

        auto tool = publisher();
        // Failure rather than the Usage exit a missing account gives, so the two cases are told
        // apart by exit code as well as by message.
        EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Failure);
        EXPECT_TRUE(
            errors.str().starts_with("The settings file " + hive.string() + " cannot be read: "))
            << errors.str();
        EXPECT_FALSE(contains(errors.str(), "No account is stored")) << errors.str();
        EXPECT_EQ(server.connectionCount(), 0u);
        if (fs::is_regular_file(hive)) {
            EXPECT_EQ(readFile(hive), before) << "the file is left as it was";
        }
    }
}

// The service refuses the account while another program holds the hive: the wipe waits for
// it, lands once it is free, and only then is the user told the account was removed.
TEST_F(PublisherTest, ARefusedAccountIsWipedOnceTheHiveIsFree) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    server.setBehaviour(answering("statusCode=2\r\nerrorText=Sign in again\r\n"));
    const fs::path file = photo("a.jpg", 100);
    // The test itself holds the hive's lock. It lives on the heap so the releaser thread can let
    // go of it through the pointer.
    auto lock = std::make_unique<HiveLock>(hive, HiveLock::Kind::Immediate);
    ASSERT_TRUE(lock->isHeld());

    // Releases the lock only after the service has taken the upload request. At that point the
    // publisher has had its refusal and must be waiting to wipe.
    std::thread releaser([&] {
        // Released once the refusal has been answered, while the wipe is retrying.
        ASSERT_TRUE(server.waitForRequests(1, 10s));
        lock->release();
    });
    auto tool = publisher();
    EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Failure);
    // Joined before the checks, so the lock is released and the thread has ended either way.
    releaser.join();

    // The "removed" line appears only after the wipe has landed, which shows the wipe waited for
    // the lock and did not give up.
    EXPECT_TRUE(contains(errors.str(), "so it has been removed from " + hive.string()))
        << errors.str();
    EXPECT_EQ(storedAccount(hive), noAccount);
}

// A sign-in whose account could not be stored says so, and the account does not land later
// behind the user's back.
TEST_F(PublisherTest, AnAccountReportedAsNotStoredNeverLandsLater) {
    storeAccount(hive, u"old", u"old-password", u"T-1", u"/old");
    {
        // The lock is held for the whole sign-in and is released at the end of this block.
        HiveLock lock(hive, HiveLock::Kind::Immediate);
        ASSERT_TRUE(lock.isHeld());
        auto tool = publisher();
        EXPECT_EQ(registerAccount(tool, false, "anna", "", "secret"), ExitCode::Failure);
        EXPECT_TRUE(contains(errors.str(), "could not be stored in " + hive.string()))
            << errors.str();
    }
    // After the lock is gone, the old account is still the one stored; the refused store was not
    // retried later.
    EXPECT_EQ(storedAccount(hive), (Values{{u"appPath", u"/old"},
                                           {u"account", u"old"},
                                           {u"password", u"old-password"},
                                           {u"tid", u"T-1"}}));
}

// An https service with a self-signed certificate, which only the user can vouch for.
class PublisherOverTls : public PublisherTest {
protected:
    // An https address with the TLS server's port and the same /app path as the stored accounts.
    std::string secureAddress() const {
        return "https://127.0.0.1:" + std::to_string(tlsServer.port()) + "/app";
    }
    // Stored trust is keyed by host, port, path and whether the address is secure.
    ServiceAddress serviceKey() const {
        return ServiceAddress{"127.0.0.1", tlsServer.port(), "/app", true};
    }
    // Reads through a new store, so it shows what the Publisher actually wrote.
    std::string trustedInHive() const {
        return SettingsStore(hive).getTrustedCertificate(serviceKey());
    }

    // A fresh self-signed certificate, so its fingerprint is unknown to the hive until a test
    // trusts it.
    const TestCertificate served = makeSelfSignedTestLeaf({});
    // Answers with the same success body as the plain server's default, so a trusted registration
    // succeeds.
    LoopbackTlsServer tlsServer{served.certificatePem, served.keyPem,
                                "statusCode=0\r\nterminalId=T-42\r\n"};
};

// NobodyToAsk leaves askTrust unset; Yes and No set a hook that answers the trust question.
enum class Answer { NobodyToAsk, Yes, No };

struct TrustCase {
    const char* name;
    bool trustServed = false; // --trust with the served certificate's fingerprint
    bool trustOther = false;  // --trust with another one
    Answer answer = Answer::NobodyToAsk;
    ExitCode expected = ExitCode::Failure;
    const char* mentions = "";
};

// Each case removes the hive folder, clears errors and the password count, and notes the request
// count first. This makes every check count only that case's effects.
TEST_F(PublisherOverTls, RegistrationAsksToTrustASelfSignedCertificate) {
    const TrustCase cases[] = {
        {"no terminal, no --trust", false, false, Answer::NobodyToAsk, ExitCode::Failure,
         "run again with: lumivista-publish --trust "},
        {"--trust names it", true, false, Answer::NobodyToAsk, ExitCode::Success, ""},
        {"--trust names another", false, true, Answer::NobodyToAsk, ExitCode::Failure,
         "given with --trust is not this certificate's"},
        {"--trust wins over the terminal", false, true, Answer::Yes, ExitCode::Failure,
         "given with --trust is not this certificate's"},
        {"the user says yes", false, false, Answer::Yes, ExitCode::Success, ""},
        {"the user says no", false, false, Answer::No, ExitCode::Failure, ""},
    };
    for (const TrustCase& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::filesystem::remove_all(hive.parent_path());
        errors.str("");
        passwordRequests = 0;
        const std::size_t requestsBefore = tlsServer.requestHeads().size();
        Publisher::Options options = this->options();
        if (entry.trustServed)
            options.trustedFingerprint = served.fingerprint;
        if (entry.trustOther)
            options.trustedFingerprint = makeSelfSignedTestLeaf({}).fingerprint;
        int questions = 0;
        if (entry.answer != Answer::NobodyToAsk) {
            options.askTrust = [&questions, &entry] {
                ++questions;
                return entry.answer == Answer::Yes;
            };
        }
        auto tool = publisher(secureAddress(), options);
        EXPECT_EQ(registerAccount(tool, true, "anna", "anna@example.org", "secret"),
                  entry.expected);
        // The password is asked exactly once in every case, including those that then fail on the
        // certificate.
        EXPECT_EQ(passwordRequests, 1);
        // The question is asked only when there is someone to ask and no --trust was given; a
        // --trust fingerprint, even a wrong one, keeps the question away.
        EXPECT_EQ(questions,
                  entry.answer != Answer::NobodyToAsk && options.trustedFingerprint.empty() ? 1
                                                                                            : 0);
        const bool success = entry.expected == ExitCode::Success;
        if (entry.trustServed) {
            // Trusted before the first attempt, the certificate is never refused.
            EXPECT_EQ(errors.str(), "");
        } else {
            // Otherwise the user was shown why and what the certificate is.
            EXPECT_TRUE(contains(errors.str(), "not signed by an authority")) << errors.str();
            EXPECT_TRUE(contains(errors.str(), "SHA-256 fingerprint: " + served.fingerprint))
                << errors.str();
            EXPECT_TRUE(contains(errors.str(), "Subject: CN=localhost")) << errors.str();
            EXPECT_TRUE(contains(errors.str(), entry.mentions)) << errors.str();
        }
        // An error is reported only for an attempt that stayed failed.
        EXPECT_EQ(contains(errors.str(), "Registration Error:"), !success) << errors.str();
        EXPECT_EQ(out.str(), success ? "Registration Completed Successfully\n" : "");
        // Cleared here, since errors is cleared at the top of each case but out is not.
        out.str("");
        // Trusted, it is stored for the service and the exchange goes through; refused,
        // nothing of the request reached the service.
        EXPECT_EQ(trustedInHive(), success ? served.fingerprint : "");
        // A request reaches the service only when the certificate was trusted. A refusal happens
        // before anything of the request is sent.
        EXPECT_EQ(tlsServer.requestHeads().size(), requestsBefore + (success ? 1 : 0));
        EXPECT_EQ(storedAccount(hive).at(u"tid"), success ? u"T-42" : u"");
    }
}

TEST_F(PublisherOverTls, PublishesToATrustedServiceAndRefusesAChangedCertificate) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    const fs::path first = photo("a.jpg", 1000);
    const fs::path second = photo("b.jpg", 1000);
    // The served certificate is trusted in the hive before the first publisher runs, so no
    // question or --trust is needed.
    SettingsStore(hive).setTrustedCertificate(serviceKey(), served.fingerprint);
    {
        auto tool = publisher(secureAddress(), options());
        EXPECT_EQ(tool.publishFiles({first.string()}), ExitCode::Success) << errors.str();
        EXPECT_EQ(out.str(), first.string() + ": published\n");
        ASSERT_EQ(tlsServer.requestHeads().size(), 1u);
        EXPECT_TRUE(tlsServer.requestHeads()[0].starts_with("POST /app/upload HTTP/1.1\r\n"));
    }

    // The service now shows another certificate than the one trusted.
    const std::string before = makeSelfSignedTestLeaf({}).fingerprint;
    // Replacing the stored fingerprint with another makes the served certificate look changed,
    // without restarting the server.
    SettingsStore(hive).setTrustedCertificate(serviceKey(), before);
    out.str("");
    auto tool = publisher(secureAddress(), options());
    EXPECT_EQ(tool.publishFiles({first.string(), second.string()}), ExitCode::Failure);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(contains(errors.str(), first.string() + ": not published: The service's "
                                                        "certificate has changed"))
        << errors.str();
    EXPECT_TRUE(contains(errors.str(), "Warning: this is not the certificate you trusted"));
    EXPECT_TRUE(contains(errors.str(), second.string() + ": not published (not attempted)"));
    EXPECT_EQ(tlsServer.requestHeads().size(), 1u);
    // A refused change leaves the stored trust as it was.
    EXPECT_EQ(trustedInHive(), before);

    // Asked, the user trusts the new one: the file goes at once, and the trust is kept.
    errors.str("");
    Publisher::Options asking = options();
    // Answers yes to every question. The stored fingerprint is replaced with the served one and
    // the file goes at once.
    asking.askTrust = [] { return true; };
    auto trusting = publisher(secureAddress(), asking);
    EXPECT_EQ(trusting.publishFiles({first.string()}), ExitCode::Success) << errors.str();
    EXPECT_EQ(trustedInHive(), served.fingerprint);
    EXPECT_EQ(tlsServer.requestHeads().size(), 2u);
}

// The same certificate trusted the two ways, for each exchange: trusted by --trust before the
// first attempt, nothing is said about it; trusted on being asked, the question and the details
// come, but no error line before the success.
TEST_F(PublisherOverTls, ReportsNoErrorForACertificateTrustedBeforeTheExchangeSucceeds) {
    struct Case {
        const char* name;
        bool publish; // else a registration
        bool trustGiven;
        ExitCode expected;
    };
    const Case cases[] = {
        {"register with --trust", false, true, ExitCode::Success},
        {"register, trusted on being asked", false, false, ExitCode::Success},
        {"publish with --trust", true, true, ExitCode::Success},
        {"publish, trusted on being asked", true, false, ExitCode::Success},
    };
    const fs::path file = photo("a.jpg", 1000);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::filesystem::remove_all(hive.parent_path());
        storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
        out.str("");
        errors.str("");
        Publisher::Options options = this->options();
        int questions = 0;
        if (entry.trustGiven)
            options.trustedFingerprint = served.fingerprint;
        else
            options.askTrust = [&questions] { return ++questions == 1; };
        auto tool = publisher(secureAddress(), options);
        const ExitCode exitCode =
            entry.publish ? tool.publishFiles({file.string()})
                          : registerAccount(tool, true, "anna", "anna@example.org", "secret");
        EXPECT_EQ(exitCode, entry.expected) << errors.str();
        EXPECT_EQ(out.str(), entry.publish ? file.string() + ": published\n"
                                           : "Registration Completed Successfully\n");
        EXPECT_FALSE(contains(errors.str(), "Registration Error")) << errors.str();
        EXPECT_FALSE(contains(errors.str(), "not published")) << errors.str();
        if (entry.trustGiven) {
            EXPECT_EQ(errors.str(), "");
            EXPECT_EQ(questions, 0);
        } else {
            EXPECT_EQ(questions, 1);
            // Asked, the certificate details are still shown on errors before the question, but no
            // error line follows the success.
            EXPECT_TRUE(errors.str().starts_with("The service's certificate is not signed by an "
                                                 "authority"))
                << errors.str();
            EXPECT_TRUE(contains(errors.str(), "SHA-256 fingerprint: " + served.fingerprint))
                << errors.str();
        }
        // Kept for the service, so that the next run needs neither.
        EXPECT_EQ(trustedInHive(), served.fingerprint);
    }
}

// --trust names another certificate than the one the service shows: the service's certificate
// is judged as it would be without it, and an error comes only where that one is refused.
TEST_F(PublisherOverTls, AnotherFingerprintGivenLeavesTheServicesCertificateToItsOwnJudgement) {
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    const fs::path file = photo("a.jpg", 1000);
    Publisher::Options options = this->options();
    // A fingerprint that does not match the served certificate.
    options.trustedFingerprint = makeSelfSignedTestLeaf({}).fingerprint;

    // Trusted for the service already: it goes, with nothing said, and the trust stays.
    SettingsStore(hive).setTrustedCertificate(serviceKey(), served.fingerprint);
    {
        auto tool = publisher(secureAddress(), options);
        EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Success) << errors.str();
        EXPECT_EQ(out.str(), file.string() + ": published\n");
        EXPECT_EQ(errors.str(), "");
        EXPECT_EQ(trustedInHive(), served.fingerprint);
    }

    // Not trusted: refused once, with one line that says why.
    SettingsStore(hive).setTrustedCertificate(serviceKey(), "");
    out.str("");
    auto tool = publisher(secureAddress(), options);
    EXPECT_EQ(tool.publishFiles({file.string()}), ExitCode::Failure);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(contains(errors.str(), "given with --trust is not this certificate's"))
        << errors.str();
    const std::string refusal = file.string() + ": not published: The service's certificate is "
                                                "not signed by an authority";
    EXPECT_TRUE(contains(errors.str(), refusal)) << errors.str();
    // The first and last positions of the refusal line match only when it appears once.
    EXPECT_EQ(errors.str().find(refusal), errors.str().rfind(refusal)) << errors.str();
    EXPECT_EQ(trustedInHive(), "");
    // The refusal sent nothing: the one request is from the first publish.
    EXPECT_EQ(tlsServer.requestHeads().size(), 1u);
}

// An https address that answers in plain HTTP: the account's password never goes out.
TEST_F(PublisherTest, AnHttpsAddressIsNeverTriedInPlainHttp) {
    Behaviour plain = answering("statusCode=0\r\nterminalId=T-42\r\n");
    // Fields of the server's behaviour, together with the answer set above. Every request the
    // server took is then checked for a POST.
    plain.closeAfterBytes = 1;
    plain.answerBeforeClose = true;
    server.setBehaviour(plain);
    auto tool = publisher("https://" + serviceAddress(), options());
    EXPECT_EQ(registerAccount(tool, true, "anna", "anna@example.org", "secret"), ExitCode::Failure);
    for (const auto& request : server.requests())
        EXPECT_FALSE(contains(request.raw, "POST")) << request.raw;
    // The failed secure connection leaves no account stored, and errors must name the secure
    // connection as the cause.
    EXPECT_EQ(storedAccount(hive), noAccount);
    EXPECT_TRUE(contains(errors.str(), "a secure connection")) << errors.str();
}

} // namespace
