// lumivista-bench-cancel: how long CUploadRequest::Cancel takes to return (the worker
// interrupted and joined), wherever the worker happens to be.
//
//     lumivista-bench-cancel [--iterations N] [--seed S] [--size MIB] [--port PORT]
//
// Each iteration starts an upload of a file of MIB MiB (default 16) and cancels it after a
// random delay of 0 to 20 ms (std::mt19937 seeded with S, default 20240611, uniform in whole
// microseconds). The iterations take turns among four counterparts, so that every way a worker
// can be blocked gets its share:
//
//   answering   a sink that reads everything and answers (in this process, or the external
//               one on PORT): the cancel lands while sending, or after the answer came back;
//   silent      a sink that reads everything and never answers: sending, or waiting for
//               the answer;
//   stalled     a sink that reads the request head and nothing more: the worker is blocked in
//               a write the server does not read;
//   connecting  a port whose accept queue is full, so the connect itself hangs.
//
// It prints, per counterpart and overall, the median, the 95th percentile (nearest rank) and
// the maximum, and whether the maximum stayed within the 100 ms target; the last line is
// "RESULT key=value ..." for scripts. A missed target is reported, not turned into a failure:
// the exit status is 0 then too. It is 1 when the benchmark could not run, 2 on bad arguments,
// 3 when a Cancel did not return within 10 s.

#include "CUploadRequest.h"
#include "FullBacklogPort.h"
#include "SettingsStore.h"
#include "SingleFileListener.h"
#include "SinkServer.h"
#include "SinkThread.h"
#include "TemporaryFolder.h"
#include "Watchdog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr double targetMilliseconds = 100.0;
constexpr int longestDelayMicroseconds = 20'000;

enum Counterpart : std::size_t { Answering, Silent, Stalled, Connecting, CounterpartCount };

constexpr std::array<const char*, CounterpartCount> counterpartNames = {"answering", "silent",
                                                                        "stalled", "connecting"};

struct Settings {
    unsigned iterations = 200;
    unsigned seed = 20240611;
    unsigned sizeMebibytes = 16;
    unsigned externalPort = 0;
};

struct Sample {
    double milliseconds;
    std::string phase;
};

int usage() {
    std::cerr << "usage: lumivista-bench-cancel [--iterations N] [--seed S] [--size MIB] "
                 "[--port PORT]\n";
    return 2;
}

bool parseNumber(std::string_view text, unsigned& number) {
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && rest == text.data() + text.size() && !text.empty();
}

// Nearest rank: the smallest sample with at least `percent` of the samples at or below it.
double percentile(const std::vector<double>& sorted, double percent) {
    const auto rank =
        static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

void writeFile(const std::filesystem::path& path, unsigned sizeMebibytes, unsigned seed) {
    // Random bytes, so that nothing on the way could shortcut a run of zeros.
    std::mt19937_64 engine(seed);
    std::vector<std::uint64_t> block(128 * 1024);
    std::ofstream out(path, std::ios::binary);
    for (unsigned written = 0; written < sizeMebibytes; ++written) {
        std::generate(block.begin(), block.end(), engine);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size() * sizeof(std::uint64_t)));
    }
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string milliseconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

int runBenchmark(const Settings& settings) {
    const TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "cancel.mp4";
    writeFile(file, settings.sizeMebibytes, settings.seed);

    RequestOptions options;
    options.hive = folder.path() / "config" / "registry.sqlite";
    SettingsStore(options.hive).save();
    // Long enough that no time-out ends a step before the cancel does.
    options.connection.connectTimeout = std::chrono::seconds(60);
    options.connection.progressTimeout = std::chrono::seconds(60);

    std::optional<SinkThread> answering;
    if (settings.externalPort == 0)
        answering.emplace(SinkServer::Behaviour::Answer);
    SinkThread silent(SinkServer::Behaviour::NeverAnswer);
    SinkThread stalled(SinkServer::Behaviour::StopReading);
    const FullBacklogPort unaccepting;

    const std::array<std::uint16_t, CounterpartCount> ports = {
        answering ? answering->server().port() : static_cast<std::uint16_t>(settings.externalPort),
        silent.server().port(), stalled.server().port(), unaccepting.port()};
    const std::array<const SinkServer*, CounterpartCount> sinks = {
        answering ? &answering->server() : nullptr, &silent.server(), &stalled.server(), nullptr};

    std::cout << "cancel: " << settings.iterations << " iterations, seed " << settings.seed
              << ", file " << settings.sizeMebibytes << " MiB, delay 0-"
              << longestDelayMicroseconds / 1000 << " ms\n";
    std::cout << "cancel: answering sink on port " << ports[Answering]
              << (answering ? " (in this process)" : " (external)") << ", silent on "
              << ports[Silent] << ", stalled on " << ports[Stalled] << ", connecting to "
              << ports[Connecting] << "\n";
    if (!unaccepting.connectsHang())
        std::cout << "cancel: note: connects to the full backlog completed anyway; the "
                     "'connecting' runs do not cover a hanging connect on this system\n";
    std::cout << std::flush;

    std::mt19937 engine(settings.seed);
    std::uniform_int_distribution<int> delays(0, longestDelayMicroseconds);
    std::array<std::vector<Sample>, CounterpartCount> samples;
    // The folder's destructor never runs if the watchdog has to end the process.
    Watchdog watchdog([&folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder.path(), ignored);
    });

    for (unsigned iteration = 0; iteration < settings.iterations; ++iteration) {
        const auto counterpart = static_cast<Counterpart>(iteration % CounterpartCount);
        const auto delay = std::chrono::microseconds(delays(engine));

        SingleFileListener listener(file.string());
        auto request =
            std::make_unique<CUploadRequest>(u"127.0.0.1", ports[counterpart], u"", options);
        request->SetCredentials("bench", "bench-password", "BENCH0001");
        const SinkServer* const sink = sinks[counterpart];
        const std::uint64_t completedBefore = sink ? sink->completedRequests() : 0;
        if (!request->Start(&listener)) {
            std::cerr << "lumivista-bench-cancel: the request refused to start\n";
            return 1;
        }
        std::this_thread::sleep_for(delay);

        // Where the worker is, as far as can be seen from outside, just before the cancel.
        std::string phase;
        if (listener.finished())
            phase = "after the answer";
        else if (sink && sink->completedRequests() != completedBefore)
            phase = "waiting for the answer";
        else if (listener.progressReports() > 0)
            phase = counterpart == Stalled ? "blocked writing the file" : "sending the file";
        else
            phase = counterpart == Connecting ? "connecting" : "before the file";

        watchdog.arm(std::chrono::seconds(10), "Cancel in iteration " + std::to_string(iteration) +
                                                   " (" + counterpartNames[counterpart] + ", " +
                                                   phase + ")");
        const auto cancelled = std::chrono::steady_clock::now();
        request->Cancel();
        const auto returned = std::chrono::steady_clock::now();
        watchdog.disarm();
        request.reset();

        samples[counterpart].push_back(
            {std::chrono::duration<double, std::milli>(returned - cancelled).count(), phase});
    }

    std::vector<double> all;
    std::cout << "\n"
              << "counterpart   runs   median ms    p95 ms    max ms   where the cancel landed\n";
    for (std::size_t counterpart = 0; counterpart < CounterpartCount; ++counterpart) {
        std::vector<double> values;
        std::map<std::string, unsigned> phases;
        for (const Sample& sample : samples[counterpart]) {
            values.push_back(sample.milliseconds);
            ++phases[sample.phase];
        }
        if (values.empty())
            continue;
        std::sort(values.begin(), values.end());
        all.insert(all.end(), values.begin(), values.end());
        std::string where;
        for (const auto& [phase, count] : phases)
            where += (where.empty() ? "" : ", ") + phase + " " + std::to_string(count);
        char line[160];
        std::snprintf(line, sizeof line, "%-12s %5zu %11.3f %9.3f %9.3f   ",
                      counterpartNames[counterpart], values.size(), percentile(values, 50),
                      percentile(values, 95), values.back());
        std::cout << line << where << "\n";
    }
    if (all.empty()) {
        std::cout << "cancel: no iterations\n";
        return 0;
    }
    std::sort(all.begin(), all.end());
    const double median = percentile(all, 50);
    const double p95 = percentile(all, 95);
    const double maximum = all.back();
    const bool met = maximum <= targetMilliseconds;
    char line[160];
    std::snprintf(line, sizeof line, "%-12s %5zu %11.3f %9.3f %9.3f\n", "all", all.size(), median,
                  p95, maximum);
    std::cout << line << "\n";
    std::cout << "cancel: maximum " << milliseconds(maximum)
              << " ms, target <= " << targetMilliseconds << " ms: " << (met ? "met" : "NOT met")
              << "\n";
    std::cout << "RESULT iterations=" << all.size() << " seed=" << settings.seed
              << " median_ms=" << milliseconds(median) << " p95_ms=" << milliseconds(p95)
              << " max_ms=" << milliseconds(maximum) << " target_met=" << (met ? "yes" : "no")
              << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        unsigned* target = nullptr;
        if (argument == "--iterations")
            target = &settings.iterations;
        else if (argument == "--seed")
            target = &settings.seed;
        else if (argument == "--size")
            target = &settings.sizeMebibytes;
        else if (argument == "--port")
            target = &settings.externalPort;
        if (!target || ++i == argc || !parseNumber(argv[i], *target))
            return usage();
    }
    if (settings.externalPort > 65535 || settings.sizeMebibytes == 0)
        return usage();

    try {
        return runBenchmark(settings);
    } catch (const std::exception& error) {
        std::cerr << "lumivista-bench-cancel: " << error.what() << "\n";
        return 1;
    }
}
