#pragma once

#include "PublishingState.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <string>

// The clock time of when as the user reads it: local time, in the locale's short format.
QString ShortLocalTime(std::chrono::system_clock::time_point when);

// Why the queue waits, in a few words with the time of the next try where there is one; empty
// when it does not wait.
QString ReasonText(const PublishingState& state);

// The progress line while pictures wait and none is being sent: "Publishing Progress: " with
// the count waiting and the reason; empty when pictures are sent, or none wait, or they wait for
// no reason of the queue's.
QString WaitingLine(const PublishingState& state);

// A UTF-8 file name or text for a one-line label: control characters (a line break is allowed in
// a Linux file name) shown as replacement characters.
QString DisplayName(const std::string& fileName);

// The progress line while a picture is sent ("Publishing Progress: NAME (40%)"), or read
// through before it is sent in pieces; fileName is UTF-8, shown as DisplayName shows it.
QString ProgressLine(const std::string& fileName, std::int32_t percent, bool preparing);
// The progress line when nothing is under way.
QString NoProgressLine();

// The lines for a picture that left the queue because its file is gone, and for one that cannot
// be read, for reason.
QString FileGoneNotice(const std::u16string& path);
QString FileNotReadNotice(const std::u16string& path, const std::u16string& reason);

// What a status-list entry says under its name, and the longer text shown when it is selected
// (an error's own words).
struct PictureText {
    QString line;
    QString detail;
};
PictureText DescribePicture(const PictureState& picture, const PublishingState& queue);
