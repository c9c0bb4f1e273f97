#include "PublishTestSupport.h"
#include "TemporaryFolder.h"
#include "TestJpeg.h"
#include "TextSearch.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMIVISTA_SERVER_PROGRAM
#error "LUMIVISTA_SERVER_PROGRAM must name the built lumivista-server"
#endif
#ifndef LUMIVISTA_PUBLISH_PROGRAM
#error "LUMIVISTA_PUBLISH_PROGRAM must name the built lumivista-publish"
#endif
#ifndef LUMIVISTA_BALANCER_SCRIPT
#error "LUMIVISTA_BALANCER_SCRIPT must name scripts/nginx-balancer.sh"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address nginx connects to the instances from, which they trust; clients come from other
// loopback addresses (all of 127.0.0.0/8 reaches the loopback interface).
constexpr const char* balancerAddress = "127.0.0.2";

// A connection to a loopback port from a source address of the test's choosing; -1 when it
// cannot be made.
int connectFrom(const char* source, std::uint16_t port) {
    const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(descriptor, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// What arrives on the connection until it closes or the bound passes.
std::string receiveAll(int descriptor, std::chrono::milliseconds bound = 30s) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{descriptor, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// A process ended with SIGTERM, waited for up to a bound, then killed.
void stopProcess(pid_t& process) {
    if (process <= 0)
        return;
    ::kill(process, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (::waitpid(process, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(process, SIGKILL);
            ::waitpid(process, nullptr, 0);
            break;
        }
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 20);
    }
    process = -1;
}

// Two lumivista-server processes behind nginx, all on loopback. Each instance has a data folder
// of its own, holding the same account: the records are copied from the first to the second
// before either serves, as a shared database would hold them.
class BalancerProcessTest : public testing::Test {
protected:
    struct Instance {
        fs::path data;
        fs::path log;
        pid_t process = -1;
        std::uint16_t port = 0;
    };

    void SetUp() override {
        instances[0].data = folder.path() / "first";
        instances[1].data = folder.path() / "second";
        startInstance(instances[0], "registration.log", {});
        ASSERT_GT(instances[0].port, 0);
        service = "127.0.0.1:" + std::to_string(instances[0].port);
        const ProcessResult registered =
            publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
        ASSERT_TRUE(registered.finished);
        ASSERT_EQ(registered.exitCode, 0) << registered.errors;
        stopProcess(instances[0].process);
        fs::copy(instances[0].data, instances[1].data, fs::copy_options::recursive);
    }

    void TearDown() override {
        stopProcess(balancer);
        for (Instance& instance : instances)
            stopProcess(instance.process);
    }

    // Starts both instances with these options besides their own, and nginx in front of them.
    void startAll(const std::vector<std::string>& options) {
        for (Instance& instance : instances) {
            startInstance(instance, "service.log", options);
            ASSERT_GT(instance.port, 0);
        }
        const std::uint16_t port = unusedPort();
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int errors =
            ::open((folder.path() / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        balancer =
            spawnProgram("/bin/bash",
                         {LUMIVISTA_BALANCER_SCRIPT, "run", (folder.path() / "nginx").string(),
                          "--listen", "127.0.0.1:" + std::to_string(port), "--instance",
                          "127.0.0.1:" + std::to_string(instances[0].port), "--instance",
                          "127.0.0.1:" + std::to_string(instances[1].port), "--proxy-bind",
                          balancerAddress, "--max-per-address", "64"},
                         environmentWith({}), nothing, nothing, errors);
        ::close(nothing);
        ::close(errors);
        ASSERT_GT(balancer, 0);
        // Ready once it takes a connection; the script fails loudly without nginx.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        int probe = -1;
        while (probe < 0 && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(balancer, nullptr, WNOHANG) == balancer) {
                balancer = -1;
                break;
            }
            probe = connectFrom("127.0.0.1", port);
            if (probe < 0) {
                pollfd none{-1, 0, 0};
                ::poll(&none, 0, 20);
            }
        }
        ASSERT_GE(probe, 0) << "nginx did not start: " << readFile(folder.path() / "nginx.out");
        ::close(probe);
        balancerPort = port;
        service = "127.0.0.1:" + std::to_string(port);
    }

    void startInstance(Instance& instance, const std::string& logName,
                       const std::vector<std::string>& options) {
        instance.log =
            instance.data.parent_path() / (instance.data.filename().string() + "-" + logName);
        std::vector<std::string> arguments = {
            "--listen",      "127.0.0.1:0", "--data",        instance.data.string(),
            "--hash-passes", "1",           "--hash-memory", "1"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // A file, not a pipe: nobody need read the log while the service writes it.
        const int errors =
            ::open(instance.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        instance.process = spawnProgram(LUMIVISTA_SERVER_PROGRAM, arguments,
                                        environmentWith({{"HOME", folder.path().string()}}),
                                        nothing, nothing, errors);
        ::close(nothing);
        ::close(errors);
        ASSERT_GT(instance.process, 0);
        const std::string log = waitForLog(instance, "/upload, data in");
        ASSERT_TRUE(contains(log, "/upload, data in")) << log;
        instance.port = static_cast<std::uint16_t>(std::stoi(textAfter(log, "127.0.0.1:", '/')));
    }

    // The instance's log once it holds `wanted`, or as it is when the bound passes.
    std::string waitForLog(const Instance& instance, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string log = readFile(instance.log);
        while (!contains(log, wanted) && std::chrono::steady_clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
            log = readFile(instance.log);
        }
        return log;
    }

    ProcessResult publish(const std::vector<std::string>& arguments, const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                           {"LUMIVISTA_SERVICE", service}}),
                          input, 120s);
    }

    TemporaryFolder folder;
    Instance instances[2];
    pid_t balancer = -1;
    std::uint16_t balancerPort = 0;
    std::string service;
};

TEST_F(BalancerProcessTest, PublishesThroughNginxWithEachResumableUploadOnOneInstance) {
    ASSERT_NO_FATAL_FAILURE(startAll({"--trusted-proxy", balancerAddress}));

    const fs::path photo = folder.path() / "photos" / "Harbour.jpg";
    fs::create_directories(photo.parent_path());
    testjpeg::writeFile(photo, testjpeg::quadrants(320, 240));
    const std::string video = countingBytes(std::size_t{20} << 20);
    const fs::path clip = writeFile(folder.path() / "photos" / "clip.mp4", video);
    for (const fs::path& file : {photo, clip}) {
        const ProcessResult published = publish({file.string()}, "");
        ASSERT_TRUE(published.finished);
        EXPECT_EQ(published.exitCode, 0) << published.errors;
        EXPECT_EQ(published.output, file.string() + ": published\n");
    }

    // The pieces of the large file all went where its upload was made, and it was stored
    // there, whole.
    std::size_t photos = 0;
    std::size_t holder = 2;
    for (std::size_t index = 0; index < 2; ++index) {
        for (const auto& entry : fs::directory_iterator(instances[index].data / "photos")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".photo")
                continue;
            ++photos;
            if (fs::file_size(entry.path()) == video.size()) {
                holder = index;
                EXPECT_TRUE(readFile(entry.path()) == video) << "the stored bytes differ";
            }
        }
    }
    EXPECT_EQ(photos, 2u) << "the picture and the clip, once each";
    ASSERT_LT(holder, 2u) << "the clip is stored nowhere";
    for (Instance& instance : instances)
        stopProcess(instance.process);
    const auto made = linesOf(readFile(instances[holder].log));
    const auto other = linesOf(readFile(instances[1 - holder].log));
    std::size_t pieces = 0;
    std::size_t creations = 0;
    for (const std::string& line : made) {
        pieces += contains(line, "\"PATCH /files/") && contains(line, " http=204 ");
        creations += contains(line, "\"POST /files");
    }
    EXPECT_EQ(creations, 1u);
    EXPECT_GE(pieces, 3u) << "20 MiB in pieces of at most 8 MiB";
    for (const std::string& line : other) {
        EXPECT_FALSE(contains(line, "\"PATCH /files/")) << line;
        EXPECT_FALSE(contains(line, "\"POST /files")) << line;
    }

    // Every request came through nginx, from 127.0.0.2, and each line names the client that
    // nginx saw instead.
    std::size_t requests = 0;
    for (const auto* lines : {&made, &other}) {
        for (const std::string& line : *lines) {
            if (line.starts_with("lumivista-server:"))
                continue;
            ++requests;
            EXPECT_TRUE(line.starts_with("127.0.0.1 \"")) << line;
        }
    }
    EXPECT_GE(requests, pieces + 2);
}

TEST_F(BalancerProcessTest, HoldsTheClientBehindNginxToTheInstancesPerAddressCap) {
    ASSERT_NO_FATAL_FAILURE(startAll(
        {"--trusted-proxy", balancerAddress, "--max-per-address", "1", "--min-body-rate", "0"}));
    // Three uploads from one client that send their head and then wait: nginx passes each on
    // as it comes, to the instance with the fewest requests, so one instance gets two of them
    // and answers the second 429, however many connections nginx holds to it.
    const std::string stalled = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                "multipart/form-data; boundary=xyz\r\nContent-Length: "
                                "1000000\r\n\r\n--xyz";
    std::vector<int> held;
    for (int index = 0; index < 3; ++index) {
        held.push_back(connectFrom("127.0.0.5", balancerPort));
        ASSERT_GE(held.back(), 0);
        ASSERT_EQ(::send(held.back(), stalled.data(), stalled.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(stalled.size()));
    }
    std::vector<pollfd> waiting;
    for (const int descriptor : held)
        waiting.push_back({descriptor, POLLIN, 0});
    EXPECT_EQ(::poll(waiting.data(), waiting.size(), 30000), 1);
    for (const pollfd& ready : waiting) {
        if (ready.revents & POLLIN) {
            const std::string answer = receiveAll(ready.fd);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 429")) << answer;
        }
    }

    // Another client goes on being served meanwhile.
    const int other = connectFrom("127.0.0.6", balancerPort);
    ASSERT_GE(other, 0);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(other, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    const std::string page = receiveAll(other);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
    ::close(other);
    for (const int descriptor : held)
        ::close(descriptor);

    // The instance that refused names the client in its log, not nginx.
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        for (const Instance& instance : instances) {
            for (const std::string& line : linesOf(readFile(instance.log)))
                found = found || (line.starts_with("127.0.0.5 \"POST /upload\"") &&
                                  contains(line, " http=429 "));
        }
        if (!found) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 20);
        }
    }
    EXPECT_TRUE(found) << readFile(instances[0].log) << readFile(instances[1].log);
}

} // namespace
