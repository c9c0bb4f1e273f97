#include "AccountRegistration.h"
#include "QueueStore.h"
#include "RunningProgram.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"
#include "ThrottlingRelay.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

// Generous: a loaded two-core machine, or a sanitizer build, may take its time.
constexpr int bound = 60000;

constexpr int photoCount = 20;
constexpr int killCount = 5;
// The slow service: the program's bytes reach it at this rate, so that a photo of a few KiB
// takes a few hundred milliseconds to arrive and a kill often lands in the middle of one.
constexpr std::size_t bytesPerSecond = 12 * 1024;

// The seed of the kill points: LUMIVISTA_CRASH_SEED when set, to replay a failure, or a new
// one.
std::uint32_t crashSeed() {
    if (const char* given = std::getenv("LUMIVISTA_CRASH_SEED"); given != nullptr && *given)
        return static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    return std::random_device{}();
}

// A JPEG of its own for each index: two halves in colours no other index has.
QByteArray photoBytes(int index) {
    QImage picture(QSize(320, 240), QImage::Format_RGB32);
    picture.fill(QColor::fromHsv(index * 360 / photoCount, 200, 220));
    QPainter(&picture).fillRect(0, 0, 160, 240,
                                QColor::fromHsv((index * 360 / photoCount + 180) % 360, 120, 90));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPEG", 95);
    return jpeg;
}

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One upload as the service's log tells it: the file it carried, if it got that far, and
// whether the service kept it.
struct Attempt {
    std::optional<std::string> file;
    std::string stored; // "new": stored as a new photo; "same": stored before; "": not kept
};

std::vector<Attempt> uploadsIn(const std::vector<std::string>& lines, std::size_t from,
                               std::size_t to) {
    static const std::regex fileField(R"re( file="([^"\\]*)")re");
    static const std::regex storedField(R"( stored=(new|same))");
    std::vector<Attempt> attempts;
    for (std::size_t at = from; at < to; ++at) {
        const std::string& line = lines[at];
        if (line.find(" exchange=upload ") == std::string::npos)
            continue;
        Attempt attempt;
        std::smatch match;
        if (std::regex_search(line, match, fileField))
            attempt.file = match[1];
        if (std::regex_search(line, match, storedField))
            attempt.stored = match[1];
        attempts.push_back(attempt);
    }
    return attempts;
}

// Counts the files created in a folder from now on: the service makes one in its incoming
// folder as each upload's file begins to arrive. Counted from the kernel's events, so that no
// upload goes unseen however briefly it runs.
class CreationCounter final {
public:
    explicit CreationCounter(const std::filesystem::path& folder) {
        descriptor = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (descriptor >= 0 && ::inotify_add_watch(descriptor, folder.c_str(), IN_CREATE) < 0) {
            ::close(descriptor);
            descriptor = -1;
        }
    }
    ~CreationCounter() {
        if (descriptor >= 0)
            ::close(descriptor);
    }
    CreationCounter(const CreationCounter&) = delete;
    CreationCounter& operator=(const CreationCounter&) = delete;

    bool isValid() const { return descriptor >= 0; }

    int created() {
        alignas(struct inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + offset);
                offset += ssize_t(sizeof(struct inotify_event) + event->len);
                if ((event->mask & IN_CREATE) != 0)
                    ++count;
            }
        }
        return count;
    }

private:
    int descriptor = -1;
    int count = 0;
};

// The whole system, with a slow network between the program and the service.
class PublishingCrashTest : public testing::Test {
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

    // The owner's photos in the service's records, by file name.
    std::multimap<std::string, GalleryPhoto> stored() {
        std::multimap<std::string, GalleryPhoto> photos;
        const auto found = service.gallery().photosOf("ann", true);
        EXPECT_TRUE(found);
        for (const GalleryPhoto& photo : found.value_or(std::vector<GalleryPhoto>{}))
            photos.emplace(photo.fileName, photo);
        return photos;
    }

    // The paths of the pictures in the program's queue file.
    static std::set<std::string> queued() {
        std::set<std::string> paths;
        std::vector<queue::QueuedPicture> pictures;
        const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
        if (store != nullptr && store->readAll(pictures)) {
            for (const queue::QueuedPicture& picture : pictures)
                paths.insert(picture.path);
        }
        return paths;
    }

    // Ends the program with SIGKILL, and waits until the service has seen the end of every
    // request the program had begun, so that the log's lines so far are all of its life.
    bool killProgram(QProcess& program) {
        ::kill(pid_t(program.processId()), SIGKILL);
        return program.waitForFinished(bound) &&
               QTest::qWaitFor([&] { return relay.openConnections() == 0; }, bound);
    }

    TemporaryEnvironment environment;
    std::filesystem::path hive =
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString();
    TestService service;
    ThrottlingRelay relay{service.port(), bytesPerSecond};
};

// Twenty photos published by a program killed five times at random points of its publishing:
// each is stored once, as it was written, and none is sent again but the one under way at
// each kill.
TEST_F(PublishingCrashTest, EveryPhotoIsStoredOnceThroughKillsAtRandomPoints) {
    const std::uint32_t seed = crashSeed();
    std::cout << "Kill points from seed " << seed << " (LUMIVISTA_CRASH_SEED=" << seed
              << " replays them)\n";
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    std::vector<QByteArray> photos;
    std::vector<std::string> names;
    std::vector<std::string> paths;
    std::uint64_t totalSize = 0;
    for (int index = 0; index < photoCount; ++index) {
        photos.push_back(photoBytes(index));
        ASSERT_FALSE(photos.back().isEmpty());
        totalSize += std::uint64_t(photos.back().size());
        names.push_back(
            QStringLiteral("IMG_%1.jpg").arg(index + 1, 4, 10, QChar('0')).toStdString());
        paths.push_back(QFile::encodeName(environment.path(QStringLiteral("home/Pictures/") +
                                                           QString::fromStdString(names.back())))
                            .toStdString());
    }
    // How long one upload takes to reach the service, about: the file, its form and its head.
    const int uploadMs = int((totalSize / photoCount + 1024) * 1000 / bytesPerSecond);

    CreationCounter uploadsBegun(service.data() / "incoming");
    ASSERT_TRUE(uploadsBegun.isValid());
    QProcess program;
    ASSERT_TRUE(startWatchingProgram(program, bound));
    ASSERT_TRUE(QDir().mkpath(environment.path(QStringLiteral("home/Pictures"))));
    for (int index = 0; index < photoCount; ++index)
        ASSERT_TRUE(WriteBytes(QString::fromStdString(paths[index]), photos[index]));
    // Every photo accepted (waiting in the queue file, or stored already) before the first
    // kill: what the program noticed, not when, is on trial here.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const std::set<std::string> waiting = queued();
            const auto kept = stored();
            for (int index = 0; index < photoCount; ++index) {
                if (!waiting.contains(paths[index]) && !kept.contains(names[index]))
                    return false;
            }
            return true;
        },
        bound));

    // Where each life of the program ends in the service's log.
    std::vector<std::size_t> lifeEnds;
    for (int kill = 0; kill < killCount; ++kill) {
        // A few more photos stored, then an upload under way (its file arriving at the
        // service), then a random point of it, or a little past its end. Past the last photo
        // stored, the kill lands after the publishing.
        const int storedNow = int(stored().size());
        const int target = std::min(storedNow + std::uniform_int_distribution(0, 2)(random),
                                    photoCount - (killCount - kill));
        std::optional<int> begunBefore;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (program.state() != QProcess::Running)
                    return true;
                const int storedSoFar = int(stored().size());
                if (!begunBefore && storedSoFar >= target)
                    begunBefore = uploadsBegun.created();
                return begunBefore &&
                       (uploadsBegun.created() > *begunBefore || !service.incomingFiles().empty() ||
                        storedSoFar == photoCount);
            },
            bound))
            << "kill " << kill + 1 << ": no upload began after " << target << " stored";
        ASSERT_EQ(program.state(), QProcess::Running);
        QTest::qWait(std::uniform_int_distribution(0, uploadMs * 3 / 2)(random));
        ASSERT_TRUE(killProgram(program)) << "kill " << kill + 1;
        lifeEnds.push_back(service.logLines().size());
        ASSERT_TRUE(startWatchingProgram(program, bound)) << "start after kill " << kill + 1;
    }

    std::vector<std::string> allNames = names;
    std::sort(allNames.begin(), allNames.end());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            std::vector<std::string> kept;
            for (const auto& [name, photo] : stored())
                kept.push_back(name);
            return kept == allNames;
        },
        bound));
    // The service stores the last photo before it answers: the program takes it off the
    // queue once the answer has come.
    EXPECT_TRUE(QTest::qWaitFor([&] { return queued().empty(); }, bound));
    ::kill(pid_t(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(bound));
    ASSERT_TRUE(QTest::qWaitFor([&] { return relay.openConnections() == 0; }, bound));

    // Each photo stored once, byte for byte as written.
    const auto kept = stored();
    EXPECT_EQ(service.photoFiles().size(), std::size_t(photoCount));
    for (int index = 0; index < photoCount; ++index) {
        SCOPED_TRACE(names[index]);
        ASSERT_EQ(kept.count(names[index]), 1u);
        const auto file = service.gallery().photoFile(kept.find(names[index])->second.id);
        ASSERT_TRUE(file);
        EXPECT_TRUE(contentOf(*file) == photos[index].toStdString())
            << "the stored photo differs from the one written";
    }

    // By the service's log: in each life of the program every upload but its last was
    // stored, so that at most one was under way at each kill, and only a photo under way at a
    // kill went out again.
    const std::vector<std::string> lines = service.logLines();
    lifeEnds.push_back(lines.size());
    std::map<std::string, int> sent;
    std::map<std::string, int> storedNew;
    std::set<std::string> mayGoAgain;
    int sentAgain = 0;
    int cutShort = 0;
    std::size_t lifeStart = 0;
    for (std::size_t life = 0; life < lifeEnds.size(); ++life) {
        SCOPED_TRACE("life " + std::to_string(life + 1) + " of the program");
        const bool killed = life + 1 < lifeEnds.size();
        const std::vector<Attempt> attempts = uploadsIn(lines, lifeStart, lifeEnds[life]);
        for (std::size_t at = 0; at < attempts.size(); ++at) {
            const Attempt& attempt = attempts[at];
            const bool last = at + 1 == attempts.size();
            EXPECT_TRUE(!attempt.stored.empty() || (killed && last))
                << "an upload of " << attempt.file.value_or("an unnamed file")
                << " ended unstored while the program went on";
            if (killed && last && attempt.stored.empty())
                ++cutShort;
            if (!attempt.file)
                continue;
            if (attempt.stored == "new")
                ++storedNew[*attempt.file];
            if (sent[*attempt.file]++ > 0) {
                ++sentAgain;
                EXPECT_TRUE(mayGoAgain.erase(*attempt.file) == 1)
                    << *attempt.file << " was sent again, though no kill cut its upload";
            }
            if (killed && last)
                mayGoAgain.insert(*attempt.file);
        }
        lifeStart = lifeEnds[life];
    }
    EXPECT_LE(sentAgain, killCount);
    std::cout << cutShort << " of " << killCount << " kills cut an upload short; " << sentAgain
              << " photos went out again\n";
    for (const std::string& name : names)
        EXPECT_EQ(storedNew[name], 1) << name << " is not logged as stored once";
    if (HasFailure()) {
        std::cout << "The service's log, by life of the program:\n";
        for (std::size_t at = 0, life = 0; at < lines.size(); ++at) {
            while (life < lifeEnds.size() && lifeEnds[life] == at)
                std::cout << "-- kill " << ++life << '\n';
            std::cout << lines[at] << '\n';
        }
    }
}

} // namespace
