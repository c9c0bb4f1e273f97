#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// The protocol's reference server (ReferenceServer.js beside this file, @tus/server with
// @tus/file-store under node) in a process of its own, on a free loopback port behind a relay
// that cuts the connection carrying each of the client's byte numbers in `cutAt`, and drops
// the first answer after each of those in `answerCutAt`. It keeps its uploads in `store`, and ends
// when this object closes its standard input (or, past a bound, is killed), so that it never
// outlives the test.
class ReferenceServerProcess final {
public:
    ReferenceServerProcess(const std::filesystem::path& store,
                           const std::vector<std::uint64_t>& cutAt,
                           const std::vector<std::uint64_t>& answerCutAt = {});
    ~ReferenceServerProcess();
    ReferenceServerProcess(const ReferenceServerProcess&) = delete;
    ReferenceServerProcess& operator=(const ReferenceServerProcess&) = delete;

    // "127.0.0.1:<port>" once it takes requests; empty when it did not start.
    const std::string& address() const { return listening; }
    // Everything it wrote to its standard output so far.
    const std::string& output() const { return written; }

    // Reads its output until a line holds `wanted` or the bound passes; gives that line.
    std::optional<std::string>
    waitForLine(const std::string& wanted,
                std::chrono::milliseconds bound = std::chrono::seconds(60));
    // The uploads that got all their bytes, as far as its output tells, with the bytes the
    // client had sent in all by then (requests' heads included).
    struct Finished {
        std::string id;
        std::uint64_t bytesFromClient = 0;
    };
    std::vector<Finished> finished() const;

private:
    std::optional<std::string> lineWith(const std::string& wanted) const;

    pid_t process = -1;
    // The write end of its standard input, and the read end of its standard output.
    int inputPipe = -1;
    int outputPipe = -1;
    std::string written;
    std::string listening;
};
