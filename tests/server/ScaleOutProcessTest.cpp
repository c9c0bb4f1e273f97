#include "PostgresTestSupport.h"
#include "PublishTestSupport.h"
#include "RgwTestSupport.h"
#include "TemporaryFolder.h"
#include "TextSearch.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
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

// The address nginx connects to the instances from, which they trust.
constexpr const char* balancerAddress = "127.0.0.2";

void pause() {
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 20);
}

// Whether the process ended within the bound; its exit code in `exitCode`.
bool waitForExit(pid_t process, int& exitCode, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(process, &status, WNOHANG) == process) {
            exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        pause();
    }
    ::kill(process, SIGKILL);
    ::waitpid(process, nullptr, 0);
    return false;
}

// A process ended with SIGTERM, waited for up to a bound, then killed.
void stopProcess(pid_t& process) {
    if (process <= 0)
        return;
    ::kill(process, SIGTERM);
    int ignored = 0;
    waitForExit(process, ignored, 30s);
    process = -1;
}

std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Two instances of the service sharing one PostgreSQL database and one byte store, nginx in
// front of them, and the program publishing through nginx.
class ScaleOutProcessTest : public testing::Test {
protected:
    struct Instance {
        std::string name;
        fs::path log;
        pid_t process = -1;
        std::uint16_t port = 0;

        std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    };

    void SetUp() override {
        ASSERT_TRUE(database.ready());
        ASSERT_TRUE(bucket.ready());
        std::string error;
        ASSERT_TRUE(PostgresServer::find(server, error)) << error;
        records = "postgresql://" + server.user + "@" + server.host + ":" + server.port + "/" +
                  database.name();
        instances[0].name = "first";
        instances[1].name = "second";
    }

    void TearDown() override {
        stopProcess(balancer);
        for (Instance& instance : instances)
            stopProcess(instance.process);
    }

    // Where the instance keeps the photos' bytes: in one bucket for both, each with a data
    // folder of its own for what is still arriving.
    std::vector<std::string> byteStore(const Instance& instance) const {
        const char* settings = std::getenv("LUMIVISTA_RGW_ENV");
        return {"--data",
                (folder.path() / (instance.name + "-data")).string(),
                "--objects",
                "s3://" + bucket.name(),
                "--objects-settings",
                settings != nullptr && *settings != '\0' ? settings : LUMIVISTA_RGW_ENV};
    }

    // Starts the instance on its port, or on a free one the first time.
    void startInstance(Instance& instance) {
        instance.log = folder.path() / (instance.name + ".log");
        std::vector<std::string> arguments = {
            "--listen",        "127.0.0.1:" + std::to_string(instance.port),
            "--records",       records,
            "--trusted-proxy", balancerAddress,
            "--hash-passes",   "1",
            "--hash-memory",   "1"};
        const std::vector<std::string> bytes = byteStore(instance);
        arguments.insert(arguments.end(), bytes.begin(), bytes.end());
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Appended to: a restarted instance's log follows its first one's.
        const int errors =
            ::open(instance.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::size_t before = countOf(readFile(instance.log), "/upload, data in");
        instance.process = spawnProgram(
            LUMIVISTA_SERVER_PROGRAM, arguments,
            environmentWith({{"HOME", folder.path().string()}, {"PGPASSFILE", server.passFile}}),
            nothing, nothing, errors);
        ::close(nothing);
        ::close(errors);
        ASSERT_GT(instance.process, 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        std::string log = readFile(instance.log);
        while (countOf(log, "/upload, data in") == before &&
               std::chrono::steady_clock::now() < deadline) {
            pause();
            log = readFile(instance.log);
        }
        ASSERT_GT(countOf(log, "/upload, data in"), before) << log;
        const std::size_t at = log.rfind("127.0.0.1:", log.rfind("/upload, data in"));
        ASSERT_NE(at, std::string::npos) << log;
        instance.port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 10)));
    }

    // Whether the instance's log holds the text, within a bound: a request's line is written
    // once its answer is sent, so the client may have it first.
    bool logHolds(const Instance& instance, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!contains(readFile(instance.log), text)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            pause();
        }
        return true;
    }

    void startBalancer() {
        const std::uint16_t port = unusedPort();
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const int errors =
            ::open((folder.path() / "nginx.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        balancer =
            spawnProgram("/bin/bash",
                         {LUMIVISTA_BALANCER_SCRIPT, "run", (folder.path() / "nginx").string(),
                          "--listen", "127.0.0.1:" + std::to_string(port), "--instance",
                          instances[0].address(), "--instance", instances[1].address(),
                          "--proxy-bind", balancerAddress, "--max-per-address", "64"},
                         environmentWith({}), nothing, nothing, errors);
        ::close(nothing);
        ::close(errors);
        ASSERT_GT(balancer, 0);
        // Ready once it answers; the script fails loudly without nginx.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            int ignored = 0;
            if (::waitpid(balancer, &ignored, WNOHANG) == balancer) {
                balancer = -1;
                break;
            }
            ready =
                contains(fetch("127.0.0.1:" + std::to_string(port), "/").output, "HTTP/1.1 200");
            if (!ready)
                pause();
        }
        ASSERT_TRUE(ready) << "nginx did not start: " << readFile(folder.path() / "nginx.out");
        service = "127.0.0.1:" + std::to_string(port);
    }

    std::vector<std::string> publishEnvironment() const {
        return environmentWith({{"HOME", folder.path().string()},
                                {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                {"LUMIVISTA_SERVICE", service}});
    }

    ProcessResult publish(const std::vector<std::string>& arguments, const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments, publishEnvironment(), input, 120s);
    }

    // Publishes the file, running the program again while it fails, as a user or the main
    // window's queue would (a gateway's 502 for an upload cut off by its instance's end ends
    // a run): true once the service acknowledged it.
    bool publishUntilAcknowledged(const fs::path& file, std::string& told) {
        for (int run = 0; run < 4; ++run) {
            const ProcessResult published = publish({file.string()}, "");
            told += published.output + published.errors;
            if (published.finished && published.exitCode == 0)
                return published.output == file.string() + ": published\n";
        }
        return false;
    }

    // curl as a browser, its cookies in one jar for both instances (cookies ignore the port).
    ProcessResult fetch(const std::string& address, const std::string& path,
                        std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"-s", "-S", "-i", "--max-time", "20",
                                              "-c", jar,  "-b", jar};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://" + address + path);
        return runProgram("/usr/bin/curl", arguments, environmentWith({}), "", 30s);
    }

    // The status of a sign-in through the instance's web pages.
    std::string signIn(const Instance& instance, const std::string& password) {
        const std::string form = fetch(instance.address(), "/signin").output;
        const std::string field = "name=\"token\" value=\"";
        const std::size_t at = form.find(field);
        if (at == std::string::npos)
            return "no form: " + form;
        const std::string token =
            form.substr(at + field.size(), form.find('"', at + field.size()) - at - field.size());
        const std::string answer =
            fetch(instance.address(), "/signin",
                  {"--data-urlencode", "account=anna", "--data-urlencode", "password=" + password,
                   "--data-urlencode", "token=" + token})
                .output;
        return answer.substr(0, answer.find('\r'));
    }

    static std::string formToken(const std::string& page) {
        const std::string field = "name=\"token\" value=\"";
        const std::size_t at = page.find(field);
        if (at == std::string::npos)
            return {};
        return page.substr(at + field.size(),
                           page.find('"', at + field.size()) - at - field.size());
    }

    // The photo's bytes as the instance serves them to the signed-in owner.
    std::string photoThrough(const Instance& instance, const std::string& id) {
        const fs::path body = folder.path() / "fetched";
        fs::remove(body);
        const ProcessResult fetched =
            runProgram("/usr/bin/curl",
                       {"-s", "-S", "--max-time", "60", "-b", jar, "-o", body.string(), "-w",
                        "%{http_code}", "http://" + instance.address() + "/file/" + id},
                       environmentWith({}), "", 90s);
        return fetched.output == "200" ? readFile(body) : "HTTP " + fetched.output;
    }

    TestDatabase database;
    RgwBucket bucket;
    PostgresServer server;
    std::string records;
    TemporaryFolder folder;
    std::string jar = (folder.path() / "cookies.txt").string();
    Instance instances[2];
    pid_t balancer = -1;
    std::string service;
};

TEST_F(ScaleOutProcessTest, TwoInstancesBehindNginxLoseNothingWhenOneIsKilled) {
    for (Instance& instance : instances)
        ASSERT_NO_FATAL_FAILURE(startInstance(instance));
    ASSERT_NO_FATAL_FAILURE(startBalancer());
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;

    // Photos in the multipart exchange, and a clip large enough for resumable pieces.
    std::map<std::string, std::string> files; // by file name
    std::vector<fs::path> photos;
    for (int index = 0; index < 6; ++index) {
        const std::string name = "IMG_" + std::to_string(index) + ".jpg";
        files[name] = "\xff\xd8\xff\xe0" + std::to_string(index) +
                      countingBytes(100000 + static_cast<std::size_t>(index) * 1000);
        photos.push_back(writeFile(folder.path() / "photos" / name, files[name]));
    }
    files["clip.mp4"] = countingBytes(std::size_t{24} << 20);
    const fs::path clip = writeFile(folder.path() / "photos" / "clip.mp4", files["clip.mp4"]);
    std::string told;
    for (std::size_t index = 0; index < 3; ++index)
        ASSERT_TRUE(publishUntilAcknowledged(photos[index], told)) << told;

    // The clip goes out; once a piece of it has arrived, the instance holding its upload is
    // killed.
    const fs::path clipOutput = folder.path() / "clip.out";
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int output = ::open(clipOutput.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t clipRun = spawnProgram(LUMIVISTA_PUBLISH_PROGRAM, {clip.string()},
                                       publishEnvironment(), nothing, output, output);
    ::close(nothing);
    ::close(output);
    ASSERT_GT(clipRun, 0);
    std::size_t holder = 2;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (holder == 2 && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t index = 0; index < 2; ++index)
            if (contains(readFile(instances[index].log), "\"PATCH /files/"))
                holder = index;
        if (holder == 2)
            pause();
    }
    ASSERT_LT(holder, 2u) << "no piece of the clip arrived";
    Instance& killed = instances[holder];
    Instance& survivor = instances[1 - holder];
    ::kill(killed.process, SIGKILL);
    ::waitpid(killed.process, nullptr, 0);
    killed.process = -1;

    int clipExit = -1;
    ASSERT_TRUE(waitForExit(clipRun, clipExit, 300s)) << readFile(clipOutput);
    told += readFile(clipOutput);
    // Acknowledged by that run, or by another that starts it again on the other instance.
    if (clipExit != 0) {
        ASSERT_TRUE(publishUntilAcknowledged(clip, told)) << told;
    }
    for (std::size_t index = 3; index < photos.size(); ++index)
        ASSERT_TRUE(publishUntilAcknowledged(photos[index], told)) << told;
    // An upload the kill cut off is made again on the other instance (whether the kill cut it
    // off depends on how far it had come); what came after the kill went to the other.
    if (clipExit != 0) {
        EXPECT_TRUE(logHolds(survivor, "\"POST /files")) << told;
    }
    for (std::size_t index = 3; index < photos.size(); ++index)
        EXPECT_TRUE(logHolds(survivor, "file=\"IMG_" + std::to_string(index) + ".jpg\""))
            << readFile(survivor.log);

    // Nothing of an instance was the only copy: started again, it serves what the other
    // stored, and either gives every acknowledged file once, byte for byte.
    ASSERT_NO_FATAL_FAILURE(startInstance(killed));
    ASSERT_EQ(signIn(killed, "s3cret-pw"), "HTTP/1.1 303 See Other");
    std::string listed;
    ASSERT_TRUE(database.run("SELECT count(*) FROM photos", &listed));
    EXPECT_EQ(listed, std::to_string(files.size()));
    for (const auto& [name, bytes] : files) {
        std::string id;
        ASSERT_TRUE(database.run("SELECT string_agg(id::text, ',') FROM photos WHERE file_name = "
                                 "convert_to('" +
                                     name + "', 'UTF8')",
                                 &id));
        ASSERT_FALSE(id.empty() || contains(id, ",")) << name << " stored as " << id;
        for (const Instance* instance : {&killed, &survivor})
            EXPECT_TRUE(photoThrough(*instance, id) == bytes)
                << name << " differs through the " << instance->name << " instance";
    }

    // A web session opened on one instance is valid on the other, and signing out through
    // the other ends it on both.
    const std::string cookies = readFile(jar);
    const std::size_t at = cookies.find("session\t");
    ASSERT_NE(at, std::string::npos) << cookies;
    const std::string cookie = "session=" + cookies.substr(at + 8, 64);
    const ProcessResult elsewhere = fetch(survivor.address(), "/");
    ASSERT_TRUE(contains(elsewhere.output, "Sign out")) << elsewhere.output;
    const ProcessResult signedOut =
        fetch(survivor.address(), "/signout",
              {"--data-urlencode", "token=" + formToken(elsewhere.output)});
    ASSERT_TRUE(contains(signedOut.output, "HTTP/1.1 303")) << signedOut.output;
    for (const Instance* instance : {&killed, &survivor}) {
        const ProcessResult after = runProgram(
            "/usr/bin/curl",
            {"-s", "-S", "--max-time", "20", "-b", cookie, "http://" + instance->address() + "/"},
            environmentWith({}), "", 30s);
        EXPECT_TRUE(contains(after.output, "Sign in")) << instance->name << after.output;
        EXPECT_FALSE(contains(after.output, "Sign out")) << instance->name << after.output;
    }

    // Wrong passwords sent to both instances draw on one allowance: the same number in all
    // as one instance allows.
    for (int guess = 0; guess < 10; ++guess)
        ASSERT_EQ(signIn(instances[guess % 2], "wrong"), "HTTP/1.1 401 Unauthorized") << guess;
    EXPECT_EQ(signIn(instances[0], "wrong"), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(signIn(instances[1], "wrong"), "HTTP/1.1 429 Too Many Requests");
}

} // namespace
