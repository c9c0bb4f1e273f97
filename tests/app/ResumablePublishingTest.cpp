#include "CResumableUpload.h"
#include "PublishingFixture.h"
#include "QueueStore.h"
#include "TextConversion.h"
#include "ThrottlingRelay.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

namespace fs = std::filesystem;

namespace {

// A large video goes to the reference service in pieces, through a relay that cuts the
// connection where a case says; the service itself may restart or let the upload expire
// meanwhile, and the program may restart. Whatever happens, the video is stored once, byte for
// byte, and the picture leaves the queue.

// Three pieces: two whole ones and a short last one.
constexpr std::size_t videoSize = 2 * CResumableUpload::pieceSize + (4 << 20);
constexpr std::size_t unthrottled = std::size_t{1} << 30;

std::string videoBytes() {
    std::string bytes(videoSize, '\0');
    std::mt19937_64 random(std::random_device{}());
    for (std::size_t at = 0; at + 8 <= videoSize; at += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + at, &word, 8);
    }
    bytes.replace(0, 12,
                  std::string("\0\0\0\x18"
                              "ftypmp42",
                              12));
    return bytes;
}

class ResumablePublishingTest : public PublishingControllerTest {
protected:
    void SetUp() override {
        PublishingControllerTest::SetUp();
        ASSERT_NE(relay.port(), 0);
        const Credentials::Issued issued =
            service.credentials().create("ann", "secret", "ann@example.org");
        ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
        ASSERT_TRUE(
            StoreRegistration(settings, u"", u"ann", u"secret", Utf8ToWide(issued.terminalId)));
        useService(relay.address());
        restartProgram();
        std::ofstream(fs::path(video), std::ios::binary) << bytes;
    }

    // The controller stopped (what it handed to the queue's thread is written first) and
    // started again over the same queue file, as the program is.
    void restartProgram() {
        controller.reset();
        window = FakePublishingWindow();
        controller = makeController(queue::QueueStore::defaultPath());
        controller->SetMode(Silent);
    }

    std::vector<queue::QueuedPicture> rows() const {
        std::vector<queue::QueuedPicture> pictures;
        const auto store = queue::QueueStore::open(queue::QueueStore::defaultPath());
        if (store == nullptr || !store->readAll(pictures))
            ADD_FAILURE() << "the queue file cannot be read";
        return pictures;
    }

    std::vector<GalleryPhoto> stored() { return service.gallery().photosOf("ann", true).value(); }

    // The service's log lines of the resumable uploads with that method and HTTP status (any
    // status for 0).
    int logged(const std::string& method, unsigned status = 0) const {
        int count = 0;
        for (const std::string& line : service.logLines()) {
            if (line.find("\"" + method + " ") != std::string::npos &&
                line.find(" exchange=tus ") != std::string::npos &&
                (status == 0 ||
                 line.find(" http=" + std::to_string(status) + " ") != std::string::npos))
                ++count;
        }
        return count;
    }

    // Drives the controller, bringing up each connection it asks for and moving its clock
    // past each wait after a failure, until condition holds.
    bool publishUntil(const std::function<bool()>& condition) {
        return waitFor([&] {
            if (condition())
                return true;
            if (connections.requests.size() > connected) {
                connected = connections.requests.size();
                report(0x10);
            }
            if (const auto next = clock.untilNext())
                clock.advance(*next);
            return false;
        });
    }

    bool storedAndDone() { return !stored().empty() && window.listed().empty(); }

    void expectStoredOnceAsWritten() {
        const auto photos = stored();
        ASSERT_EQ(photos.size(), 1u);
        EXPECT_EQ(photos[0].fileName, "MOV_0001.mp4");
        EXPECT_EQ(service.photoFiles().size(), 1u);
        const auto file = service.gallery().photoFile(photos[0].id);
        ASSERT_TRUE(file);
        EXPECT_TRUE(contentOf(*file) == bytes) << "the stored video differs from the one written";
        for (const std::string& line : service.logLines())
            EXPECT_EQ(line.find(" exchange=upload "), std::string::npos) << line;
        controller.reset();
        EXPECT_TRUE(rows().empty()) << "it left the queue file";
    }

    // The connections asked for that publishUntil brought up.
    std::size_t connected = 0;
    // The service's clock, in seconds since the epoch: a test may move it on.
    std::atomic<std::int64_t> serviceAhead = 0;
    TestService service{[this] {
        TestService::Config config;
        config.now = [this] { return std::int64_t(std::time(nullptr)) + serviceAhead; };
        return config;
    }()};
    ThrottlingRelay relay{service.port(), unthrottled};
    const std::string bytes = videoBytes();
    const std::u16string video = (folder / "MOV_0001.mp4").u16string();
};

// Where the connection is cut, and what else happens while the program waits to try again.
struct ResumeCase {
    const char* name;
    // The relay's answer (counted from 1: the question of what the service offers, the
    // creation, then one per piece) the program never sees; 0 for none.
    std::size_t answerCut;
    // The client byte after which the connection is cut; 0 for none.
    std::uint64_t byteCut;
    enum class Then { Nothing, ServiceRestarts, UploadExpires, ProgramRestarts } then;
    int creations; // uploads the service made: 1 when it went on where it was cut
    bool resumed;  // the offset of the upload kept was asked for (HEAD)
    // Something stays on the service until it expires: an upload whose address never reached
    // the program, or the record behind the address of bytes the account already held.
    bool leftToExpire;
};

void PrintTo(const ResumeCase& test, std::ostream* out) {
    *out << test.name;
}

class ResumeTest : public ResumablePublishingTest,
                   public testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumeTest, TheVideoIsStoredOnceAndWhole) {
    const ResumeCase& test = GetParam();
    if (test.answerCut != 0)
        relay.cutInPlaceOfAnswer(test.answerCut);
    if (test.byteCut != 0)
        relay.cutAt({test.byteCut});

    controller->Enqueue(video);
    report(0x10);
    // The cut, and the controller waiting for its clock before it tries again.
    ASSERT_TRUE(waitFor([&] { return relay.cutsMade() == 1 && clock.untilNext().has_value(); }));
    switch (test.then) {
    case ResumeCase::Then::Nothing:
        break;
    case ResumeCase::Then::ServiceRestarts:
        service.restart();
        break;
    case ResumeCase::Then::UploadExpires:
        serviceAhead = 25 * 3600;
        break;
    case ResumeCase::Then::ProgramRestarts: {
        // Where it stood is written down: the service holds the first piece at least.
        ASSERT_TRUE(waitFor([&] {
            const auto written = rows();
            return written.size() == 1 && !written[0].resumeUrl.empty() &&
                   written[0].resumeOffset >= std::int64_t(CResumableUpload::pieceSize);
        }));
        restartProgram();
        connected = connections.requests.size();
        break;
    }
    }

    ASSERT_TRUE(publishUntil([&] { return storedAndDone(); })) << [&] {
        std::string log;
        for (const std::string& line : service.logLines())
            log += line + "\n";
        return log;
    }();
    expectStoredOnceAsWritten();
    EXPECT_EQ(logged("POST", 201), test.creations);
    EXPECT_EQ(logged("HEAD") > 0, test.resumed);
    EXPECT_EQ(service.partialFiles().empty(), !test.leftToExpire);
}

constexpr std::uint64_t midPiece = CResumableUpload::pieceSize + (4 << 20);

INSTANTIATE_TEST_SUITE_P(
    Cuts, ResumeTest,
    testing::Values(ResumeCase{"cut after the creation", 2, 0, ResumeCase::Then::Nothing, 2, false,
                               true},
                    ResumeCase{"cut in the middle of a piece", 0, midPiece,
                               ResumeCase::Then::Nothing, 1, true, false},
                    // Stored before its answer: the upload is done with, and the service answers a
                    // new one for the same bytes at once, without a byte sent, keeping a small
                    // record of it behind its address until it expires.
                    ResumeCase{"cut after the last piece, before its answer", 5, 0,
                               ResumeCase::Then::Nothing, 2, true, true},
                    ResumeCase{"the service restarts", 0, midPiece,
                               ResumeCase::Then::ServiceRestarts, 1, true, false},
                    ResumeCase{"the upload expires", 0, midPiece, ResumeCase::Then::UploadExpires,
                               2, true, false},
                    ResumeCase{"the program restarts", 0, midPiece,
                               ResumeCase::Then::ProgramRestarts, 1, true, false}),
    [](const auto& info) {
        std::string name = info.param.name;
        for (char& character : name) {
            if (!std::isalnum(static_cast<unsigned char>(character)))
                character = '_';
        }
        return name;
    });

// A service that does not offer resumable uploads gets large videos in the usual exchange, byte
// for byte, after one question for the connection.
TEST_F(ResumablePublishingTest, AServiceWithoutThemGetsTheUsualExchange) {
    useService(server.address());
    const std::u16string second = (folder / "MOV_0002.mp4").u16string();
    std::ofstream(fs::path(second), std::ios::binary) << bytes.substr(1);
    controller->Enqueue(video);
    controller->Enqueue(second);
    report(0x10);
    ASSERT_TRUE(waitUntilIdle());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].head.starts_with("OPTIONS /files/ ")) << requests[0].head;
    EXPECT_TRUE(requests[1].head.starts_with("POST /upload ")) << requests[1].head;
    EXPECT_TRUE(sentContent(requests[1].body, "MOV_0001.mp4") == bytes);
    EXPECT_TRUE(requests[2].head.starts_with("POST /upload ")) << requests[2].head;
    EXPECT_TRUE(sentContent(requests[2].body, "MOV_0002.mp4") == bytes.substr(1));
}

// A small file never goes in pieces, even where the service offers them.
TEST_F(ResumablePublishingTest, ASmallFileGoesTheUsualWay) {
    controller->Enqueue(picture("IMG_0001.jpg", 4096));
    report(0x10);
    // The service writes its log line once the answer is on its way: waited for too.
    const auto loggedUsual = [&] {
        for (const std::string& line : service.logLines()) {
            if (line.find(" exchange=upload ") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(publishUntil(
        [&] { return !stored().empty() && window.listed().empty() && loggedUsual(); }));
    EXPECT_EQ(logged("POST", 201), 0);
}

// The password was changed on the service's web site: a video sent in pieces meets the refusal
// as any upload does. The account is wiped, the user is asked to sign in, and with the new
// account the video goes out once.
TEST_F(ResumablePublishingTest, ARefusedAccountAsksForASignInAndTheVideoGoesWithTheNewOne) {
    ASSERT_TRUE(settings.setValue(u"password", u"old secret", true));
    int welcomePages = 0;
    ModalRunOverride runs([&](QDialog& dialog) {
        if (qobject_cast<CWelcomeDlg*>(&dialog) != nullptr)
            ++welcomePages;
        const Credentials::Issued issued = service.credentials().signIn("ann", "secret");
        StoreRegistration(settings, u"", u"ann", u"secret", Utf8ToWide(issued.terminalId));
        return int(QDialog::Accepted);
    });
    controller->Enqueue(video);
    report(0x10);

    ASSERT_TRUE(publishUntil([&] { return welcomePages == 1; }));
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_TRUE(messages.shown[0].contains(QStringLiteral("sign in")));
    ASSERT_TRUE(publishUntil([&] { return storedAndDone(); }));
    expectStoredOnceAsWritten();
    EXPECT_EQ(welcomePages, 1);
}

// The wait after a failed try grows as for any upload, but starts short again once a piece got
// through: the way to the service is open again.
TEST_F(ResumablePublishingTest, TheWaitAfterACutStartsShortAgainOnceAPieceGotThrough) {
    // The first try is cut inside its first piece; the second gets that piece through and is
    // cut inside the next.
    const std::uint64_t first = 2 << 20;
    relay.cutAt({first, first + CResumableUpload::pieceSize + (4 << 20)});
    controller->Enqueue(video);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return relay.cutsMade() == 1 && clock.untilNext().has_value(); }));
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay);
    clock.advance(*clock.untilNext());

    ASSERT_TRUE(waitFor([&] { return relay.cutsMade() == 2 && clock.untilNext().has_value(); }));
    EXPECT_EQ(clock.untilNext(), PublishingController::firstRetryDelay)
        << "not twice as long, as after two failed tries in a row";
    ASSERT_TRUE(publishUntil([&] { return storedAndDone(); }));
    expectStoredOnceAsWritten();
    EXPECT_EQ(logged("POST", 201), 1);
}

// "Don't send these photos" on a video sent in part deletes what the service holds of it.
TEST_F(ResumablePublishingTest, TakingOffAVideoSentInPartDeletesItsUpload) {
    relay.cutAt({midPiece});
    controller->Enqueue(video);
    report(0x10);
    ASSERT_TRUE(waitFor([&] { return relay.cutsMade() == 1 && clock.untilNext().has_value(); }));
    ASSERT_TRUE(waitFor([&] {
        const auto written = rows();
        return written.size() == 1 && !written[0].resumeUrl.empty();
    }));

    controller->Dequeue(video);
    EXPECT_TRUE(window.listed().empty());
    ASSERT_TRUE(waitFor([&] { return logged("DELETE", 204) == 1; }));
    EXPECT_TRUE(waitFor([&] { return service.partialFiles().empty(); }));
    EXPECT_TRUE(stored().empty());
}

// Taken off while a piece of it is on its way: the upload stops at once, and the service is
// asked to delete what it holds of it.
TEST_F(ResumablePublishingTest, TakingOffTheVideoBeingSentStopsItAndDeletesItsUpload) {
    ThrottlingRelay slow{service.port(), std::size_t{4} << 20};
    useService(slow.address());
    controller->Enqueue(video);
    const std::u16string next = picture("IMG_0002.jpg", 4096);
    controller->Enqueue(next);
    report(0x10);
    ASSERT_TRUE(waitFor([&] {
        const auto written = rows();
        return !written.empty() &&
               written[0].resumeOffset >= std::int64_t(CResumableUpload::pieceSize);
    }));

    controller->Dequeue(video);
    EXPECT_EQ(window.listed(), std::vector{next}) << "it leaves the queue at once";
    // The piece cut off may still be arriving when the deletion comes: it is asked again.
    ASSERT_TRUE(waitFor([&] { return logged("DELETE", 204) == 1; }));
    EXPECT_TRUE(waitFor([&] { return service.partialFiles().empty(); }));
    ASSERT_TRUE(publishUntil([&] { return window.listed().empty(); }));
    const auto photos = stored();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].fileName, "IMG_0002.jpg");
    EXPECT_EQ(logged("POST", 201), 1) << "the video's upload is not made again";
}

// Paused by the user while a piece is on its way, the video goes on after the pause from the
// last piece the service kept, not from its start, even while the piece cut off is still
// arriving at the service when the next try begins (it answers 409 then).
TEST_F(ResumablePublishingTest, APauseStopsTheVideoAndItGoesOnFromWhereItWas) {
    ThrottlingRelay slow{service.port(), std::size_t{4} << 20};
    useService(slow.address());
    controller->Enqueue(video);
    report(0x10);
    ASSERT_TRUE(waitFor([&] {
        const auto written = rows();
        return !written.empty() &&
               written[0].resumeOffset >= std::int64_t(CResumableUpload::pieceSize);
    }));

    controller->SetPaused(true);
    EXPECT_EQ(controller->State().reason, PublishingState::Reason::PausedByUser);
    controller->SetPaused(false);
    ASSERT_TRUE(publishUntil([&] { return storedAndDone(); }));
    expectStoredOnceAsWritten();
    EXPECT_EQ(logged("POST", 201), 1);
    EXPECT_GT(logged("HEAD", 200), 0);
    EXPECT_EQ(logged("PATCH", 204), 3) << "each of the three pieces is kept once";
}

// The progress line tells of the whole file, not of the piece under way.
TEST_F(ResumablePublishingTest, TheProgressLineShowsTheWholeFile) {
    controller->Enqueue(video);
    report(0x10);
    ASSERT_TRUE(publishUntil([&] { return storedAndDone(); }));
    std::vector<int> percents;
    std::vector<int> prepared;
    for (const QString& line : window.progressTexts) {
        const qsizetype open = line.lastIndexOf(QStringLiteral("MOV_0001.mp4 ("));
        if (open < 0)
            continue;
        // Read through for its digest first, which a large file takes a while for.
        const bool preparing =
            line.startsWith(QStringLiteral("Publishing Progress: Preparing MOV_0001.mp4 ("));
        (preparing ? prepared : percents).push_back(line.mid(open + 14).chopped(2).toInt());
    }
    // The screen takes the latest line when it comes to it, so not every step is seen.
    ASSERT_FALSE(prepared.empty()) << "the line says the file is being prepared";
    EXPECT_TRUE(std::is_sorted(prepared.begin(), prepared.end()));
    ASSERT_FALSE(percents.empty());
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    EXPECT_TRUE(std::any_of(percents.begin(), percents.end(), [](int percent) {
        return percent > 50 && percent < 100;
    })) << "it goes on past the first piece";
}

} // namespace
