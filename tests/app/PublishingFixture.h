#pragma once

#include "AccountRegistration.h"
#include "CWelcomeDlg.h"
#include "FakeConnectionService.h"
#include "LoopbackHttpServer.h"
#include "ModalRun.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "PublishingController.h"
#include "PublishingTestSupport.h"
#include "ServerTestSupport.h"
#include "SettingsStore.h"
#include "TemporaryEnvironment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The publishing controller against a loopback server, with a scripted connection service, a
// window that records what it shows and timers that run by a clock of the test's own.

using namespace std::chrono_literals;

inline constexpr int bound = 20000;

const QString idle = QStringLiteral("Publishing Status: Idle");
const QString online = QStringLiteral("Publishing Status: Online");
const QString waiting = QStringLiteral("Publishing Status: Waiting");
const QString noProgress = QStringLiteral("Publishing Progress: None");

// The file names of the "pics" parts in a request body, in order.
inline std::vector<std::string> sentFileNames(const std::string& body) {
    std::vector<std::string> names;
    const std::string marker = "name=\"pics\"; filename=\"";
    for (std::size_t at = body.find(marker); at != std::string::npos;
         at = body.find(marker, at + 1)) {
        const std::size_t start = at + marker.size();
        names.push_back(body.substr(start, body.find('"', start) - start));
    }
    return names;
}

// What a file holds, byte for byte.
inline std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content of the "pics" part for name in a request body, or nothing when the body has no
// part for it. A skipped file's part ends without content, right before the skip part.
inline std::optional<std::string> sentContent(const std::string& body, const std::string& name) {
    const std::size_t header = body.find("name=\"pics\"; filename=\"" + name + "\"");
    if (header == std::string::npos)
        return std::nullopt;
    const std::size_t start = body.find("\r\n\r\n", header) + 4;
    if (body.compare(start, 2, "--") == 0)
        return std::string();
    const std::size_t end = body.find("\r\n--", start);
    return body.substr(start, end - start);
}

class PublishingControllerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.isValid());
        useService(server.address());
        ASSERT_TRUE(StoreRegistration(settings, u"", u"ann", u"secret", u"T-1"));
        controller->SetMode(Silent);
    }

    void useService(const std::string& address) {
        environment.set("LUMIVISTA_SERVICE", QByteArray::fromStdString(address));
    }

    std::unique_ptr<PublishingController> makeController(std::filesystem::path queueFile = {}) {
        PublishingOptions options;
        options.queueFile = std::move(queueFile);
        options.watchedTree = folder.parent_path().string();
        options.connections = &connections;
        options.timers = clock.factory();
        options.clock = [this] { return std::chrono::steady_clock::time_point(clock.now()); };
        options.wallClock = [this] { return wallStart + clock.now(); };
        return std::make_unique<PublishingController>(&settings, &window, std::move(options));
    }

    // A picture of its own content in the test's folder.
    std::u16string picture(const std::string& name, std::size_t size = 1000) {
        const std::filesystem::path file = folder / name;
        std::ofstream out(file, std::ios::binary);
        for (std::size_t written = 0; written < size; ++written)
            out.put(name[written % name.size()]);
        return file.u16string();
    }

    // What the connection service reports, as it arrives: posted, then handled.
    void report(std::uint32_t status) {
        connections.deliver(status);
        QCoreApplication::sendPostedEvents();
    }

    // The names of the files the server was sent, one request after the other.
    std::vector<std::string> sentFiles() const {
        std::vector<std::string> names;
        for (const LoopbackHttpServer::Request& request : server.requests()) {
            for (const std::string& name : sentFileNames(request.body))
                names.push_back(name);
        }
        return names;
    }

    // Each upload's file name and content, in order.
    std::vector<std::pair<std::string, std::string>> uploads() const {
        std::vector<std::pair<std::string, std::string>> sent;
        for (const LoopbackHttpServer::Request& request : server.requests()) {
            for (const std::string& name : sentFileNames(request.body))
                sent.emplace_back(name, sentContent(request.body, name).value_or("?"));
        }
        return sent;
    }

    std::u16string at(const std::string& relative) const { return (folder / relative).u16string(); }

    bool waitFor(const std::function<bool()>& condition) {
        return QTest::qWaitFor(condition, bound);
    }

    // Waits until the last upload's end has been handled and the controller waits for its
    // clock (an error's pause or the wait before trying again).
    bool waitForTimer() {
        return waitFor([&] { return clock.untilNext().has_value(); });
    }

    // Lets an hour go by on the test's clock, a minute at a time with the event loop turning in
    // between, so that whatever would be tried again in it is.
    void letAnHourPass() {
        for (int minute = 0; minute < 60; ++minute) {
            clock.advance(std::chrono::minutes(1));
            QCoreApplication::processEvents();
        }
    }

    bool waitUntilIdle() {
        return waitFor([&] {
            return window.listed().empty() && window.status() == idle &&
                   window.progress() == noProgress && !connections.releases.empty();
        });
    }

    TemporaryEnvironment environment;
    std::filesystem::path folder =
        QFile::encodeName(environment.path(QStringLiteral("pictures"))).toStdString();
    bool madeFolder = std::filesystem::create_directories(folder);
    LoopbackHttpServer server;
    SettingsStore settings{
        QFile::encodeName(environment.path(QStringLiteral("config/lumivista/registry.sqlite")))
            .toStdString()};
    FakeConnectionService connections;
    FakePublishingWindow window;
    ManualClock clock;
    // The time of day when the test's clock starts: 14:00 local time.
    std::chrono::system_clock::time_point wallStart{std::chrono::milliseconds(
        QDateTime(QDate(2026, 12, 13), QTime(14, 0)).toMSecsSinceEpoch())};
    MessageBoxRecorder messages;
    std::unique_ptr<PublishingController> controller = makeController();
};
