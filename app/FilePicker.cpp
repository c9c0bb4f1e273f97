#include "FilePicker.h"

#include "DrawScaledImage.h"
#include "MediaKind.h"

#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QIconEngine>
#include <QListView>
#include <QPainter>
#include <memory>
#include <utility>

namespace {

FilePickerOverride::Handler& currentHandler() {
    static FilePickerOverride::Handler handler;
    return handler;
}

constexpr int thumbnailSide = 96;

// An icon drawn from a decoded thumbnail. It holds a QImage, not a QPixmap, because the file
// dialog may ask for icons on its worker thread, where pixmaps must not be made.
class ThumbnailIconEngine final : public QIconEngine {
public:
    explicit ThumbnailIconEngine(QImage image) : image(std::move(image)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        const ThumbnailFit fit = FitThumbnail(image.size(), rect);
        if (!fit.size.isEmpty())
            painter->drawImage(fit.target, image);
    }
    QIconEngine* clone() const override { return new ThumbnailIconEngine(image); }

private:
    QImage image;
};

// Photos show their own picture, decoded at thumbnail size; everything else the usual icon.
class ThumbnailIconProvider final : public QFileIconProvider {
public:
    using QFileIconProvider::icon;

    QIcon icon(const QFileInfo& info) const override {
        if (info.isFile() && MediaKindOf(info.fileName().toStdU16String()) == MediaKind::Photo) {
            const ScaledImage thumbnail =
                LoadScaledImage(info.absoluteFilePath().toStdU16String(),
                                QRect(0, 0, thumbnailSide, thumbnailSide));
            if (!thumbnail.image.isNull())
                return QIcon(new ThumbnailIconEngine(thumbnail.image));
        }
        return QFileIconProvider::icon(info);
    }
};

} // namespace

QFileDialog* MakeFilePicker(QWidget* parent, const FilePickerRequest& request) {
    auto* dialog = new QFileDialog(parent, request.title, request.folder);
    // Qt's own chooser, whatever the desktop offers: its filters match without regard to case
    // (a camera names its photos IMG_0001.JPG), and it can show thumbnails.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::ReadOnly);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilters(request.nameFilters);
    if (request.thumbnails) {
        // The dialog does not own its icon provider, and its model's worker may still ask it
        // for an icon while the dialog is being destroyed; one provider, which holds nothing,
        // serves every picker for the whole run.
        static auto* const provider = new ThumbnailIconProvider;
        dialog->setIconProvider(provider);
        dialog->setViewMode(QFileDialog::List);
        if (auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"))) {
            view->setViewMode(QListView::IconMode);
            view->setIconSize(QSize(thumbnailSide, thumbnailSide));
            view->setGridSize(QSize(thumbnailSide + 24, thumbnailSide + 36));
            view->setWordWrap(true);
        }
    }
    return dialog;
}

QStringList PickFiles(QWidget* parent, const FilePickerRequest& request) {
    if (const auto& handler = currentHandler())
        return handler(parent, request);
    const std::unique_ptr<QFileDialog> dialog(MakeFilePicker(parent, request));
    if (dialog->exec() != QDialog::Accepted)
        return {};
    return dialog->selectedFiles();
}

FilePickerOverride::FilePickerOverride(Handler handler)
    : previous(std::exchange(currentHandler(), std::move(handler))) {}

FilePickerOverride::~FilePickerOverride() {
    currentHandler() = std::move(previous);
}
