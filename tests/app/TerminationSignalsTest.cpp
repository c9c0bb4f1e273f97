/*
 * Tests TerminationSignals, which turns SIGTERM, SIGINT and SIGHUP into a Qt signal. With a main
 * window set, a raised signal must close the window exactly once and emit received with the signal
 * number. Without a window, it must end the event loop with code 0. A last test checks that only
 * one object can install handlers at a time and that each signal's earlier disposition comes back
 * when that object goes.
 */
#include "TerminationSignals.h"

#include "TemporaryEnvironment.h"

#include <QApplication>
#include <QEvent>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <csignal>
#include <gtest/gtest.h>

namespace {

constexpr int bound = 10000;

// Counts the close events the window receives.
class CloseCounter final : public QObject {
public:
    explicit CloseCounter(QWidget* window) { window->installEventFilter(this); }

    int closes = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Close)
            ++closes;
        // Returning false lets each close event through to the window, so counting does not change
        // what the window does.
        return false;
    }
};

class TerminationSignalsTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    TemporaryEnvironment environment;
};

TEST_P(TerminationSignalsTest, SignalClosesTheMainWindow) {
    const int signalNumber = GetParam();
    QWidget window;
    CloseCounter counter(&window);
    window.show();
    TerminationSignals handling;
    ASSERT_TRUE(handling.install()) << handling.errorString().toStdString();
    handling.setMainWindow(&window);
    QSignalSpy received(&handling, &TerminationSignals::received);

    ASSERT_EQ(std::raise(signalNumber), 0);

    EXPECT_TRUE(QTest::qWaitFor([&window] { return !window.isVisible(); }, bound));
    // Exactly one close event, so the signal is acted on once and not repeated.
    EXPECT_EQ(counter.closes, 1);
    ASSERT_EQ(received.count(), 1);
    EXPECT_EQ(received.at(0).at(0).toInt(), signalNumber);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalsTest, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                             case SIGTERM:
                                 return "Term";
                             case SIGINT:
                                 return "Int";
                             default:
                                 // Every other value maps to Hangup, which among these parameters
                                 // can only be SIGHUP.
                                 return "Hangup";
                             }
                         });

TEST(TerminationSignalsWithoutWindowTest, SignalEndsTheEventLoop) {
    TemporaryEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    TerminationSignals handling;
    ASSERT_TRUE(handling.install()) << handling.errorString().toStdString();

    // The signal is raised from inside the running loop. The guard exits with 2 after the bound,
    // so a hang fails the expectation instead of blocking the test.
    QTimer::singleShot(0, &handling, [] { std::raise(SIGTERM); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(2); });
    guard.start(bound);

    EXPECT_EQ(QApplication::exec(), 0) << "the event loop did not end on SIGTERM";
}

TEST(TerminationSignalsHandlersTest, OneObjectAtATimeAndThePreviousHandlersComeBack) {
    TemporaryEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    // Distinct earlier dispositions, to see that each comes back to its own signal.
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_IGN);
    {
        TerminationSignals first;
        ASSERT_TRUE(first.install());
        TerminationSignals second;
        // While the first object is installed, a second one is refused and says why.
        EXPECT_FALSE(second.install());
        EXPECT_FALSE(second.errorString().isEmpty());

        struct sigaction current {};
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
        // While handlers are installed, SIGTERM no longer has the earlier ignore disposition.
        EXPECT_NE(current.sa_handler, SIG_IGN);
    }
    const auto handlerOf = [](int signalNumber) {
        struct sigaction current {};
        ::sigaction(signalNumber, nullptr, &current);
        return current.sa_handler;
    };
    // With the object gone, each signal has its own earlier disposition back.
    EXPECT_EQ(handlerOf(SIGTERM), SIG_IGN);
    EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);

    // Once the first object is gone, another may take over.
    {
        TerminationSignals later;
        EXPECT_TRUE(later.install());
    }
    // Puts the defaults back so the ignore dispositions set above do not carry into later tests in
    // the same process.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
}

} // namespace
