#include "PublishingFixture.h"

namespace {

using Waiting = PublishingController::Waiting;

// What holds the queue back: the metered connection (with the user's "no"), the user's "no"
// (over a metered connection), or the user's pause from the tray.
enum class Hold { TheConnection, TheUsersChoice, ThePause };

// The parameter says what changes.
class MeteredPublishingTest : public PublishingControllerTest,
                              public testing::WithParamInterface<Hold> {
protected:
    // Publishing stops being allowed, or starts again.
    void allow(bool allowed) {
        switch (GetParam()) {
        case Hold::TheConnection:
            connections.setMetered(!allowed);
            break;
        case Hold::TheUsersChoice:
            controller->SetPublishOverMetered(allowed);
            break;
        case Hold::ThePause:
            controller->SetPaused(!allowed);
            break;
        }
    }

    // The other of the two conditions, set so that allow alone decides; a pause needs none.
    void setUpOtherCondition() {
        if (GetParam() == Hold::TheConnection)
            controller->SetPublishOverMetered(false);
        else if (GetParam() == Hold::TheUsersChoice)
            connections.setMetered(true);
    }

    Waiting heldBy() const {
        return GetParam() == Hold::ThePause ? Waiting::ForResume : Waiting::ForUnmeteredConnection;
    }
    PublishingState::Reason heldReason() const {
        return GetParam() == Hold::ThePause ? PublishingState::Reason::PausedByUser
                                            : PublishingState::Reason::Unmetered;
    }

    // The progress line while count pictures are held back.
    QString heldLine(int count) const {
        return QStringLiteral("Publishing Progress: ") +
               (count == 1 ? QStringLiteral("1 photo") : QStringLiteral("%1 photos").arg(count)) +
               QStringLiteral(" waiting: ") +
               (GetParam() == Hold::ThePause
                    ? QStringLiteral("Publishing paused")
                    : QStringLiteral("Waiting for an unmetered connection"));
    }
};

TEST_F(PublishingControllerTest, OverAMeteredConnectionYesSendsAsEver) {
    connections.setMetered(true);
    const std::u16string photo = picture("IMG_0001.jpg");

    controller->Enqueue(photo);
    report(0x10);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"IMG_0001.jpg"});
    EXPECT_EQ(controller->GetWaiting(), Waiting::Nothing);
    EXPECT_EQ(std::count_if(window.progressTexts.begin(), window.progressTexts.end(),
                            [](const QString& text) { return text.contains(u"unmetered"); }),
              0);
}

// With "no", the queue waits while the connection is metered and goes on, each picture once and
// in order, when an unmetered connection comes or the user allows metered ones.
TEST_P(MeteredPublishingTest, NoHoldsTheQueueWhileMeteredUntilThatChanges) {
    setUpOtherCondition();
    allow(false);
    const std::u16string first = picture("first.jpg");
    const std::u16string second = picture("second.jpg");

    controller->Enqueue(first);
    report(0x10);
    controller->Enqueue(second);

    EXPECT_EQ(window.status(), online);
    EXPECT_EQ(controller->GetWaiting(), heldBy());
    EXPECT_EQ(controller->State().reason, heldReason());
    EXPECT_EQ(window.progress(), heldLine(2));
    EXPECT_EQ(window.listed(), (std::vector{first, second}));
    EXPECT_TRUE(server.requests().empty());

    allow(true);

    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), (std::vector<std::string>{"first.jpg", "second.jpg"}));
    EXPECT_EQ(controller->GetWaiting(), Waiting::Nothing);
    EXPECT_TRUE(messages.shown.empty());
}

// An upload under way when publishing over the connection stops being allowed is cancelled, not
// counted as a failure (no message, no wait before trying again), and sent again from its start
// once it is allowed.
TEST_P(MeteredPublishingTest, AnUploadUnderWayIsCancelledAndSentAgainWhenAllowed) {
    LoopbackHttpServer::Behaviour held;
    held.holdAnswer = true;
    server.setBehaviour(held);
    setUpOtherCondition();
    allow(true);
    const std::u16string photo = picture("IMG_0002.jpg");

    controller->Enqueue(photo);
    report(0x10);
    ASSERT_TRUE(server.waitForRequests(1, 20s));

    allow(false);

    EXPECT_EQ(controller->GetWaiting(), heldBy());
    EXPECT_EQ(window.progress(), heldLine(1));
    EXPECT_EQ(window.entryState(photo).kind, PictureState::Kind::Queued)
        << "no longer shown as being sent";
    EXPECT_EQ(window.listed(), std::vector{photo});
    EXPECT_FALSE(clock.untilNext().has_value()) << "no wait as after a failure";
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(controller->TakePendingMessage(), u"");

    allow(true);
    ASSERT_TRUE(server.waitForRequests(2, 20s));
    server.releaseAnswers();

    ASSERT_TRUE(waitUntilIdle());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests)
        EXPECT_EQ(sentContent(request.body, "IMG_0002.jpg"), contentOf(folder / "IMG_0002.jpg"));
    EXPECT_EQ(window.removed, std::vector{photo});
    EXPECT_TRUE(messages.shown.empty());
    EXPECT_EQ(controller->GetWaiting(), Waiting::Nothing);
}

// A pause and a metered connection together: the queue goes on only once neither holds it.
TEST_F(PublishingControllerTest, APauseOverAMeteredConnectionWaitsForBoth) {
    controller->SetPublishOverMetered(false);
    connections.setMetered(true);
    controller->SetPaused(true);
    const std::u16string photo = picture("both.jpg");
    controller->Enqueue(photo);
    report(0x10);
    EXPECT_EQ(controller->GetWaiting(), Waiting::ForResume);

    controller->SetPaused(false);
    EXPECT_EQ(controller->GetWaiting(), Waiting::ForUnmeteredConnection);
    EXPECT_TRUE(server.requests().empty());
    connections.setMetered(false);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(sentFiles(), std::vector<std::string>{"both.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Changes, MeteredPublishingTest,
                         testing::Values(Hold::TheConnection, Hold::TheUsersChoice, Hold::ThePause),
                         [](const testing::TestParamInfo<Hold>& info) {
                             switch (info.param) {
                             case Hold::TheConnection:
                                 return "TheConnection";
                             case Hold::TheUsersChoice:
                                 return "TheUsersChoice";
                             case Hold::ThePause:
                                 break;
                             }
                             return "ThePause";
                         });

} // namespace
