#pragma once

#include <QPointer>
#include <QRect>
#include <cstdint>
#include <deque>
#include <string>

class QObject;
class QPainter;
class QWidget;

// Asks the user, picture by picture, whether to publish it: a small window over the lower half
// of the screen shows the picture's thumbnail, the question and the soft keys "NO" and "YES".
// Pictures that come while a question is open wait in order and are asked one after the other
// in the same window. Each answer is sent, synchronously, to the window given to the Ask that
// opened the window, as the answer message with 1 ("YES") or 0 ("NO") and a pointer to the
// path's zero-terminated UTF-16 text (a const char16_t*), valid only during the call; the path
// is still first in Questions() while the receiver runs. The window closes after the last
// answer, and with this object.
class CAskToPublishWindow final {
public:
    explicit CAskToPublishWindow(std::uint32_t answerMessage);
    ~CAskToPublishWindow();

    CAskToPublishWindow(const CAskToPublishWindow&) = delete;
    CAskToPublishWindow& operator=(const CAskToPublishWindow&) = delete;

    // Queues path and brings the window up (opening it if need be). False, with the path still
    // queued for the next Ask, when window is null or the window cannot be made.
    bool Ask(QObject* window, const std::u16string& path);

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

private:
    void OnAskInit();
    void OnDrawThumbnail(QPainter& painter, const QRect& rect);
    bool OnAnswer(unsigned command);
    void OnWindowDestroyed();
    void closeWindow();

    QPointer<QWidget> dialog;
    QPointer<QObject> targetWindow;
    std::uint32_t answerMessage;
    std::deque<std::u16string> questions;
    // Set while an answer is being delivered: the receiver may run a nested event loop (a
    // message box), and a second press then must not answer for the same path again.
    bool answering = false;
};
