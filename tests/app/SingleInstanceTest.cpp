/*
 * Tests the single-instance mechanism in two ways: in-process, through SingleInstance objects that
 * share one temporary runtime folder, and end to end, by launching the real program as child
 * processes in the same environment. The first claimant holds a lock and listens on a socket. A
 * later claimant either gets the first to emit activationRequested or fails when nothing answers.
 * Further suites check that the runtime folder comes from XDG_RUNTIME_DIR or a fallback. They also
 * check that a fallback folder is refused when it is shared, a file, a link or another user's.
 * Each test builds its own TemporaryEnvironment, which must be valid before anything runs.
 */
#include "SingleInstance.h"

#include "TemporaryEnvironment.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Milliseconds allowed for each wait on a process, a socket or a count of requests.
constexpr int bound = 10000;

// Read, write and search for the owner alone: mode 0700, which an accepted runtime folder must
// have.
const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

class SingleInstanceTest : public testing::Test {
protected:
    // Stops the test at once when the temporary environment could not be set up, since every path
    // used below depends on it.
    void SetUp() override { ASSERT_TRUE(environment.isValid()); }

    // Starts the program in the test's environment.
    std::unique_ptr<QProcess> startProgram(const QStringList& arguments = {}) const {
        // Does not wait for start-up. Callers see the outcome through expectEnded or by polling
        // the state, and the program's standard error is forwarded so its messages land in the
        // test log.
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(TemporaryEnvironment::forProgram());
        program->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program->start(QStringLiteral(LUMIVISTA_PROGRAM), arguments);
        return program;
    }

    // The program ended by itself within the bound with `exitCode`.
    static void expectEnded(QProcess& program, int exitCode) {
        // A process that has already ended is checked as it stands, because waitForFinished on a
        // process that is not running reports false.
        if (program.state() != QProcess::NotRunning) {
            ASSERT_TRUE(program.waitForFinished(bound)) << "the program did not end";
        }
        // NormalExit rules out a crash or a kill, so the exit code that follows is the program's
        // own.
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), exitCode);
    }

    static void stop(QProcess& program) {
        if (program.state() != QProcess::NotRunning) {
            // Cleanup for a process a test may have left running. It kills outright and ignores
            // the wait's result, so cleanup never depends on the program's own shutdown.
            program.kill();
            program.waitForFinished(bound);
        }
    }

    TemporaryEnvironment environment;
    // Declared after environment so the path is taken from the set-up environment. Every instance
    // in a test uses this folder, so all of them contend for the same lock and socket.
    QString runtime = environment.path(QStringLiteral("runtime"));
};

TEST_F(SingleInstanceTest, LaterInstanceInTheSameFolderAsksTheFirstToComeForward) {
    SingleInstance first(runtime);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::First) << first.errorString().toStdString();
    ASSERT_TRUE(first.listen()) << first.errorString().toStdString();
    // The spy is attached after listening, so it counts only requests from later instances.
    QSignalSpy requests(&first, &SingleInstance::activationRequested);
    EXPECT_TRUE(QFile::exists(first.socketPath()));
    EXPECT_TRUE(QFile::exists(first.lockPath()));

    SingleInstance later(runtime);
    EXPECT_EQ(later.claim(), SingleInstance::Outcome::AnotherRunning);

    // The request is handled as the event loop runs inside qWaitFor. Exactly one must arrive for
    // the single later claim.
    EXPECT_TRUE(QTest::qWaitFor([&requests] { return requests.count() >= 1; }, bound));
    EXPECT_EQ(requests.count(), 1);
}

TEST_F(SingleInstanceTest, LaterInstanceGivesUpWhenTheFirstNeverAnswers) {
    SingleInstance first(runtime);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::First);

    SingleInstance later(runtime);
    // The first holds the lock but never listened, so nothing answers. After the 300 ms given, the
    // later instance reports Failed, and its error names the lock path.
    EXPECT_EQ(later.claim(300ms), SingleInstance::Outcome::Failed);
    EXPECT_TRUE(later.errorString().contains(later.lockPath()))
        << later.errorString().toStdString();
}

TEST_F(SingleInstanceTest, GoneInstanceLeavesNeitherLockNorSocket) {
    QString socket;
    QString lock;
    {
        SingleInstance first(runtime);
        ASSERT_EQ(first.claim(), SingleInstance::Outcome::First);
        ASSERT_TRUE(first.listen());
        socket = first.socketPath();
        lock = first.lockPath();
    }
    // Leaving the scope destroyed the first instance, and both of its files must be gone with it.
    EXPECT_FALSE(QFile::exists(socket));
    EXPECT_FALSE(QFile::exists(lock));

    SingleInstance next(runtime);
    // With the files removed, a new instance is first again instead of seeing a stale holder.
    EXPECT_EQ(next.claim(), SingleInstance::Outcome::First);
}

TEST_F(SingleInstanceTest, OnlyWellFormedRequestsCount) {
    SingleInstance first(runtime);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::First);
    ASSERT_TRUE(first.listen());
    QSignalSpy requests(&first, &SingleInstance::activationRequested);

    // An over-long line is dropped with its connection; nothing after it counts.
    QLocalSocket flood;
    flood.connectToServer(first.socketPath());
    ASSERT_TRUE(flood.waitForConnected(bound));
    // 4096 bytes with no line break, then a valid request on the same connection. The server
    // closing the connection shows the long line was refused, and the counts below show the
    // trailing activate was never counted.
    flood.write(QByteArray(4096, 'a') + "\nactivate\n");
    EXPECT_TRUE(QTest::qWaitFor(
        [&flood] { return flood.state() == QLocalSocket::UnconnectedState; }, bound));

    // Unknown requests are ignored, and a request may come in pieces: while one client has
    // sent part of its request, another's whole request is answered.
    QLocalSocket slow;
    slow.connectToServer(first.socketPath());
    ASSERT_TRUE(slow.waitForConnected(bound));
    // The unknown word hello is ignored, and acti leaves a request unfinished, so this connection
    // holds a partial line while quick sends its whole one.
    slow.write("hello\nacti");
    ASSERT_TRUE(slow.waitForBytesWritten(bound));
    QLocalSocket quick;
    quick.connectToServer(first.socketPath());
    ASSERT_TRUE(quick.waitForConnected(bound));
    quick.write("activate\n");
    ASSERT_TRUE(quick.waitForBytesWritten(bound));
    EXPECT_TRUE(QTest::qWaitFor([&requests] { return requests.count() >= 1; }, bound));
    // Exactly one: quick's request. Neither hello, the half line nor the flood's trailing activate
    // may have counted.
    EXPECT_EQ(requests.count(), 1);

    // Completing the line joins the buffered acti and vate into one request, the second.
    slow.write("vate\n");
    ASSERT_TRUE(slow.waitForBytesWritten(bound));
    EXPECT_TRUE(QTest::qWaitFor([&requests] { return requests.count() >= 2; }, bound));
    EXPECT_EQ(requests.count(), 2);
}

TEST_F(SingleInstanceTest, RunningInstanceIsAskedOnceByAStartedProgram) {
    SingleInstance first(runtime);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::First);
    ASSERT_TRUE(first.listen());
    QSignalSpy requests(&first, &SingleInstance::activationRequested);

    // The real program finds an instance already listening in this runtime folder, asks it to come
    // forward and must exit with 0.
    auto program = startProgram();
    expectEnded(*program, 0);

    EXPECT_TRUE(QTest::qWaitFor([&requests] { return requests.count() >= 1; }, bound));
    // The program has ended, so all it sent is here already.
    QCoreApplication::processEvents();
    // Exactly one request, so the program asks once and not repeatedly.
    EXPECT_EQ(requests.count(), 1);
}

TEST_F(SingleInstanceTest, StartedProgramFailsWhenTheLockHolderNeverAnswers) {
    SingleInstance first(runtime);
    ASSERT_EQ(first.claim(), SingleInstance::Outcome::First);

    // The lock is held but nobody listens, so the program cannot be answered. The bound is tripled
    // to cover its own waiting as well as its start-up.
    auto program = startProgram();
    ASSERT_TRUE(program->waitForFinished(3 * bound)) << "the program did not give up";
    EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
    // Exit code 1 is how the program reports that it gave up on the lock holder.
    EXPECT_EQ(program->exitCode(), 1);
}

TEST_F(SingleInstanceTest, OfTwoProgramsStartedTogetherOneRunsAndEndsCleanlyOnSigterm) {
    // Both start at once and race for the lock. Only the second passes -startup, and either of
    // them may win.
    std::array programs{startProgram(), startProgram({QStringLiteral("-startup")})};
    ASSERT_TRUE(QTest::qWaitFor(
        [&programs] {
            return programs[0]->state() == QProcess::NotRunning ||
                   programs[1]->state() == QProcess::NotRunning;
        },
        bound))
        << "neither program ended";
    // Whichever ended first lost the race. Having handed over to the survivor, it must have exited
    // with 0.
    const bool firstEnded = programs[0]->state() == QProcess::NotRunning;
    QProcess& ended = firstEnded ? *programs[0] : *programs[1];
    QProcess& survivor = firstEnded ? *programs[1] : *programs[0];
    EXPECT_EQ(survivor.state(), QProcess::Running);
    expectEnded(ended, 0);

    // The survivor answers a third start.
    auto third = startProgram();
    expectEnded(*third, 0);
    EXPECT_EQ(survivor.state(), QProcess::Running);

    // SIGTERM rather than kill, so the program goes through its own shutdown. It must exit with 0,
    // leave its registry database in the config folder and remove its lumivista entry from the
    // runtime folder.
    ASSERT_EQ(::kill(static_cast<pid_t>(survivor.processId()), SIGTERM), 0);
    expectEnded(survivor, 0);
    EXPECT_TRUE(
        QFile::exists(environment.path(QStringLiteral("config/lumivista/registry.sqlite"))));
    EXPECT_FALSE(QFile::exists(runtime + QStringLiteral("/lumivista")));

    // Makes sure neither process outlives the test, even when an expectation above failed.
    for (auto& program : programs)
        stop(*program);
}

TEST_F(SingleInstanceTest, LockOfAnInstanceThatDiedIsTakenOver) {
    auto program = startProgram();
    // Once a later instance has been answered, the program holds the lock and listens.
    ASSERT_TRUE(QTest::qWaitFor(
        [this] {
            SingleInstance probe(runtime);
            // A fresh probe on each poll, with no time allowed for an answer. Each probe is
            // destroyed before the next poll.
            return probe.claim(0ms) == SingleInstance::Outcome::AnotherRunning;
        },
        bound));
    // A SIGKILL gives the program no chance to remove its lock or socket, so a dead holder's files
    // may stay behind.
    program->kill();
    ASSERT_TRUE(program->waitForFinished(bound));

    // The next instance must see that the holder is gone, take over the lock and listen on the
    // socket path again.
    SingleInstance next(runtime);
    EXPECT_EQ(next.claim(), SingleInstance::Outcome::First) << next.errorString().toStdString();
    EXPECT_TRUE(next.listen()) << next.errorString().toStdString();
}

// One shape of the fallback runtime folder and whether runtimeDirectory must accept it. The name
// becomes the test's suffix and is what a failure prints.
struct FolderCase {
    const char* name;
    // Prepares the folder under the temporary folder before it is looked for.
    std::function<bool(const QString& folder)> prepare;
    bool accepted;
};

void PrintTo(const FolderCase& folderCase, std::ostream* out) {
    *out << folderCase.name;
}

class RuntimeFolderTest : public testing::TestWithParam<FolderCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        // With XDG_RUNTIME_DIR unset, runtimeDirectory has to use the fallback folder under the
        // temporary folder.
        environment.set("XDG_RUNTIME_DIR", std::nullopt);
    }

    TemporaryEnvironment environment;
    QString fallback = environment.fallbackRuntimeFolder();
};

TEST_P(RuntimeFolderTest, FolderUnderTheTemporaryFolderMustBeTheUsersAlone) {
    const FolderCase& folderCase = GetParam();
    // A case that could not be built would test nothing, so a failed preparation stops the test.
    ASSERT_TRUE(folderCase.prepare(fallback));

    QString error;
    const QString folder = SingleInstance::runtimeDirectory(&error);

    if (folderCase.accepted) {
        EXPECT_EQ(folder, fallback) << error.toStdString();
        // lstat, not stat, so a symbolic link shows as a link and not as its target. Every
        // accepted case, Missing included, must end as a real folder with exactly mode 0700.
        struct stat status {};
        ASSERT_EQ(::lstat(QFile::encodeName(fallback).constData(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
    } else {
        EXPECT_TRUE(folder.isEmpty());
        EXPECT_TRUE(error.contains(fallback)) << error.toStdString();
        // A default-constructed instance looks for its folder the same way, so its claim fails too
        // and carries an explanation.
        SingleInstance instance;
        EXPECT_EQ(instance.claim(), SingleInstance::Outcome::Failed);
        EXPECT_FALSE(instance.errorString().isEmpty());
    }
}

// Only a missing folder or one private to the owner is accepted. Any group or other bit, a plain
// file, or a link, even to a private folder, is refused.
const FolderCase folderCases[] = {
    {"Missing", [](const QString&) { return true; }, true},
    {"OwnAndPrivate",
     [](const QString& folder) {
         return QDir().mkpath(folder) && QFile::setPermissions(folder, ownerOnly);
     },
     true},
    {"OpenToTheGroup",
     [](const QString& folder) {
         return QDir().mkpath(folder) &&
                QFile::setPermissions(folder, ownerOnly | QFile::ReadGroup | QFile::ExeGroup);
     },
     false},
    {"OpenToOthers",
     [](const QString& folder) {
         return QDir().mkpath(folder) && QFile::setPermissions(folder, ownerOnly | QFile::ExeOther);
     },
     false},
    {"AFile",
     [](const QString& folder) {
         QFile file(folder);
         return file.open(QIODevice::WriteOnly);
     },
     false},
    {"ALinkToAPrivateFolder",
     [](const QString& folder) {
         const QString target = folder + QStringLiteral("-target");
         return QDir().mkpath(target) && QFile::setPermissions(target, ownerOnly) &&
                QFile::link(target, folder);
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Folders, RuntimeFolderTest, testing::ValuesIn(folderCases),
                         [](const testing::TestParamInfo<FolderCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(RuntimeFolderOwnerTest, FolderOfAnotherUserIsRefused) {
    TemporaryEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    environment.set("XDG_RUNTIME_DIR", std::nullopt);
    const QString folder = environment.fallbackRuntimeFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QFile::setPermissions(folder, ownerOnly));
    // Only an administrator can give a folder away.
    constexpr uid_t nobody = 65534;
    // Passing -1 as the group leaves the group unchanged, and a failed chown skips the test
    // instead of failing it.
    if (::chown(QFile::encodeName(folder).constData(), nobody, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "cannot give the folder to another user here";

    QString error;
    // The folder is private by mode yet belongs to someone else, so the refusal shows that
    // ownership is checked and not only the mode.
    EXPECT_TRUE(SingleInstance::runtimeDirectory(&error).isEmpty());
    EXPECT_TRUE(error.contains(folder)) << error.toStdString();
}

struct RuntimeVariableCase {
    const char* name;
    std::optional<QByteArray> value;
    bool used; // the variable names the folder; otherwise the one under the temporary folder
};

void PrintTo(const RuntimeVariableCase& variableCase, std::ostream* out) {
    *out << variableCase.name;
}

class RuntimeVariableTest : public testing::TestWithParam<RuntimeVariableCase> {};

TEST_P(RuntimeVariableTest, RuntimeFolderComesFromTheEnvironmentWhenItNamesOne) {
    const RuntimeVariableCase& variableCase = GetParam();
    TemporaryEnvironment environment;
    ASSERT_TRUE(environment.isValid());
    environment.set("XDG_RUNTIME_DIR", variableCase.value);

    const QString folder = SingleInstance::runtimeDirectory();

    // The Set case names a folder this test never creates, yet runtimeDirectory must return it
    // unchanged.
    if (variableCase.used)
        EXPECT_EQ(folder, QFile::decodeName(*variableCase.value));
    else
        EXPECT_EQ(folder, environment.fallbackRuntimeFolder());
}

// Only an absolute, non-empty value is used. An empty or a relative value falls back just as if
// the variable were unset.
const RuntimeVariableCase runtimeVariableCases[] = {
    {"Set", QByteArrayLiteral("/run/user/4242"), true},
    {"Unset", std::nullopt, false},
    {"Empty", QByteArray(), false},
    {"Relative", QByteArrayLiteral("run/user"), false},
};

INSTANTIATE_TEST_SUITE_P(Variables, RuntimeVariableTest, testing::ValuesIn(runtimeVariableCases),
                         [](const testing::TestParamInfo<RuntimeVariableCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
