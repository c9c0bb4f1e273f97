/*
 * Runs the publisher's resumable uploads against the in-process TestService, mostly through a
 * ThrottlingRelay that cuts the connection at chosen byte counts. The fixture creates an account
 * with the service and stores it in a hive. Its options hook records each wait the publisher asks
 * for, so tests can compare the backoff sequence. Each test publishes a counting-byte video and
 * checks the exit code, the printed lines, the waits and the single stored copy's bytes. The last
 * test uses a LoopbackHttpServer to show which choices keep the multipart POST.
 */
#include "LoopbackHttpServer.h"
#include "PublishTestSupport.h"
#include "Publisher.h"
#include "ServerTestSupport.h"
#include "TemporaryFolder.h"
#include "TextConversion.h"
#include "TextSearch.h"
#include "ThrottlingRelay.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 8 MiB (8,388,608 bytes), the tests' unit for one upload piece. The last test shows that a file
// of exactly this size goes the resumable way and one byte less does not.
constexpr std::size_t piece = std::size_t{8} << 20;
// 2^30 (1,073,741,824), passed as each relay's rate.
constexpr std::size_t anyRate = std::size_t{1} << 30;

// lumivista-publish's resumable uploads against the real service in this process.
class PublisherResumableTest : public testing::Test {
protected:
    // Creates the account through the service's own credentials and stores its terminal id, so
    // each test can publish without a registration step. appPath is stored empty.
    PublisherResumableTest() {
        const auto issued =
            service.credentials().create("anna", "pw-secret", "a@example.org", "anna");
        EXPECT_EQ(issued.outcome, Credentials::Outcome::Done);
        storeAccount(hive, u"anna", u"pw-secret", Utf8ToWide(issued.terminalId), u"");
    }

    // The wait hook appends each requested wait in order, so waits holds the publisher's backoff
    // sequence for comparison.
    Publisher::Options options() {
        Publisher::Options options;
        options.connection.connectTimeout = 30s;
        options.connection.progressTimeout = 30s;
        options.wait = [this](std::chrono::milliseconds wait) { waits.push_back(wait); };
        return options;
    }

    // Builds a new Publisher on the fixture's hive and streams for each call. The port chooses
    // whether the exchange goes through a relay or straight to the service.
    ExitCode publish(std::uint16_t port, const std::vector<std::string>& files,
                     const Publisher::Options& options) {
        Publisher tool(hive, "127.0.0.1:" + std::to_string(port), out, errors, options);
        return tool.publishFiles(files);
    }

    // Keeps the bytes in content for expectStoredOnce. The name is always clip.mp4, so a later
    // call overwrites the earlier file.
    fs::path video(std::size_t size) {
        content = countingBytes(size);
        return writeFile(folder.path() / "clip.mp4", content);
    }

    // Exactly one photo record for the account and one file on disk, and that file's bytes must
    // equal content. A resumed upload that sent a piece twice or skipped one fails the byte
    // comparison.
    void expectStoredOnce() {
        ASSERT_EQ(service.records().photosOf("anna", true).value().size(), 1u);
        const auto stored = service.photoFiles();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_TRUE(readFile(stored[0]) == content) << "the stored bytes differ";
    }

    TestService service;
    TemporaryFolder folder;
    fs::path hive = folder.path() / "config" / "registry.sqlite";
    std::ostringstream out;
    std::ostringstream errors;
    std::string content;
    std::vector<std::chrono::milliseconds> waits;
};

TEST_F(PublisherResumableTest, CutsWithinTheRunAreTakenUpWhereTheServiceHoldsTheFile) {
    // 2 × 8,388,608 + 777 = 16,777,993 bytes: two full pieces and a short third.
    const fs::path file = video(2 * piece + 777);
    ThrottlingRelay relay(service.port(), anyRate);
    // In the first piece, then in the second: the second try got a piece through, so the
    // third waits as short as the second.
    relay.cutAt({piece / 2, piece + piece + piece / 2});

    EXPECT_EQ(publish(relay.port(), {file.string()}, options()), ExitCode::Success) << errors.str();
    EXPECT_EQ(relay.cutsMade(), 2u);
    EXPECT_EQ(out.str(), file.string() + ": published\n");
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 1s}));
    EXPECT_TRUE(contains(errors.str(), "trying again from where it stopped")) << errors.str();
    expectStoredOnce();
    // The first cut lost half a piece, the second a whole one (its checksum could not be
    // checked): nothing more went twice.
    EXPECT_LE(relay.bytesPassedOn(), content.size() + piece / 2 + piece + 64 * 1024);
}

TEST_F(PublisherResumableTest, AServiceGoneForGoodEndsTheRunAfterTheLastWait) {
    // 8,388,618 bytes, so each cut point, at 1 to 5 MiB, lies inside the first piece.
    const fs::path file = video(piece + 10);
    ThrottlingRelay relay(service.port(), anyRate);
    // Every try is cut within its piece.
    relay.cutAt({1 << 20, 2 << 20, 3 << 20, 4 << 20, 5 << 20});
    const fs::path other = writeFile(folder.path() / "b.jpg", countingBytes(100));

    EXPECT_EQ(publish(relay.port(), {file.string(), other.string()}, options()), ExitCode::Failure);
    // The waits double from one second, and after the third wait the run gives up: the first
    // file's error names the connection, and the second file is not attempted.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
    EXPECT_TRUE(contains(errors.str(), file.string() + ": not published: the connection to the "
                                                       "service"))
        << errors.str();
    EXPECT_TRUE(contains(errors.str(), other.string() + ": not published (not attempted)"))
        << errors.str();
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(service.photoFiles().empty());
}

// A large file meets a refused account as the multipart exchange does: the account is wiped,
// the user is told to sign in again, and the files after it are not attempted.
TEST_F(PublisherResumableTest, ARefusedAccountIsWipedAndTheRestIsNotAttempted) {
    // signIn yields a valid terminal id, but the stored password is not the account's, so the
    // service refuses the account when the large file is offered.
    const auto issued = service.credentials().signIn("anna", "pw-secret");
    storeAccount(hive, u"anna", u"an old password", Utf8ToWide(issued.terminalId), u"");
    const fs::path file = video(piece + 10);
    const fs::path other = writeFile(folder.path() / "b.jpg", countingBytes(100));

    EXPECT_EQ(publish(service.port(), {file.string(), other.string()}, options()),
              ExitCode::Failure);
    const std::string text = errors.str();
    EXPECT_TRUE(contains(text, file.string() + ": not published (status 2): ")) << text;
    EXPECT_TRUE(contains(text, "removed from " + hive.string())) << text;
    EXPECT_TRUE(contains(text, "Sign in again with: lumivista-publish signin ACCOUNT")) << text;
    EXPECT_TRUE(text.ends_with(other.string() + ": not published (not attempted)\n")) << text;
    EXPECT_EQ(out.str(), "");
    // Each of the four values must be empty after the wipe, not just the password.
    for (const auto& [name, value] : storedAccount(hive))
        EXPECT_TRUE(value.empty()) << "the account's " << WideToUtf8(name) << " is still stored";
    EXPECT_TRUE(service.photoFiles().empty());
}

TEST_F(PublisherResumableTest, NoResumeAndSmallFilesKeepTheMultipartExchange) {
    // Replaces the fixture's account so that the publisher's requests go to /app on the fake
    // server.
    storeAccount(hive, u"anna", u"secret", u"T-42", u"/app");
    LoopbackHttpServer fake;
    const fs::path large = video(piece);
    const fs::path small = writeFile(folder.path() / "a.jpg", countingBytes(piece - 1));

    struct Case {
        const char* name;
        bool resumable;
        fs::path file;
        // The requests' lines, in order.
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"NoResume", false, large, {"POST /app/upload HTTP/1.1"}},
        {"Small", true, small, {"POST /app/upload HTTP/1.1"}},
        // A service that does not answer the question as one that offers resumable uploads
        // gets the multipart exchange.
        {"NotOffered", true, large, {"OPTIONS /app/files/ HTTP/1.1", "POST /app/upload HTTP/1.1"}},
    };
    // The fake server keeps every request across the cases, so each case checks only the requests
    // past seen and then moves seen on.
    std::size_t seen = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Publisher::Options withChoice = options();
        withChoice.resumable = test.resumable;
        EXPECT_EQ(publish(fake.port(), {test.file.string()}, withChoice), ExitCode::Success)
            << errors.str();
        // The number of requests a case expects is the number of request lines it lists. A missing
        // or extra OPTIONS request changes that count.
        ASSERT_TRUE(fake.waitForRequests(seen + test.lines.size()));
        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), seen + test.lines.size());
        for (std::size_t index = 0; index < test.lines.size(); ++index) {
            const auto& request = requests[seen + index];
            EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")), test.lines[index]);
        }
        // The last request must carry the whole file between a blank line and the next boundary,
        // which shows the multipart POST was used.
        EXPECT_TRUE(contains(requests.back().body, "\r\n\r\n" + readFile(test.file) + "\r\n--"));
        seen = requests.size();
    }
}

} // namespace
