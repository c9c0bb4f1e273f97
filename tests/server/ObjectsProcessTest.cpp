/*
 * Runs the built server and publish programs as child processes against an object-store bucket,
 * then checks what the bucket holds and what the gallery serves back through curl. The fixture
 * holds one server process at a time. startServer spawns it with its error output piped back and
 * reads that log up to the startup line to learn its port. publish and fetch then use that
 * address, and stopServer or TearDown end the process. Two tests need a reachable gateway and a
 * bucket; the third expects the server to refuse to start on a bucket that cannot be read.
 */
#include "ByteStoreTest.h"
#include "PublishTestSupport.h"
#include "RgwTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryFolder.h"
#include "TestJpeg.h"

#include <csignal>
#include <cstdlib>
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

// A non-empty LUMIVISTA_RGW_ENV in the environment overrides the settings path compiled in under
// the same name.
std::string rgwEnvFile() {
    if (const char* path = std::getenv("LUMIVISTA_RGW_ENV"); path != nullptr && *path != '\0')
        return path;
    return LUMIVISTA_RGW_ENV;
}

// Every object of a bucket; the test fails when they cannot be listed.
std::vector<S3Client::Object> objectsOf(const RgwBucket& bucket) {
    std::vector<S3Client::Object> objects;
    std::string token;
    // The first request goes out with an empty token, and pages are requested until the store
    // answers with no next token. A failed page stops the loop and returns what was gathered so
    // far.
    do {
        S3Client::ObjectPage page;
        const S3Answer answer = bucket.store().listObjects(bucket.name(), "", token, page);
        if (!answer.ok()) {
            ADD_FAILURE() << answer.error;
            break;
        }
        objects.insert(objects.end(), page.objects.begin(), page.objects.end());
        token = page.nextToken;
    } while (!token.empty());
    return objects;
}

class ObjectsProcessTest : public testing::Test {
protected:
    // SIGKILL, because a test that failed an assertion early may leave the server running; waitpid
    // reaps it. After stopServer has set server to -1, nothing is killed here.
    void TearDown() override {
        if (server > 0) {
            ::kill(server, SIGKILL);
            ::waitpid(server, nullptr, 0);
        }
        if (serverErrors >= 0)
            ::close(serverErrors);
    }

    // lumivista-server with its photos in the test's bucket, the store's keys read from the
    // gateway's settings file (with no bucket, in the data folder `data`); false, with the
    // test failed, when it does not start.
    bool startServer(const std::string& bucketName, const std::string& data = "data") {
        int errors[2];
        // O_CLOEXEC keeps these descriptors from leaking into the child beyond the ones
        // spawnProgram is given.
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return false;
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Port 0 lets the system choose a free port; the chosen one is read back from the log
        // below.
        std::vector<std::string> arguments = {
            "--listen",      "127.0.0.1:0", "--data",        (folder.path() / data).string(),
            "--hash-passes", "1",           "--hash-memory", "1"};
        if (!bucketName.empty()) {
            for (const std::string& argument : {std::string("--objects"), "s3://" + bucketName,
                                                std::string("--objects-settings"), rgwEnvFile()})
                arguments.push_back(argument);
        }
        server = spawnProgram(LUMIVISTA_SERVER_PROGRAM, arguments, environmentWith({}), nothing,
                              nothing, errors[1]);
        ::close(nothing);
        ::close(errors[1]);
        serverErrors = errors[0];
        bool found = false;
        // The whole line, which ends with where the photos are.
        const std::string end = bucketName.empty() ? (folder.path() / data).string() + "\n"
                                                   : ", photos in s3://" + bucketName + "\n";
        log = readUntil(serverErrors, end, found, std::chrono::seconds(20));
        EXPECT_TRUE(found) << log;
        if (const std::size_t at = log.find("127.0.0.1:"); found && at != std::string::npos)
            address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(at + 10)));
        return !address.empty();
    }

    ProcessResult publish(const std::vector<std::string>& arguments, const std::string& input) {
        // HOME and both XDG folders point into the temporary folder, so publish keeps its settings
        // and state per test. LUMIVISTA_SERVICE sends it to the running server.
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                           {"LUMIVISTA_SERVICE", address}}),
                          input, std::chrono::seconds(120));
    }

    // A gallery address fetched with curl into `into`; the status code, or "" when curl
    // failed.
    std::string fetch(const std::string& path, const fs::path& into,
                      std::vector<std::string> options = {}) {
        // -w prints only the status code on standard output while the body goes to `into`; -s
        // hides progress and -S still reports errors.
        std::vector<std::string> arguments = {"-s", "-S",          "--max-time", "60",
                                              "-o", into.string(), "-w",         "%{http_code}"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://" + address + path);
        const ProcessResult fetched = runProgram("/usr/bin/curl", arguments, environmentWith({}),
                                                 "", std::chrono::seconds(90));
        EXPECT_EQ(fetched.exitCode, 0) << fetched.errors;
        return fetched.exitCode == 0 ? fetched.output : std::string();
    }

    // SIGTERM lets the server shut down on its own, and a clean shutdown must exit with status 0.
    // This must only be called while a server is running.
    void stopServer() {
        ::kill(server, SIGTERM);
        int status = 0;
        ::waitpid(server, &status, 0);
        server = -1;
        ::close(serverErrors);
        serverErrors = -1;
        address.clear();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    TemporaryFolder folder;
    pid_t server = -1;
    int serverErrors = -1;
    std::string log;
    std::string address;
};

TEST_F(ObjectsProcessTest, PublishesIntoTheBucketAndServesTheGalleryFromIt) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    ASSERT_TRUE(startServer(bucket.name()));

    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    {
        // The block closes the settings store before the next publish opens the same registry
        // file.
        SettingsStore settings(folder.path() / "config" / "lumivista" / "registry.sqlite");
        ASSERT_TRUE(settings.setPrivacy(Public));
    }

    // A picture in one multipart exchange, and a clip of 20 MiB in resumable pieces, which
    // the service sends on to the store as a multipart upload.
    const fs::path picture = folder.path() / "photos" / "Harbour.jpg";
    fs::create_directories(picture.parent_path());
    testjpeg::writeFile(picture, testjpeg::quadrants(320, 240));
    // 20 << 20 bytes is 20 MiB, large enough to be sent in resumable pieces.
    const std::string clip = countingBytes(std::size_t{20} << 20);
    const fs::path clipFile = writeFile(folder.path() / "photos" / "clip.mp4", clip);
    // The picture a second time: the same content, stored once.
    for (const fs::path& file : {picture, clipFile, picture}) {
        const ProcessResult published = publish({file.string()}, "");
        ASSERT_TRUE(published.finished);
        EXPECT_EQ(published.exitCode, 0) << published.errors;
        EXPECT_EQ(published.output, file.string() + ": published\n");
    }

    // The server's log is read on for up to ten seconds until a PATCH to /files/ shows up, which
    // is how the clip's pieces arrived.
    bool resumable = false;
    const std::string requests =
        readUntil(serverErrors, "\"PATCH /files/", resumable, std::chrono::seconds(10));
    EXPECT_TRUE(resumable) << "the clip came in resumable pieces: " << requests;

    const auto objects = objectsOf(bucket);
    // The repeated picture adds no object. The three key checks rely on the listing putting both
    // photos/ keys before the thumbnails/ key.
    ASSERT_EQ(objects.size(), 3u) << "the picture and the clip, once each, and a thumbnail";
    EXPECT_TRUE(objects[0].key.starts_with("photos/")) << objects[0].key;
    EXPECT_TRUE(objects[1].key.starts_with("photos/")) << objects[1].key;
    EXPECT_TRUE(objects[2].key.starts_with("thumbnails/")) << objects[2].key;
    EXPECT_TRUE(filesIn(folder.path() / "data" / "photos").empty())
        << "no photo is kept in the data folder";
    EXPECT_TRUE(filesIn(folder.path() / "data" / "incoming").empty()) << "no upload is left behind";

    // Read back through the gallery, whole and in a range; the photos got ids 1 and 2.
    const fs::path fetched = folder.path() / "fetched";
    ASSERT_EQ(fetch("/file/1", fetched), "200");
    EXPECT_TRUE(readFile(fetched) == readFile(picture)) << "the picture's bytes differ";
    ASSERT_EQ(fetch("/file/2", fetched), "200");
    EXPECT_TRUE(readFile(fetched) == clip) << "the clip's bytes differ";
    // The picture's thumbnail, made as it was stored and kept beside it in the bucket.
    ASSERT_EQ(fetch("/thumb/1", fetched), "200");
    EXPECT_TRUE(readFile(fetched).starts_with("\xff\xd8\xff")) << "not a JPEG";
    // from is 9 MiB minus 5, that is 9437179. The range runs to 9537178, i.e. 100000 bytes
    // straddling the 9 MiB mark, and 206 is the partial-content answer.
    const std::size_t from = (9 << 20) - 5;
    ASSERT_EQ(fetch("/file/2", fetched,
                    {"-r", std::to_string(from) + "-" + std::to_string(from + 99'999)}),
              "206");
    EXPECT_TRUE(readFile(fetched) == clip.substr(from, 100'000)) << "the range's bytes differ";
}

// A service that ran on one machine moves into the bucket: its photos and thumbnails go there,
// under the same ids, and a service on the bucket serves them.
TEST_F(ObjectsProcessTest, MovesAOneMachineServiceIntoTheBucket) {
    RgwBucket bucket;
    ASSERT_TRUE(bucket.ready());
    // Without a bucket, and with the data folder "old", the first server keeps its photos on disk
    // there.
    ASSERT_TRUE(startServer("", "old"));
    const ProcessResult registered =
        publish({"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    {
        SettingsStore settings(folder.path() / "config" / "lumivista" / "registry.sqlite");
        ASSERT_TRUE(settings.setPrivacy(Public));
    }
    const fs::path picture = folder.path() / "photos" / "Harbour.jpg";
    fs::create_directories(picture.parent_path());
    testjpeg::writeFile(picture, testjpeg::quadrants(320, 240));
    const std::string clip = countingBytes(std::size_t{3} << 20);
    const fs::path clipFile = writeFile(folder.path() / "photos" / "clip.mp4", clip);
    for (const fs::path& file : {picture, clipFile}) {
        const ProcessResult published = publish({file.string()}, "");
        ASSERT_TRUE(published.finished);
        EXPECT_EQ(published.exitCode, 0) << published.errors;
    }
    // The server is stopped before migrate reads the old folder, so nothing changes it during the
    // move.
    stopServer();

    // migrate reads the old data folder and writes into a new data folder plus the bucket; the
    // test requires it to finish with status 0.
    const ProcessResult moved =
        runProgram(LUMIVISTA_SERVER_PROGRAM,
                   {"migrate", "--from", (folder.path() / "old").string(), "--data",
                    (folder.path() / "data").string(), "--objects", "s3://" + bucket.name(),
                    "--objects-settings", rgwEnvFile()},
                   environmentWith({}), "", std::chrono::seconds(120));
    ASSERT_TRUE(moved.finished);
    ASSERT_EQ(moved.exitCode, 0) << moved.errors;
    const auto objects = objectsOf(bucket);
    // Only the picture gets a thumbnail, so the bucket holds three objects rather than four.
    ASSERT_EQ(objects.size(), 3u) << "the picture, the clip and the picture's thumbnail";
    EXPECT_TRUE(filesIn(folder.path() / "data" / "photos").empty())
        << "no photo is kept in the new data folder";

    // This server uses the new data folder, and the photos must come back under the same ids, 1
    // and 2.
    ASSERT_TRUE(startServer(bucket.name()));
    const fs::path fetched = folder.path() / "fetched";
    ASSERT_EQ(fetch("/file/1", fetched), "200");
    EXPECT_TRUE(readFile(fetched) == readFile(picture)) << "the picture's bytes differ";
    ASSERT_EQ(fetch("/file/2", fetched), "200");
    EXPECT_TRUE(readFile(fetched) == clip) << "the clip's bytes differ";
    // The account moved with its password: the device publishes on.
    const fs::path next = writeFile(folder.path() / "photos" / "next.mp4", countingBytes(5000));
    const ProcessResult published = publish({next.string()}, "");
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    // The new clip adds exactly one object, so the count rises from three to four.
    EXPECT_EQ(objectsOf(bucket).size(), 4u);
}

TEST_F(ObjectsProcessTest, SaysWhichBucketCannotBeReachedAndDoesNotStart) {
    // Only the gateway's settings are needed here; no bucket is made. The server must exit with
    // status 1 within 60 seconds and name the bucket in its error output.
    ASSERT_TRUE(rgwSettings());
    const ProcessResult started =
        runProgram(LUMIVISTA_SERVER_PROGRAM,
                   {"--listen", "127.0.0.1:0", "--data", (folder.path() / "data").string(),
                    "--objects", "s3://no-such-bucket-here", "--objects-settings", rgwEnvFile()},
                   environmentWith({}), "", std::chrono::seconds(60));
    ASSERT_TRUE(started.finished);
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_NE(started.errors.find("cannot read the bucket no-such-bucket-here"), std::string::npos)
        << started.errors;
}

} // namespace
