#include "CPictureWatcher.h"

#include "FileChangeNotifier.h"
#include "ProgramEvent.h"
#include "ProgramMessages.h"
#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"
#include "WatcherClock.h"

#include <QEvent>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr int settleTimerId = 1;
constexpr int closeTimerId = 2;
constexpr int restartTimerId = 3;
constexpr int refreshTimerId = 4;
constexpr std::uint32_t settleMilliseconds = 1000;
// A video is looked at again this often until its writer closes it, as the platform's
// original wait did; a file whose second was up while it was still written, every second.
constexpr std::uint32_t videoRetryMilliseconds = 2000;
constexpr std::uint32_t settledRetryMilliseconds = 1000;
// A file's birth time comes from a clock of the kernel's that may lag the wall clock: a point
// kept is this much earlier than the time it stands for.
constexpr std::int64_t pointMarginMs = 1000;
// The birth time of a file found by the scan from the point kept, which is not known here.
constexpr std::int64_t bornBeforePoint = std::numeric_limits<std::int64_t>::min();
// The interface thread gives the event loop a turn after about this long taking in a scan's
// finds or reporting settled files: a catch-up finds thousands at once.
constexpr std::chrono::microseconds sliceBudget{10'000};

char16_t lowerAscii(char16_t unit) {
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
}

// The kind of a file goes by the last three characters of its path alone, without regard to
// letter case: no dot is needed, and nothing else in the name is looked at.
bool EndsWith(const std::u16string& path, std::u16string_view ending) {
    if (path.size() < 3)
        return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (lowerAscii(path[path.size() - 3 + i]) != ending[i])
            return false;
    }
    return true;
}

bool IsPicture(const std::u16string& path) {
    return EndsWith(path, u"jpg");
}

bool IsVideo(const std::u16string& path) {
    return EndsWith(path, u"3gp") || EndsWith(path, u"mp4") || EndsWith(path, u"avi");
}

// The path as UTF-16, or nothing when the bytes are not valid UTF-8: the replacement character
// would make a path that names some other file, or none.
std::optional<std::u16string> WidePath(const std::string& path) {
    std::u16string wide = Utf8ToWide(path);
    if (path.empty() || WideToUtf8(wide) != path)
        return std::nullopt;
    return wide;
}

// path itself, or a path below it.
bool IsAtOrBelow(const std::u16string& path, const std::u16string& place) {
    return path.starts_with(place) && (path.size() == place.size() || path[place.size()] == u'/');
}

// Why a watch could not start, as the user can act on it.
QString StartFailureReason(int error) {
    switch (error) {
    case EMFILE:
        return QString::fromStdU16String(LoadResString(IDS_WATCHER_NO_INSTANCES));
    case ENOSPC:
        return QString::fromStdU16String(LoadResString(IDS_WATCHER_NO_WATCHES));
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

// Receives the file-change records, as the platform's notification window did.
class CPictureWatcher::HiddenWindow final : public QObject {
public:
    explicit HiddenWindow(CPictureWatcher* watcher) : watcher(watcher) {
        setObjectName(QStringLiteral("ImageSetWndProc"));
    }

protected:
    bool event(QEvent* event) override {
        auto* message = dynamic_cast<ProgramEvent*>(event);
        if (message == nullptr || message->message() != MSG_FILE_CHANGE)
            return QObject::event(event);
        if (const auto* record = reinterpret_cast<const FileChange*>(message->second()))
            watcher->OnFileChange(*record);
        return true;
    }

private:
    CPictureWatcher* watcher;
};

CPictureWatcher::CPictureWatcher(PictureWatcherOptions options)
    : options(std::move(options)),
      ownedClock(this->options.clock == nullptr ? WatcherClock::system() : nullptr),
      clock(this->options.clock != nullptr ? *this->options.clock : *ownedClock),
      hiddenWindow(std::make_unique<HiddenWindow>(this)), inbox(std::make_shared<ScanInbox>()) {
    inbox->target = hiddenWindow.get();
    clock.setTimerHandler([this](int id) { OnTimer(id); });
    notifier = std::make_unique<FileChangeNotifier>(hiddenWindow.get(), this->options.tree);
    notifier->setWatchLimitHandler(
        [this](std::size_t unwatchedFolders) { OnWatchLimit(unwatchedFolders); });
    notifier->setScanDoneHandler([this] { OnWatchComplete(); });
}

CPictureWatcher::~CPictureWatcher() {
    StopWatching();
    clock.setTimerHandler({});
    // A scan still running finds no window to post to from now on.
    std::lock_guard guard(inbox->mutex);
    inbox->target = nullptr;
    inbox->parts.clear();
}

bool CPictureWatcher::IsWatchedName(std::string_view name) {
    if (name.size() < 3)
        return false;
    std::u16string ending;
    for (const char byte : name.substr(name.size() - 3))
        ending.push_back(static_cast<unsigned char>(byte));
    return IsPicture(ending) || IsVideo(ending);
}

void CPictureWatcher::SetCatchUp(PictureCatchUp link) {
    catchUp = std::move(link);
}

void CPictureWatcher::CatchUpFirst() {
    if (!catchUp.scan)
        return;
    catchingUp = true;
    const unsigned current = session;
    Scan(std::nullopt, [this, current] {
        if (session != current)
            return;
        catchingUp = false;
        RecordPoint();
    });
}

void CPictureWatcher::MovePointToNow() {
    if (catchUp.recordPoint)
        catchUp.recordPoint(WallMs());
}

std::int64_t CPictureWatcher::WallMs() const {
    timespec now{};
    if (options.tree.wallClock)
        now = options.tree.wallClock();
    else
        ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void CPictureWatcher::RecordPoint() {
    // Only a complete watch counts: while folders wait to be watched (after a start or an
    // overflow), or while the limit leaves some unwatched, pictures may go unseen.
    if (!catchUp.recordPoint || !IsRunning() || IsSettingUp() || !completeMs || catchingUp)
        return;
    const std::int64_t now = WallMs();
    std::int64_t point = 0;
    if (limitMet) {
        if (!limitCoveredMs)
            return;
        point = *limitCoveredMs;
    } else {
        // Events still unread may end in an overflow, whose scan starts from completeMs: it may
        // not pass what they would tell. The next refresh tries again.
        if (notifier->hasUnreadEvents())
            return;
        completeMs = now;
        // Never before the start: what was born earlier was the start's catch-up's to find.
        point = std::max(startedMs, now - pointMarginMs);
    }
    // The files seen and not reported yet are found again after a stop or a crash.
    for (const WatchEntry& entry : entries)
        point = std::min(point, entry.bornByMs);
    for (const UnclosedFile& file : unclosed)
        point = std::min(point, file.bornByMs);
    // One the start's catch-up found is waiting: the point kept stays as it is.
    if (point != bornBeforePoint)
        catchUp.recordPoint(point);
}

std::int64_t CPictureWatcher::BornByMs() const {
    return foundSinceMs ? *foundSinceMs : WallMs() - pointMarginMs;
}

void CPictureWatcher::OnWatchComplete() {
    // After an overflow, the kernel dropped events since the watch was last known complete;
    // after a start, the folders were watched one after another since it, and after a start
    // that had to be tried again, nothing was watched since the first try.
    std::optional<std::int64_t> since = completeMs ? completeMs : unseenSinceMs;
    unseenSinceMs.reset();
    completeMs = WallMs();
    if (!refreshTimerRunning) {
        clock.startTimer(refreshTimerId, refreshMilliseconds);
        refreshTimerRunning = true;
    }
    if (!since) {
        RecordPoint();
        return;
    }
    // What was born meanwhile is looked for, as after a stop. The point moves on only once
    // the scan has ended.
    const unsigned current = session;
    completeMs.reset();
    Scan(since, [this, current, now = WallMs()] {
        if (session != current)
            return;
        completeMs = now;
        RecordPoint();
    });
}

void CPictureWatcher::OnRefreshTimer() {
    if (!IsRunning() || IsSettingUp())
        return;
    if (!limitMet) {
        RecordPoint();
        return;
    }
    if (limitScanRunning)
        return;
    // The folders the limit left unwatched are looked through, from where the last look began.
    limitScanRunning = true;
    const unsigned current = session;
    const std::int64_t begun = WallMs();
    Scan(limitCoveredMs.value_or(startedMs), [this, current, begun] {
        if (session != current)
            return;
        limitScanRunning = false;
        limitCoveredMs = begun;
        RecordPoint();
    });
}

void CPictureWatcher::Scan(std::optional<std::int64_t> sinceMs, std::function<void()> done) {
    // Without a time, the scan looks from the point kept, which is before any other time.
    const std::int64_t foundSince = sinceMs.value_or(bornBeforePoint);
    if (!catchUp.scan) {
        if (done)
            done();
        return;
    }
    const unsigned current = session;
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    catchUp.scan(
        watchedFolder, sinceMs, WallMs(), &IsWatchedName,
        [this, current, finished, foundSince, inbox = inbox](std::vector<std::string> paths,
                                                             bool last) {
            // On the scan's thread: the finds are handled on this one.
            std::lock_guard guard(inbox->mutex);
            if (inbox->target == nullptr)
                return;
            inbox->parts.push_back({current, std::move(paths), foundSince, last, finished});
            if (std::exchange(inbox->takePosted, true))
                return;
            QMetaObject::invokeMethod(
                inbox->target, [this] { TakeFound(); }, Qt::QueuedConnection);
        });
}

void CPictureWatcher::TakeFound() {
    const auto deadline = std::chrono::steady_clock::now() + sliceBudget;
    for (;;) {
        FoundPart part;
        {
            std::lock_guard guard(inbox->mutex);
            if (inbox->parts.empty()) {
                inbox->takePosted = false;
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // Posted now, it runs after what is waiting already: the window is drawn and
                // answers meanwhile.
                QMetaObject::invokeMethod(
                    hiddenWindow.get(), [this] { TakeFound(); }, Qt::QueuedConnection);
                return;
            }
            part = std::move(inbox->parts.front());
            inbox->parts.pop_front();
        }
        // A scan of a watch stopped or started again since has nothing to say.
        if (part.session != session)
            continue;
        OnFound(part.paths, part.sinceMs);
        if (part.last && part.session == session && *part.done)
            (*part.done)();
    }
}

void CPictureWatcher::Hold(const std::u16string& path) {
    ++waitingPaths[path];
}

void CPictureWatcher::Release(const std::u16string& path) {
    const auto held = waitingPaths.find(path);
    if (held != waitingPaths.end() && --held->second == 0)
        waitingPaths.erase(held);
}

void CPictureWatcher::OnFound(const std::vector<std::string>& paths, std::int64_t sinceMs) {
    // Each as if it had just been created: it settles, and waits for its writer, as new ones do.
    foundSinceMs = sinceMs;
    struct FoundEnd {
        std::optional<std::int64_t>& since;
        ~FoundEnd() { since.reset(); }
    } foundEnd{foundSinceMs};
    for (const std::string& bytes : paths) {
        const std::optional<std::u16string> path = WidePath(bytes);
        if (!path || IsWaiting(*path))
            continue;
        if (IsPicture(*path))
            AddPicture(*path, nullptr);
        else if (IsVideo(*path))
            WaitUntilClosed(*path);
    }
}

bool CPictureWatcher::StartWatching(QObject* window, std::uint32_t message,
                                    const std::u16string& folder, bool catchUpFirst) {
    if (!hiddenWindow || window == nullptr)
        return false;
    // A folder that UTF-8 cannot carry exactly would be some other folder.
    const std::string folderBytes = WideToUtf8(folder);
    struct stat info {};
    if (folder.empty() || Utf8ToWide(folderBytes) != folder ||
        stat(folderBytes.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;

    targetWindow = window;
    targetMessage = message;
    ++session;
    if (settleTimer != 0) {
        clock.stopTimer(settleTimerId);
        settleTimer = 0;
    }
    entries.clear();
    unclosed.clear();
    waitingPaths.clear();
    clock.stopTimer(closeTimerId);
    closeTimerRunning = false;
    watchedFolder = folderBytes;
    limitMet = false;
    limitScanRunning = false;
    limitCoveredMs.reset();
    completeMs.reset();
    catchingUp = false;
    startedMs = WallMs();
    // A file made while the folders are being watched may be in one that the start's catch-up
    // had read already and whose watch came later: once every folder is watched, what was born
    // since the start is looked for, as after a start that had to be tried again.
    unseenSinceMs = startedMs;
    // Asked for before the watch starts, so that no point is kept before it has been read.
    if (catchUpFirst)
        CatchUpFirst();

    // Refused, the target stays set and the watch is tried again later; the user is told why
    // nothing is noticed meanwhile.
    StartNotifier();
    return true;
}

bool CPictureWatcher::StartNotifier() {
    // With a catch-up, what was born while events were lost is found by birth time, which a
    // rename or a change of rights leaves as it was.
    notifier->setReportAfterOverflow(!catchUp.scan);
    if (notifier->start(watchedFolder)) {
        if (restartTimerRunning)
            clock.stopTimer(restartTimerId);
        restartTimerRunning = false;
        return true;
    }
    if (!restartTimerRunning) {
        clock.startTimer(restartTimerId, restartMilliseconds);
        restartTimerRunning = true;
    }
    if (!startFailureShown) {
        startFailureShown = true;
        ShowProblem(QString::fromStdU16String(LoadResString(IDS_WATCHER_NOT_STARTED))
                        .arg(QString::fromStdString(watchedFolder),
                             StartFailureReason(notifier->startError())));
    }
    return false;
}

void CPictureWatcher::OnRestartTimer() {
    if (IsWatching() && !notifier->isRunning()) {
        // What was born while the watch could not start is looked for once it is complete.
        unseenSinceMs = startedMs;
        StartNotifier();
    }
}

bool CPictureWatcher::IsRunning() const {
    return notifier->isRunning();
}

bool CPictureWatcher::StopWatching() {
    // A clean stop: watching reached this far.
    if (IsWatching())
        RecordPoint();
    ++session;
    if (settleTimer != 0) {
        clock.stopTimer(settleTimerId);
        settleTimer = 0;
    }
    clock.stopTimer(closeTimerId);
    closeTimerRunning = false;
    clock.stopTimer(restartTimerId);
    restartTimerRunning = false;
    clock.stopTimer(refreshTimerId);
    refreshTimerRunning = false;
    completeMs.reset();
    entries.clear();
    unclosed.clear();
    waitingPaths.clear();
    targetWindow = nullptr;
    targetMessage = 0;
    notifier->stop();
    return true;
}

std::vector<std::u16string> CPictureWatcher::WaitingPaths() const {
    std::vector<std::u16string> paths;
    for (const WatchEntry& entry : entries)
        paths.push_back(entry.path);
    for (const UnclosedFile& file : unclosed)
        paths.push_back(file.path);
    return paths;
}

bool CPictureWatcher::IsSettingUp() const {
    return notifier->isSettingUp();
}

void CPictureWatcher::OnFileChange(const FileChange& record) {
    if (!IsWatching())
        return;
    const std::optional<std::u16string> path = WidePath(record.path);
    if (!path)
        return;
    switch (record.event) {
    case FileChangeEvent::Rename: {
        const std::optional<std::u16string> old = WidePath(record.oldPath);
        // A file still settling keeps its place under its new name.
        const bool followed = old && FollowMove(*old, *path);
        if (old && !Tell(MSG_PATH_MOVED, &*old, *path))
            return;
        if (followed)
            break;
        // The old name only decides by its ending, so a lossy conversion is good enough.
        const std::u16string lossy = Utf8ToWide(record.oldPath);
        if (IsPicture(*path))
            AddPicture(*path, &lossy);
        else if (IsVideo(*path))
            AddEntry(*path);
        break;
    }
    case FileChangeEvent::Create:
        if (IsPicture(*path))
            AddPicture(*path, nullptr);
        else if (IsVideo(*path))
            WaitUntilClosed(*path);
        break;
    case FileChangeEvent::Delete:
        Forget(*path);
        Tell(MSG_PATH_GONE, nullptr, *path);
        break;
    case FileChangeEvent::Written:
        if (IsPicture(*path) || IsVideo(*path))
            Tell(MSG_PICTURE_WRITTEN, nullptr, *path);
        break;
    case FileChangeEvent::FolderRename:
        if (const std::optional<std::u16string> old = WidePath(record.oldPath)) {
            FollowMove(*old, *path);
            Tell(MSG_PATH_MOVED, &*old, *path);
        }
        break;
    case FileChangeEvent::FolderGone:
        ForgetBelow(*path);
        Tell(MSG_PATH_GONE, nullptr, *path);
        break;
    }
}

bool CPictureWatcher::FollowMove(const std::u16string& old, const std::u16string& moved) {
    bool found = false;
    const auto follow = [&](std::u16string& path) {
        if (!IsAtOrBelow(path, old))
            return true;
        found = true;
        Release(path);
        path = moved + path.substr(old.size());
        // Renamed to a name that is neither a picture nor a video, it is not one any more.
        if (!IsPicture(path) && !IsVideo(path))
            return false;
        Hold(path);
        return true;
    };
    std::erase_if(entries, [&](WatchEntry& entry) { return !follow(entry.path); });
    std::erase_if(unclosed, [&](UnclosedFile& file) { return !follow(file.path); });
    return found;
}

void CPictureWatcher::ForgetBelow(const std::u16string& folder) {
    const auto below = [&](const std::u16string& path) {
        if (!IsAtOrBelow(path, folder))
            return false;
        Release(path);
        return true;
    };
    std::erase_if(entries, [&](const WatchEntry& entry) { return below(entry.path); });
    std::erase_if(unclosed, [&](const UnclosedFile& file) { return below(file.path); });
}

bool CPictureWatcher::Tell(std::uint32_t message, const std::u16string* first,
                           const std::u16string& second) {
    // Copies: the handler may stop the watcher, which frees what the paths came from.
    const std::u16string firstPath = first != nullptr ? *first : std::u16string();
    const std::u16string secondPath = second;
    const unsigned current = session;
    if (QObject* window = targetWindow.data())
        sendProgramMessage(window, message,
                           first != nullptr ? reinterpret_cast<std::intptr_t>(firstPath.c_str())
                                            : 0,
                           reinterpret_cast<std::intptr_t>(secondPath.c_str()));
    return session == current;
}

void CPictureWatcher::AddPicture(const std::u16string& path, const std::u16string* old) {
    // A picture whose old name was a picture name already is not new.
    if (old != nullptr && IsPicture(*old))
        return;
    AddEntry(path);
}

void CPictureWatcher::AddEntry(const std::u16string& path, std::optional<FileSample> sample,
                               std::optional<std::int64_t> bornByMs) {
    if (!sample)
        sample = sampleFile(WideToUtf8(path));
    entries.push_back(
        {path, clock.tickCount(), sample, nextSerial++, bornByMs.value_or(BornByMs())});
    Hold(path);
    if (settleTimer == 0) {
        clock.startTimer(settleTimerId, settleMilliseconds);
        settleTimer = settleTimerId;
    }
}

void CPictureWatcher::WaitUntilClosed(const std::u16string& path) {
    // The wait never blocks the interface thread: a video still being written is looked at
    // again later, and queued once its writer has closed it; one that is gone is given up.
    std::optional<FileSample> sample;
    switch (Probe(path, sample)) {
    case FileCompleteness::Closed:
        AddEntry(path, sample);
        break;
    case FileCompleteness::Writing:
        WaitForWriter(path, false, videoRetryMilliseconds, sample);
        break;
    case FileCompleteness::Gone:
        break;
    }
}

void CPictureWatcher::Forget(const std::u16string& path) {
    // Most files deleted were never waiting here.
    if (!IsWaiting(path))
        return;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&path](const WatchEntry& e) { return e.path == path; });
    if (entry == entries.end())
        return;
    Release(entry->path);
    entries.erase(entry);
}

void CPictureWatcher::WaitForWriter(const std::u16string& path, bool settled, std::uint32_t retry,
                                    std::optional<FileSample> sample,
                                    std::optional<std::int64_t> bornByMs) {
    unclosed.push_back(
        {path, settled, clock.tickCount() + retry, sample, bornByMs.value_or(BornByMs())});
    Hold(path);
    if (!closeTimerRunning) {
        clock.startTimer(closeTimerId, settledRetryMilliseconds);
        closeTimerRunning = true;
    }
}

FileCompleteness CPictureWatcher::Probe(const std::u16string& path,
                                        std::optional<FileSample>& sample) const {
    return probeCompleteness(WideToUtf8(path), sample, options.leasesAllowed);
}

bool CPictureWatcher::Report(const std::u16string& path) {
    // A copy: the handler may stop the watcher, which frees the entry the path came from.
    const std::u16string reported = path;
    const unsigned current = session;
    if (QObject* window = targetWindow.data())
        sendProgramMessage(window, targetMessage, 0,
                           reinterpret_cast<std::intptr_t>(reported.c_str()));
    return session == current;
}

void CPictureWatcher::OnTimer(int id) {
    if (id == closeTimerId)
        OnCloseTimer();
    else if (id == restartTimerId)
        OnRestartTimer();
    else if (id == refreshTimerId)
        OnRefreshTimer();
    else
        OnSettleTimer(static_cast<std::uint32_t>(id));
}

bool CPictureWatcher::OnSettleTimer(std::uint32_t id) {
    if (id != settleTimerId)
        return false;
    if (entries.empty()) {
        clock.stopTimer(settleTimerId);
        settleTimer = 0;
        return true;
    }
    // A handler that runs a nested event loop (a modal dialog) lets the timer fire again while
    // the entry being reported is still in the list; that tick has nothing to do.
    if (settling)
        return true;
    settling = true;
    struct SettlingEnd {
        bool& flag;
        ~SettlingEnd() { flag = false; }
    } settlingEnd{settling};

    const std::uint32_t now = clock.tickCount();
    const auto deadline = std::chrono::steady_clock::now() + sliceBudget;
    bool dueLeft = false;
    while (!entries.empty() && now - entries.front().tick >= settleMilliseconds) {
        if (std::chrono::steady_clock::now() >= deadline) {
            dueLeft = true;
            break;
        }
        WatchEntry& entry = entries.front();
        const std::uint64_t serial = entry.serial;
        switch (Probe(entry.path, entry.sample)) {
        case FileCompleteness::Closed:
            // The entry stays in the list while its handler runs.
            if (!Report(entry.path))
                return true;
            break;
        case FileCompleteness::Writing:
            // Reported once its writer closes it, rather than half-written now.
            WaitForWriter(entry.path, true, settledRetryMilliseconds, entry.sample, entry.bornByMs);
            break;
        case FileCompleteness::Gone:
            break;
        }
        // A handler running a nested event loop may have let Forget take the entry already.
        const auto reported =
            std::find_if(entries.begin(), entries.end(),
                         [serial](const WatchEntry& e) { return e.serial == serial; });
        if (reported != entries.end()) {
            Release(reported->path);
            entries.erase(reported);
        }
    }
    clock.stopTimer(settleTimerId);
    settleTimer = 0;
    if (!entries.empty()) {
        // Those due and not reported yet (a catch-up's finds settle together) go at the next
        // turn of the event loop, once the window has been drawn.
        clock.startTimer(settleTimerId,
                         dueLeft ? 0 : settleMilliseconds - (now - entries.front().tick));
        settleTimer = settleTimerId;
    }
    return true;
}

void CPictureWatcher::OnCloseTimer() {
    const std::uint32_t now = clock.tickCount();
    for (;;) {
        const auto due =
            std::find_if(unclosed.begin(), unclosed.end(), [now](const UnclosedFile& file) {
                return static_cast<std::int32_t>(now - file.nextCheck) >= 0;
            });
        if (due == unclosed.end())
            break;
        const FileCompleteness state = Probe(due->path, due->sample);
        if (state == FileCompleteness::Writing) {
            due->nextCheck =
                now + (due->settled ? settledRetryMilliseconds : videoRetryMilliseconds);
            continue;
        }
        const UnclosedFile file = std::move(*due);
        unclosed.erase(due);
        Release(file.path);
        if (state == FileCompleteness::Gone)
            continue;
        if (!file.settled)
            AddEntry(file.path, file.sample, file.bornByMs);
        else if (!Report(file.path))
            return;
    }
    if (unclosed.empty() && closeTimerRunning) {
        clock.stopTimer(closeTimerId);
        closeTimerRunning = false;
    }
}

void CPictureWatcher::OnWatchLimit(std::size_t unwatchedFolders) {
    limitMet = true;
    if (watchLimitShown)
        return;
    watchLimitShown = true;
    ShowProblem(QString::fromStdU16String(LoadResString(IDS_WATCH_LIMIT)).arg(unwatchedFolders));
}

void CPictureWatcher::ShowProblem(const QString& text) {
    // Told from the event loop, not from inside the delivery of file changes or a start: the
    // window may show a message box, whose own loop must not deliver later changes ahead of
    // earlier ones.
    QMetaObject::invokeMethod(
        hiddenWindow.get(),
        [this, text = text.toStdU16String()] { Tell(MSG_WATCHER_PROBLEM, nullptr, text); },
        Qt::QueuedConnection);
}
