// lumivista-dialog-pictures FOLDER: saves the program's dialogs, drawn by the real dialogs over
// an empty settings file of its own: welcome.png (the welcome page), register.png (the
// registration dialog creating an account), sign-in.png (the same dialog signing in, without
// the e-mail field), with the first start's values settings.png (the publishing mode) and
// image-privacy.png; and then ask-window.png (the question about a new photo) and
// status-list.png (the list of pictures waiting, with their thumbnails), each also as a desktop
// shows it (ask-window-desktop.png, status-list-desktop.png), over pictures it
// draws itself; last trust-certificate.png, the question about a self-signed service's
// certificate. Run it under QT_QPA_PLATFORM=offscreen; scripts/screenshot-dialogs.sh does.

#include "CAskToPublishWindow.h"
#include "CImagePrivacy.h"
#include "CRegisterDlg.h"
#include "CSettingsDlg.h"
#include "CStatusList.h"
#include "CTrustCertificateDlg.h"
#include "CWelcomeDlg.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Shows the dialog as the program would (which sets it up), lets it lay itself out, and saves
// what it draws.
bool savePicture(SoftKeyDialog& dialog, const QString& file) {
    dialog.show();
    QApplication::processEvents();
    const bool saved = dialog.grab().save(file, "PNG");
    dialog.done(SoftKeyDialog::resultCancel);
    if (!saved)
        std::fprintf(stderr, "lumivista-dialog-pictures: cannot write %s\n", qPrintable(file));
    return saved;
}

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

// The question about a new photo, as it comes up over the lower half of a phone's screen, or in
// the corner of a desktop's.
bool saveAskWindow(const QDir& pictures, const QString& file, bool desktop) {
    const QString photo = pictures.filePath(QStringLiteral("IMG_0107.JPG"));
    if (!drawScene(photo, {1600, 1200}, QColor(70, 130, 200), QColor(60, 140, 70), Qt::yellow))
        return false;
    QObject mainWindow;
    CAskToPublishWindow ask(0x469);
    const QRect screen = desktop ? QRect(0, 0, 1280, 800) : QRect(0, 0, 360, 640);
    ask.setScreenArea(screen, screen);
    if (!ask.Ask(&mainWindow, photo.toStdU16String()))
        return false;
    // The thumbnail is decoded on a thread of its own; the picture waits for it.
    QElapsedTimer waited;
    waited.start();
    while (!ask.ThumbnailReady() && waited.elapsed() < 10'000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    QApplication::processEvents();
    const bool saved = ask.Window()->grab().save(file, "PNG");
    if (!saved)
        std::fprintf(stderr, "lumivista-dialog-pictures: cannot write %s\n", qPrintable(file));
    return saved;
}

// A few photos and a video waiting, once every thumbnail is in; laid out for a phone's screen or
// a desktop's.
bool saveStatusList(const QDir& pictures, const QString& file, bool desktop) {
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
    QWidget window;
    window.resize(desktop ? QSize(474, 300) : QSize(360, 200));
    CStatusList list;
    if (!list.CreateControl(window.rect(), &window, 1003))
        return false;
    if (desktop)
        list.UseDesktopLayout(1.0);
    for (const auto& photo : photos) {
        const QString path = pictures.filePath(QString::fromLatin1(photo.name));
        const bool portrait = photo.name[0] == 'b';
        if (!drawScene(path, portrait ? QSize(900, 1200) : QSize(1200, 900), photo.sky, photo.hills,
                       photo.sun))
            return false;
        list.AddItem(path.toStdU16String());
    }
    list.AddItem(pictures.filePath(QStringLiteral("VID_0109.mp4")).toStdU16String());
    window.show();
    QElapsedTimer timer;
    timer.start();
    const QAbstractItemModel* model = list.Control()->model();
    const auto allIn = [model] {
        for (int row = 0; row < model->rowCount(); ++row) {
            const QImage icon =
                model->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
            if (icon.pixelColor(icon.width() / 2, icon.height() / 2).alpha() != 255)
                return false;
        }
        return true;
    };
    while (!allIn() && timer.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    const bool saved = allIn() && window.grab().save(file, "PNG");
    if (!saved)
        std::fprintf(stderr, "lumivista-dialog-pictures: cannot write %s\n", qPrintable(file));
    return saved;
}

// The question about a self-signed certificate, with the details of an example one.
bool saveTrustQuestion(const QString& file) {
    http::CertificateDetails details;
    details.problem = http::CertificateProblem::Untrusted;
    details.host = "photos.example.org";
    details.subject = "CN=photos.example.org";
    details.issuer = "CN=photos.example.org";
    details.validFrom = "2026-12-01 09:00:00 UTC";
    details.validUntil = "2036-11-29 09:00:00 UTC";
    details.fingerprint = "3F:9A:61:0C:D2:47:8E:B5:19:C4:70:2D:E8:56:AB:93:"
                          "0F:64:C1:7B:25:D8:4E:96:A3:1C:58:E0:7F:B2:46:D9";
    CTrustCertificateDlg dialog(details);
    dialog.show();
    QApplication::processEvents();
    const bool saved = dialog.grab().save(file, "PNG");
    dialog.reject();
    if (!saved)
        std::fprintf(stderr, "lumivista-dialog-pictures: cannot write %s\n", qPrintable(file));
    return saved;
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumivista-dialog-pictures FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "lumivista-dialog-pictures: cannot make %s\n", argv[1]);
        return 1;
    }
    // A hive of its own: the dialogs never touch the user's settings.
    const QTemporaryDir hiveFolder;
    if (!hiveFolder.isValid()) {
        std::fprintf(stderr, "lumivista-dialog-pictures: no temporary folder\n");
        return 1;
    }
    SettingsStore settings(
        QFile::encodeName(hiveFolder.filePath(QStringLiteral("registry.sqlite"))).toStdString());

    CWelcomeDlg welcome(&settings);
    CRegisterDlg registering(true, &settings);
    CRegisterDlg signingIn(false, &settings);
    CSettingsDlg publishingMode(settings.getOperatingMode(), settings.getPublishOverMetered());
    CImagePrivacy privacy(settings.getPrivacy());
    const bool saved =
        savePicture(welcome, folder.filePath(QStringLiteral("welcome.png"))) &&
        savePicture(registering, folder.filePath(QStringLiteral("register.png"))) &&
        savePicture(signingIn, folder.filePath(QStringLiteral("sign-in.png"))) &&
        savePicture(publishingMode, folder.filePath(QStringLiteral("settings.png"))) &&
        savePicture(privacy, folder.filePath(QStringLiteral("image-privacy.png"))) &&
        saveAskWindow(QDir(hiveFolder.path()), folder.filePath(QStringLiteral("ask-window.png")),
                      false) &&
        saveAskWindow(QDir(hiveFolder.path()),
                      folder.filePath(QStringLiteral("ask-window-desktop.png")), true) &&
        saveStatusList(QDir(hiveFolder.path()), folder.filePath(QStringLiteral("status-list.png")),
                       false) &&
        saveStatusList(QDir(hiveFolder.path()),
                       folder.filePath(QStringLiteral("status-list-desktop.png")), true) &&
        saveTrustQuestion(folder.filePath(QStringLiteral("trust-certificate.png")));
    return saved ? 0 : 1;
}
