#pragma once

#include "CResumableUpload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// One large file published through the service's resumable uploads, for the publishing
// controller: asks the service what it offers first when that is not known yet (an exchange of
// its own, on a thread of this object's, since the interface thread never waits for the
// network), then hands the file to the upload, whose worker reports to the listener. After a
// Cancel it can delete the upload from the service, again on its own thread.
class ResumableSend final {
public:
    // How often a deletion is tried when the service is busy with the upload, and the wait
    // before the second try, doubling after.
    static constexpr int terminationAttempts = 4;
    static constexpr std::chrono::milliseconds firstTerminationWait{500};

    using Offer = CResumableUpload::Offer;
    // Told on this object's thread what the service offers, once it has been asked; when it
    // offers no resumable uploads, nothing more is sent and nothing else is told.
    using OfferHandler = std::function<void(const Offer&)>;

    // upload has its credentials; offer is what the service offered when known already.
    ResumableSend(std::unique_ptr<CResumableUpload> upload, std::string path,
                  std::optional<Offer> offer);
    // Cancels, and waits for every thread of its own.
    ~ResumableSend();
    ResumableSend(const ResumableSend&) = delete;
    ResumableSend& operator=(const ResumableSend&) = delete;

    // Sends the file, going on from the upload at resumeUrl (empty: a new one). False when the
    // thread cannot be made.
    bool Start(std::string resumeUrl, CResumableUploadListener* listener, OfferHandler offered);
    // Deletes the upload at url from the service, when it offers that (asked first when not
    // known), on this object's thread; after Cancel, or instead of Start.
    bool Terminate(std::string url);
    // Stops whatever runs and waits for it: no listener call comes after it.
    void Cancel();
    // Whether nothing of its own runs any more (a termination has ended).
    bool Done() const { return done; }

    const CResumableUpload& Upload() const { return *upload; }

private:
    // On the thread: what the service offers; nothing once cancelled.
    std::optional<Offer> Ask();

    std::unique_ptr<CResumableUpload> upload;
    std::string path;
    std::optional<Offer> offer;
    std::mutex mutex;
    bool cancelled = false; // guarded by mutex
    std::condition_variable wake;
    std::atomic<bool> done = false;
    std::thread thread;
};
