// lumivista-dialog-pictures FOLDER: saves the program's dialogs, drawn by the real dialogs over
// an empty settings file of its own: welcome.png (the welcome page), register.png (the
// registration dialog creating an account), sign-in.png (the same dialog signing in, without
// the e-mail field), and, with the first start's values, settings.png (the publishing mode) and
// image-privacy.png. Run it under QT_QPA_PLATFORM=offscreen; scripts/screenshot-dialogs.sh does.

#include "CImagePrivacy.h"
#include "CRegisterDlg.h"
#include "CSettingsDlg.h"
#include "CWelcomeDlg.h"
#include "SettingsStore.h"

#include <QApplication>
#include <QDir>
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
    CSettingsDlg publishingMode(settings.getOperatingMode());
    CImagePrivacy privacy(settings.getPrivacy());
    const bool saved =
        savePicture(welcome, folder.filePath(QStringLiteral("welcome.png"))) &&
        savePicture(registering, folder.filePath(QStringLiteral("register.png"))) &&
        savePicture(signingIn, folder.filePath(QStringLiteral("sign-in.png"))) &&
        savePicture(publishingMode, folder.filePath(QStringLiteral("settings.png"))) &&
        savePicture(privacy, folder.filePath(QStringLiteral("image-privacy.png")));
    return saved ? 0 : 1;
}
