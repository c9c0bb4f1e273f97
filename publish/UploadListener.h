#pragma once

#include "CUploadListener.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

// The listener of an upload that publishes one file from the command line, in the main
// window's stead: it hands out that file once, draws a progress bar, and wakes the thread
// that waits for the end. The CUploadListener operations run on the request's worker; the
// others on the thread that owns the request.
class UploadListener final : public CUploadListener {
public:
    struct Outcome {
        std::int32_t status = -1;
        std::u16string errorText;
        // NextFile was called with the file: the request took it as published.
        bool taken = false;
        // The last progress reported, -1 for none: a file that could not be read to its end
        // goes out cut short, and the service may still answer 0 to that.
        std::int32_t lastPercent = -1;
        // After statusCode 2: whether the stored account was wiped; unset until the request
        // has tried.
        std::optional<bool> wiped;
    };

    // path: the file's full UTF-8 path, as the request is to open it. progress: where the
    // progress bar is drawn, or null for none.
    UploadListener(std::string path, std::ostream* progress);

    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override;
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override;
    void NextFile(const std::string& currentPath, std::string& nextPath) override;

    // The request's accountRejected handler: the wipe of the refused account is over.
    void OnAccountWiped(bool wiped);

    // Blocks until OnUploadFinished has been called. No time limit: the transport's own
    // time-outs end every exchange, and an upload that is not cancelled always reports.
    void waitUntilFinished();
    // After statusCode 2, blocks until the request has wiped the account or given up (within
    // its own bound, as long as it is not cancelled first).
    void waitUntilWiped();
    // Another try of the same file follows: waitUntilFinished waits for its end.
    void beginAnotherTry();
    // Ends the progress bar's line, if one was drawn. Only once the request's worker has
    // ended, so that no progress can follow.
    void endProgressLine();
    Outcome outcome() const;

    static constexpr int progressBarWidth = 10;

private:
    mutable std::mutex lock;
    std::condition_variable finishedChanged;
    const std::string path;
    std::ostream* const progress = nullptr;
    bool handedOut = false;
    bool finished = false;
    int drawnPercent = -1; // -1: no bar drawn yet
    Outcome result;
};
