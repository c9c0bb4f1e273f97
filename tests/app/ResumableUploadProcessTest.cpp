#include "AccountRegistration.h"
#include "QueueStore.h"
#include "RunningProgram.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"
#include "ThrottlingRelay.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

// Generous: a loaded two-core machine, or a sanitizer build, takes its time over 64 MiB.
constexpr int bound = 180000;

constexpr std::size_t videoSize = std::size_t{64} << 20;
// The relay passes bytes on as fast as loopback takes them.
constexpr std::size_t unthrottled = std::size_t{1} << 30;

// A video of its own: an MP4 file's first box, then bytes no other run has.
QByteArray videoBytes() {
    QByteArray bytes(int(videoSize), '\0');
    std::mt19937_64 random(std::random_device{}());
    for (std::size_t at = 0; at + 8 <= videoSize; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    const char box[] = "\x00\x00\x00\x18"
                       "ftypmp42";
    std::memcpy(bytes.data(), box, sizeof box - 1);
    return bytes;
}

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool queueIsEmpty() {
    std::vector<queue::QueuedPicture> pictures;
    const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
    return store != nullptr && store->readAll(pictures) && pictures.empty();
}

class ResumableUploadProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        ASSERT_NE(relay.port(), 0);
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(relay.address()));
        const Credentials::Issued issued =
            service.credentials().create("ann", "secret", "ann@example.org");
        ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
        SettingsStore settings(hive);
        ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"secret",
                                      QString::fromStdString(issued.terminalId).toStdU16String()));
    }

    TemporaryEnvironment environment;
    std::filesystem::path hive =
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString();
    TestService service;
    ThrottlingRelay relay{service.port(), unthrottled};
};

// The real program publishes a 64 MiB video over a connection cut three times in the middle
// of its pieces: the service stores it once, byte for byte, and after each cut the video goes
// on from where the service holds it, not from its start.
TEST_F(ResumableUploadProcessTest, ALargeVideoCutThreeTimesIsStoredOnceAndWhole) {
    const QByteArray video = videoBytes();
    const std::uint64_t cuts[] = {10 << 20, 30 << 20, 50 << 20};
    relay.cutAt({std::begin(cuts), std::end(cuts)});

    QProcess program;
    ASSERT_TRUE(startWatchingProgram(program, bound));
    ASSERT_TRUE(QDir().mkpath(environment.path(QStringLiteral("home/Movies"))));
    ASSERT_TRUE(WriteBytes(environment.path(QStringLiteral("home/Movies/MOV_0001.mp4")), video));

    const auto stored = [&] { return service.gallery().photosOf("ann", true).value(); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stored().empty() && queueIsEmpty(); }, bound));
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.openConnections() == 0; }, bound));

    EXPECT_EQ(relay.cutsMade(), std::size(cuts));
    const auto photos = stored();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].fileName, "MOV_0001.mp4");
    EXPECT_EQ(service.photoFiles().size(), 1u);
    const auto file = service.gallery().photoFile(photos[0].id);
    ASSERT_TRUE(file);
    EXPECT_TRUE(contentOf(*file) == video.toStdString())
        << "the stored video differs from the one written";
    EXPECT_TRUE(service.incomingFiles().empty()) << "no partial upload is left behind";

    // Made once and resumed after each cut, never sent through the one-piece exchange.
    int creations = 0;
    for (const std::string& line : service.logLines()) {
        EXPECT_EQ(line.find(" exchange=upload "), std::string::npos) << line;
        if (line.find("\"POST ") != std::string::npos &&
            line.find(" exchange=tus ") != std::string::npos &&
            line.find(" http=201 ") != std::string::npos)
            ++creations;
    }
    EXPECT_EQ(creations, 1);
    // Taken up where each cut left it: sent again from its start each time, the cuts at 10, 30
    // and 50 MiB would have cost 90 MiB on top of the file.
    EXPECT_LT(relay.bytesPassedOn(), 2 * videoSize);
    if (HasFailure()) {
        for (const std::string& line : service.logLines())
            std::cout << line << '\n';
    }
}

} // namespace
