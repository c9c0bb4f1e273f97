#include "CAskToPublishWindow.h"

#include "DrawScaledImage.h"
#include "Menus.h"
#include "ProgramEvent.h"
#include "ResourceStrings.h"
#include "SoftKeyBar.h"
#include "StringIds.h"
#include "TextConversion.h"
#include "WindowPlacement.h"
#include "ui_AskToPublishDlg.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

namespace {

// Dialog template 134's controls: the question text 1006 and the thumbnail 1005.
constexpr int margin = 5;

// A file or folder name as the question shows it: a name may hold any character but NUL and
// "/", and a control character would break the question's lines.
QString displayName(const QString& name) {
    QString text = name;
    for (QChar& character : text) {
        if (IsControlCharacter(character.unicode()))
            character = QChar::ReplacementCharacter;
    }
    return text;
}

// The window itself: the form of dialog template 134 above the soft keys of menu 203. It knows
// nothing of the questions; what it draws and what its keys do are its owner's, through the
// handlers, which detach() drops when the owner lets the window go.
class AskDialog final : public QFrame {
public:
    struct Handlers {
        std::function<void(QPainter&, const QRect&)> drawThumbnail;
        std::function<void(unsigned)> command;
        std::function<void()> destroyed;
    };

    // On a desktop the window stays on top of the others without taking the keyboard from the
    // application in use, and names the picture.
    AskDialog(Handlers handlers, bool desktop)
        : QFrame(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              (desktop ? Qt::WindowDoesNotAcceptFocus : Qt::WindowFlags())),
          handlers(std::move(handlers)), desktop(desktop) {
        if (desktop)
            setAttribute(Qt::WA_ShowWithoutActivating);
        setObjectName(QStringLiteral("askToPublishWindow"));
        // A question left open must not keep the program running once the main window has
        // closed: only the main window counts when the application decides to quit.
        setAttribute(Qt::WA_QuitOnClose, false);
        setWindowTitle(QString::fromStdU16String(LoadResString(IDS_APP_TITLE)));
        // Without the window system's frame, a line of our own shows where the window ends.
        setFrameStyle(QFrame::Box | QFrame::Plain);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(frameWidth(), frameWidth(), frameWidth(), frameWidth());
        layout->setSpacing(0);
        form = new QWidget(this);
        form->setObjectName(QStringLiteral("form"));
        ui.setupUi(form);
        layout->addWidget(form, 1);
        menuBar = new SoftKeyBar(this);
        layout->addWidget(menuBar);
        connect(menuBar, &SoftKeyBar::commandTriggered, this, [this](unsigned command) {
            if (this->handlers.command)
                this->handlers.command(command);
        });
        form->installEventFilter(this);
        ui.thumbnail->installEventFilter(this);
    }

    ~AskDialog() override {
        if (handlers.destroyed)
            handlers.destroyed();
    }

    AskDialog(const AskDialog&) = delete;
    AskDialog& operator=(const AskDialog&) = delete;

    bool createMenuBar(unsigned menuId) { return menuBar->create(menuId); }
    void detach() { handlers = {}; }
    bool onDesktop() const { return desktop; }
    // The question about the picture at path; a phone's window keeps the form's own text.
    void setPicture(const std::u16string& path) {
        if (!desktop)
            return;
        const QFileInfo file(QString::fromStdU16String(path));
        fileName = displayName(file.fileName());
        folder = displayName(file.path());
        placeControls();
    }
    QWidget* thumbnail() const { return ui.thumbnail; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == form && event->type() == QEvent::Resize) {
            placeControls();
        } else if (watched == ui.thumbnail && event->type() == QEvent::Paint) {
            if (handlers.drawThumbnail) {
                QPainter painter(ui.thumbnail);
                handlers.drawThumbnail(painter, ui.thumbnail->rect());
            }
            return true;
        }
        return QFrame::eventFilter(watched, event);
    }

    // Escape and closing the window are the cancel command, which answers nothing: the
    // question stays until it is answered.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape) {
            if (handlers.command)
                handlers.command(IDCANCEL_COMMAND);
            return;
        }
        QFrame::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (handlers.command)
            handlers.command(IDCANCEL_COMMAND);
    }

private:
    // The text keeps the height its lines need at the window's width and sits 5 pixels above
    // the bottom; the thumbnail fills the rest above it, 5 pixels in from the top, the left
    // and the text, and 10 from the right.
    void placeControls() {
        const int width = form->width();
        const int height = form->height();
        if (desktop) {
            // Long names are cut in the middle, where a name's own words end and its type
            // begins, so that both ends stay readable.
            const QFontMetrics metrics(ui.questionText->font());
            const int room = std::max(0, width - 3 * margin);
            ui.questionText->setText(
                QString::fromStdU16String(LoadResString(IDS_ASK_DESKTOP_QUESTION))
                    .arg(metrics.elidedText(fileName, Qt::ElideMiddle, room),
                         metrics.elidedText(folder, Qt::ElideMiddle, room)));
            ui.questionText->setToolTip(folder + QLatin1Char('/') + fileName);
        }
        int textHeight = ui.questionText->heightForWidth(width - 3 * margin);
        if (textHeight < 0)
            textHeight = ui.questionText->sizeHint().height();
        ui.questionText->setGeometry(margin, height - textHeight - margin, width - 3 * margin,
                                     textHeight);
        ui.thumbnail->setGeometry(margin, margin, width - 3 * margin,
                                  std::max(0, height - textHeight - 3 * margin));
    }

    Ui::AskToPublishForm ui;
    QWidget* form = nullptr;
    SoftKeyBar* menuBar = nullptr;
    Handlers handlers;
    bool desktop = false;
    QString fileName;
    QString folder;
};

} // namespace

CAskToPublishWindow::CAskToPublishWindow(std::uint32_t answerMessage, Decoder decoder)
    : answerMessage(answerMessage),
      decoder(decoder ? std::move(decoder)
                      : Decoder([](const std::u16string& path, const QRect& rect) {
                            return LoadScaledImage(path, rect);
                        })),
      decoding(std::make_unique<QThreadPool>()), decodedReceiver(std::make_unique<QObject>()) {
    // One picture is asked about at a time; decoding it must never compete with the interface.
    decoding->setMaxThreadCount(1);
    decoding->setThreadPriority(QThread::LowPriority);
}

CAskToPublishWindow::~CAskToPublishWindow() {
    // The window calls back into this object, so it must not outlive it.
    if (dialog != nullptr) {
        static_cast<AskDialog*>(dialog.data())->detach();
        delete dialog.data();
    }
    // No decoding may outlive the receiver it reports to; a picture already on its way is
    // dropped with the receiver.
    decoding->clear();
    decoding->waitForDone();
    decodedReceiver.reset();
}

bool CAskToPublishWindow::Ask(QObject* window, const std::u16string& path) {
    // A picture may be found twice (by its event and by a scan after the kernel dropped
    // events): it is asked about once.
    if (std::find(questions.begin(), questions.end(), path) == questions.end()) {
        if (questions.empty())
            ++frontQuestion;
        questions.push_back(path);
    }
    if (window == nullptr)
        return false;
    if (dialog == nullptr) {
        const QRect available = availableArea(window);
        auto* created = new AskDialog(
            {
                [this](QPainter& painter, const QRect& rect) { OnDrawThumbnail(painter, rect); },
                [this](unsigned command) { OnAnswer(command); },
                [this] { OnWindowDestroyed(); },
            },
            !available.isEmpty() && !placement::IsPhoneSized(available));
        if (!created->createMenuBar(IDR_ASK_MENU)) {
            created->detach();
            delete created;
            return false;
        }
        dialog = created;
        targetWindow = window;
        OnAskInit();
        created->setPicture(questions.front());
    }
    dialog->show();
    dialog->raise();
    // A desktop's question waits beside the application in use rather than taking its keys.
    if (!static_cast<AskDialog*>(dialog.data())->onDesktop())
        dialog->activateWindow();
    return true;
}

QWidget* CAskToPublishWindow::Window() const {
    return dialog.data();
}

QRect CAskToPublishWindow::WindowGeometry(const QRect& screen, const QRect& available) {
    const int left = available.left();
    const int right = available.x() + available.width();
    const int bottom = available.y() + available.height();
    // Half way down the screen, counted from the screen's own top edge, so that a screen that
    // does not start at the top of the desktop gets its lower half too.
    const int top = screen.top() + (bottom - screen.top()) / 2;
    return QRect(left + 1, top, right - left - 3, bottom - top);
}

QRect CAskToPublishWindow::Placement(const QRect& screen, const QRect& available) {
    if (placement::IsPhoneSized(available))
        return WindowGeometry(screen, available);
    return placement::DesktopAskWindow(available);
}

const QScreen* CAskToPublishWindow::screenOf(const QObject* window) const {
    const QScreen* screen = nullptr;
    if (screenArea)
        return nullptr;
    if (const auto* widget = qobject_cast<const QWidget*>(window))
        screen = widget->screen();
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    return screen;
}

QRect CAskToPublishWindow::availableArea(const QObject* window) const {
    if (screenArea)
        return screenArea->second;
    const QScreen* screen = screenOf(window);
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

void CAskToPublishWindow::OnAskInit() {
    if (screenArea) {
        dialog->setGeometry(Placement(screenArea->first, screenArea->second));
        return;
    }
    if (const QScreen* screen = screenOf(targetWindow.data()))
        dialog->setGeometry(Placement(screen->geometry(), screen->availableGeometry()));
}

void CAskToPublishWindow::OnDrawThumbnail(QPainter& painter, const QRect& rect) {
    if (questions.empty())
        return;
    painter.fillRect(rect, Qt::white);
    // An area not yet laid out is no size to decode for.
    if (rect.isEmpty())
        return;
    if (thumbnail.question != frontQuestion) {
        requestThumbnail(rect);
        return;
    }
    // An unreadable picture leaves the area white; the question is asked all the same.
    if (!thumbnail.ready || thumbnail.image.image.isNull())
        return;
    if (rect == thumbnail.rect) {
        painter.drawImage(thumbnail.image.target, thumbnail.image.image);
        return;
    }
    // The area changed size after the decode: the picture is fitted again from what was
    // decoded rather than decoded once more.
    const ThumbnailFit fit = FitThumbnail(thumbnail.image.image.size(), rect);
    if (!fit.size.isEmpty()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(fit.target, thumbnail.image.image);
    }
}

bool CAskToPublishWindow::ThumbnailReady() const {
    return !questions.empty() && thumbnail.question == frontQuestion && thumbnail.ready;
}

void CAskToPublishWindow::requestThumbnail(const QRect& rect) {
    thumbnail = Thumbnail{frontQuestion, rect, false, {}};
    // A picture of an earlier question not yet begun is not wanted any more.
    decoding->clear();
    decoding->start([decoder = decoder, path = questions.front(), rect, question = frontQuestion,
                     receiver = decodedReceiver.get(), this] {
        ScaledImage decoded = decoder(path, rect);
        QMetaObject::invokeMethod(
            receiver,
            [this, question, decoded = std::move(decoded)]() mutable {
                OnThumbnailDecoded(question, std::move(decoded));
            },
            Qt::QueuedConnection);
    });
}

void CAskToPublishWindow::OnThumbnailDecoded(std::uint64_t question, ScaledImage decoded) {
    if (question != thumbnail.question)
        return;
    thumbnail.ready = true;
    thumbnail.image = std::move(decoded);
    if (dialog != nullptr)
        static_cast<AskDialog*>(dialog.data())->thumbnail()->update();
}

bool CAskToPublishWindow::OnAnswer(unsigned command) {
    if (command != IDYES_COMMAND && command != IDNO_COMMAND)
        return true;
    if (answering || questions.empty())
        return true;
    answering = true;
    const char16_t* path = questions.front().c_str();
    sendProgramMessage(targetWindow.data(), answerMessage, command == IDYES_COMMAND ? 1 : 0,
                       reinterpret_cast<std::intptr_t>(path));
    answering = false;
    questions.pop_front();
    ++frontQuestion;
    if (!questions.empty()) {
        if (dialog != nullptr) {
            auto* window = static_cast<AskDialog*>(dialog.data());
            window->setPicture(questions.front());
            window->thumbnail()->update();
        }
    } else {
        closeWindow();
    }
    return false;
}

void CAskToPublishWindow::Close() {
    if (dialog == nullptr)
        return;
    // While an answer is being delivered the window's own key handler is still on the stack
    // (the receiver may have run a nested event loop): it must outlive that handler.
    if (answering) {
        closeWindow();
        return;
    }
    auto* closing = static_cast<AskDialog*>(dialog.data());
    closing->detach();
    dialog = nullptr;
    targetWindow = nullptr;
    delete closing;
}

void CAskToPublishWindow::OnWindowDestroyed() {
    dialog = nullptr;
    targetWindow = nullptr;
}

void CAskToPublishWindow::closeWindow() {
    if (dialog == nullptr)
        return;
    // The answer came from one of the window's own keys, whose handler is still running: the
    // window goes from the screen now and is deleted once that handler has returned.
    auto* closing = static_cast<AskDialog*>(dialog.data());
    closing->detach();
    closing->hide();
    closing->deleteLater();
    dialog = nullptr;
    targetWindow = nullptr;
}
