#include "CStatusList.h"

#include "MediaKind.h"
#include "OrderedSlots.h"

#include <QAbstractListModel>
#include <QIconEngine>
#include <QImageReader>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <unordered_map>
#include <unordered_set>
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

// Where the file name starts in path: after its last "/"; npos without one.
std::size_t nameStart(const SharedPath& path) {
    for (std::size_t index = path.size(); index > 0; --index) {
        if (path[index - 1] == pathSeparator)
            return index;
    }
    return std::u16string::npos;
}

// The text of path from start on, into text (whose room is used again).
void copyFrom(const SharedPath& path, std::size_t start, std::u16string& text) {
    text.clear();
    for (std::size_t index = start; index < path.size(); ++index)
        text.push_back(path[index]);
}

QString labelOf(const SharedPath& path) {
    const std::size_t start = nameStart(path);
    if (start == std::u16string::npos)
        return {};
    std::u16string name;
    copyFrom(path, start, name);
    return QString::fromStdU16String(name);
}

// Draws an entry as an icon view would, its icon above its name and state line, centred in
// a cell of the grid, in a view laid out as a list: an icon view lays every entry out again
// whenever a row comes, goes or moves, which a queue of a whole library cannot afford at
// every picture published.
// Draws a thumbnail as it is. An icon made of a pixmap the usual way keeps what it draws in the
// application's pixmap cache (ten megabytes unless told otherwise), which scrolling through a
// whole library fills with a thousand thumbnails more than the list's own bounded cache keeps.
class ThumbnailEngine final : public QIconEngine {
public:
    explicit ThumbnailEngine(QPixmap thumbnail) : thumbnail(std::move(thumbnail)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->drawPixmap(rect, thumbnail);
    }
    QPixmap pixmap(const QSize&, QIcon::Mode, QIcon::State) override { return thumbnail; }
    // Its size on screen, made smaller to fit when it does not.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        QSize shown = thumbnail.deviceIndependentSize().toSize();
        if (shown.width() > size.width() || shown.height() > size.height())
            shown.scale(size, Qt::KeepAspectRatio);
        return shown;
    }
    QIconEngine* clone() const override { return new ThumbnailEngine(thumbnail); }

private:
    QPixmap thumbnail;
};

class EntryDelegate final : public QStyledItemDelegate {
public:
    explicit EntryDelegate(QListView* view) : QStyledItemDelegate(view), view(view) {}

    // A cell of the view's grid, whatever the size of the screen.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
        return view->gridSize();
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->features.testFlag(QStyleOptionViewItem::HasDecoration)) {
            const QVariant decoration = index.data(Qt::DecorationRole);
            if (decoration.canConvert<QPixmap>())
                option->icon = QIcon(new ThumbnailEngine(decoration.value<QPixmap>()));
        }
        option->decorationPosition = QStyleOptionViewItem::Top;
        option->decorationAlignment = Qt::AlignCenter;
        option->displayAlignment = Qt::AlignCenter;
        option->showDecorationSelected = false;
    }

private:
    QListView* view;
};

} // namespace

// A queue of a whole library has one of these per picture, in 24 bytes: its path is shared with
// the queue's own record of the picture, and every text it shows is made when it is drawn.
struct CStatusList::Entry {
    SharedPath path;
    // Distinguishes this entry from a later one that the allocator puts at the same address,
    // when a decoded thumbnail comes back.
    std::uint64_t serial = 0;
    // Its place among the waiting entries.
    std::uint32_t slot = 0;
    MediaKind kind() const { return MediaKind(kindValue); }
    std::uint8_t kindValue = std::uint8_t(MediaKind::Neither);
    bool published = false;
    bool gone = false;
    // Listed: its room in the pool is not free.
    bool listed = false;
};
static_assert(sizeof(CStatusList::Entry) <= 24, "an entry per picture of a whole library");

namespace {

// The entries' room, taken in blocks of many: a queue of a whole library costs one block per
// few thousand pictures rather than an allocation and a hash node each. A key is an entry's
// address; it is checked against the blocks (a few dozen at most) before it is used, so that a
// key of an entry gone is refused. The room of an entry gone is used again after every other
// free room, so that a key kept past its entry does not soon name another.
template <typename Entry> class EntryPool final {
public:
    EntryPool() = default;
    EntryPool(const EntryPool&) = delete;
    EntryPool& operator=(const EntryPool&) = delete;

    Entry& make() {
        if (unused.empty()) {
            auto block = std::make_unique<Entry[]>(blockEntries);
            for (std::size_t index = 0; index < blockEntries; ++index)
                unused.push_back(&block[index]);
            const auto place = std::upper_bound(blocks.begin(), blocks.end(), block.get(),
                                                [](const Entry* start, const auto& held) {
                                                    return std::less<>()(start, held.get());
                                                });
            blocks.insert(place, std::move(block));
        }
        Entry& entry = *unused.front();
        unused.pop_front();
        entry.listed = true;
        return entry;
    }

    void free(Entry& entry) {
        entry = Entry();
        unused.push_back(&entry);
    }

    // The listed entry at key; null for any other key.
    Entry* find(const void* key) const {
        const auto address = reinterpret_cast<std::uintptr_t>(key);
        const auto after = std::upper_bound(
            blocks.begin(), blocks.end(), address, [](std::uintptr_t wanted, const auto& held) {
                return wanted < reinterpret_cast<std::uintptr_t>(held.get());
            });
        if (key == nullptr || after == blocks.begin())
            return nullptr;
        Entry* const start = std::prev(after)->get();
        const std::uintptr_t offset = address - reinterpret_cast<std::uintptr_t>(start);
        if (offset >= blockEntries * sizeof(Entry) || offset % sizeof(Entry) != 0)
            return nullptr;
        Entry* const entry = start + offset / sizeof(Entry);
        return entry->listed ? entry : nullptr;
    }

    void clear() {
        blocks.clear();
        unused.clear();
    }

private:
    static constexpr std::size_t blockEntries = 4096;
    // By address.
    std::vector<std::unique_ptr<Entry[]>> blocks;
    std::deque<Entry*> unused;
};

} // namespace

// The entries as the icon view shows them: the waiting ones in the order they came in, then
// the published ones, oldest first. Every lookup by key or by row is O(log n); the waiting
// entries keep their order in OrderedSlots, the few published ones in a short vector.
class CStatusList::Model final : public QAbstractListModel {
public:
    // Starts decoding an entry's thumbnail on a worker; the flag, once set, drops it.
    using StartDecode =
        std::function<void(const Entry&, std::shared_ptr<std::atomic<bool>> cancelled)>;

    Model(StartDecode startDecode, std::size_t thumbnailBound)
        : startDecode(std::move(startDecode)), thumbnailBound(thumbnailBound), blankIcon(iconSize) {
        blankIcon.fill(Qt::transparent);
    }

    ~Model() override { cancelDecoding(); }

    void setView(QListView* shown) { view = shown; }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : size(); }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= size())
            return {};
        const Entry& entry = *at(index.row());
        switch (role) {
        case Qt::DisplayRole: {
            const QString& line = lineOf(entry);
            const QString label = labelOf(entry.path);
            return line.isEmpty() ? label : label + QLatin1Char('\n') + line;
        }
        case Qt::DecorationRole:
            return iconOf(entry, index.row());
        case Qt::ToolTipRole: {
            // The whole of what the entry can only show in part, and the error's own words.
            QString tip = QString::fromStdU16String(entry.path.str());
            for (const QString* more : {&lineOf(entry), &detailOf(entry)}) {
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
        if (const auto own = ownStates.find(&entry); own != ownStates.end())
            return own->second.line;
        return entry.published ? noText : queueLine;
    }
    const QString& detailOf(const Entry& entry) const {
        if (const auto own = ownStates.find(&entry); own != ownStates.end())
            return own->second.detail;
        return entry.published ? noText : queueDetail;
    }

    // The entry's own line and longer text; an empty line gives a waiting entry back the
    // queue's, and leaves a published one without any.
    void setOwnState(const Entry& entry, const QString& line, const QString& detail) {
        if (line.isEmpty())
            ownStates.erase(&entry);
        else
            ownStates[&entry] = {line, detail};
    }

    void setQueueState(const QString& line, const QString& detail) {
        if (line == queueLine && detail == queueDetail)
            return;
        queueLine = line;
        queueDetail = detail;
        if (size() > 0)
            emit dataChanged(index(0), index(size() - 1), {Qt::DisplayRole, Qt::ToolTipRole});
    }

    void changed(int row) {
        emit dataChanged(index(row), index(row), {Qt::DisplayRole, Qt::ToolTipRole});
    }

    int size() const { return waitingCount() + int(published.size()); }
    int waitingCount() const { return int(waiting.size()); }
    int publishedCount() const { return int(published.size()); }

    // The entry with that key, or null when it is not in the list.
    Entry* find(Key key) { return entries.find(key); }

    const Entry* at(int row) const {
        if (row < 0 || row >= size())
            return nullptr;
        if (row < waitingCount())
            return waiting.at(waiting.slotAt(std::size_t(row)));
        return published[std::size_t(row - waitingCount())];
    }

    int rowOf(const Entry& entry) const {
        if (!entry.published)
            return int(waiting.rankOf(entry.slot));
        // A few dozen at most.
        const auto found = std::find(published.begin(), published.end(), &entry);
        return waitingCount() + int(found - published.begin());
    }

    // Appends entries for paths after the waiting ones, before the published ones, in one
    // insertion.
    std::vector<Key> append(std::vector<SharedPath> paths) {
        return insertBeforePublished(std::move(paths), false);
    }

    // Inserts published entries for paths before the published ones, in one insertion.
    std::vector<Key> insertPublishedFirst(std::vector<SharedPath> paths) {
        return insertBeforePublished(std::move(paths), true);
    }

    // Entries for paths at the row after the waiting ones, in one insertion: the last waiting
    // ones, or the first published ones.
    std::vector<Key> insertBeforePublished(std::vector<SharedPath> paths, bool asPublished) {
        std::vector<Key> added;
        if (paths.empty())
            return added;
        added.reserve(paths.size());
        const int row = waitingCount();
        beginInsertRows({}, row, row + int(paths.size()) - 1);
        std::vector<Entry*> made;
        made.reserve(paths.size());
        std::u16string name;
        for (SharedPath& path : paths) {
            Entry& entry = make(std::move(path), name);
            entry.published = asPublished;
            made.push_back(&entry);
        }
        added.assign(made.begin(), made.end());
        if (asPublished)
            published.insert(published.begin(), made.begin(), made.end());
        else
            waiting.pushBackAll(std::move(made));
        endInsertRows();
        return added;
    }

    // A new entry for path, in no order yet; name is room for the work.
    Entry& make(SharedPath path, std::u16string& name) {
        Entry& entry = entries.make();
        // The kind shows in the name alone.
        const std::size_t start = nameStart(path);
        copyFrom(path, start == std::u16string::npos ? 0 : start, name);
        entry.kindValue = std::uint8_t(MediaKindOf(std::u16string_view(name)));
        entry.path = std::move(path);
        entry.serial = ++lastSerial;
        return entry;
    }

    // Moves a waiting entry after every other waiting one.
    void moveToEndOfWaiting(Entry& entry) {
        const int row = rowOf(entry);
        if (row + 1 == waitingCount())
            return;
        beginMoveRows({}, row, row, {}, waitingCount());
        waiting.erase(entry.slot);
        entry.slot = std::uint32_t(waiting.pushBack(&entry));
        endMoveRows();
    }

    // Moves a waiting entry after every published one, as the newest published.
    void moveToPublished(Entry& entry) {
        const int row = rowOf(entry);
        if (row + 1 != size()) {
            beginMoveRows({}, row, row, {}, size());
            waiting.erase(entry.slot);
            published.push_back(&entry);
            entry.published = true;
            endMoveRows();
        } else {
            waiting.erase(entry.slot);
            published.push_back(&entry);
            entry.published = true;
        }
        if (entry.gone) {
            entry.gone = false;
            gone.erase(&entry);
        }
    }

    void setGone(Entry& entry) {
        entry.gone = true;
        gone.insert(&entry);
    }

    void remove(Entry& entry) {
        const int row = rowOf(entry);
        forgetThumbnail(entry.serial);
        beginRemoveRows({}, row, row);
        if (entry.published)
            published.erase(published.begin() + (row - waitingCount()));
        else
            waiting.erase(entry.slot);
        gone.erase(&entry);
        ownStates.erase(&entry);
        endRemoveRows();
        // Freed only once the view has let go of the row.
        entries.free(entry);
    }

    void removeGone() {
        while (!gone.empty())
            remove(**gone.begin());
    }

    void clear() {
        beginResetModel();
        cancelDecoding();
        thumbnails.clear();
        recent.clear();
        waiting.clear();
        published.clear();
        gone.clear();
        ownStates.clear();
        entries.clear();
        endResetModel();
    }

    std::vector<Key> keys() const {
        std::vector<Key> shown;
        shown.reserve(std::size_t(size()));
        for (int row = 0; row < size(); ++row)
            shown.push_back(at(row));
        return shown;
    }

    // A worker's thumbnail for the entry with that key and serial, if the entry is still there.
    void OnThumbnailReady(Key key, std::uint64_t serial, const QImage& icon) {
        if (const auto request = decoding.find(serial); request != decoding.end())
            decoding.erase(request);
        const Entry* found = entries.find(key);
        if (found == nullptr || found->serial != serial)
            return;
        keep(serial, QPixmap::fromImage(icon));
        const QModelIndex changed = index(rowOf(*found));
        emit dataChanged(changed, changed, {Qt::DecorationRole});
    }

    // Drops every decoding asked for and not started: what the view needs now, it asks for
    // again when it paints.
    void cancelDecoding() {
        for (const auto& [serial, cancelled] : decoding)
            cancelled->store(true);
        decoding.clear();
    }

    std::size_t thumbnailCount() const { return thumbnails.size(); }

    // The thumbnails kept: the bound asked for, or twice what the control shows with the
    // entries decoded around it, if that is more, so that the entries on screen never push
    // each other out.
    std::size_t keptBound() const {
        return std::max(thumbnailBound, std::size_t(2 * (screenful() + 2 * around())));
    }

    // The video placeholder fitted to the icon area, made once and shared by every video.
    QPixmap placeholderIcon() const {
        if (placeholder.isNull()) {
            QImageReader reader(QStringLiteral(":/media/video-placeholder.png"));
            placeholder = QPixmap::fromImage(
                composeIcon(LoadScaledImage(reader, deviceThumbnailArea(iconArea, pixelRatio)),
                            iconArea, pixelRatio));
        }
        return placeholder;
    }

    // The icon area's size, and the device pixels a thumbnail has to each of its pixels; set
    // for a desktop before the first entry.
    QSize iconArea = iconSize;
    qreal pixelRatio = 1.0;

private:
    using Recent = std::list<std::uint64_t>;
    struct Thumbnail {
        QPixmap icon;
        Recent::iterator use;
    };

    QPixmap iconOf(const Entry& entry, int row) const {
        switch (entry.kind()) {
        case MediaKind::Photo:
            break;
        case MediaKind::Video:
            return placeholderIcon();
        case MediaKind::Neither:
            // Not a video either (a name such as "IMGjpg"): the plain rectangle of a picture
            // that cannot be shown.
            if (plainIcon.isNull())
                plainIcon = QPixmap::fromImage(composeIcon({}, iconArea, pixelRatio));
            return plainIcon;
        }
        if (const auto found = thumbnails.find(entry.serial); found != thumbnails.end()) {
            recent.splice(recent.end(), recent, found->second.use);
            return found->second.icon;
        }
        // Asked for by the view: this entry, and those around it, which scrolling shows next.
        const int first = std::max(0, row - around());
        const int last = std::min(size() - 1, row + around());
        request(entry);
        for (int near = first; near <= last; ++near) {
            if (near != row)
                request(*at(near));
        }
        return blankIcon;
    }

    void request(const Entry& entry) const {
        if (entry.kind() != MediaKind::Photo || thumbnails.contains(entry.serial) ||
            decoding.contains(entry.serial))
            return;
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        decoding.emplace(entry.serial, cancelled);
        startDecode(entry, std::move(cancelled));
    }

    void keep(std::uint64_t serial, QPixmap icon) {
        if (const auto found = thumbnails.find(serial); found != thumbnails.end()) {
            found->second.icon = std::move(icon);
            recent.splice(recent.end(), recent, found->second.use);
            return;
        }
        recent.push_back(serial);
        thumbnails.emplace(serial, Thumbnail{std::move(icon), std::prev(recent.end())});
        const std::size_t bound = keptBound();
        while (thumbnails.size() > bound) {
            thumbnails.erase(recent.front());
            recent.pop_front();
        }
    }

    void forgetThumbnail(std::uint64_t serial) {
        if (const auto request = decoding.find(serial); request != decoding.end()) {
            request->second->store(true);
            decoding.erase(request);
        }
        if (const auto found = thumbnails.find(serial); found != thumbnails.end()) {
            recent.erase(found->second.use);
            thumbnails.erase(found);
        }
    }

    // The entries the control shows at once, counting the rows cut by its edges.
    int screenful() const {
        if (view == nullptr)
            return 16;
        const QSize area = view->viewport()->size();
        return std::max(1, area.width() / gridSize.width()) *
               (area.height() / gridSize.height() + 2);
    }
    // The entries decoded before and after one the view asks for: two rows of the control.
    int around() const {
        const int columns = view == nullptr ? 4 : view->viewport()->width() / gridSize.width();
        return 2 * std::max(4, columns);
    }

    StartDecode startDecode;
    std::size_t thumbnailBound;
    QPointer<QListView> view;

    EntryPool<Entry> entries;
    OrderedSlots<Entry*> waiting{
        [](Entry*& entry, std::size_t slot) { entry->slot = std::uint32_t(slot); }};
    std::vector<Entry*> published;
    std::unordered_set<Entry*> gone;
    // The lines of the few entries that say something of their own (published, gone, failed):
    // the others show the queue's, and a queue of a whole library carries no text per entry.
    struct OwnState {
        QString line;
        QString detail;
    };
    std::unordered_map<const Entry*, OwnState> ownStates;
    std::uint64_t lastSerial = 0;

    // The thumbnails decoded, by serial, the one used last at the end of recent.
    mutable std::unordered_map<std::uint64_t, Thumbnail> thumbnails;
    mutable Recent recent;
    // The decodings asked for and not back yet, by serial.
    mutable std::unordered_map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> decoding;

    QString queueLine;
    QString queueDetail;
    const QString noText;
    QPixmap blankIcon;
    mutable QPixmap placeholder;
    mutable QPixmap plainIcon;
};

CStatusList::CStatusList() : CStatusList(Decoder()) {}

CStatusList::CStatusList(Decoder decoder, std::size_t thumbnailBound)
    : decoder(decoder ? std::move(decoder)
                      : Decoder([](const std::u16string& path, const QRect& rect) {
                            return LoadScaledImage(path, rect);
                        })),
      decoding(std::make_unique<QThreadPool>()) {
    // Decoding must leave a core for the interface, and never compete with it.
    decoding->setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
    decoding->setThreadPriority(QThread::LowPriority);
    model = std::make_unique<Model>(
        [this](const Entry& entry, std::shared_ptr<std::atomic<bool>> cancelled) {
            decoding->start([decoder = this->decoder, path = entry.path.str(), key = Key(&entry),
                             serial = entry.serial, cancelled = std::move(cancelled),
                             receiver = model.get(), size = model->iconArea,
                             ratio = model->pixelRatio] {
                if (cancelled->load())
                    return;
                QImage icon =
                    composeIcon(decoder(path, deviceThumbnailArea(size, ratio)), size, ratio);
                QMetaObject::invokeMethod(
                    receiver,
                    [receiver, key, serial, icon] {
                        receiver->OnThumbnailReady(key, serial, icon);
                    },
                    Qt::QueuedConnection);
            });
        },
        thumbnailBound);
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
    view->setViewMode(QListView::ListMode);
    view->setFlow(QListView::LeftToRight);
    view->setWrapping(true);
    view->setMovement(QListView::Static);
    view->setResizeMode(QListView::Adjust);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setIconSize(iconSize);
    view->setGridSize(gridSize);
    view->setAccessibleName(QStringLiteral("Pictures waiting to be published"));
    view->setUniformItemSizes(true);
    view->setWordWrap(false);
    view->setTextElideMode(Qt::ElideMiddle);
    view->setItemDelegate(new EntryDelegate(view));
    view->setModel(model.get());
    view->setGeometry(rect);
    // What was asked for the entries that scrolled away is no longer needed; the entries that
    // come into view ask again as they are painted.
    QObject::connect(view->verticalScrollBar(), &QScrollBar::valueChanged, model.get(),
                     [model = model.get(), decoding = decoding.get()] {
                         model->cancelDecoding();
                         // Not left waiting in the pool either, each with its path: scrolled
                         // through a whole library, they would pile up faster than they end.
                         decoding->clear();
                     });
    view->show();
    model->setView(view);
    control = view;
    controlId = id;
    return true;
}

CStatusList::Key CStatusList::AddItem(const std::u16string& path) {
    const std::vector<Key> added = AddItems({path});
    return added.empty() ? nullptr : added.front();
}

std::vector<CStatusList::Key> CStatusList::AddItems(const std::vector<std::u16string>& paths) {
    std::vector<SharedPath> shared;
    shared.reserve(paths.size());
    for (const std::u16string& path : paths)
        shared.emplace_back(path);
    return AddItems(std::move(shared));
}

std::vector<CStatusList::Key> CStatusList::AddItems(std::vector<SharedPath> paths) {
    if (control == nullptr || paths.empty())
        return {};
    // The user's selection stays where the user put it: a picture that arrives must not become
    // the one "Don't send these photos" takes off.
    return model->append(std::move(paths));
}

bool CStatusList::RemoveByKey(Key key) {
    Entry* entry = model->find(key);
    if (entry == nullptr)
        return false;
    model->remove(*entry);
    return true;
}

CStatusList::Key CStatusList::FocusedKey() const {
    if (control == nullptr)
        return nullptr;
    return model->at(control->currentIndex().row());
}

bool CStatusList::PathOfKey(Key key, std::u16string& path) const {
    const Entry* entry = model->find(key);
    if (entry == nullptr)
        return false;
    path = entry->path.str();
    return true;
}

void CStatusList::SetQueueState(const QString& line, const QString& detail) {
    model->setQueueState(line, detail);
}

bool CStatusList::SetItemState(Key key, const QString& line, const QString& detail) {
    Entry* entry = model->find(key);
    if (entry == nullptr || entry->published)
        return false;
    model->setOwnState(*entry, line, detail);
    model->changed(model->rowOf(*entry));
    return true;
}

bool CStatusList::MoveToEndOfQueue(Key key) {
    Entry* entry = model->find(key);
    if (entry == nullptr || entry->published)
        return false;
    model->moveToEndOfWaiting(*entry);
    return true;
}

bool CStatusList::MarkPublished(Key key, const QString& line) {
    Entry* entry = model->find(key);
    if (entry == nullptr || entry->published)
        return false;
    model->moveToPublished(*entry);
    model->setOwnState(*entry, line, {});
    model->changed(model->size() - 1);
    if (model->publishedCount() > publishedKept)
        model->remove(*model->find(model->at(model->waitingCount())));
    return true;
}

std::vector<CStatusList::Key> CStatusList::AddPublishedBefore(std::vector<SharedPath> paths,
                                                              const std::vector<QString>& lines) {
    if (control == nullptr || paths.empty())
        return {};
    std::vector<Key> added = model->insertPublishedFirst(std::move(paths));
    for (std::size_t index = 0; index < added.size() && index < lines.size(); ++index) {
        Entry& entry = *model->find(added[index]);
        model->setOwnState(entry, lines[index], {});
        model->changed(model->rowOf(entry));
    }
    // The oldest are the ones just listed: those that do not fit go first.
    for (std::size_t index = 0; index < added.size() && model->publishedCount() > publishedKept;
         ++index) {
        model->remove(*model->find(added[index]));
        added[index] = nullptr;
    }
    return added;
}

bool CStatusList::IsPublished(Key key) const {
    const Entry* entry = model->find(key);
    return entry != nullptr && entry->published;
}

bool CStatusList::MarkGone(Key key, const QString& line) {
    Entry* entry = model->find(key);
    if (entry == nullptr || entry->published)
        return false;
    model->setOwnState(*entry, line, {});
    model->setGone(*entry);
    model->changed(model->rowOf(*entry));
    return true;
}

void CStatusList::RemoveGone() {
    model->removeGone();
}

QString CStatusList::StateLineOfKey(Key key) const {
    const Entry* entry = model->find(key);
    return entry == nullptr ? QString() : model->lineOf(*entry);
}

QString CStatusList::DetailOfKey(Key key) const {
    const Entry* entry = model->find(key);
    return entry == nullptr ? QString() : model->detailOf(*entry);
}

std::vector<CStatusList::Key> CStatusList::Keys() const {
    return model->keys();
}

bool CStatusList::RemoveAll() {
    model->clear();
    return true;
}

std::size_t CStatusList::ThumbnailCount() const {
    return model->thumbnailCount();
}

std::size_t CStatusList::ThumbnailBound() const {
    return model->keptBound();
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
    model->iconArea = desktopIconSize;
    model->pixelRatio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    if (control != nullptr) {
        control->setIconSize(desktopIconSize);
        control->setGridSize(desktopGridSize);
    }
}

bool CStatusList::ShowsOwnPicture(const std::u16string& path) {
    return MediaKindOf(std::u16string_view(path)) == MediaKind::Photo;
}
