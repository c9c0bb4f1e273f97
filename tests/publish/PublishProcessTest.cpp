/*
 * Runs the built lumivista-publish as a separate process with a HOME, XDG folders and a service
 * address that all belong to the test. It then checks exit codes, standard output and errors, the
 * account stored in the SQLite registry, and what the loopback servers received. Runs within one
 * test share the same temporary folder, so an account stored by one run is seen by the next. Some
 * tests give the program a pseudo-terminal so that it prompts for a password.
 */
#include "LoopbackHttpServer.h"
#include "LoopbackTlsServer.h"
#include "PublishTestSupport.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"
#include "TextSearch.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef LUMIVISTA_PUBLISH_PROGRAM
#error "LUMIVISTA_PUBLISH_PROGRAM must name the built lumivista-publish"
#endif

namespace {

namespace fs = std::filesystem;

// The real program in a process of its own, with a home and a service of the test's.
class PublishProcessTest : public testing::Test {
protected:
    // Every run uses the same environment, so runs within one test share the stored registry.
    ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = "") {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments, environment(), input);
    }

    // With XDG_CONFIG_HOME inside the folder, the registry ends up at the path held in hive.
    std::vector<std::string> environment() const {
        return environmentWith({{"HOME", folder.path().string()},
                                {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                {"LUMIVISTA_SERVICE", server.address() + "/app"}});
    }

    TemporaryFolder folder;
    // Initialised from folder, so folder has to stay declared above it; members are initialised in
    // declaration order.
    fs::path hive = folder.path() / "config" / "lumivista" / "registry.sqlite";
    LoopbackHttpServer server;
};

TEST_F(PublishProcessTest, RegistersThenPublishesThroughTheUsersHive) {
    const ProcessResult help = run({"--help"});
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0);
    // Help must name the resolved registry path and the service address taken from the
    // environment.
    EXPECT_TRUE(contains(help.output, hive.string())) << help.output;
    EXPECT_TRUE(contains(help.output, "LUMIVISTA_SERVICE")) << help.output;
    EXPECT_TRUE(contains(help.output, server.address() + "/app")) << help.output;

    const fs::path photo = writeFile(folder.path() / "photos" / "a.jpg", countingBytes(5000));
    // No account is stored yet, so publishing must end with exit code 2.
    const ProcessResult early = run({photo.string()});
    ASSERT_TRUE(early.finished);
    EXPECT_EQ(early.exitCode, 2);
    EXPECT_TRUE(contains(early.errors, "No account is stored")) << early.errors;

    LoopbackHttpServer::Behaviour registered;
    // The reply is a series of key=value lines ending in CRLF; terminalId comes back as the stored
    // tid below.
    registered.body = "statusCode=0\r\nterminalId=T-42\r\n";
    server.setBehaviour(registered);
    // The password arrives on standard input through a pipe.
    const ProcessResult registration = run({"register", "anna", "anna@example.org"}, "secret\n");
    ASSERT_TRUE(registration.finished);
    EXPECT_EQ(registration.exitCode, 0) << registration.errors;
    EXPECT_EQ(registration.output, "Registration Completed Successfully\n");
    EXPECT_EQ(registration.errors, "") << "no prompt when the password comes through a pipe";
    const auto stored = storedAccount(hive);
    EXPECT_EQ(stored.at(u"account"), u"anna");
    EXPECT_EQ(stored.at(u"password"), u"secret");
    EXPECT_EQ(stored.at(u"tid"), u"T-42");

    // An empty Behaviour restores the server's default reply for the upload.
    server.setBehaviour({});
    const ProcessResult upload = run({photo.string()});
    ASSERT_TRUE(upload.finished);
    EXPECT_EQ(upload.exitCode, 0) << upload.errors;
    EXPECT_EQ(upload.output, photo.string() + ": published\n");
    EXPECT_EQ(upload.errors, "") << "no progress bar when standard error is no terminal";
    // The second request the server recorded has to carry the photo's bytes.
    ASSERT_TRUE(server.waitForRequests(2));
    EXPECT_TRUE(contains(server.requests().at(1).body, readFile(photo)));
}

// The certificate named with --trust is trusted from the first connection on: a run that
// succeeds with it says nothing about the certificate, and ends with 0.
TEST_F(PublishProcessTest, TrustsTheGivenFingerprintFromTheFirstAttempt) {
    // A self-signed certificate, which the program can only accept by the fingerprint given with
    // --trust.
    const TestCertificate served = makeSelfSignedTestLeaf({});
    LoopbackTlsServer service{served.certificatePem, served.keyPem,
                              "statusCode=0\r\nterminalId=T-42\r\n"};
    std::vector<std::string> secure = environmentWith(
        {{"HOME", folder.path().string()},
         {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
         {"XDG_STATE_HOME", (folder.path() / "state").string()},
         {"LUMIVISTA_SERVICE", "https://127.0.0.1:" + std::to_string(service.port()) + "/app"}});
    const fs::path photo = writeFile(folder.path() / "photos" / "a.jpg", countingBytes(5000));

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"register",
         {"--trust", served.fingerprint, "register", "anna", "anna@example.org"},
         "secret\n",
         "Registration Completed Successfully\n"},
        {"publish",
         {"--trust", served.fingerprint, photo.string()},
         "",
         photo.string() + ": published\n"},
        // Kept from the run before: no --trust needed any more.
        {"publish again", {photo.string()}, "", photo.string() + ": published\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Cases that start with --trust begin with no stored registry. The publish case, which has
        // no password input, stores an account directly so that it can run without registering
        // first.
        if (entry.arguments[0] == "--trust") {
            fs::remove_all(hive.parent_path());
            if (entry.input.empty())
                storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
        }
        const ProcessResult result =
            runProgram(LUMIVISTA_PUBLISH_PROGRAM, entry.arguments, secure, entry.input);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_EQ(result.output, entry.output);
        EXPECT_EQ(result.errors, "");
    }
    // One request per case shows that each run reached the server, including the last one without
    // --trust.
    EXPECT_EQ(service.requestHeads().size(), 3u);
}

TEST_F(PublishProcessTest, RefusesBadArgumentsWithOneLineThatNamesTheMistake) {
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{}, "no command and no file given"},
        {{"--bogus"}, "unknown option: --bogus"},
        {{"register", "anna"}, "register takes an account name and an e-mail address"},
    };
    // Each refusal must end with exit code 2, print nothing on standard output, and write exactly
    // one error line.
    for (const auto& [arguments, mistake] : refused) {
        const ProcessResult result = run(arguments);
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.errors,
                  "lumivista-publish: " + mistake + " (see lumivista-publish --help)\n");
    }
    // Refusals happen before any connection is made or any registry is created.
    EXPECT_EQ(server.connectionCount(), 0u);
    EXPECT_FALSE(fs::exists(hive));
}

TEST_F(PublishProcessTest, InterruptedPasswordPromptRestoresTheTerminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);

    // The terminal serves as all three standard streams, so the program sees a terminal and
    // prompts.
    const pid_t process = spawnProgram(LUMIVISTA_PUBLISH_PROGRAM, {"signin", "anna"}, environment(),
                                       terminal, terminal, terminal);
    ASSERT_GT(process, 0);
    bool prompted = false;
    const std::string shown = readUntil(master, "Password: ", prompted);
    EXPECT_TRUE(prompted) << shown;
    termios during{};
    ASSERT_EQ(::tcgetattr(terminal, &during), 0);
    EXPECT_FALSE(during.c_lflag & ECHO) << "echo is off while the prompt waits";

    ::kill(process, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(process, &status, 0), process);
    // The program must still die of SIGINT, while the terminal flags checked below must be back to
    // what they were before.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT)
        << "the signal still ends the program";
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // No connection may be made before a password has been read.
    EXPECT_EQ(server.connectionCount(), 0u);
    ::close(terminal);
    ::close(master);
}

} // namespace
