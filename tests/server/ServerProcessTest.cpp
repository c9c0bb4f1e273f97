#include "PublishTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryFolder.h"
#include "TestJpeg.h"
#include "TextSearch.h"
#include "ThrottlingRelay.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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

// A header's value in an answer's head ("" when it is missing); names compared as sent.
std::string headerValue(const std::string& head, const std::string& name) {
    return textAfter(head, "\r\n" + name + ": ", '\r');
}

// One request on a connection of its own, written by hand so that the test sees every byte
// that comes back until the service closes the connection (or the bound passes).
std::string rawRequest(const std::string& address, const std::string& request) {
    const std::size_t colon = address.rfind(':');
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (socket < 0)
        return answer;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
        ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{socket, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
            if (count <= 0)
                break;
            answer.append(buffer, static_cast<std::size_t>(count));
        }
    }
    ::close(socket);
    return answer;
}

// The real service in a process of its own, on a free loopback port, with its data folder in
// a temporary folder; standard error is read through a pipe.
class ServerProcessTest : public testing::Test {
protected:
    void SetUp() override { start(data); }

    // The service on another data folder, as it starts there.
    void start(const fs::path& dataFolder) {
        int errors[2];
        ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        process = spawnProgram(LUMIVISTA_SERVER_PROGRAM,
                               {"--listen", "127.0.0.1:0", "--data", dataFolder.string(),
                                "--hash-passes", "1", "--hash-memory", "1"},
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

    // Stops the service as its administrator does; false unless it ended cleanly.
    bool stop() {
        int status = -1;
        const bool stopped =
            ::kill(process, SIGTERM) == 0 && ::waitpid(process, &status, 0) == process;
        process = -1;
        ::close(serverErrors);
        serverErrors = -1;
        return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    ProcessResult publish(const std::vector<std::string>& arguments, const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"XDG_STATE_HOME", (folder.path() / "state").string()},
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

    // curl as a browser, with cookies in a jar when the options name one.
    ProcessResult web(const std::string& path, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"-s", "-S", "--max-time", "20"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://" + address + path);
        return runProgram("/usr/bin/curl", arguments, environmentWith({}), "");
    }
    // The answer's head and body.
    ProcessResult page(const std::string& path, std::vector<std::string> options = {}) {
        options.insert(options.begin(), "-i");
        return web(path, std::move(options));
    }

    TemporaryFolder folder;
    fs::path data = folder.path() / "service";
    pid_t process = -1;
    int serverErrors = -1;
    std::string log;
    std::string address;
};

TEST_F(ServerProcessTest, PublishesFromTheCommandLineAndCurlThenStopsCleanly) {
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    EXPECT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo = writeFile(folder.path() / "photos" / "IMG_1.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(20000));
    const ProcessResult published = publish({photo.string()}, "");
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, photo.string() + ": published\n");

    // An independent client sending Content-Length bodies: curl -F.
    const fs::path createFields =
        writeFile(folder.path() / "create.txt", "authentication=basic\r\naccount=bert\r\npassword="
                                                "cHctc2VjcmV0\r\nlanguage=en\r\nemail=b@x.org");
    const ProcessResult created = curl({"create=<" + createFields.string()});
    ASSERT_TRUE(created.finished);
    ASSERT_TRUE(contains(created.output, "statusCode=0\r\nterminalId=")) << created.output;
    const std::string terminalId =
        created.output.substr(created.output.find("terminalId=") + 11, 32);
    const fs::path uploadFields =
        writeFile(folder.path() / "upload.txt",
                  "authentication=basic\r\naccount=bert\r\nTerminalId=" + terminalId +
                      "\r\npassword=cHctc2VjcmV0\r\nfilePrivacy=private\r\nlanguage=en");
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

TEST_F(ServerProcessTest, ShowsPublishedPhotosInTheGalleryAndPrivateOnesOnlyToTheirOwner) {
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;

    // Real pictures of different sizes, so that the service keeps both; each published with
    // the privacy the program's settings hold at that moment.
    struct Picture {
        const char* name;
        int width;
        Privacy privacy;
    };
    const Picture pictures[] = {{"Harbour.jpg", 640, Public}, {"Secret.jpg", 480, Private}};
    for (const Picture& picture : pictures) {
        {
            SettingsStore settings(folder.path() / "config" / "lumivista" / "registry.sqlite");
            ASSERT_TRUE(settings.setPrivacy(picture.privacy));
        }
        const fs::path file = folder.path() / "photos" / picture.name;
        fs::create_directories(file.parent_path());
        testjpeg::writeFile(file, testjpeg::quadrants(picture.width, picture.width * 3 / 4));
        const ProcessResult published = publish({file.string()}, "");
        ASSERT_TRUE(published.finished);
        ASSERT_EQ(published.exitCode, 0) << published.errors;
    }

    // The owner signs in through the form: its token and cookie first, then both sent back.
    const std::string jar = (folder.path() / "cookies.txt").string();
    const ProcessResult form = page("/signin", {"-c", jar, "-b", jar});
    ASSERT_TRUE(contains(form.output, "HTTP/1.1 200")) << form.output;
    const std::string token = textAfter(form.output, "name=\"token\" value=\"", '"');
    ASSERT_FALSE(token.empty()) << form.output;
    const ProcessResult signedIn = page(
        "/signin", {"-c", jar, "-b", jar, "--data-urlencode", "account=anna", "--data-urlencode",
                    "password=s3cret-pw", "--data-urlencode", "token=" + token});
    ASSERT_TRUE(contains(signedIn.output, "HTTP/1.1 303")) << signedIn.output;
    EXPECT_EQ(headerValue(signedIn.output, "Location"), "/u/anna");

    const ProcessResult owner = page("/u/anna", {"-b", jar});
    ASSERT_TRUE(contains(owner.output, "HTTP/1.1 200")) << owner.output;
    const std::string publicId = textAfter(owner.output, "<li><a href=\"/photo/", '"');
    const std::string privateId =
        textAfter(owner.output, "<li class=\"private\"><a href=\"/photo/", '"');
    ASSERT_FALSE(publicId.empty()) << owner.output;
    ASSERT_FALSE(privateId.empty()) << owner.output;
    EXPECT_TRUE(contains(owner.output, "Harbour.jpg")) << owner.output;
    EXPECT_TRUE(contains(owner.output, "Secret.jpg")) << owner.output;
    EXPECT_TRUE(contains(owner.output, "<span class=\"badge\">Private</span>")) << owner.output;

    // A stranger: no cookies at all.
    const ProcessResult home = page("/");
    EXPECT_TRUE(contains(home.output, "HTTP/1.1 200")) << home.output;
    EXPECT_TRUE(contains(home.output, "href=\"/u/anna\"")) << home.output;
    const ProcessResult stranger = page("/u/anna");
    EXPECT_TRUE(contains(stranger.output, "HTTP/1.1 200")) << stranger.output;
    EXPECT_TRUE(contains(stranger.output, "Harbour.jpg")) << stranger.output;
    EXPECT_FALSE(contains(stranger.output, "Secret.jpg")) << stranger.output;
    EXPECT_FALSE(contains(stranger.output, "/photo/" + privateId + "\"")) << stranger.output;

    struct Address {
        std::string path;
        std::string strangerStatus;
    };
    const Address addresses[] = {
        {"/photo/" + publicId, "200"}, {"/file/" + publicId, "200"},
        {"/thumb/" + publicId, "200"}, {"/photo/" + privateId, "404"},
        {"/file/" + privateId, "404"}, {"/thumb/" + privateId, "404"},
    };
    for (const Address& at : addresses) {
        SCOPED_TRACE(at.path);
        const ProcessResult answer = web(at.path, {"-o", "/dev/null", "-w", "%{http_code}"});
        EXPECT_EQ(answer.output, at.strangerStatus);
        const ProcessResult owned =
            web(at.path, {"-b", jar, "-o", "/dev/null", "-w", "%{http_code}"});
        EXPECT_EQ(owned.output, "200") << "the owner sees every photo";
    }

    // The thumbnail was made at upload time from the real picture: a JPEG of its own.
    const fs::path thumbnail = folder.path() / "thumbnail";
    const ProcessResult thumb =
        web("/thumb/" + publicId, {"-o", thumbnail.string(), "-w", "%{content_type}"});
    EXPECT_EQ(thumb.output, "image/jpeg");
    const std::string thumbBytes = readFile(thumbnail);
    ASSERT_GE(thumbBytes.size(), 3u);
    EXPECT_EQ(thumbBytes.substr(0, 3), "\xff\xd8\xff");
    const auto decoded = testjpeg::decodeFile(thumbnail);
    ASSERT_TRUE(decoded);
    EXPECT_LE(std::max(decoded->width, decoded->height), 320);

    // HEAD: the length GET sends, and not a byte of content, for a page and for a file.
    for (const std::string& path : {std::string("/"), "/thumb/" + publicId}) {
        SCOPED_TRACE(path);
        const ProcessResult get = web(path, {"-o", "/dev/null", "-w", "%{size_download}"});
        ASSERT_TRUE(get.finished);
        const std::string head = rawRequest(
            address, "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(headerValue(head, "Content-Length"), get.output);
        EXPECT_NE(get.output, "0");
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
    }
}

TEST_F(ServerProcessTest, MovesToAnotherDataFolderWhereEverythingGoesOnAsBefore) {
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    {
        SettingsStore settings(folder.path() / "config" / "lumivista" / "registry.sqlite");
        ASSERT_TRUE(settings.setPrivacy(Public));
    }
    const fs::path file = folder.path() / "photos" / "Harbour.jpg";
    fs::create_directories(file.parent_path());
    testjpeg::writeFile(file, testjpeg::quadrants(640, 480));
    const ProcessResult published = publish({file.string()}, "");
    ASSERT_TRUE(published.finished);
    ASSERT_EQ(published.exitCode, 0) << published.errors;
    ASSERT_TRUE(stop());

    const fs::path moved = folder.path() / "moved";
    const auto environment = environmentWith({{"HOME", folder.path().string()}});
    const std::vector<std::string> migrate = {"migrate", "--from", data.string(), "--data",
                                              moved.string()};
    const ProcessResult migrated = runProgram(LUMIVISTA_SERVER_PROGRAM, migrate, environment, "");
    ASSERT_TRUE(migrated.finished);
    ASSERT_EQ(migrated.exitCode, 0) << migrated.errors;
    EXPECT_TRUE(contains(migrated.errors, "moved 1 accounts and 1 photos")) << migrated.errors;
    EXPECT_FALSE(fs::exists(moved / "migrating")) << "the copy of the old records is gone";

    // On the new folder: the photo at its old address, byte for byte, and the device publishes
    // on with the terminal id it was given before the move.
    start(moved);
    const fs::path fetched = folder.path() / "fetched.jpg";
    const ProcessResult served = web("/file/1", {"-o", fetched.string(), "-w", "%{http_code}"});
    EXPECT_EQ(served.output, "200");
    EXPECT_EQ(readFile(fetched), readFile(file));
    const fs::path second = folder.path() / "photos" / "Second.jpg";
    testjpeg::writeFile(second, testjpeg::quadrants(480, 360));
    const ProcessResult again = publish({second.string()}, "");
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    ASSERT_TRUE(stop());

    // Now that the new folder holds a photo of its own, moving into it again is refused.
    const ProcessResult refused = runProgram(LUMIVISTA_SERVER_PROGRAM, migrate, environment, "");
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(contains(refused.errors, "did not come from")) << refused.errors;
}

TEST(ServerProgramTest, RefusesAMoveItCannotMake) {
    TemporaryFolder folder;
    const auto environment = environmentWith({{"HOME", folder.path().string()}});
    const std::string old = (folder.path() / "old").string();
    fs::create_directories(old);
    const std::string elsewhere = (folder.path() / "new").string();
    struct Line {
        std::vector<std::string> arguments;
        int exitCode;
        const char* said;
    };
    const Line lines[] = {
        {{"migrate"}, 2, "--from names the data folder"},
        {{"migrate", "--from"}, 2, "--from needs a value"},
        {{"migrate", "--from", old, "--listen", "127.0.0.1:1"}, 2, "unknown option: --listen"},
        {{"migrate", "--from", old, "--records", "postgresql://anna:pa55word@127.0.0.1/photos"},
         2,
         "--records takes"},
        {{"migrate", "--from", old, "--records", "mysql://127.0.0.1/photos"}, 2, "--records takes"},
        {{"migrate", "--from", old + "/missing", "--data", elsewhere}, 1, "is not a folder"},
        {{"migrate", "--from", old, "--data", elsewhere}, 1, "no records.sqlite in"},
        {{"migrate", "--from", old, "--data", old + "/inner"}, 1, "apart from the old one"},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.said);
        const ProcessResult result =
            runProgram(LUMIVISTA_SERVER_PROGRAM, line.arguments, environment, "");
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, line.exitCode) << result.errors;
        EXPECT_TRUE(contains(result.errors, line.said)) << result.errors;
        EXPECT_FALSE(contains(result.errors, "pa55word")) << "a password is never repeated";
    }
    EXPECT_FALSE(fs::exists(folder.path() / ".local")) << "nothing made for a refused line";
    EXPECT_FALSE(fs::exists(old + "/inner"));
    EXPECT_FALSE(fs::exists(elsewhere));
    EXPECT_TRUE(fs::is_empty(old)) << "the old folder is only read";

    const ProcessResult help =
        runProgram(LUMIVISTA_SERVER_PROGRAM, {"migrate", "--help"}, environment, "");
    ASSERT_TRUE(help.finished);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(contains(help.output, "--from DIR")) << help.output;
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

TEST_F(ServerProcessTest, LargeFileGoesOnAfterCutsWithinOneRun) {
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const std::string video = countingBytes(std::size_t{20} << 20);
    const fs::path file = writeFile(folder.path() / "videos" / "clip.mp4", video);
    ThrottlingRelay relay(static_cast<std::uint16_t>(std::stoi(address.substr(10))),
                          std::size_t{1} << 30);
    relay.cutAt({std::uint64_t{5} << 20, std::uint64_t{13} << 20});
    address = relay.address();

    const ProcessResult published =
        runProgram(LUMIVISTA_PUBLISH_PROGRAM, {file.string()},
                   environmentWith({{"HOME", folder.path().string()},
                                    {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                    {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                    {"LUMIVISTA_SERVICE", address}}),
                   "", std::chrono::seconds(120));
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, file.string() + ": published\n");
    EXPECT_EQ(relay.cutsMade(), 2u);
    EXPECT_TRUE(contains(published.errors, "trying again from where it stopped"))
        << published.errors;
    std::vector<fs::path> stored;
    for (const auto& entry : fs::directory_iterator(data / "photos")) {
        if (entry.is_regular_file())
            stored.push_back(entry.path());
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(readFile(stored[0]) == video) << "the stored bytes differ";
    EXPECT_TRUE(fs::is_empty(data / "partial"));
}

} // namespace
