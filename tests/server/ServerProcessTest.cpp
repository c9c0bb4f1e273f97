#include "PublishTestSupport.h"
#include "TemporaryFolder.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMIVISTA_SERVER_PROGRAM
#error "LUMIVISTA_SERVER_PROGRAM must name the built lumivista-server"
#endif
#ifndef LUMIVISTA_PUBLISH_PROGRAM
#error "LUMIVISTA_PUBLISH_PROGRAM must name the built lumivista-publish"
#endif

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The real service in a process of its own, on a free loopback port, with its data folder in
// a temporary folder; standard error is read through a pipe.
class ServerProcessTest : public testing::Test {
protected:
    void SetUp() override {
        int errors[2];
        ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        process = spawnProgram(LUMIVISTA_SERVER_PROGRAM,
                               {"--listen", "127.0.0.1:0", "--data", data.string(), "--hash-passes",
                                "1", "--hash-memory", "1"},
                               environmentWith({{"HOME", folder.path().string()}}), nothing,
                               nothing, errors[1]);
        ::close(nothing);
        ::close(errors[1]);
        serverErrors = errors[0];
        ASSERT_GT(process, 0);
        bool found = false;
        log = readUntil(serverErrors, "/upload, data in", found, std::chrono::seconds(10));
        ASSERT_TRUE(found) << log;
        const std::size_t at = log.find("127.0.0.1:") + 10;
        address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(at)));
    }

    void TearDown() override {
        if (process > 0) {
            ::kill(process, SIGKILL);
            ::waitpid(process, nullptr, 0);
        }
        if (serverErrors >= 0)
            ::close(serverErrors);
    }

    ProcessResult publish(const std::vector<std::string>& arguments, const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"LUMIVISTA_SERVICE", address}}),
                          input);
    }

    ProcessResult curl(const std::vector<std::string>& form) {
        std::vector<std::string> arguments = {"-s", "-S", "--max-time", "20"};
        for (const std::string& field : form) {
            arguments.push_back("-F");
            arguments.push_back(field);
        }
        arguments.push_back("http://" + address + "/upload");
        return runProgram("/usr/bin/curl", arguments, environmentWith({}), "");
    }

    TemporaryFolder folder;
    fs::path data = folder.path() / "service";
    pid_t process = -1;
    int serverErrors = -1;
    std::string log;
    std::string address;
};

TEST_F(ServerProcessTest, PublishesFromTheCommandLineAndCurlThenStopsCleanly) {
    const ProcessResult registered = publish({"register", "anna", "anna@example.org"}, "s3cret\n");
    ASSERT_TRUE(registered.finished);
    EXPECT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo = writeFile(folder.path() / "photos" / "IMG_1.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(20000));
    const ProcessResult published = publish({photo.string()}, "");
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, photo.string() + ": published\n");

    // An independent client sending Content-Length bodies: curl -F.
    const fs::path createFields = writeFile(
        folder.path() / "create.txt",
        "authentication=basic\r\naccount=bert\r\npassword=cHc=\r\nlanguage=en\r\nemail=b@x.org");
    const ProcessResult created = curl({"create=<" + createFields.string()});
    ASSERT_TRUE(created.finished);
    ASSERT_TRUE(contains(created.output, "statusCode=0\r\nterminalId=")) << created.output;
    const std::string terminalId =
        created.output.substr(created.output.find("terminalId=") + 11, 32);
    const fs::path uploadFields =
        writeFile(folder.path() / "upload.txt",
                  "authentication=basic\r\naccount=bert\r\nTerminalId=" + terminalId +
                      "\r\npassword=cHc=\r\nfilePrivacy=private\r\nlanguage=en");
    const ProcessResult uploaded =
        curl({"upload=<" + uploadFields.string(), "pics=@" + photo.string()});
    ASSERT_TRUE(uploaded.finished);
    EXPECT_EQ(uploaded.output, "statusCode=0\r\n");
    const ProcessResult wrong = curl({"register=<" + createFields.string() + ".missing"});
    EXPECT_NE(wrong.exitCode, 0) << "curl refuses a missing file itself";

    std::size_t stored = 0;
    for (const auto& entry : fs::directory_iterator(data / "photos")) {
        EXPECT_EQ(entry.path().extension(), ".photo");
        ++stored;
    }
    EXPECT_EQ(stored, 2u) << "one photo for each account";
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_EQ(::kill(process, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(process, &status, 0), process);
    process = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool found = false;
    log += readUntil(serverErrors, "stopped", found, std::chrono::seconds(10));
    EXPECT_TRUE(found) << log;
    EXPECT_TRUE(contains(log, "exchange=create account=\"anna\" http=200 status=0")) << log;
    EXPECT_TRUE(contains(log, "exchange=upload account=\"bert\" http=200 status=0")) << log;
    EXPECT_FALSE(contains(log, "s3cret")) << log;
    EXPECT_FALSE(contains(log, "czNjcmV0")) << "nor the password's Base64";
}

TEST(ServerProgramTest, ExplainsItsOptions) {
    TemporaryFolder folder;
    const auto environment = environmentWith({{"HOME", folder.path().string()}});
    const ProcessResult help = runProgram(LUMIVISTA_SERVER_PROGRAM, {"--help"}, environment, "");
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--listen", "--data", "--base-path", "--max-upload"})
        EXPECT_TRUE(contains(help.output, option)) << option;
    const std::vector<std::string> refused[] = {
        {"--bogus"}, {"--listen", "nowhere"}, {"--max-upload", "-1"}, {"--data"}};
    for (const auto& arguments : refused) {
        const ProcessResult result =
            runProgram(LUMIVISTA_SERVER_PROGRAM, arguments, environment, "");
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 2) << arguments[0];
        EXPECT_TRUE(contains(result.errors, "--help")) << result.errors;
    }
    EXPECT_FALSE(fs::exists(folder.path() / ".local")) << "nothing made for a refused line";
}

} // namespace
