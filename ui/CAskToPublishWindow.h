#pragma once

#include "DrawScaledImage.h"

#include <QPointer>
#include <QRect>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QObject;
class QPainter;
class QScreen;
class QThreadPool;
class QWidget;

// Asks the user, picture by picture, whether to publish it: a small window shows the picture's
// thumbnail, the question and the soft keys "NO" and "YES". On a phone's screen it lies over the
// lower half of the screen; on a desktop it sits in the corner above the task bar, names the
// picture and its folder, and stays on top without taking the keyboard.
// Pictures that come while a question is open wait in order and are asked one after the other
// in the same window. Each answer is sent, synchronously, to the window given to the Ask that
// opened the window, as the answer message with 1 ("YES") or 0 ("NO") and a pointer to the
// path's zero-terminated UTF-16 text (a const char16_t*), valid only during the call; the path
// is still first in Questions() while the receiver runs. The window closes after the last
// answer, and with this object.
//
// Each question's picture is decoded once, on a worker thread, when its thumbnail is first
// drawn; until it is ready, and for a picture that cannot be read or is too large to decode,
// the thumbnail area stays white.
class CAskToPublishWindow final {
public:
    // Decodes a picture to fit a rectangle, as LoadScaledImage does; called on a worker thread.
    using Decoder = std::function<ScaledImage(const std::u16string& path, const QRect& rect)>;

    explicit CAskToPublishWindow(std::uint32_t answerMessage, Decoder decoder = {});
    ~CAskToPublishWindow();

    CAskToPublishWindow(const CAskToPublishWindow&) = delete;
    CAskToPublishWindow& operator=(const CAskToPublishWindow&) = delete;

    // Queues path and brings the window up (opening it if need be). False, with the path still
    // queued for the next Ask, when window is null or the window cannot be made.
    bool Ask(QObject* window, const std::u16string& path);

    // True once the picture of the question on screen has been decoded (or found unreadable).
    bool ThumbnailReady() const;

    // The paths waiting for an answer, the one on screen first.
    const std::deque<std::u16string>& Questions() const { return questions; }
    // The open window, or null.
    QWidget* Window() const;
    // Closes the open window without answering; the questions stay queued for the next Ask.
    // The main window does this as it closes, since the program ends with it.
    void Close();

    // Where the window goes on a screen with that geometry and available area: one pixel in
    // from the left, 3 pixels narrower than the area, from half way down the screen to the
    // bottom of the area.
    static QRect WindowGeometry(const QRect& screen, const QRect& available);
    // Where the window goes: as WindowGeometry on a phone-sized screen, in the available area's
    // bottom right corner on a desktop.
    static QRect Placement(const QRect& screen, const QRect& available);

    // Makes the window act as on a screen with that geometry and available area, whatever
    // screen it is on; for tests of the two layouts.
    void setScreenArea(const QRect& screen, const QRect& available) {
        screenArea = std::pair(screen, available);
    }

private:
    void OnAskInit();
    const QScreen* screenOf(const QObject* window) const;
    QRect availableArea(const QObject* window) const;
    void OnDrawThumbnail(QPainter& painter, const QRect& rect);
    bool OnAnswer(unsigned command);
    void OnWindowDestroyed();
    void closeWindow();
    void requestThumbnail(const QRect& rect);
    void OnThumbnailDecoded(std::uint64_t question, ScaledImage decoded);

    // The picture of one question, decoded for `rect`.
    struct Thumbnail {
        std::uint64_t question = 0; // 0: none requested yet
        QRect rect;
        bool ready = false;
        ScaledImage image;
    };

    std::optional<std::pair<QRect, QRect>> screenArea;
    QPointer<QWidget> dialog;
    QPointer<QObject> targetWindow;
    std::uint32_t answerMessage;
    std::deque<std::u16string> questions;
    // Set while an answer is being delivered: the receiver may run a nested event loop (a
    // message box), and a second press then must not answer for the same path again.
    bool answering = false;
    // Counts the questions that have come to the front, so that a decoded picture is matched
    // to the question it was decoded for.
    std::uint64_t frontQuestion = 0;
    Thumbnail thumbnail;
    Decoder decoder;
    std::unique_ptr<QThreadPool> decoding;
    // Receives the decoded pictures on the interface thread; what is still on its way when it
    // goes is dropped with it.
    std::unique_ptr<QObject> decodedReceiver;
};
