// lumivista-main-window-picture FILE [desktop]: saves the main window, drawn by the real window,
// with four pictures waiting to be published (three photos and a video) as PNG, once the first
// attempt to send them has failed; laid out for a phone's screen, or with "desktop" for a
// desktop's at its default size. It runs in the home,
// settings and service address it is given (scripts/screenshot-main-window.sh gives temporary
// ones and a service address where nothing listens), and under QT_QPA_PLATFORM=offscreen.

#include "AccountRegistration.h"
#include "CMainWnd.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace {

// A landscape for the thumbnails: sky, sun, two hills, in the colours given.
bool drawScene(const QString& file, QSize size, QColor sky, QColor hills, QColor sun) {
    QImage scene(size, QImage::Format_RGB32);
    QPainter painter(&scene);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, sky.darker(130));
    gradient.setColorAt(1, sky.lighter(150));
    painter.fillRect(scene.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(sun);
    const int unit = size.height() / 10;
    painter.drawEllipse(QPoint(size.width() * 7 / 10, unit * 3), unit, unit);
    painter.setBrush(hills.lighter(120));
    painter.drawEllipse(QRect(-size.width() / 4, unit * 6, size.width(), unit * 8));
    painter.setBrush(hills);
    painter.drawEllipse(QRect(size.width() / 3, unit * 7, size.width(), unit * 7));
    painter.end();
    return scene.save(file, "JPEG", 90);
}

// True once every entry of the list shows its thumbnail.
bool thumbnailsIn(const QListView& list) {
    const QAbstractItemModel* model = list.model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QImage icon =
            model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        if (icon.isNull() || icon.pixelColor(icon.width() / 2, icon.height() / 2).alpha() != 255)
            return false;
    }
    return true;
}

// Shows nothing: a picture made for the documentation tells the desktop nothing.
class NoNotifications final : public DesktopNotifier {
public:
    void notify(const QString&, const QString&, const QString&, std::function<void()>,
                std::function<void(bool)> shown) override {
        shown(false);
    }
};

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const bool desktop = argc == 3 && std::strcmp(argv[2], "desktop") == 0;
    if (argc != 2 && !desktop) {
        std::fprintf(stderr, "usage: lumivista-main-window-picture FILE [desktop]\n");
        return 2;
    }
    const QString file = QString::fromLocal8Bit(argv[1]);
    const QDir pictures(QDir::home().filePath(QStringLiteral("Pictures")));
    if (!pictures.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "lumivista-main-window-picture: cannot make %s\n",
                     qPrintable(pictures.path()));
        return 1;
    }
    SettingsStore settings(SettingsStore::defaultHivePath());
    // An account, so that no welcome page comes first, and the manual mode, so that nothing but
    // the pictures queued here shows.
    if (!StoreRegistration(settings, u"", u"anna", u"secret", u"T-1") ||
        !settings.setOperatingMode(Manual)) {
        std::fprintf(stderr, "lumivista-main-window-picture: cannot write the settings\n");
        return 1;
    }

    MainWindowOptions options;
    options.screenArea = desktop ? QRect(0, 0, 1280, 800) : QRect(0, 0, 360, 640);
    options.makeNotifier = [] { return std::make_unique<NoNotifications>(); };
    CMainWnd window(&settings, options);
    if (!window.Create(false))
        return 1;
    if (!desktop) {
        // The phone's full screen, at a phone's size.
        window.setWindowState(Qt::WindowNoState);
        window.resize(360, 480);
    }
    window.show();

    const struct {
        const char* name;
        QColor sky;
        QColor hills;
        QColor sun;
    } photos[] = {
        {"IMG_0107.JPG", QColor(70, 130, 200), QColor(60, 140, 70), Qt::yellow},
        {"IMG_0108.JPG", QColor(230, 120, 60), QColor(90, 70, 60), QColor(255, 230, 150)},
        {"beach.jpg", QColor(120, 190, 230), QColor(220, 200, 140), Qt::white},
    };
    for (const auto& photo : photos) {
        const QString path = pictures.filePath(QString::fromLatin1(photo.name));
        const bool portrait = photo.name[0] == 'b';
        if (!drawScene(path, portrait ? QSize(900, 1200) : QSize(1200, 900), photo.sky, photo.hills,
                       photo.sun))
            return 1;
        window.controller().Enqueue(path.toStdU16String());
    }
    const QString video = pictures.filePath(QStringLiteral("VID_0109.mp4"));
    std::ofstream(QFile::encodeName(video).toStdString()) << "a video";
    window.controller().Enqueue(video.toStdU16String());

    QElapsedTimer timer;
    timer.start();
    // Drawn once the first upload has failed (nothing listens at the service's address), so that
    // the picture shows why the pictures wait.
    const auto ready = [&] {
        return thumbnailsIn(*window.list().Control()) &&
               window.controller().State().reason == PublishingState::Reason::Retrying;
    };
    while (!ready() && timer.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const bool saved = thumbnailsIn(*window.list().Control()) && window.grab().save(file, "PNG");
    if (!saved)
        std::fprintf(stderr, "lumivista-main-window-picture: cannot write %s\n", qPrintable(file));
    return saved ? 0 : 1;
}
