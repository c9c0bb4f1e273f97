// lumivista-bench-upload: how fast one upload request sends one file, and how much memory the
// process needs for it.
//
//     lumivista-bench-upload [--timeout SECONDS] [--tls AUTHORITY_FILE] FILE PORT
//
// Publishes FILE through CUploadRequest to the sink on 127.0.0.1:PORT (over TLS with --tls,
// trusting the authorities in AUTHORITY_FILE), exactly as the program
// would (4,096-byte pieces, one chunk each, a progress report per piece), and measures from
// Start to the listener's OnUploadFinished. The last line is "RESULT key=value ..." for scripts.
// Exits 1 when the upload could not be run or did not succeed (any status but 0), 2 on bad
// arguments, 3 when the request hung past the time-out even after being cancelled.

#include "CUploadRequest.h"
#include "ResourceUsage.h"
#include "SettingsStore.h"
#include "SingleFileListener.h"
#include "TemporaryFolder.h"
#include "Watchdog.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

namespace {

int usage() {
    std::cerr << "usage: lumivista-bench-upload [--timeout SECONDS] [--tls AUTHORITY_FILE] FILE "
                 "PORT\n";
    return 2;
}

bool parseNumber(std::string_view text, unsigned& number) {
    const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && rest == text.data() + text.size() && !text.empty();
}

int runUpload(const std::string& file, std::uint16_t port, std::chrono::seconds timeout,
              const std::string& authorityFile) {
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(file, sizeError);
    if (sizeError) {
        std::cerr << "lumivista-bench-upload: " << file << ": " << sizeError.message() << "\n";
        return 1;
    }

    // The privacy setting is read from this hive, never from the user's own. It is created
    // before the clock starts: the program's hive always exists by the time it uploads.
    const TemporaryFolder folder;
    RequestOptions options;
    options.hive = folder.path() / "config" / "registry.sqlite";
    options.connection.tls.enabled = !authorityFile.empty();
    options.connection.tls.authorityFile = authorityFile;
    SettingsStore(options.hive).save();

    SingleFileListener listener(file);
    CUploadRequest request(u"127.0.0.1", port, u"", options);
    request.SetCredentials("bench", "bench-password", "BENCH0001");

    const std::uint64_t residentBefore = peakResidentKibibytes();
    std::cout << "upload: " << file << ", " << size << " bytes, to 127.0.0.1:" << port << std::endl;

    const auto started = std::chrono::steady_clock::now();
    if (!request.Start(&listener)) {
        std::cerr << "lumivista-bench-upload: the request refused to start\n";
        return 1;
    }
    const bool finished = listener.waitForFinish(timeout);
    const auto ended = std::chrono::steady_clock::now();

    // The folder's destructor never runs if the watchdog has to end the process.
    Watchdog watchdog([&folder] {
        std::error_code ignored;
        std::filesystem::remove_all(folder.path(), ignored);
    });
    watchdog.arm(std::chrono::seconds(10), "Cancel after the upload");
    request.Cancel();
    watchdog.disarm();

    const std::uint64_t residentPeak = peakResidentKibibytes();
    if (!finished) {
        std::cerr << "lumivista-bench-upload: no answer within " << timeout.count() << " s (result "
                  << request.Result() << ")\n";
        return 1;
    }

    const double seconds = std::chrono::duration<double>(ended - started).count();
    const double mebibytesPerSecond = static_cast<double>(size) / (1024.0 * 1024.0) / seconds;
    const std::int32_t status = listener.status();
    char line[256];
    std::snprintf(line, sizeof line,
                  "upload: %.6f s, %.1f MiB/s, status %d, result %u, %llu progress reports",
                  seconds, mebibytesPerSecond, static_cast<int>(status),
                  static_cast<unsigned>(request.Result()),
                  static_cast<unsigned long long>(listener.progressReports()));
    std::cout << line << "\n";
    std::cout << "upload: peak RSS " << residentPeak << " KiB (" << residentBefore
              << " KiB before the upload started)\n";
    std::snprintf(line, sizeof line,
                  "RESULT bytes=%llu seconds=%.6f mib_per_s=%.1f status=%d peak_rss_kib=%llu "
                  "start_rss_kib=%llu",
                  static_cast<unsigned long long>(size), seconds, mebibytesPerSecond,
                  static_cast<int>(status), static_cast<unsigned long long>(residentPeak),
                  static_cast<unsigned long long>(residentBefore));
    std::cout << line << std::endl;

    if (status != 0 || !listener.taken()) {
        std::cerr << "lumivista-bench-upload: the upload did not succeed (status " << status
                  << ")\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    unsigned timeoutSeconds = 300;
    std::string file;
    std::string authorityFile;
    unsigned port = 0;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--timeout") {
            if (++i == argc || !parseNumber(argv[i], timeoutSeconds) || timeoutSeconds == 0)
                return usage();
        } else if (argument == "--tls") {
            if (++i == argc || *argv[i] == '\0')
                return usage();
            authorityFile = argv[i];
        } else if (positional == 0) {
            file = argument;
            ++positional;
        } else if (positional == 1) {
            if (!parseNumber(argument, port) || port == 0 || port > 65535)
                return usage();
            ++positional;
        } else {
            return usage();
        }
    }
    if (positional != 2)
        return usage();

    try {
        return runUpload(file, static_cast<std::uint16_t>(port),
                         std::chrono::seconds(timeoutSeconds), authorityFile);
    } catch (const std::exception& error) {
        std::cerr << "lumivista-bench-upload: " << error.what() << "\n";
        return 1;
    }
}
