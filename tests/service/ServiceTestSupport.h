#pragma once

#include "CUploadListener.h"
#include "MessageTarget.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Records what an upload request tells its owner, and hands out the files of a queue.
class RecordingListener final : public CUploadListener {
public:
    explicit RecordingListener(std::deque<std::string> queue = {});

    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override;
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override;
    void NextFile(const std::string& currentPath, std::string& nextPath) override;
    void OnFileNotSent(const std::string& path, const std::u16string& reason) override;

    // Called on the worker after each progress report is recorded.
    std::function<void(std::int32_t percent)> onProgress;

    bool waitForFinish(std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Every call in order: "next(<current>)", "progress(<name>,<percent>)",
    // "notsent(<path>,<reason>)", "finished(<status>,<text>)".
    std::vector<std::string> calls() const;
    std::vector<std::int32_t> percents() const;
    std::deque<std::string> queue() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> files;
    std::vector<std::string> log;
    std::vector<std::int32_t> progress;
    bool finished = false;
};

// A window that records the messages posted to it.
class RecordingTarget final : public MessageTarget {
public:
    struct Message {
        std::uint32_t number;
        std::intptr_t first;
        std::intptr_t second;
    };

    void post(std::uint32_t message, std::intptr_t first, std::intptr_t second) override;

    bool waitForMessage(std::chrono::milliseconds bound = std::chrono::seconds(5));
    std::vector<Message> messages() const;

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> posted;
};
