/*
 * Records, under one mutex, what the request's worker reports (the end, the progress, the account
 * wipe), while the owning thread blocks on one condition variable until the end or the wipe result
 * is in. NextFile hands the path out once. beginAnotherTry clears the end between tries of the
 * same file.
 */
#include "UploadListener.h"

#include "TextConversion.h"

#include <algorithm>

UploadListener::UploadListener(std::string path, std::ostream* progress)
    : path(std::move(path)), progress(progress) {}

void UploadListener::OnUploadFinished(std::int32_t status, const std::u16string& errorText) {
    {
        const std::lock_guard guard(lock);
        result.status = status;
        result.errorText = errorText;
        finished = true;
    }
    // notify_all because waitUntilFinished and waitUntilWiped share this condition variable.
    finishedChanged.notify_all();
}

void UploadListener::OnUploadProgress(const std::string& fileName, std::int32_t percent) {
    const std::lock_guard guard(lock);
    result.lastPercent = percent;
    if (!progress)
        return;
    const int shown = std::clamp(percent, 0, 100);
    // A piece is 4 KiB: redrawing for every one would flood a slow terminal.
    if (shown == drawnPercent)
        return;
    // With a width of 10, 57% gives 570 / 100 = 5 filled cells and 5 blank ones.
    const int filled = shown * progressBarWidth / 100;
    *progress << '\r' << TerminalSafeText(fileName) << " ["
              << std::string(static_cast<std::size_t>(filled), '#')
              << std::string(static_cast<std::size_t>(progressBarWidth - filled), ' ') << "] "
              << shown << '%' << std::flush;
    drawnPercent = shown;
}

void UploadListener::NextFile(const std::string& currentPath, std::string& nextPath) {
    const std::lock_guard guard(lock);
    // Only a current path equal to this file marks it taken; the first call passes an empty one.
    if (!currentPath.empty() && currentPath == path)
        result.taken = true;
    // The file goes out once; asked again, there is nothing more to send.
    nextPath = handedOut ? std::string() : path;
    handedOut = true;
}

void UploadListener::waitUntilFinished() {
    std::unique_lock guard(lock);
    finishedChanged.wait(guard, [this] { return finished; });
}

void UploadListener::OnAccountWiped(bool wiped) {
    {
        const std::lock_guard guard(lock);
        result.wiped = wiped;
    }
    finishedChanged.notify_all();
}

void UploadListener::waitUntilWiped() {
    std::unique_lock guard(lock);
    finishedChanged.wait(guard, [this] { return result.wiped.has_value(); });
}

void UploadListener::beginAnotherTry() {
    const std::lock_guard guard(lock);
    finished = false;
    // lastPercent, taken and wiped are kept across tries.
    result.status = -1;
    result.errorText.clear();
}

void UploadListener::endProgressLine() {
    const std::lock_guard guard(lock);
    if (progress && drawnPercent >= 0)
        *progress << '\n' << std::flush;
    // Reset so that a later bar draws even at the percent last shown.
    drawnPercent = -1;
}

UploadListener::Outcome UploadListener::outcome() const {
    const std::lock_guard guard(lock);
    return result;
}
