#pragma once

#include "PublishingState.h"

#include <QString>
#include <chrono>

// The clock time of when as the user reads it: local time, in the locale's short format.
QString ShortLocalTime(std::chrono::system_clock::time_point when);

// Why the queue waits, in a few words with the time of the next try where there is one; empty
// when it does not wait.
QString ReasonText(const PublishingState& state);

// The progress line while pictures wait and none is being sent: "Publishing Progress: " with
// the count waiting and the reason; empty when pictures are sent, or none wait, or they wait for
// no reason of the queue's.
QString WaitingLine(const PublishingState& state);

// What a status-list entry says under its name, and the longer text shown when it is selected
// (an error's own words).
struct PictureText {
    QString line;
    QString detail;
};
PictureText DescribePicture(const PictureState& picture, const PublishingState& queue);
