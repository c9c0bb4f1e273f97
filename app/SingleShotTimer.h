#pragma once

#include "PublishingTimer.h"

#include <functional>
#include <memory>

// The program's own: a single-shot QTimer, which wakes nothing while it is not running.
std::unique_ptr<PublishingTimer> makeSingleShotTimer(std::function<void()> timeout);
