/*
 * Turns publishing state into the words the user reads: the progress line, the reason the queue
 * waits, counts of waiting photos and videos, and the line and detail of each status-list entry.
 * Every text comes from resource strings, with placeholders filled by QString::arg. ReasonText is
 * the shared base: WaitingLine and DescribePicture both build on it. File names pass through a
 * replacement of control characters, so they stay on one line.
 */
#include "PublishingStateText.h"

#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <algorithm>

namespace {

QString resourceText(unsigned id) {
    return QString::fromStdU16String(LoadResString(id));
}

QString TimeOf(const std::optional<std::chrono::system_clock::time_point>& when) {
    return when ? ShortLocalTime(*when) : QString();
}

} // namespace

QString DisplayName(const std::string& fileName) {
    QString name = QString::fromUtf8(fileName);
    // Each QChar is a single UTF-16 unit, so characters outside the Basic Multilingual Plane are
    // checked unit by unit.
    for (QChar& character : name) {
        if (IsControlCharacter(character.unicode()))
            character = QChar(QChar::ReplacementCharacter);
    }
    return name;
}

QString ProgressLine(const std::string& fileName, std::int32_t percent, bool preparing) {
    // Preparing uses a resource template taking the name and then the percent; otherwise the line
    // reads "NAME (40%)".
    if (preparing)
        return resourceText(IDS_PUBLISHING_PROGRESS) +
               resourceText(IDS_PREPARING).arg(DisplayName(fileName)).arg(percent);
    return resourceText(IDS_PUBLISHING_PROGRESS) + DisplayName(fileName) + QStringLiteral(" (") +
           QString::number(percent) + QStringLiteral("%)");
}

namespace {

// A file's name for a line shown to the user, with control characters (a line break is allowed
// in a Linux file name) shown as replacement characters.
QString FileNameOf(const std::u16string& path) {
    // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is used; "/a/b.jpg"
    // gives "b.jpg", and a trailing '/' gives an empty name.
    return QString::fromStdString(TerminalSafeText(WideToUtf8(path.substr(path.rfind(u'/') + 1))));
}

} // namespace

QString FileGoneNotice(const std::u16string& path) {
    return resourceText(IDS_FILE_GONE).arg(FileNameOf(path));
}

QString FileNotReadNotice(const std::u16string& path, const std::u16string& reason) {
    return resourceText(IDS_FILE_NOT_READ).arg(FileNameOf(path), QString::fromStdU16String(reason));
}

QString NoProgressLine() {
    return resourceText(IDS_PUBLISHING_PROGRESS) + resourceText(IDS_PROGRESS_NONE);
}

QString ShortLocalTime(std::chrono::system_clock::time_point when) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    // A next try is planned by the minute; some short formats (the C locale's) also give seconds.
    const QLocale locale;
    QString format = locale.timeFormat(QLocale::ShortFormat);
    // Drops the seconds with their separator: "HH:mm:ss" becomes "HH:mm".
    format.remove(QRegularExpression(QStringLiteral("[:.]s+")));
    // fromMSecsSinceEpoch gives local time, so the shown clock is local.
    return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).time(), format);
}

QString ReasonText(const PublishingState& state) {
    switch (state.reason) {
    case PublishingState::Reason::None:
        return {};
    case PublishingState::Reason::Connection:
        return resourceText(IDS_WAITING_FOR_CONNECTION);
    case PublishingState::Reason::Retrying:
        // A missing nextTry leaves the time placeholder empty.
        return resourceText(state.unreachable ? IDS_UNREACHABLE_RETRYING_AT : IDS_RETRYING_AT)
            .arg(TimeOf(state.nextTry));
    case PublishingState::Reason::Paused:
        return resourceText(IDS_PAUSED_UNTIL).arg(TimeOf(state.nextTry));
    case PublishingState::Reason::SignIn:
        return resourceText(IDS_WAITING_FOR_SIGN_IN);
    case PublishingState::Reason::Unmetered:
        return resourceText(IDS_WAITING_FOR_UNMETERED);
    case PublishingState::Reason::PausedByUser:
        return resourceText(IDS_PUBLISHING_PAUSED);
    case PublishingState::Reason::TrustAnswer:
        return resourceText(IDS_WAITING_TRUST_ANSWER).arg(QString::fromStdString(state.host));
    case PublishingState::Reason::Untrusted:
        return resourceText(IDS_WAITING_UNTRUSTED).arg(QString::fromStdString(state.host));
    }
    // Reached only for a reason value outside the enum.
    return {};
}

QString WaitingLine(const PublishingState& state) {
    const QString reason = ReasonText(state);
    // No line while sending, with nothing waiting, or when ReasonText gives nothing.
    if (state.activity == PublishingState::Activity::Sending || state.waiting == 0 ||
        reason.isEmpty())
        return {};
    // Named by kind: "2 photos and 1 video waiting".
    const std::size_t videos = std::min(state.videos, state.waiting);
    const std::size_t photos = state.waiting - videos;
    const auto named = [](std::size_t count, unsigned one, unsigned some) {
        return count == 1 ? resourceText(one) : resourceText(some).arg(count);
    };
    QString count;
    // With no videos the count is not named by kind: one picture or "3" waiting.
    if (videos == 0)
        count = state.waiting == 1
                    ? resourceText(IDS_ONE_WAITING).arg(reason)
                    : resourceText(IDS_SOME_WAITING).arg(QString::number(state.waiting), reason);
    else if (photos == 0)
        count = resourceText(IDS_KINDS_WAITING)
                    .arg(named(videos, IDS_ONE_VIDEO, IDS_SOME_VIDEOS), reason);
    else
        count = resourceText(IDS_BOTH_KINDS_WAITING)
                    .arg(named(photos, IDS_ONE_PHOTO, IDS_SOME_PHOTOS),
                         named(videos, IDS_ONE_VIDEO, IDS_SOME_VIDEOS), reason);
    return resourceText(IDS_PUBLISHING_PROGRESS) + count;
}

PictureText DescribePicture(const PictureState& picture, const PublishingState& queue) {
    const QString error = QString::fromStdU16String(picture.error);
    switch (picture.kind) {
    case PictureState::Kind::Queued: {
        const QString reason = ReasonText(queue);
        if (reason.isEmpty())
            return {resourceText(IDS_WAITING_TURN), {}};
        const bool failed = queue.reason == PublishingState::Reason::Retrying ||
                            queue.reason == PublishingState::Reason::Paused;
        if (!failed)
            return {reason, {}};
        // Under a name there is room for a few words: what the error was is shown when the
        // entry is selected.
        QString detail = QString::fromStdU16String(queue.lastError);
        // With no error text, an unreachable service still gives a detail.
        if (detail.isEmpty() && queue.unreachable)
            detail = resourceText(IDS_SERVICE_UNREACHABLE);
        // The error itself is the detail: the line under the name keeps to the time.
        const bool retrying = queue.reason == PublishingState::Reason::Retrying;
        return {resourceText(retrying ? IDS_ENTRY_RETRYING_AT : IDS_ENTRY_PAUSED_UNTIL)
                    .arg(TimeOf(queue.nextTry)),
                detail};
    }
    case PictureState::Kind::Sending:
        return {resourceText(IDS_SENDING_PERCENT).arg(picture.percent), {}};
    case PictureState::Kind::Refused:
        return {resourceText(IDS_REFUSED_GOES_LAST), error};
    case PictureState::Kind::RefusedForGood:
        // A final refusal puts the error in the line as well as the detail.
        return {resourceText(IDS_REFUSED_FOR_GOOD).arg(error), error};
    case PictureState::Kind::Unreadable:
        return {resourceText(IDS_NOT_READ_TRIED_LATER), error};
    case PictureState::Kind::Gone:
        return {resourceText(IDS_ENTRY_FILE_GONE), {}};
    case PictureState::Kind::Published:
        return {resourceText(IDS_PUBLISHED_AT).arg(TimeOf(picture.when)), {}};
    }
    return {};
}
