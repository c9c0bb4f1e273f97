#include "CResumableUpload.h"

#include "LoopbackHttpServer.h"
#include "ResourceStrings.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "TemporaryFolder.h"
#include "ThrottlingRelay.h"
#include "UploadUrl.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Long enough for a whole upload of a few pieces on a loaded machine under a sanitizer.
constexpr std::chrono::milliseconds bound = 120s;
constexpr std::uint64_t piece = CResumableUpload::pieceSize;
constexpr std::int64_t startTime = 1'700'000'000;

std::string patterned(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t index = 0; index < size; ++index) {
        state = state * 1664525u + 1013904223u;
        bytes[index] = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Records what an upload tells its owner.
class Recorder final : public CResumableUploadListener {
public:
    void OnUploadCreated(const std::string& url) override {
        {
            std::lock_guard guard(mutex);
            urls.push_back(url);
            log.push_back("created");
        }
        if (onCreated)
            onCreated();
    }
    void OnPieceSent(std::uint64_t offset, std::uint64_t length) override {
        std::lock_guard guard(mutex);
        offsets.push_back(offset);
        EXPECT_EQ(length, expectedLength);
        log.push_back("piece");
    }
    void OnUploadProgress(const std::string&, std::int32_t percent) override {
        std::lock_guard guard(mutex);
        EXPECT_TRUE(percents.empty() || percents.back() <= percent || resets > 0)
            << percents.back() << " then " << percent;
        percents.push_back(percent);
    }
    void OnUploadGone() override {
        std::lock_guard guard(mutex);
        log.push_back("gone");
        ++resets;
    }
    void OnFileNotSent(const std::string&, const std::u16string& reason) override {
        std::lock_guard guard(mutex);
        notSent = reason;
        log.push_back("notsent");
    }
    void OnUploadFinished(std::int32_t code, const std::u16string& text) override {
        std::lock_guard guard(mutex);
        status = code;
        errorText = text;
        log.push_back("finished");
        changed.notify_all();
    }

    bool waitForFinish() {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, bound, [&] { return status.has_value(); });
    }
    void reset() {
        std::lock_guard guard(mutex);
        status.reset();
        log.clear();
        percents.clear();
        offsets.clear();
        urls.clear();
        resets = 0;
    }

    std::uint64_t expectedLength = 0;
    // Called on the upload's worker once an upload is made, before any piece goes.
    std::function<void()> onCreated;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int32_t> status;
    std::u16string errorText;
    std::u16string notSent;
    std::vector<std::string> log;
    std::vector<std::string> urls;
    std::vector<std::uint64_t> offsets;
    std::vector<std::int32_t> percents;
    int resets = 0;
};

// Polls until the service has closed every connection through the relay.
bool waitUntilIdle(const ThrottlingRelay& relay) {
    for (const auto deadline = std::chrono::steady_clock::now() + bound;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        if (relay.openConnections() == 0)
            return true;
    }
    return false;
}

struct Account {
    std::string name;
    std::string password;
    std::string terminalId;
};

// The real service in this process, an account on it and a file to publish.
class ResumableUploadTest : public testing::Test {
protected:
    explicit ResumableUploadTest(TestService::Config config = withClock())
        : service(std::move(config)) {
        const auto issued =
            service.credentials().create("anna", "pw-secret", "a@example.org", "anna");
        EXPECT_EQ(issued.outcome, Credentials::Outcome::Done);
        account = {"anna", "pw-secret", issued.terminalId};
    }

    static TestService::Config withClock() {
        TestService::Config config;
        config.now = [] { return clock.load(); };
        config.makeThumbnail = [](const fs::path&, const fs::path& thumbnail) {
            std::ofstream(thumbnail, std::ios::binary) << "thumbnail";
            return true;
        };
        return config;
    }

    void SetUp() override { clock = startTime; }

    fs::path makeFile(std::size_t size, const std::string& name = "clip.mp4") {
        const fs::path path = files.path() / name;
        content = patterned(size);
        writeAll(path, content);
        recorder.expectedLength = size;
        return path;
    }

    std::unique_ptr<CResumableUpload> makeUpload(std::uint16_t port) {
        RequestOptions options;
        options.connection.connectTimeout = 30s;
        options.connection.progressTimeout = 30s;
        options.hive = hive();
        options.accountRejected = [this](const std::u16string& text, bool wiped) {
            if (rejected)
                rejected(text, wiped);
        };
        auto upload = std::make_unique<CResumableUpload>(u"127.0.0.1", port, u"", options);
        upload->SetCredentials(account.name, account.password, account.terminalId);
        upload->SetPrivacy(true);
        return upload;
    }

    // One try of the file through `port`, from `url` when not empty.
    std::int32_t tryOnce(std::uint16_t port, const fs::path& file, const std::string& url = {}) {
        recorder.reset();
        auto upload = makeUpload(port);
        const CResumableUpload::Offer offer = upload->Probe();
        EXPECT_TRUE(offer.offered);
        upload->SetFile(file.string(), offer);
        upload->SetResume(url);
        EXPECT_TRUE(upload->Start(&recorder));
        EXPECT_TRUE(recorder.waitForFinish());
        upload->Cancel();
        lastResult = upload->Result();
        return recorder.status.value_or(-2);
    }

    // The account's photos, and that the one stored holds the file's bytes.
    void expectStoredOnce() {
        const auto photos = service.records().photosOf("anna", true).value();
        ASSERT_EQ(photos.size(), 1u);
        const auto stored = service.photoFiles();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_TRUE(readAll(stored[0]) == content) << "the stored bytes differ";
    }

    fs::path hive() const { return files.path() / "hive"; }

    static std::atomic<std::int64_t> clock;
    // Hears a refused account, on the upload's worker; the test reads it once the try ended.
    std::function<void(const std::u16string&, bool)> rejected;
    TestService service;
    Account account;
    TemporaryFolder files;
    std::string content;
    Recorder recorder;
    std::uint32_t lastResult = 0;
};

std::atomic<std::int64_t> ResumableUploadTest::clock{startTime};

TEST_F(ResumableUploadTest, ProbeFindsWhatTheServiceOffers) {
    auto upload = makeUpload(service.port());
    const CResumableUpload::Offer offer = upload->Probe();
    EXPECT_TRUE(offer.offered);
    EXPECT_EQ(offer.checksumAlgorithm, "crc32c");
    EXPECT_TRUE(offer.termination);
}

TEST_F(ResumableUploadTest, WholeFileGoesOutInPiecesAndIsStoredOnce) {
    const fs::path file = makeFile(2 * piece + 12345);
    ThrottlingRelay counting(service.port(), std::size_t{1} << 30);
    ASSERT_EQ(tryOnce(counting.port(), file), 0)
        << std::string(recorder.errorText.begin(), recorder.errorText.end());
    expectStoredOnce();
    EXPECT_EQ(counting.acceptedConnections(), 1u)
        << "the probe, the creation and the pieces over the connection the service keeps open";
    EXPECT_EQ(recorder.urls.size(), 1u);
    EXPECT_EQ(recorder.offsets, (std::vector<std::uint64_t>{piece, 2 * piece, 2 * piece + 12345}));
    ASSERT_FALSE(recorder.percents.empty());
    EXPECT_EQ(recorder.percents.front(), 0);
    EXPECT_EQ(recorder.percents.back(), 100);
    EXPECT_TRUE(service.incomingFiles().empty());
    EXPECT_TRUE(fs::is_empty(service.data() / "partial"));

    // The same bytes again: the service holds them, and nothing is sent.
    ThrottlingRelay relay(service.port(), std::size_t{1} << 30);
    ASSERT_EQ(tryOnce(relay.port(), file), 0);
    EXPECT_EQ(recorder.offsets, std::vector<std::uint64_t>{});
    EXPECT_LT(relay.bytesPassedOn(), 4096u);
    expectStoredOnce();
}

// How a first try is cut, and what happens before the second.
enum class Between { Nothing, Restart, Expire };

struct ResumeCase {
    const char* name;
    // Client bytes after which the link dies; 0 for none.
    std::uint64_t cutAt;
    // Client bytes after which the answer to the request under way never arrives; 0 for none.
    std::uint64_t answerCutAfter;
    Between between;
    // Whether the second try must make a new upload.
    bool madeAgain;
    // The most client bytes both tries may take, beyond the file's own.
    std::uint64_t overhead;
};

void PrintTo(const ResumeCase& resumeCase, std::ostream* out) {
    *out << resumeCase.name;
}

class ResumeTest : public ResumableUploadTest, public testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, SecondTryGoesOnAndTheFileIsStoredOnce) {
    const ResumeCase& resumeCase = GetParam();
    const std::uint64_t size = 2 * piece + 4321;
    const fs::path file = makeFile(size);
    ThrottlingRelay relay(service.port(), std::size_t{1} << 30);
    if (resumeCase.cutAt != 0)
        relay.cutAt({resumeCase.cutAt});
    if (resumeCase.answerCutAfter != 0)
        relay.cutAnswerAfter(resumeCase.answerCutAfter);

    EXPECT_EQ(tryOnce(relay.port(), file), -1);
    EXPECT_EQ(relay.cutsMade(), 1u);
    EXPECT_EQ(lastResult, http::ErrorConnectionAborted);
    ASSERT_EQ(recorder.urls.size(), 1u);
    const std::string url = recorder.urls[0];
    // The service has seen the cut connection end before the next try.
    ASSERT_TRUE(waitUntilIdle(relay));

    switch (resumeCase.between) {
    case Between::Nothing:
        break;
    case Between::Restart:
        service.restart();
        break;
    case Between::Expire:
        clock += 25 * 3600;
        break;
    }

    ASSERT_EQ(tryOnce(relay.port(), file, url), 0)
        << std::string(recorder.errorText.begin(), recorder.errorText.end());
    EXPECT_EQ(recorder.resets, resumeCase.madeAgain ? 1 : 0);
    EXPECT_EQ(recorder.urls.size(), resumeCase.madeAgain ? 1u : 0u);
    EXPECT_EQ(recorder.percents.back(), 100);
    expectStoredOnce();
    EXPECT_LE(relay.bytesPassedOn(), size + resumeCase.overhead);
}

const ResumeCase resumeCases[] = {
    // The creation's request is a few hundred bytes: the link dies in the first piece's head.
    {"CutAfterCreation", 1500, 0, Between::Nothing, false, 16 * 1024},
    // With checksums, the part of a piece that arrived before a cut is not kept: the whole
    // piece goes again.
    {"CutMidPiece", piece + piece / 2, 0, Between::Nothing, false, piece / 2 + 16 * 1024},
    // The service stored the file, and the client never heard it: the second try finds the
    // upload gone, and the service holding the bytes already.
    {"CutBeforeTheLastAnswer", 0, 2 * piece + 4000, Between::Nothing, true, 16 * 1024},
    {"ServiceRestartedAfterACutMidPiece", piece + piece / 2, 0, Between::Restart, false,
     piece / 2 + 16 * 1024},
    // A day without a piece: the upload has expired, and the whole file goes again.
    {"UploadExpired", piece + piece / 2, 0, Between::Expire, true, piece + piece / 2 + 16 * 1024},
};

INSTANTIATE_TEST_SUITE_P(Cuts, ResumeTest, testing::ValuesIn(resumeCases),
                         [](const testing::TestParamInfo<ResumeCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ResumableUploadTest, AStaleOrForeignAddressMakesANewUpload) {
    const fs::path file = makeFile(piece + 10);
    const std::string port = std::to_string(service.port());
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "/files/00000000000000000000000000000000",
          // Never asked: the account must not go to another host.
          "http://photos.example:" + port + "/files/00000000000000000000000000000000",
          "https://127.0.0.1:" + port + "/files/00000000000000000000000000000000",
          std::string("not an address")}) {
        SCOPED_TRACE(url);
        ASSERT_EQ(tryOnce(service.port(), file, url), 0);
        EXPECT_EQ(recorder.resets, 1);
        EXPECT_EQ(recorder.urls.size(), 1u);
    }
    expectStoredOnce();
}

TEST_F(ResumableUploadTest, FileChangedBetweenTriesStartsANewUpload) {
    const fs::path file = makeFile(2 * piece);
    ThrottlingRelay relay(service.port(), std::size_t{1} << 30);
    relay.cutAt({piece + 1000});
    EXPECT_EQ(tryOnce(relay.port(), file), -1);
    ASSERT_EQ(recorder.urls.size(), 1u);
    const std::string url = recorder.urls[0];

    content = patterned(2 * piece + 7, 2);
    writeAll(file, content);
    recorder.expectedLength = content.size();
    ASSERT_EQ(tryOnce(service.port(), file, url), 0);
    EXPECT_EQ(recorder.resets, 1);
    expectStoredOnce();
}

// The pieces' checksums are made with the file's digest, before the creation: a file rewritten
// in place after that is told as changed, and nothing of it is kept.
TEST_F(ResumableUploadTest, FileRewrittenAfterTheCreationIsToldAsChanged) {
    const fs::path file = makeFile(2 * piece + 99);
    recorder.onCreated = [&] { writeAll(file, patterned(2 * piece + 99, 3)); };
    EXPECT_EQ(tryOnce(service.port(), file), -1);
    EXPECT_EQ(recorder.notSent, LoadResString(IDS_FILE_CHANGED));
    EXPECT_EQ(recorder.offsets, std::vector<std::uint64_t>{});
    EXPECT_TRUE(service.records().photosOf("anna", true).value().empty());
    EXPECT_TRUE(service.photoFiles().empty());
}

// A refused account is told as the multipart exchange tells it (status 2), wiped from the hive
// and handed on, so that nothing more goes out with it; the other settings stay.
TEST_F(ResumableUploadTest, ARefusedAccountIsWipedAndHandedOn) {
    const fs::path file = makeFile(piece + 1);
    account.password = "not-the-password";
    {
        SettingsStore stored(hive());
        ASSERT_TRUE(stored.setValue(u"account", u"anna", false));
        ASSERT_TRUE(stored.setValue(u"password", u"not-the-password", false));
        ASSERT_TRUE(stored.setValue(u"tid", u"T7", false));
        ASSERT_TRUE(stored.setValue(u"appPath", u"", false));
        stored.setOperatingMode(AskMe);
    }
    ASSERT_EQ(SettingsStore(hive()).getValue(u"account"), u"anna");
    std::vector<std::pair<std::u16string, bool>> handedOn;
    rejected = [&handedOn](const std::u16string& text, bool wiped) {
        handedOn.emplace_back(text, wiped);
    };

    EXPECT_EQ(tryOnce(service.port(), file), 2);
    EXPECT_FALSE(recorder.errorText.empty());
    EXPECT_TRUE(service.photoFiles().empty());
    ASSERT_EQ(handedOn.size(), 1u);
    EXPECT_EQ(handedOn[0], std::make_pair(recorder.errorText, true));
    SettingsStore after(hive());
    EXPECT_TRUE(after.getValue(u"account").empty());
    EXPECT_TRUE(after.getValue(u"password").empty());
    EXPECT_EQ(after.getOperatingMode(), AskMe) << "only the account is wiped";
}

// What a proxy in front of the service answers for an instance that went away is no refusal:
// the try ends as a broken connection does, to be made again (where another instance may take
// it). What the service itself refuses stays refused.
TEST_F(ResumableUploadTest, AProxysAnswerForAnInstanceGoneIsTriedAgain) {
    const fs::path file = makeFile(piece + 1);
    // The service's own answers carry Tus-Resumable; those of something in front of it do not,
    // and whatever status they give, the upload is tried again.
    for (const auto& [status, again, fromService] : {std::tuple{502u, true, false},
                                                     {503u, true, false},
                                                     {504u, true, false},
                                                     {500u, false, true},
                                                     {413u, false, true},
                                                     {500u, true, false},
                                                     {413u, true, false}}) {
        LoopbackHttpServer::Behaviour behaviour;
        behaviour.status = status;
        behaviour.body = "<html>Bad Gateway</html>";
        if (fromService)
            behaviour.rawAnswer =
                "HTTP/1.1 " + std::to_string(status) +
                " Refused\r\nTus-Resumable: 1.0.0\r\nContent-Length: " + "0\r\n\r\n";
        LoopbackHttpServer proxy(behaviour);
        recorder.reset();
        auto upload = makeUpload(proxy.port());
        CResumableUpload::Offer offer;
        offer.offered = true;
        upload->SetFile(file.string(), offer);
        ASSERT_TRUE(upload->Start(&recorder));
        ASSERT_TRUE(recorder.waitForFinish());
        upload->Cancel();
        if (again) {
            EXPECT_EQ(recorder.status, -1) << status;
            EXPECT_NE(upload->Result(), 0u) << status;
            const std::string digits = std::to_string(status);
            if (status >= 502) {
                EXPECT_EQ(upload->Result(), http::ErrorConnectionAborted) << status;
            } else {
                EXPECT_NE(recorder.errorText.find(std::u16string(digits.begin(), digits.end())),
                          std::u16string::npos)
                    << status;
            }
        } else {
            EXPECT_EQ(recorder.status, static_cast<std::int32_t>(status));
            EXPECT_FALSE(recorder.errorText.empty()) << status;
        }
    }
}

TEST_F(ResumableUploadTest, TerminationRemovesTheUpload) {
    const fs::path file = makeFile(2 * piece);
    ThrottlingRelay relay(service.port(), std::size_t{1} << 30);
    relay.cutAt({piece + 1000});
    EXPECT_EQ(tryOnce(relay.port(), file), -1);
    ASSERT_EQ(recorder.urls.size(), 1u);
    ASSERT_TRUE(waitUntilIdle(relay));
    EXPECT_FALSE(fs::is_empty(service.data() / "partial"));

    auto upload = makeUpload(relay.port());
    const auto offer = upload->Probe();
    upload->SetFile(file.string(), offer);
    EXPECT_TRUE(upload->Terminate(recorder.urls[0]));
    EXPECT_TRUE(fs::is_empty(service.data() / "partial"));
    // Without the extension offered nothing is sent.
    CResumableUpload::Offer without = offer;
    without.termination = false;
    upload->SetFile(file.string(), without);
    const auto before = relay.bytesPassedOn();
    EXPECT_FALSE(upload->Terminate(recorder.urls[0]));
    EXPECT_EQ(relay.bytesPassedOn(), before);
}

} // namespace
