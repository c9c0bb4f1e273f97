#pragma once

#include "MessageBoxes.h"
#include "PublishingTimer.h"
#include "PublishingWindow.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// Shows a QString as text in a failed expectation.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

// The main window as the controller sees it: a status list, two status lines, the ask window
// and whether the window is active, all recorded.
class FakePublishingWindow final : public PublishingWindow {
public:
    ListKey addListEntry(const SharedPath& path) override;
    std::vector<ListKey> addListEntries(std::vector<SharedPath> paths) override {
        ++batches;
        return PublishingWindow::addListEntries(std::move(paths));
    }
    void removeListEntry(ListKey key) override;
    void showPublishingState(const PublishingState& state) override { states.push_back(state); }
    void setListEntryState(ListKey key, const PictureState& state) override;
    void markPublished(ListKey key, std::chrono::system_clock::time_point when) override;
    void showPublishedBefore(
        const std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>>& shown)
        override {
        publishedBefore.insert(publishedBefore.begin(), shown.begin(), shown.end());
    }
    void setStatusText(const QString& text) override { statusTexts.push_back(text); }
    void setProgressText(const QString& text) override { progressTexts.push_back(text); }
    void showNotice(const QString& text) override { notices.push_back(text); }
    void notifyCertificateChanged(const QString& text) override {
        certificateNotices.push_back(text);
    }
    void askToPublish(const std::u16string& path) override { asked.push_back(path); }
    bool isActive() const override { return active; }
    QWidget* messageBoxParent() override { return nullptr; }

    // The paths of the entries the list shows, in the order they were added.
    std::vector<std::u16string> listed() const;
    // What the entry of a listed picture says of it; Queued when nothing was said.
    PictureState entryState(const std::u16string& path) const;
    QString status() const { return statusTexts.empty() ? QString() : statusTexts.back(); }
    QString progress() const { return progressTexts.empty() ? QString() : progressTexts.back(); }

    bool active = false;
    bool refuseEntries = false;
    int batches = 0; // the calls that added several entries at once
    std::vector<QString> statusTexts;
    std::vector<QString> progressTexts;
    std::vector<std::u16string> asked;
    std::vector<QString> notices;
    std::vector<QString> certificateNotices;
    std::vector<std::u16string> removed; // the paths of the entries removed, in order
    std::vector<PublishingState> states; // every publishing state shown, in order
    // The pictures marked published, in order, with when.
    std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>> published;
    // The pictures published before the start, oldest first, with when.
    std::vector<std::pair<std::u16string, std::chrono::system_clock::time_point>> publishedBefore;

private:
    std::map<std::uintptr_t, std::u16string> entries;
    std::map<std::uintptr_t, PictureState> entryStates;
    std::uintptr_t lastKey = 0;
};

// A clock the test moves on by hand, and the timers that run by it: a timer fires, on the
// test's thread, only when advance passes its deadline.
class ManualClock final {
public:
    ManualClock() = default;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    PublishingTimerFactory factory();

    // Moves the clock on, firing the timers that fall due in the order of their deadlines.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const { return current; }
    // How long until the next timer fires; nothing when none runs.
    std::optional<std::chrono::milliseconds> untilNext() const;

private:
    class Timer;
    friend class Timer;

    std::chrono::milliseconds current{0};
    std::vector<Timer*> timers;
};

// Answers every message box, keeping what the user would have read.
class MessageBoxRecorder final {
public:
    std::vector<QString> shown;

private:
    MessageBoxOverride answer{
        [this](QWidget*, const QString& text, MessageIcon) { shown.push_back(text); }};
};

// A moment of the kernel's own clock, in milliseconds since the epoch, after the birth of every
// file made so far and at or before that of every file made from now on: files take their birth
// times from that clock, which may lag the wall clock a little. Waits, by writing a probe in
// scratch again and again, for that clock to pass a millisecond; it never sleeps.
std::int64_t PointAfterEverythingSoFar(const std::filesystem::path& scratch);
// Milliseconds since the epoch as a wall-clock reading.
inline timespec WallTime(std::int64_t milliseconds) {
    return {static_cast<time_t>(milliseconds / 1000),
            static_cast<long>(milliseconds % 1000 * 1'000'000)};
}
