#include "ResumableSend.h"

#include <system_error>
#include <utility>

ResumableSend::ResumableSend(std::unique_ptr<CResumableUpload> upload, std::string path,
                             std::optional<Offer> offer)
    : upload(std::move(upload)), path(std::move(path)), offer(std::move(offer)) {}

ResumableSend::~ResumableSend() {
    Cancel();
}

std::optional<ResumableSend::Offer> ResumableSend::Ask() {
    {
        std::lock_guard guard(mutex);
        if (cancelled)
            return std::nullopt;
    }
    Offer found = offer ? *offer : upload->Probe();
    std::lock_guard guard(mutex);
    if (cancelled)
        return std::nullopt;
    offer = found;
    return found;
}

bool ResumableSend::Start(std::string resumeUrl, CResumableUploadListener* listener,
                          OfferHandler offered) {
    if (thread.joinable())
        return false;
    try {
        thread = std::thread([this, resumeUrl = std::move(resumeUrl), listener,
                              offered = std::move(offered)]() mutable {
            const std::optional<Offer> found = Ask();
            if (!found)
                return;
            offered(*found);
            if (!found->offered)
                return;
            upload->SetFile(path, *found);
            upload->SetResume(std::move(resumeUrl));
            // Started under the lock, so that a Cancel either comes before (and nothing
            // starts) or stops the upload's worker.
            std::lock_guard guard(mutex);
            if (!cancelled && !upload->Start(listener)) {
                // Told as a failed try: the picture waits for its next one.
                listener->OnUploadFinished(-1, {});
            }
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool ResumableSend::Terminate(std::string url) {
    if (thread.joinable())
        thread.join();
    {
        std::lock_guard guard(mutex);
        cancelled = false;
    }
    done = false;
    try {
        thread = std::thread([this, url = std::move(url)] {
            if (const std::optional<Offer> found = Ask(); found && found->termination) {
                upload->SetFile(path, *found);
                // The piece cut off a moment ago may still be arriving at the service, which
                // then answers 409: asked again a little later, a few times.
                std::chrono::milliseconds wait = firstTerminationWait;
                for (int attempt = 1; !upload->Terminate(url) && attempt < terminationAttempts;
                     ++attempt, wait *= 2) {
                    if (upload->Result() == 0 && upload->HttpStatus() != 409)
                        break;
                    std::unique_lock guard(mutex);
                    if (wake.wait_for(guard, wait, [this] { return cancelled; }))
                        break;
                }
            }
            done = true;
        });
    } catch (const std::system_error&) {
        done = true;
        return false;
    }
    return true;
}

void ResumableSend::Cancel() {
    {
        std::lock_guard guard(mutex);
        cancelled = true;
    }
    wake.notify_all();
    // Interrupts the question, a termination, or the upload's worker, whichever runs.
    upload->Cancel();
    if (thread.joinable())
        thread.join();
    // The thread may have started the upload just before it saw the cancel.
    upload->Cancel();
}
