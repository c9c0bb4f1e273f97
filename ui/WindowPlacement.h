#pragma once

#include <QRect>
#include <optional>

class QWidget;

// Where the program's windows go. A screen whose available area is narrower than 600 pixels is
// a phone's, and keeps the phone's layout (full-screen windows, the question over the lower
// half); a wider one is a desktop's, with windows of their own size.
namespace placement {

constexpr int phoneWidth = 600;
// The main window's size on a desktop when it has none of its own yet.
constexpr int desktopMainWidth = 480;
constexpr int desktopMainHeight = 640;
// The question window's size on a desktop, and its distance from the available area's corner.
constexpr int desktopAskWidth = 420;
constexpr int desktopAskHeight = 260;
constexpr int desktopAskMargin = 8;

bool IsPhoneSized(const QRect& available);

// The available area of the screen the widget is on (the primary screen's before it has one);
// empty when there is no screen at all.
QRect AvailableArea(const QWidget& widget);

// The main window's geometry on a desktop: the remembered one where enough of it (its top 40
// pixels, 100 wide) lies on the available area and it is no larger than that area; otherwise
// the default size, centred in the area and shrunk to fit it.
QRect DesktopMainWindow(const QRect& available, const std::optional<QRect>& remembered);

// The question window's geometry on a desktop: in the bottom right corner of the available
// area, above the task bar, shrunk to fit a small area.
QRect DesktopAskWindow(const QRect& available);

} // namespace placement
