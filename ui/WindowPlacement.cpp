/*
 * Pure geometry helpers that place windows inside a screen's available area: a width test for
 * phone-sized screens, the available-area lookup, and the rectangles for the main and question
 * windows on a desktop.
 */
#include "WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace placement {

namespace {

// How much of a remembered window must lie on the available area for the user to reach it:
// a strip along its top, where the window manager's title bar is grabbed.
constexpr int reachableWidth = 100;
constexpr int reachableHeight = 40;

} // namespace

bool IsPhoneSized(const QRect& available) {
    return available.width() < phoneWidth;
}

QRect AvailableArea(const QWidget& widget) {
    const QScreen* screen = widget.screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

QRect DesktopMainWindow(const QRect& available, const std::optional<QRect>& remembered) {
    if (remembered && remembered->width() <= available.width() &&
        remembered->height() <= available.height()) {
        // Only a strip along the remembered top edge is tested, at most 40 high; a 480x640 window
        // whose left edge is 50 pixels outside the area still has 430 reachable pixels of width
        // and is restored.
        const QRect top(
            remembered->topLeft(),
            QSize(remembered->width(), std::min(reachableHeight, remembered->height())));
        const QRect reachable = top.intersected(available);
        if (reachable.width() >= std::min(reachableWidth, remembered->width()) &&
            reachable.height() >= std::min(reachableHeight, remembered->height()))
            return *remembered;
    }
    const QSize size(std::min(desktopMainWidth, available.width()),
                     std::min(desktopMainHeight, available.height()));
    QRect geometry(QPoint(), size);
    geometry.moveCenter(available.center());
    return geometry;
}

QRect DesktopAskWindow(const QRect& available) {
    // For an area of 1920x1040 at the origin, the result is 420x260 with its right edge at 1912
    // and its bottom at 1032, so x is 1492 and y is 772.
    const int width = std::min(desktopAskWidth, available.width() - 2 * desktopAskMargin);
    const int height = std::min(desktopAskHeight, available.height() - 2 * desktopAskMargin);
    const int right = available.x() + available.width() - desktopAskMargin;
    const int bottom = available.y() + available.height() - desktopAskMargin;
    return QRect(right - width, bottom - height, width, height);
}

} // namespace placement
