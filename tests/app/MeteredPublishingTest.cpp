#include "PublishingFixture.h"

namespace {

const QString waitingForUnmetered =
    QStringLiteral("Publishing Progress: Waiting for an unmetered connection");

using Waiting = PublishingController::Waiting;

// The parameter says what changes: the connection (true) or the user's choice (false).
class MeteredPublishingTest : public PublishingControllerTest,
                              public testing::WithParamInterface<bool> {
protected:
    // Publishing over the connection stops being allowed, or starts again.
    void allow(bool allowed) {
        if (GetParam())
            connections.setMetered(!allowed);
        else
            controller->SetPublishOverMetered(allowed);
    }

    // The other of the two conditions, set so that allow alone decides.
    void setUpOtherCondition() {
        if (GetParam())
            controller->SetPublishOverMetered(false);
        else
            connections.setMetered(true);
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
    EXPECT_EQ(
        std::count(window.progressTexts.begin(), window.progressTexts.end(), waitingForUnmetered),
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
    EXPECT_EQ(controller->GetWaiting(), Waiting::ForUnmeteredConnection);
    EXPECT_EQ(window.progress(), waitingForUnmetered);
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

    EXPECT_EQ(controller->GetWaiting(), Waiting::ForUnmeteredConnection);
    EXPECT_EQ(window.progress(), waitingForUnmetered);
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

INSTANTIATE_TEST_SUITE_P(Changes, MeteredPublishingTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TheConnection" : "TheUsersChoice";
                         });

} // namespace
