#include "CResumableUpload.h"
#include "PublishTestSupport.h"
#include "ReferenceServerProcess.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

// The program's resumable uploads against the protocol's reference server, @tus/server with
// @tus/file-store, which nobody here wrote and which offers no checksum extension: a file of
// three pieces is cut on its way, each try going on from where the server holds it, and the
// bytes the store kept are compared with the file; once through the upload class, once with
// the real lumivista-publish.

#ifndef LUMIVISTA_PUBLISH_PROGRAM
#error "LUMIVISTA_PUBLISH_PROGRAM must name the built lumivista-publish"
#endif

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t mebibyte = 1024 * 1024;
constexpr std::uint64_t piece = CResumableUpload::pieceSize;
// Three pieces, the last one short.
constexpr std::uint64_t fileSize = 2 * piece + 4 * mebibyte + 4321;
// Long enough for a whole try on a loaded machine under a sanitizer.
constexpr std::chrono::milliseconds bound = 120s;

// Bytes that never repeat a piece's worth, so that a piece stored twice or out of place shows.
std::string patterned(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    for (std::size_t at = 0; at < size; at += sizeof state) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        std::memcpy(bytes.data() + at, &state, std::min(sizeof state, size - at));
    }
    return bytes;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// What one try tells its owner.
class Recorder final : public CResumableUploadListener {
public:
    void OnUploadCreated(const std::string& url) override {
        std::lock_guard guard(mutex);
        urls.push_back(url);
    }
    void OnPieceSent(std::uint64_t, std::uint64_t) override {}
    void OnUploadProgress(const std::string&, std::int32_t) override {}
    void OnUploadGone() override {
        std::lock_guard guard(mutex);
        ++gone;
    }
    void OnFileNotSent(const std::string&, const std::u16string&) override {
        std::lock_guard guard(mutex);
        notSent = true;
    }
    void OnUploadFinished(std::int32_t code, const std::u16string& text) override {
        std::lock_guard guard(mutex);
        status = code;
        errorText = std::string(text.begin(), text.end());
        changed.notify_all();
    }

    bool waitForFinish() {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, bound, [&] { return status.has_value(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::int32_t> status;
    std::string errorText;
    std::vector<std::string> urls;
    int gone = 0;
    bool notSent = false;
};

// How the connection is cut, in the client's bytes over every connection; each cut ends a
// try, and the next goes on from the upload's address.
struct CutCase {
    const char* name;
    // The link dies after this byte.
    std::vector<std::uint64_t> cutAt;
    // The answer to the request under way once this byte is sent never arrives.
    std::vector<std::uint64_t> answerCutAt;
};

void PrintTo(const CutCase& cutCase, std::ostream* out) {
    *out << cutCase.name;
}

class ReferenceServerTest : public testing::Test {
protected:
    ReferenceServerTest() { std::ofstream(file, std::ios::binary) << content; }

    std::unique_ptr<CResumableUpload> makeUpload(const std::string& address) {
        RequestOptions options;
        options.connection.connectTimeout = 30s;
        options.connection.progressTimeout = 30s;
        options.hive = folder.path() / "hive";
        const auto port =
            static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1)));
        auto upload = std::make_unique<CResumableUpload>(u"127.0.0.1", port, u"", options);
        upload->SetCredentials("anna", "pw-secret", "0123456789abcdef0123456789abcdef");
        upload->SetPrivacy(false);
        return upload;
    }

    // One try from `url` (a new upload when empty), as the program makes it; its status.
    std::int32_t tryOnce(const std::string& address, Recorder& recorder,
                         const std::string& url = {}) {
        auto upload = makeUpload(address);
        const CResumableUpload::Offer offer = upload->Probe();
        EXPECT_TRUE(offer.offered);
        EXPECT_EQ(offer.checksumAlgorithm, "") << "the reference store has no checksums";
        EXPECT_TRUE(offer.termination);
        upload->SetFile(file.string(), offer);
        upload->SetResume(url);
        EXPECT_TRUE(upload->Start(&recorder));
        EXPECT_TRUE(recorder.waitForFinish());
        upload->Cancel();
        return recorder.status.value_or(-2);
    }

    // The files the store holds.
    std::vector<std::string> stored() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(store))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryFolder folder;
    fs::path store = folder.path() / "store";
    fs::path file = folder.path() / "clip.mp4";
    std::string content = patterned(fileSize);
};

class CutTest : public ReferenceServerTest, public testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, EachTryGoesOnFromWhereTheServerHoldsTheUploadAndTheStoreGetsTheFile) {
    const CutCase& cutCase = GetParam();
    fs::create_directory(store);
    ReferenceServerProcess server(store, cutCase.cutAt, cutCase.answerCutAt);
    ASSERT_FALSE(server.address().empty()) << "the reference server did not start";

    std::vector<std::uint64_t> cuts = cutCase.cutAt;
    cuts.insert(cuts.end(), cutCase.answerCutAt.begin(), cutCase.answerCutAt.end());
    std::sort(cuts.begin(), cuts.end());
    std::string url;
    for (const std::uint64_t cut : cuts) {
        Recorder recorder;
        ASSERT_EQ(tryOnce(server.address(), recorder, url), -1)
            << "the try before the cut at " << cut << " ended otherwise: " << recorder.errorText;
        EXPECT_EQ(recorder.gone, 0);
        EXPECT_EQ(recorder.urls.size(), url.empty() ? 1u : 0u) << "one upload, made once";
        if (url.empty() && !recorder.urls.empty())
            url = recorder.urls.front();
        ASSERT_FALSE(url.empty());
        // The server has dealt with the broken request before the next try asks for it.
        ASSERT_TRUE(server.waitForLine("cut " + std::to_string(cut))) << server.output();
    }
    Recorder recorder;
    ASSERT_EQ(tryOnce(server.address(), recorder, url), 0) << recorder.errorText;
    EXPECT_EQ(recorder.gone, 0);
    EXPECT_TRUE(recorder.urls.empty()) << "the last try made no upload of its own";
    EXPECT_FALSE(recorder.notSent);

    ASSERT_TRUE(server.waitForLine("finished ")) << server.output();
    const auto finished = server.finished();
    ASSERT_EQ(finished.size(), 1u) << server.output();
    const std::string id = finished.front().id;
    EXPECT_EQ(url.substr(url.rfind('/') + 1), id);
    EXPECT_EQ(stored(), (std::vector<std::string>{id, id + ".json"}));
    // The server keeps what arrived of a piece that was cut, and each try went on from there:
    // the file crossed the link once, with the requests' heads.
    EXPECT_LT(finished.front().bytesFromClient, fileSize + 64 * 1024);
    const std::string kept = readAll(store / id);
    EXPECT_EQ(kept.size(), content.size());
    EXPECT_TRUE(kept == content) << "the stored bytes differ from the file's";
}

// Cut points in the client's bytes; each try's requests add a few hundred bytes of heads.
INSTANTIATE_TEST_SUITE_P(
    Cuts, CutTest,
    testing::Values(CutCase{"InsideTheFirstPiece", {3 * mebibyte}, {}},
                    CutCase{"InsideTheSecondPieceThenInsideTheLast",
                            {piece + 2 * mebibyte, 2 * piece + 3 * mebibyte},
                            {}},
                    CutCase{"AnswerToTheLastPieceLost", {}, {2 * piece + 2 * mebibyte}},
                    CutCase{"InsideTheFirstPieceThenAnswerToTheLastLost",
                            {5 * mebibyte},
                            {2 * piece + 3 * mebibyte}}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST_F(ReferenceServerTest, AnUploadGivenUpIsTerminated) {
    fs::create_directory(store);
    ReferenceServerProcess server(store, {3 * mebibyte});
    ASSERT_FALSE(server.address().empty()) << "the reference server did not start";
    Recorder recorder;
    ASSERT_EQ(tryOnce(server.address(), recorder), -1) << recorder.errorText;
    ASSERT_EQ(recorder.urls.size(), 1u);
    ASSERT_TRUE(server.waitForLine("cut ")) << server.output();
    EXPECT_EQ(stored().size(), 2u) << "the upload's bytes and its details";

    auto upload = makeUpload(server.address());
    const CResumableUpload::Offer offer = upload->Probe();
    ASSERT_TRUE(offer.termination);
    upload->SetFile(file.string(), offer);
    EXPECT_TRUE(upload->Terminate(recorder.urls.front()));
    EXPECT_TRUE(stored().empty());
}

TEST_F(ReferenceServerTest, LumivistaPublishSendsALargeFileThroughACutWithinOneRun) {
    fs::create_directory(store);
    ReferenceServerProcess server(store, {piece + 3 * mebibyte});
    ASSERT_FALSE(server.address().empty()) << "the reference server did not start";
    const fs::path config = folder.path() / "config";
    storeAccount(config / "lumivista" / "registry.sqlite", u"anna", u"pw-secret",
                 u"0123456789abcdef0123456789abcdef", u"");

    const ProcessResult published =
        runProgram(LUMIVISTA_PUBLISH_PROGRAM, {file.string()},
                   environmentWith({{"HOME", folder.path().string()},
                                    {"XDG_CONFIG_HOME", config.string()},
                                    {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                    {"LUMIVISTA_SERVICE", server.address()}}),
                   "", bound);
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, file.string() + ": published\n");
    EXPECT_NE(published.errors.find("trying again from where it stopped"), std::string::npos)
        << published.errors;

    ASSERT_TRUE(server.waitForLine("finished ")) << server.output();
    const auto finished = server.finished();
    ASSERT_EQ(finished.size(), 1u) << server.output();
    EXPECT_LT(finished.front().bytesFromClient, fileSize + 64 * 1024);
    EXPECT_TRUE(readAll(store / finished.front().id) == content)
        << "the stored bytes differ from the file's";
}

} // namespace
