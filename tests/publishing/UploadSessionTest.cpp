#include "UploadSession.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// The session on its own: the worker's reports are made here as an upload's worker makes them,
// on a thread of their own where the thread matters.

namespace {

using publishing::Resume;
using publishing::UploadSession;

UploadSession::Picture picture(std::u16string path = u"/p/VID.mp4") {
    return {std::move(path), 7, {{}, 0, {1000, 5}}};
}

// The usual exchange asks for the file to send, and once the service has taken it, for the
// next one: the session hands out its one picture, and only an exchange that got that far and
// read the file whole settles it.
TEST(UploadSessionTest, TheUsualExchangeCarriesItsOnePictureAndSettlesItOnlyWhenTakenWhole) {
    const struct {
        const char* name;
        bool taken;
        bool notSent;
        std::int32_t status;
        bool settled;
        UploadOutcome outcome;
    } cases[] = {
        {"published", true, false, 0, true, UploadOutcome::Published},
        {"refused", false, false, 5, false, UploadOutcome::Refused},
        {"no answer", false, false, -1, false, UploadOutcome::Retry},
        {"not read whole", false, true, 0, false, UploadOutcome::Unreadable},
        {"account refused", false, false, 2, false, UploadOutcome::AccountRefused},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        std::vector<UploadSession::End> ends;
        UploadSession::Handlers handlers;
        handlers.ended = [&](const UploadSession::End& end) { ends.push_back(end); };
        UploadSession session(picture(u"/p/Fotoğraf.jpg"), handlers);

        std::string next;
        session.NextFile("", next);
        EXPECT_EQ(next, "/p/Fotoğraf.jpg");
        if (each.taken) {
            session.NextFile(next, next);
            EXPECT_EQ(next, "") << "one picture a session";
        }
        if (each.notSent)
            session.OnFileNotSent("/p/Fotoğraf.jpg", u"Permission denied");
        EXPECT_FALSE(session.Ended().has_value());
        session.OnUploadFinished(each.status, u"words");

        ASSERT_EQ(ends.size(), 1u);
        const std::optional<UploadSession::End> end = session.Ended();
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(end->settled, each.settled);
        EXPECT_EQ(end->verdict.outcome, each.outcome);
        EXPECT_EQ(end->notSent, each.notSent);
        EXPECT_EQ(end->notSentReason, each.notSent ? u"Permission denied" : u"");
        EXPECT_EQ(end->errorText, u"words");
        EXPECT_EQ(end->status, each.status);
        EXPECT_EQ(end->bytesThrough, each.outcome == UploadOutcome::Published);

        session.OnUploadFinished(0, {});
        EXPECT_EQ(ends.size(), 1u) << "an end is told once";
    }
}

// Where an upload in pieces stands is written down as it goes, and taken back once the file is
// written with other bytes: a piece that got through late never brings the address back.
TEST(UploadSessionTest, WhereAnUploadInPiecesStandsIsWrittenDownUntilTheFileChanges) {
    std::vector<Resume> written;
    UploadSession::Handlers handlers;
    handlers.resumed = [&](std::int64_t sequence, const Resume& resume) {
        EXPECT_EQ(sequence, 7);
        written.push_back(resume);
    };
    UploadSession session(picture(), handlers);

    session.OnUploadCreated("http://s/files/1");
    session.OnPieceSent(8, 100);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].url, "http://s/files/1");
    EXPECT_EQ(written[1].offset, 8);
    EXPECT_EQ(session.CurrentResume().offset, 8);

    session.FileWritten({1000, 5});
    EXPECT_EQ(written.size(), 2u) << "written with the same bytes: nothing changes";

    session.FileWritten({2000, 6});
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[2].url, "") << "forgotten on disk too";
    session.OnPieceSent(16, 100);
    session.OnUploadCreated("http://s/files/2");
    EXPECT_EQ(written.size(), 3u);
    session.OnUploadFinished(-1, {});
    ASSERT_TRUE(session.Ended().has_value());
    EXPECT_EQ(session.Ended()->resume.url, "");
    EXPECT_TRUE(session.Ended()->bytesThrough) << "a piece got through all the same";
}

// The service refused the picture: what it holds of it is no use to a later try.
TEST(UploadSessionTest, ARefusedPictureBeginsAnewNextTime) {
    UploadSession session(picture(), {});
    session.OnUploadCreated("http://s/files/1");
    session.OnPieceSent(8, 100);
    session.OnUploadFinished(460, u"Not a kind the service takes");
    ASSERT_TRUE(session.Ended().has_value());
    EXPECT_EQ(session.Ended()->resume.url, "");
    EXPECT_EQ(session.Ended()->resume.offset, 0);
}

// Reported for every piece: on a fast network hundreds of thousands a second. The owner hears
// of a change once until it takes it, and what it takes is the latest.
TEST(UploadSessionTest, ProgressReachesTheOwnerOnlyWhenItsTextChanges) {
    std::atomic<int> told = 0;
    UploadSession::Handlers handlers;
    handlers.progressed = [&] { ++told; };
    UploadSession session(picture(), handlers);
    std::atomic<bool> done = false;
    std::vector<UploadSession::Progress> taken;
    std::thread worker([&] {
        for (int percent = 0; percent <= 100; ++percent) {
            for (int piece = 0; piece < 100; ++piece)
                session.OnUploadProgress("clip.mp4", percent);
        }
        done = true;
    });
    while (!done) {
        if (auto progress = session.TakeProgress())
            taken.push_back(*progress);
    }
    worker.join();
    if (auto progress = session.TakeProgress())
        taken.push_back(*progress);

    EXPECT_GE(told.load(), 1);
    EXPECT_LE(told.load(), 101);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.back(), (UploadSession::Progress{"clip.mp4", 100, false}));
    for (std::size_t index = 1; index < taken.size(); ++index)
        EXPECT_LT(taken[index - 1].percent, taken[index].percent) << "never older, never twice";

    session.OnPreparing("clip.mp4", 100);
    EXPECT_EQ(session.TakeProgress(), (UploadSession::Progress{"clip.mp4", 100, true}))
        << "reading it through is another line";
}

// The owner reads the end while the worker writes it: it sees nothing or all of it.
TEST(UploadSessionTest, TheEndIsReadWholeWhileTheWorkerWritesIt) {
    const std::u16string texts[] = {u"Busy.", std::u16string(300, u'x')};
    int torn = 0;
    for (int round = 0; round < 500; ++round) {
        UploadSession session(picture(), {});
        std::thread worker([&] { session.OnUploadFinished(1, texts[round % 2]); });
        std::optional<UploadSession::End> end;
        while (!(end = session.Ended())) {
        }
        worker.join();
        if (end->errorText != texts[round % 2])
            ++torn;
    }
    EXPECT_EQ(torn, 0);
}

} // namespace
