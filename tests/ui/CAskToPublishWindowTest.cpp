/*
 * Tests CAskToPublishWindow, which queues picture paths and asks about them one at a time in a
 * single window with a thumbnail and NO and YES soft keys. Each answer reaches the receiver as a
 * MSG_ASK_ANSWER event carrying the yes flag and the path. AnswerReceiver records these and can
 * act on them while the event is still being handled. Thumbnails are decoded on another thread
 * once a paint starts it, so tests grab the widget, wait for ThumbnailReady and grab again before
 * reading the centre colour. Placement is checked through the static WindowGeometry and Placement
 * functions against tables of screens.
 */
#include "CAskToPublishWindow.h"

#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "SoftKeyBar.h"
#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QApplication>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

constexpr int bound = 10000;

struct Answer {
    std::intptr_t yes;
    std::u16string path;
    // The defaulted comparison lets EXPECT_EQ compare whole lists of answers; yes keeps the
    // event's integer, 1 or 0 as the expected lists show.
    bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.yes ? "YES " : "NO ") << QString::fromStdU16String(answer.path).toStdString();
}

// Stands in for the main window: records every answer, and can act inside the call.
class AnswerReceiver final : public QObject {
public:
    std::vector<Answer> answers;
    // Called inside event(), while the window is still sending the answer, so tests can query or
    // press the window re-entrantly.
    std::function<void(const Answer&)> onAnswer;

protected:
    bool event(QEvent* event) override {
        if (event->type() != QEvent::Type(MSG_ASK_ANSWER))
            return QObject::event(event);
        const auto* message = static_cast<ProgramEvent*>(event);
        // The path is copied into the Answer at once, so it outlives the event.
        const Answer answer{message->first(), reinterpret_cast<const char16_t*>(message->second())};
        answers.push_back(answer);
        if (onAnswer)
            onAnswer(answer);
        return true;
    }
};

class AskToPublishWindowTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        // A landscape red picture and a portrait blue one, each a single colour, so one pixel in
        // the middle tells which is drawn.
        ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("red.png")), {80, 60}, Qt::red));
        ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("blue.png")), {60, 80}, Qt::blue));
    }

    std::u16string picture(const char* name) const {
        return environment.path(QString::fromLatin1(name)).toStdU16String();
    }

    SoftKeyBar* softKeys() const { return ask.Window()->findChild<SoftKeyBar*>(); }
    void answer(int key) const { softKeys()->pressKey(key); }
    // Right is YES and left is NO, the key texts the first test checks.
    void answerYes() const { answer(SoftKeyBar::rightKey); }
    void answerNo() const { answer(SoftKeyBar::leftKey); }

    QWidget* thumbnailArea() const {
        return ask.Window()->findChild<QWidget*>(QStringLiteral("thumbnail"));
    }

    // The thumbnail as the window draws it once the picture on screen has been decoded (the
    // first drawing starts the decode).
    QImage drawnThumbnail() const {
        QWidget* thumbnail = thumbnailArea();
        // The first grab only starts the decode and its picture is dropped; the second grab, after
        // ThumbnailReady, shows the decoded image.
        thumbnail->grab();
        EXPECT_TRUE(QTest::qWaitFor([this] { return ask.ThumbnailReady(); }, bound));
        return thumbnail->grab().toImage();
    }

    // The colour in the middle of the thumbnail.
    QColor thumbnailCentre() const {
        const QImage drawn = drawnThumbnail();
        return drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
    }

    TemporaryEnvironment environment;
    AnswerReceiver receiver;
    CAskToPublishWindow ask{MSG_ASK_ANSWER};
};

TEST_F(AskToPublishWindowTest, AsksQueuedPicturesInOrderInOneWindow) {
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    QWidget* window = ask.Window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(ask.Ask(&receiver, picture("blue.png")));
    ASSERT_TRUE(ask.Ask(&receiver, picture("missing.jpg")));
    // Found again while it waits (by a scan after dropped events): still one question.
    ASSERT_TRUE(ask.Ask(&receiver, picture("blue.png")));
    // A path already waiting is not queued twice: five asks leave three questions, as the expected
    // answers show.
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    EXPECT_EQ(ask.Window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(softKeys()->keyText(SoftKeyBar::leftKey), QStringLiteral("NO"));
    EXPECT_EQ(softKeys()->keyText(SoftKeyBar::rightKey), QStringLiteral("YES"));

    EXPECT_EQ(thumbnailCentre(), QColor(Qt::red));
    answerYes();
    EXPECT_EQ(thumbnailCentre(), QColor(Qt::blue));
    answerNo();
    // A picture that cannot be read leaves the thumbnail white; the question stands.
    EXPECT_EQ(thumbnailCentre(), QColor(Qt::white));
    EXPECT_TRUE(window->isVisible());
    answerYes();

    // Red YES, blue NO, missing YES: one answer per distinct path, in the order first asked.
    const std::vector<Answer> expected{
        {1, picture("red.png")}, {0, picture("blue.png")}, {1, picture("missing.jpg")}};
    EXPECT_EQ(receiver.answers, expected);
    EXPECT_TRUE(ask.Questions().empty());
    EXPECT_EQ(ask.Window(), nullptr);
    QPointer<QWidget> closed(window);
    EXPECT_FALSE(window->isVisible());
    // The window is hidden at once but deleted only later. The raw pointer is still usable just
    // above, and QTRY processes events until the QPointer clears.
    QTRY_VERIFY_WITH_TIMEOUT(closed.isNull(), bound);
}

// Each question's picture is decoded once, off the interface thread, however often the window
// is drawn; the next question decodes its own.
TEST_F(AskToPublishWindowTest, DecodesEachPictureOnceOffTheInterfaceThread) {
    // Atomics, because the decoder runs off the interface thread while the test reads them.
    std::atomic<int> decodes{0};
    std::atomic<bool> onInterfaceThread{false};
    // The second argument replaces the decoder; this one counts calls and notes the thread, then
    // decodes with LoadScaledImage.
    CAskToPublishWindow counted(MSG_ASK_ANSWER, [&](const std::u16string& path, const QRect& rect) {
        ++decodes;
        if (QThread::currentThread() == qApp->thread())
            onInterfaceThread = true;
        return LoadScaledImage(path, rect);
    });
    ASSERT_TRUE(counted.Ask(&receiver, picture("red.png")));
    ASSERT_TRUE(counted.Ask(&receiver, picture("blue.png")));
    QWidget* thumbnail = counted.Window()->findChild<QWidget*>(QStringLiteral("thumbnail"));
    thumbnail->grab();
    ASSERT_TRUE(QTest::qWaitFor([&] { return counted.ThumbnailReady(); }, bound));

    // Five repaints after the decode must reuse the decoded image, so the count stays at one.
    for (int paint = 0; paint < 5; ++paint) {
        const QImage drawn = thumbnail->grab().toImage();
        EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), QColor(Qt::red));
    }
    EXPECT_EQ(decodes.load(), 1);

    // Answering YES brings up blue, whose first drawing starts the second decode.
    counted.Window()->findChild<SoftKeyBar*>()->pressKey(SoftKeyBar::rightKey);
    thumbnail->grab();
    ASSERT_TRUE(QTest::qWaitFor([&] { return counted.ThumbnailReady(); }, bound));
    const QImage next = thumbnail->grab().toImage();
    EXPECT_EQ(next.pixelColor(next.width() / 2, next.height() / 2), QColor(Qt::blue));
    EXPECT_EQ(decodes.load(), 2);
    EXPECT_FALSE(onInterfaceThread.load());
}

// A small file may claim any size in its header: one whose decoding would take hundreds of
// megabytes is not decoded, and the question is asked over a white area.
TEST_F(AskToPublishWindowTest, APictureTooLargeToDecodeLeavesTheAreaWhite) {
    ASSERT_TRUE(
        WriteBytes(environment.path(QStringLiteral("huge.jpg")), JpegClaimingSize({65000, 20000})));
    ASSERT_TRUE(ask.Ask(&receiver, picture("huge.jpg")));

    // An empty coloured area means nothing but white was drawn.
    EXPECT_TRUE(ColouredArea(drawnThumbnail()).isEmpty());
    EXPECT_NE(ask.Window(), nullptr);
}

TEST_F(AskToPublishWindowTest, SoftKeyPressesAnswerAndOtherCommandsDoNot) {
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    ASSERT_TRUE(ask.Ask(&receiver, picture("blue.png")));
    QWidget* window = ask.Window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));

    // Escape and closing the window are the cancel command: nothing is answered.
    QTest::keyClick(window, Qt::Key_Escape);
    // close() returns false because the close is refused, as with Escape, and nothing is answered.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(receiver.answers.empty());

    // F1 acts as the left key, NO, and F2 as the right, YES, as the expected answers show.
    QTest::keyClick(window, Qt::Key_F1);
    QTest::keyClick(window, Qt::Key_F2);
    const std::vector<Answer> expected{{0, picture("red.png")}, {1, picture("blue.png")}};
    EXPECT_EQ(receiver.answers, expected);
}

TEST_F(AskToPublishWindowTest, SendsTheAnswerWhileThePathIsStillQueued) {
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    std::vector<std::size_t> queuedDuringCall;
    // While the answer is handled, the answered path is still at the front of the queue.
    receiver.onAnswer = [&](const Answer& answer) {
        queuedDuringCall.push_back(ask.Questions().size());
        EXPECT_EQ(ask.Questions().front(), answer.path);
        // A picture reported during the call goes to the back and keeps the window open.
        if (receiver.answers.size() == 1) {
            EXPECT_TRUE(ask.Ask(&receiver, picture("blue.png")));
        }
    };
    answerYes();
    ASSERT_NE(ask.Window(), nullptr);
    EXPECT_EQ(thumbnailCentre(), QColor(Qt::blue));
    answerNo();
    // Both calls saw one question. Red was alone during the first, because blue was asked after
    // the size was taken; blue was alone during the second.
    EXPECT_EQ(queuedDuringCall, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(ask.Window(), nullptr);
}

TEST_F(AskToPublishWindowTest, ASecondPressDuringAnAnswerAnswersNothing) {
    // The receiver may wait for the user (a message box) inside the call, while the window's
    // keys can still be pressed.
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    ASSERT_TRUE(ask.Ask(&receiver, picture("blue.png")));
    // The nested press happens while red's answer is under way; it answers nothing, leaving blue
    // queued and the window open.
    receiver.onAnswer = [this](const Answer&) {
        if (receiver.answers.size() == 1)
            answerYes();
    };
    answerYes();
    EXPECT_EQ(receiver.answers, (std::vector<Answer>{{1, picture("red.png")}}));
    EXPECT_EQ(ask.Questions(), (std::deque<std::u16string>{picture("blue.png")}));
    EXPECT_NE(ask.Window(), nullptr);
}

TEST_F(AskToPublishWindowTest, WithoutAWindowThePathWaitsForTheNextAsk) {
    // With no receiver, Ask returns false and opens no window, but the path stays queued: the next
    // Ask shows red before its own blue.
    EXPECT_FALSE(ask.Ask(nullptr, picture("red.png")));
    EXPECT_EQ(ask.Window(), nullptr);
    ASSERT_TRUE(ask.Ask(&receiver, picture("blue.png")));
    EXPECT_EQ(thumbnailCentre(), QColor(Qt::red));
    answerNo();
    answerNo();
    const std::vector<Answer> expected{{0, picture("red.png")}, {0, picture("blue.png")}};
    EXPECT_EQ(receiver.answers, expected);
}

TEST_F(AskToPublishWindowTest, AWindowDestroyedFromOutsideKeepsItsQuestions) {
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    // Deleting the window from outside leaves Window() null but the queue intact. The next Ask
    // reopens it on red, and answers go to the receiver of that latest Ask.
    delete ask.Window();
    EXPECT_EQ(ask.Window(), nullptr);
    AnswerReceiver other;
    ASSERT_TRUE(ask.Ask(&other, picture("blue.png")));
    EXPECT_EQ(thumbnailCentre(), QColor(Qt::red));
    answerYes();
    EXPECT_TRUE(receiver.answers.empty());
    EXPECT_EQ(other.answers, (std::vector<Answer>{{1, picture("red.png")}}));
}

TEST_F(AskToPublishWindowTest, TheWindowGoesWithTheObject) {
    auto owner = std::make_unique<CAskToPublishWindow>(MSG_ASK_ANSWER);
    ASSERT_TRUE(owner->Ask(&receiver, picture("red.png")));
    QPointer<QWidget> window(owner->Window());
    // The window is gone as soon as its owner is, without any event processing.
    owner.reset();
    EXPECT_TRUE(window.isNull());
}

TEST_F(AskToPublishWindowTest, TakesTheLowerHalfOfTheScreen) {
    // Worked from the table: x is the screen's left plus 1 and the width the screen's minus 3, so
    // 800 gives 797. The top is the screen's top plus half the distance to the available area's
    // end, and the window runs to that end. With a panel at the top the area ends at 26 + 294 =
    // 320, giving top 160 and height 160. On the screen below, 600 + (1200 − 600) / 2 = 900. An
    // end of 321 rounds the half down to 160, leaving 161.
    const struct {
        const char* name;
        QRect screen;
        QRect available;
        QRect expected;
    } cases[] = {
        {"whole screen", {0, 0, 800, 600}, {0, 0, 800, 600}, {1, 300, 797, 300}},
        // Half of the bottom coordinate, not of the available height.
        {"panel at the top", {0, 0, 240, 320}, {0, 26, 240, 294}, {1, 160, 237, 160}},
        {"odd bottom", {0, 0, 240, 321}, {0, 0, 240, 321}, {1, 160, 237, 161}},
        {"second screen below the first",
         {0, 600, 800, 600},
         {0, 600, 800, 600},
         {1, 900, 797, 300}},
        {"second screen to the right",
         {800, 0, 1024, 768},
         {800, 0, 1024, 740},
         {801, 370, 1021, 370}},
    };
    for (const auto& placement : cases) {
        SCOPED_TRACE(placement.name);
        EXPECT_EQ(CAskToPublishWindow::WindowGeometry(placement.screen, placement.available),
                  placement.expected);
    }

    const QRect phone(0, 0, 480, 800);
    ask.setScreenArea(phone, phone);
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    EXPECT_EQ(ask.Window()->geometry(), CAskToPublishWindow::WindowGeometry(phone, phone));
}

TEST(AskToPublishPlacementTest, APhoneScreenGetsTheLowerHalfAndADesktopTheCorner) {
    // Below 600 pixels wide the lower half is taken as WindowGeometry gives it: 599 wide with the
    // area ending at 800 gives top 400 and width 596. From 600 up the window is 420 by 260, 8
    // pixels from the available area's right and bottom ends: 1280 − 420 − 8 = 852 and 770 − 260 −
    // 8 = 502. On a low screen the height shrinks to leave 8 above and below: 200 − 16 = 184.
    const struct {
        const char* name;
        QRect screen;
        QRect available;
        QRect expected;
    } cases[] = {
        {"phone", {0, 0, 480, 800}, {0, 0, 480, 800}, {1, 400, 477, 400}},
        {"phone just under the limit", {0, 0, 599, 800}, {0, 30, 599, 770}, {1, 400, 596, 400}},
        {"desktop at the limit", {0, 0, 600, 800}, {0, 0, 600, 800}, {172, 532, 420, 260}},
        {"desktop with a task bar", {0, 0, 1280, 800}, {0, 0, 1280, 770}, {852, 502, 420, 260}},
        {"desktop screen to the right",
         {1280, 0, 1920, 1080},
         {1280, 0, 1920, 1040},
         {2772, 772, 420, 260}},
        {"low desktop screen", {0, 0, 800, 200}, {0, 0, 800, 200}, {372, 8, 420, 184}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(CAskToPublishWindow::Placement(entry.screen, entry.available), entry.expected);
    }
}

TEST_F(AskToPublishWindowTest, OnADesktopNamesThePictureAndLeavesTheKeyboardAlone) {
    const QRect desktop(0, 0, 1280, 800);
    const QRect available(0, 0, 1280, 770);
    ask.setScreenArea(desktop, available);
    // The name holds a line break and a run of 60 x's, to test both how it is shown and how it is
    // shortened.
    const QString name =
        QStringLiteral("wai\nting") + QString(60, QLatin1Char('x')) + QStringLiteral("-end.jpg");
    ASSERT_TRUE(WritePicture(environment.path(name), {80, 60}, Qt::green));
    ASSERT_TRUE(ask.Ask(&receiver, environment.path(name).toStdU16String()));
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    QWidget* window = ask.Window();
    EXPECT_EQ(window->geometry(), CAskToPublishWindow::Placement(desktop, available));
    // On a desktop the window stays on top and never takes the keyboard focus, so typing elsewhere
    // is not interrupted.
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));
    const auto* text = window->findChild<QLabel*>(QStringLiteral("questionText"));
    ASSERT_NE(text, nullptr);
    const QString folder = QFileInfo(environment.path(name)).path();
    QTRY_VERIFY_WITH_TIMEOUT(text->text().contains(QStringLiteral("on this computer")), bound);
    // The line break in the name shows as a mark; the long name is cut in the middle, its
    // ends kept, and the tool tip holds it whole.
    EXPECT_FALSE(text->text().contains(QStringLiteral("wai\nting")));
    // U+FFFD, the replacement character, takes the line break's place, and U+2026, an ellipsis,
    // marks where the middle was cut.
    EXPECT_TRUE(text->text().contains(QStringLiteral("wai\uFFFDting")))
        << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QStringLiteral("-end.jpg"))) << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QChar(0x2026))) << text->text().toStdString();
    EXPECT_TRUE(text->toolTip().endsWith(QStringLiteral("xxx-end.jpg")));
    EXPECT_TRUE(text->toolTip().startsWith(folder));
    const QFontMetrics metrics(text->font());
    // Split at whitespace, no single word may be wider than the label, so the shortened name
    // always wraps within it.
    for (const QString& word : text->text().split(QRegularExpression(QStringLiteral("\\s"))))
        EXPECT_LE(metrics.horizontalAdvance(word), text->width()) << word.toStdString();

    answerNo();
    QTRY_VERIFY_WITH_TIMEOUT(text->text().contains(QStringLiteral("red.png")), bound);
    EXPECT_TRUE(text->toolTip().endsWith(QStringLiteral("/red.png")));
}

TEST_F(AskToPublishWindowTest, PlacesTheThumbnailAboveTheQuestion) {
    const QRect phone(0, 0, 480, 800);
    ask.setScreenArea(phone, phone);
    ASSERT_TRUE(ask.Ask(&receiver, picture("red.png")));
    QWidget* window = ask.Window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, bound));
    const auto* form = window->findChild<QWidget*>(QStringLiteral("form"));
    const auto* thumbnail = window->findChild<QWidget*>(QStringLiteral("thumbnail"));
    const auto* text = window->findChild<QLabel*>(QStringLiteral("questionText"));
    ASSERT_TRUE(form && thumbnail && text);
    QTRY_VERIFY_WITH_TIMEOUT(form->height() > 0, bound);

    const QRect picture = thumbnail->geometry();
    const QRect question = text->geometry();
    EXPECT_EQ(text->text(), QStringLiteral("Do you want to publish this image to your web "
                                           "account?\n(in both cases saves in phone)"));
    // Thumbnail at 5,5 and 10 from the form's right edge; text at x 5 with the thumbnail's width,
    // 5 below it and 5 above the form's bottom.
    EXPECT_EQ(picture.topLeft(), QPoint(5, 5));
    EXPECT_EQ(form->width() - (picture.x() + picture.width()), 10);
    EXPECT_EQ(question.x(), 5);
    EXPECT_EQ(question.width(), picture.width());
    EXPECT_EQ(question.y() - (picture.y() + picture.height()), 5);
    EXPECT_EQ(form->height() - (question.y() + question.height()), 5);
    // The text is at least as tall as its wrapped lines need at that width, so none are cut off.
    EXPECT_GE(question.height(), text->heightForWidth(question.width()));
    EXPECT_GT(picture.height(), 0);
}

} // namespace
