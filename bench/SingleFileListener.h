#pragma once

#include "CUploadListener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

// A queue of exactly one file for an upload request, and a way to wait for its outcome.
// Progress reports only update a counter: the benchmarks measure the request, not a listener.
class SingleFileListener final : public CUploadListener {
public:
    explicit SingleFileListener(std::string path);

    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override;
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override;
    void NextFile(const std::string& currentPath, std::string& nextPath) override;

    // False when the bound passed first.
    bool waitForFinish(std::chrono::milliseconds bound);
    bool finished() const;
    std::int32_t status() const;
    std::u16string errorText() const;
    // The request took the file off the queue (it was published).
    bool taken() const;
    std::int32_t lastPercent() const { return percent.load(); }
    std::uint64_t progressReports() const { return reports.load(); }

private:
    const std::string path;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool handedOut = false;
    bool removed = false;
    bool done = false;
    std::int32_t finalStatus = -1;
    std::u16string finalText;
    std::atomic<std::int32_t> percent = 0;
    std::atomic<std::uint64_t> reports = 0;
};
