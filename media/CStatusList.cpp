#include "CStatusList.h"

#include "MediaKind.h"

#include <QAbstractListModel>
#include <QImageReader>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace {

constexpr QSize iconSize(48, 48);
// Room for the icon, a label of about a dozen characters and the line of its state under it;
// longer texts are elided.
constexpr QSize gridSize(150, 96);
// On a desktop: larger thumbnails, and room for a name of about thirty characters.
constexpr QSize desktopIconSize(80, 80);
constexpr QSize desktopGridSize(220, 136);

const char16_t pathSeparator = u'/';

// An icon-sized transparent picture with the thumbnail drawn where it fits, or, when there is
// none, a plain rectangle over the thumbnail's area. QPainter on a QImage is safe off the
// interface thread.
// The thumbnail's area in device pixels, for an icon area of size drawn at pixelRatio.
QRect deviceThumbnailArea(QSize size, qreal pixelRatio) {
    const QSize pixels = (QSizeF(size) * pixelRatio).toSize();
    return QRect(1, 1, pixels.width() - 2, pixels.height() - 2);
}

QImage composeIcon(const ScaledImage& thumbnail, QSize size = iconSize, qreal pixelRatio = 1.0) {
    // Drawn in device pixels; the ratio set afterwards makes it the icon area's size on screen.
    const QRect area = deviceThumbnailArea(size, pixelRatio);
    QImage icon(area.size() + QSize(2, 2), QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    if (thumbnail.image.isNull()) {
        painter.setPen(Qt::black);
        painter.setBrush(Qt::white);
        painter.drawRect(area.adjusted(0, 0, -1, -1));
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(thumbnail.target, thumbnail.image);
    }
    painter.end();
    icon.setDevicePixelRatio(pixelRatio);
    return icon;
}

QString labelOf(const std::u16string& path) {
    const std::size_t separator = path.rfind(pathSeparator);
    if (separator == std::u16string::npos)
        return {};
    return QString::fromStdU16String(path.substr(separator + 1));
}

} // namespace

struct CStatusList::Entry {
    std::u16string path;
    QString label;
    // Distinguishes this entry from a later one that the allocator puts at the same address,
    // when a decoded thumbnail comes back.
    std::uint64_t serial = 0;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    QPixmap icon; // null until the thumbnail is ready
    // Its own line under its name (empty: the queue's), and its longer text.
    QString stateLine;
    QString detail;
    bool published = false;
    bool gone = false;
};

// The entries in insertion order, as the icon view shows them.
class CStatusList::Model final : public QAbstractListModel {
public:
    Model() : blankIcon(iconSize) { blankIcon.fill(Qt::transparent); }

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(entries.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(entries.size()))
            return {};
        const Entry& entry = *entries[std::size_t(index.row())];
        const QString& line = lineOf(entry);
        const QString& detail = detailOf(entry);
        switch (role) {
        case Qt::DisplayRole:
            return line.isEmpty() ? entry.label : entry.label + QLatin1Char('\n') + line;
        case Qt::DecorationRole:
            return entry.icon.isNull() ? blankIcon : entry.icon;
        case Qt::ToolTipRole: {
            // The whole of what the entry can only show in part, and the error's own words.
            QString tip = QString::fromStdU16String(entry.path);
            for (const QString* more : {&line, &detail}) {
                if (!more->isEmpty())
                    tip += QLatin1Char('\n') + *more;
            }
            return tip;
        }
        default:
            return {};
        }
    }

    // What the entry shows under its name: its own line, or the queue's.
    const QString& lineOf(const Entry& entry) const {
        return hasOwnState(entry) ? entry.stateLine : queueLine;
    }
    const QString& detailOf(const Entry& entry) const {
        return hasOwnState(entry) ? entry.detail : queueDetail;
    }

    void setQueueState(const QString& line, const QString& detail) {
        if (line == queueLine && detail == queueDetail)
            return;
        queueLine = line;
        queueDetail = detail;
        if (!entries.empty())
            emit dataChanged(index(0), index(int(entries.size()) - 1),
                             {Qt::DisplayRole, Qt::ToolTipRole});
    }

    void changed(int row) {
        emit dataChanged(index(row), index(row), {Qt::DisplayRole, Qt::ToolTipRole});
    }

    Entry* entryAt(int row) { return entries[std::size_t(row)].get(); }

    // Moves the entry at row to before the entry at destination (the size for the end).
    void move(int row, int destination) {
        if (row == destination || row + 1 == destination)
            return;
        beginMoveRows({}, row, row, {}, destination);
        auto entry = std::move(entries[std::size_t(row)]);
        entries.erase(entries.begin() + row);
        entries.insert(entries.begin() + (destination > row ? destination - 1 : destination),
                       std::move(entry));
        endMoveRows();
    }

    int size() const { return int(entries.size()); }
    // The published entries, at the end.
    int publishedCount = 0;
    int goneCount = 0;

    Entry* append(const std::u16string& path) {
        auto entry = std::make_unique<Entry>();
        entry->path = path;
        entry->label = labelOf(path);
        entry->serial = ++lastSerial;
        // After the waiting entries, before the published ones.
        const int row = int(entries.size()) - publishedCount;
        beginInsertRows({}, row, row);
        Entry* added = entry.get();
        entries.insert(entries.begin() + row, std::move(entry));
        endInsertRows();
        return added;
    }

    int rowOf(Key key) const {
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [key](const auto& entry) { return entry.get() == key; });
        return found == entries.end() ? -1 : int(found - entries.begin());
    }

    const Entry* at(int row) const {
        return row >= 0 && row < int(entries.size()) ? entries[std::size_t(row)].get() : nullptr;
    }

    void remove(int row) {
        if (entries[std::size_t(row)]->published)
            --publishedCount;
        if (entries[std::size_t(row)]->gone)
            --goneCount;
        entries[std::size_t(row)]->cancelled->store(true);
        beginRemoveRows({}, row, row);
        entries.erase(entries.begin() + row);
        endRemoveRows();
    }

    void clear() {
        beginResetModel();
        for (const auto& entry : entries)
            entry->cancelled->store(true);
        entries.clear();
        publishedCount = 0;
        goneCount = 0;
        endResetModel();
    }

    // A worker's thumbnail for the entry with that serial, if the entry is still there.
    void OnThumbnailReady(std::uint64_t serial, const QImage& icon) {
        const auto found =
            std::find_if(entries.begin(), entries.end(),
                         [serial](const auto& entry) { return entry->serial == serial; });
        if (found == entries.end())
            return;
        (*found)->icon = QPixmap::fromImage(icon);
        const QModelIndex changed = index(int(found - entries.begin()));
        emit dataChanged(changed, changed, {Qt::DecorationRole});
    }

    // The video placeholder fitted to the icon area, made once and shared by every video.
    QImage placeholderIcon(QSize size, qreal pixelRatio) {
        if (placeholder.isNull() || placeholder.devicePixelRatio() != pixelRatio ||
            placeholder.deviceIndependentSize().toSize() != size) {
            QImageReader reader(QStringLiteral(":/media/video-placeholder.png"));
            placeholder = composeIcon(
                LoadScaledImage(reader, deviceThumbnailArea(size, pixelRatio)), size, pixelRatio);
        }
        return placeholder;
    }

private:
    std::vector<std::unique_ptr<Entry>> entries;
    static bool hasOwnState(const Entry& entry) {
        return !entry.stateLine.isEmpty() || entry.published;
    }

    std::uint64_t lastSerial = 0;
    QString queueLine;
    QString queueDetail;
    QPixmap blankIcon;
    QImage placeholder;
};

CStatusList::CStatusList() : CStatusList(Decoder()) {}

CStatusList::CStatusList(Decoder decoder)
    : decoder(decoder ? std::move(decoder)
                      : Decoder([](const std::u16string& path, const QRect& rect) {
                            return LoadScaledImage(path, rect);
                        })),
      decoding(std::make_unique<QThreadPool>()), model(std::make_unique<Model>()) {
    // Decoding must leave a core for the interface, and never compete with it.
    decoding->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    decoding->setThreadPriority(QThread::LowPriority);
}

CStatusList::~CStatusList() {
    RemoveAll();
    // No decoding may outlive the model it reports to; a thumbnail already on its way is
    // dropped with the model.
    decoding->clear();
    decoding->waitForDone();
    delete control.data();
}

bool CStatusList::CreateControl(const QRect& rect, QWidget* parent, int id) {
    if (parent == nullptr || control != nullptr)
        return false;
    auto* view = new QListView(parent);
    view->setObjectName(QStringLiteral("statusList"));
    view->setViewMode(QListView::IconMode);
    view->setFlow(QListView::LeftToRight);
    view->setWrapping(true);
    view->setMovement(QListView::Static);
    view->setResizeMode(QListView::Adjust);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setIconSize(iconSize);
    view->setGridSize(gridSize);
    view->setUniformItemSizes(true);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideMiddle);
    view->setModel(model.get());
    view->setAccessibleName(QStringLiteral("Pictures waiting to be published"));
    view->setGeometry(rect);
    view->show();
    control = view;
    controlId = id;
    return true;
}

CStatusList::Key CStatusList::AddItem(const std::u16string& path) {
    if (control == nullptr)
        return nullptr;
    Entry* entry = model->append(path);
    // The user's selection stays where the user put it: a picture that arrives must not become
    // the one "Don't send these photos" takes off.

    switch (MediaKindOf(std::u16string_view(path))) {
    case MediaKind::Photo:
        break;
    case MediaKind::Video:
        entry->icon = QPixmap::fromImage(model->placeholderIcon(entryIconSize, iconPixelRatio));
        return entry;
    case MediaKind::Neither:
        // Not a video either (a name such as "IMGjpg"): the plain rectangle of a picture that
        // cannot be shown.
        entry->icon = QPixmap::fromImage(composeIcon({}, entryIconSize, iconPixelRatio));
        return entry;
    }
    decoding->start([decoder = decoder, path, serial = entry->serial, cancelled = entry->cancelled,
                     receiver = model.get(), size = entryIconSize, ratio = iconPixelRatio] {
        if (cancelled->load())
            return;
        QImage icon = composeIcon(decoder(path, deviceThumbnailArea(size, ratio)), size, ratio);
        QMetaObject::invokeMethod(
            receiver, [receiver, serial, icon] { receiver->OnThumbnailReady(serial, icon); },
            Qt::QueuedConnection);
    });
    return entry;
}

bool CStatusList::RemoveByKey(Key key) {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0)
        return false;
    model->remove(row);
    return true;
}

CStatusList::Key CStatusList::FocusedKey() const {
    if (control == nullptr)
        return nullptr;
    return model->at(control->currentIndex().row());
}

bool CStatusList::PathOfKey(Key key, std::u16string& path) const {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0)
        return false;
    path = model->at(row)->path;
    return true;
}

void CStatusList::SetQueueState(const QString& line, const QString& detail) {
    model->setQueueState(line, detail);
}

bool CStatusList::SetItemState(Key key, const QString& line, const QString& detail) {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0 || model->entryAt(row)->published)
        return false;
    Entry* entry = model->entryAt(row);
    entry->stateLine = line;
    entry->detail = detail;
    model->changed(row);
    return true;
}

bool CStatusList::MoveToEndOfQueue(Key key) {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0 || model->entryAt(row)->published)
        return false;
    model->move(row, model->size() - model->publishedCount);
    return true;
}

bool CStatusList::MarkPublished(Key key, const QString& line) {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0 || model->entryAt(row)->published)
        return false;
    Entry* entry = model->entryAt(row);
    if (entry->gone) {
        entry->gone = false;
        --model->goneCount;
    }
    model->move(row, model->size());
    entry->published = true;
    entry->stateLine = line;
    entry->detail.clear();
    ++model->publishedCount;
    model->changed(model->size() - 1);
    if (model->publishedCount > publishedKept)
        model->remove(model->size() - model->publishedCount);
    return true;
}

bool CStatusList::IsPublished(Key key) const {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    return row >= 0 && model->at(row)->published;
}

bool CStatusList::MarkGone(Key key, const QString& line) {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0 || model->entryAt(row)->published)
        return false;
    Entry* entry = model->entryAt(row);
    entry->stateLine = line;
    entry->detail.clear();
    if (!entry->gone) {
        entry->gone = true;
        ++model->goneCount;
    }
    model->changed(row);
    return true;
}

void CStatusList::RemoveGone() {
    for (int row = model->size() - 1; row >= 0 && model->goneCount > 0; --row) {
        if (model->at(row)->gone)
            model->remove(row);
    }
}

QString CStatusList::StateLineOfKey(Key key) const {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0)
        return {};
    return model->lineOf(*model->at(row));
}

QString CStatusList::DetailOfKey(Key key) const {
    const int row = key == nullptr ? -1 : model->rowOf(key);
    if (row < 0)
        return {};
    return model->detailOf(*model->at(row));
}

std::vector<CStatusList::Key> CStatusList::Keys() const {
    std::vector<Key> keys;
    for (int row = 0; row < model->size(); ++row)
        keys.push_back(model->at(row));
    return keys;
}

bool CStatusList::RemoveAll() {
    model->clear();
    return true;
}

QListView* CStatusList::Control() const {
    return control.data();
}

QSize CStatusList::IconSize() {
    return iconSize;
}

QSize CStatusList::DesktopIconSize() {
    return desktopIconSize;
}

void CStatusList::UseDesktopLayout(qreal devicePixelRatio) {
    entryIconSize = desktopIconSize;
    iconPixelRatio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    if (control != nullptr) {
        control->setIconSize(desktopIconSize);
        control->setGridSize(desktopGridSize);
    }
}

bool CStatusList::ShowsOwnPicture(const std::u16string& path) {
    return MediaKindOf(std::u16string_view(path)) == MediaKind::Photo;
}
