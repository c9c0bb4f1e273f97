/*
 * Tests CStatusList, the list control of pictures and their states, through its Qt model and view:
 * labels, tooltips, layout, keys, ordering and thumbnail decoding. CountingDecoder is passed in as
 * the list's decoder: it records each call's path and thread and can be closed to hold decodes
 * back. It then hands the work to LoadScaledImage. The fixture builds the parent and the control
 * in SetUp and reopens the decoder in TearDown, so no decode stays blocked afterwards. Helpers
 * read labels and thumbnails from the model, and waitForIcon polls until a thumbnail has arrived.
 */
#include "CStatusList.h"

#include "TemporaryEnvironment.h"
#include "TestPictures.h"

#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace {

// The limit, in milliseconds, on every wait in these tests.
constexpr int bound = 10000;

// Decodes as the list would, and records how often and on which threads.
class CountingDecoder {
public:
    // The lambda captures this, so the CountingDecoder must outlive the list; the fixture declares
    // it before the list. The path and thread are recorded under the lock. The wait releases the
    // lock while the decoder is closed, and decoding happens outside it, so several decodes can
    // run at once.
    CStatusList::Decoder decoder() {
        return [this](const std::u16string& path, const QRect& rect) {
            {
                std::unique_lock lock(mutex);
                threads.insert(QThread::currentThread());
                paths.push_back(path);
                // The predicate form copes with spurious wakeups and with a setOpen that came
                // before the wait.
                opened.wait(lock, [this] { return open; });
            }
            return LoadScaledImage(path, rect);
        };
    }

    // Counts calls that have started, including any still blocked while closed.
    std::size_t calls() {
        std::lock_guard lock(mutex);
        return paths.size();
    }
    // The rows of the paths decoded from the first-th call on; the paths are numbered by row.
    std::vector<int> decodedRows(std::size_t first) {
        std::lock_guard lock(mutex);
        std::vector<int> rows;
        for (std::size_t call = first; call < paths.size(); ++call)
            rows.push_back(rowOf(paths[call]));
        return rows;
    }
    int timesDecoded(int row) {
        std::lock_guard lock(mutex);
        return int(std::count_if(paths.begin(), paths.end(),
                                 [row](const std::u16string& path) { return rowOf(path) == row; }));
    }
    std::set<QThread*> callingThreads() {
        std::lock_guard lock(mutex);
        return threads;
    }
    // Notifies after releasing the lock, waking every blocked decode to check the flag again.
    void setOpen(bool value) {
        {
            std::lock_guard lock(mutex);
            open = value;
        }
        opened.notify_all();
    }

private:
    // Takes the digits between the last '_' and the four-character ending; for "/p/IMG_00042.jpg"
    // that is "00042", read as 42. It expects names in numberedPaths' form.
    static int rowOf(const std::u16string& path) {
        const QString name = QString::fromStdU16String(path);
        return name.mid(name.lastIndexOf(QLatin1Char('_')) + 1).chopped(4).toInt();
    }

    // Guards every field below; it is shared by the test thread and the decoding threads.
    std::mutex mutex;
    std::condition_variable opened;
    // True lets decodes pass; false holds each one at the wait.
    bool open = true;
    std::set<QThread*> threads;
    std::vector<std::u16string> paths;
};

class StatusListTest : public testing::Test {
protected:
    void SetUp() override {
        // The pictures these tests write go into this environment, so it must be usable.
        ASSERT_TRUE(environment.isValid());
        parent.resize(400, 300);
        // Control id 1003, filling the 400 by 300 parent.
        ASSERT_TRUE(list.CreateControl(QRect(0, 0, 400, 300), &parent, 1003));
    }
    // Reopens the decoder, so decodes held by a test can finish before the members are destroyed.
    void TearDown() override { decoding.setOpen(true); }

    // The full path of a name inside the environment, in the form AddItem takes.
    std::u16string file(const QString& name) const {
        return environment.path(name).toStdU16String();
    }

    QAbstractItemModel* model() const { return list.Control()->model(); }
    // The display text, which is the file name plus any state lines.
    QString label(int row) const { return model()->index(row, 0).data().toString(); }
    // The thumbnail as the model hands it to the view, converted to an image for pixel checks.
    QImage icon(int row) const {
        return model()->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
    }
    QColor iconCentre(int row) const {
        const QImage image = icon(row);
        return image.pixelColor(image.width() / 2, image.height() / 2);
    }
    // Waits until the entry's thumbnail has come back from the worker.
    bool waitForIcon(int row) const {
        return QTest::qWaitFor([&] { return iconCentre(row).alpha() == 255; }, bound);
    }

    TemporaryEnvironment environment;
    CountingDecoder decoding;
    QWidget parent;
    CStatusList list{decoding.decoder()};
};

TEST_F(StatusListTest, AppendsEntriesLabelledWithTheirFileNamesAndKeepsTheUsersSelection) {
    EXPECT_EQ(list.FocusedKey(), nullptr);
    // These keys must be non-null and must later find their own paths.
    const CStatusList::Key first = list.AddItem(u"/home/user/Pictures/a.jpg");
    const CStatusList::Key second = list.AddItem(u"/home/user/Videos/clip.3gp");
    const CStatusList::Key third = list.AddItem(u"no-folder.jpg");
    ASSERT_TRUE(first && second && third);

    ASSERT_EQ(model()->rowCount(), 3);
    EXPECT_EQ(label(0), QStringLiteral("a.jpg"));
    EXPECT_EQ(label(1), QStringLiteral("clip.3gp"));
    // A path without a '/' is expected to get an empty label.
    EXPECT_EQ(label(2), QString());
    // Nothing the user did not choose is selected.
    EXPECT_EQ(list.FocusedKey(), nullptr);
    EXPECT_TRUE(list.Control()->selectionModel()->selectedIndexes().isEmpty());
    EXPECT_EQ(list.Control()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(list.Control()->parentWidget(), &parent);
    EXPECT_EQ(list.ControlId(), 1003);

    std::u16string path;
    ASSERT_TRUE(list.PathOfKey(second, path));
    EXPECT_EQ(path, u"/home/user/Videos/clip.3gp");
    // The user moving the focus moves it for the list too.
    list.Control()->setCurrentIndex(model()->index(0, 0));
    // The user moving the current index is enough; no call on the list is involved.
    EXPECT_EQ(list.FocusedKey(), first);
    // A picture that arrives leaves the user's choice as it was.
    list.AddItem(u"/home/user/Pictures/later.jpg");
    EXPECT_EQ(list.FocusedKey(), first);
    // Exactly the entry the user chose remains selected.
    EXPECT_EQ(list.Control()->selectionModel()->selectedIndexes(),
              QModelIndexList{model()->index(0, 0)});
}

// A name is cut only where it does not fit the entry's cell, whatever the names before it.
TEST_F(StatusListTest, NamesGetTheWholeCellAndTheFullPathIsTheToolTip) {
    // Run once with the phone layout and once with the desktop layout, clearing the list between
    // runs.
    for (const bool desktop : {false, true}) {
        SCOPED_TRACE(desktop ? "desktop" : "phone");
        list.RemoveAll();
        if (desktop)
            list.UseDesktopLayout(1.0);
        list.AddItem(u"/p/a.jpg");
        const std::u16string longer =
            desktop ? u"/p/waiting-for-the-bus-at-dawn.jpg" : u"/p/waiting-for-you.jpg";
        list.AddItem(longer);
        QCoreApplication::sendPostedEvents();
        QListView* view = list.Control();
        // substr(3) drops "/p/", leaving the bare file name the cell shows.
        const QString name = QString::fromStdU16String(longer.substr(3));
        const int needed = view->fontMetrics().horizontalAdvance(name);
        // A precondition: if the name could not fit the cell, the next check would prove nothing.
        ASSERT_LT(needed, view->gridSize().width() - 8) << "the name must fit the cell";
        EXPECT_GE(view->visualRect(model()->index(1, 0)).width(), needed);
        EXPECT_TRUE(model()
                        ->index(1, 0)
                        .data(Qt::ToolTipRole)
                        .toString()
                        .startsWith(QString::fromStdU16String(longer)));
    }
    // The desktop layout from the last run also sets the icon size.
    EXPECT_EQ(list.Control()->iconSize(), CStatusList::DesktopIconSize());
}

// On a HiDPI desktop the thumbnail has the screen's pixels, not the icon area's.
TEST_F(StatusListTest, DesktopThumbnailsAreDrawnForTheDevicePixelRatio) {
    ASSERT_TRUE(
        WritePicture(environment.path(QStringLiteral("wide.jpg")), {200, 100}, Qt::red, "JPEG"));
    // A device pixel ratio of 2 doubles the thumbnail's pixels while its size on screen stays the
    // same.
    list.UseDesktopLayout(2.0);
    list.AddItem(file(QStringLiteral("wide.jpg")));
    ASSERT_TRUE(waitForIcon(0));
    const QPixmap pixmap = model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixmap.size(), CStatusList::DesktopIconSize() * 2);
    EXPECT_EQ(pixmap.deviceIndependentSize().toSize(), CStatusList::DesktopIconSize());
    // The picture fills the area's width, in device pixels.
    const QImage drawn = pixmap.toImage();
    // The picture is twice as wide as it is tall, so pixels 2 from each edge on the middle row
    // show red when it spans the full width.
    for (const int x : {2, drawn.width() - 3}) {
        const QColor colour = drawn.pixelColor(x, drawn.height() / 2);
        EXPECT_TRUE(colour.red() > 200 && colour.green() < 60 && colour.blue() < 60)
            << x << ": " << colour.name().toStdString();
    }
}

TEST_F(StatusListTest, ShowsEachEntryWithItsIconAboveItsTextInCellsThatWrapAtTheEdge) {
    // Files that are neither photos nor videos show a plain white rectangle as their icon.
    for (int number = 0; number < 5; ++number)
        ASSERT_TRUE(list.AddItem(u"/p/entry" + std::u16string(1, char16_t(u'0' + number)) +
                                 u"-with-a-rather-long-name.txt"));
    QListView* view = list.Control();
    const auto cell = [&](int row) { return view->visualRect(model()->index(row, 0)); };
    const int width = cell(0).width();
    // The number of whole cells a line holds; 2 to 4 means the five entries must wrap.
    const int columns = view->viewport()->width() / width;
    ASSERT_GE(columns, 2);
    ASSERT_LT(columns, 5);
    // Left to right, and on to the next line at the control's edge.
    EXPECT_EQ(cell(1).top(), cell(0).top());
    EXPECT_GT(cell(1).left(), cell(0).left());
    // Entry number columns is the first of the second line.
    EXPECT_EQ(cell(columns).left(), cell(0).left());
    EXPECT_GT(cell(columns).top(), cell(0).bottom() - 1);
    EXPECT_EQ(cell(0).size(), cell(4).size());

    QImage drawn(cell(0).size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    {
        QPainter painter(&drawn);
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = drawn.rect();
        // Cleared so no selection highlight inks the areas beside the icon.
        option.state &= ~QStyle::State_Selected;
        view->itemDelegate()->paint(&painter, option, model()->index(0, 0));
    }
    const QSize icon = CStatusList::IconSize();
    const auto inked = [&](const QRect& area) {
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (drawn.pixelColor(x, y).alpha() != 0)
                    return true;
        return false;
    };
    // The icon at the top, centred; nothing beside it; the text under it.
    EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, icon.height() / 2), QColor(Qt::white));
    // The icon is centred: for a 120-pixel cell and a 64-pixel icon it starts at 28.
    const int iconLeft = (drawn.width() - icon.width()) / 2;
    // A 2-pixel margin on each side allows for antialiasing at the icon's edge.
    EXPECT_FALSE(inked(QRect(0, 0, iconLeft - 2, icon.height())));
    EXPECT_FALSE(inked(QRect(iconLeft + icon.width() + 2, 0,
                             drawn.width() - iconLeft - icon.width() - 2, icon.height())));
    // Something must be drawn below the icon, which is where the name goes.
    EXPECT_TRUE(
        inked(QRect(0, icon.height() + 2, drawn.width(), drawn.height() - icon.height() - 2)));
}

TEST_F(StatusListTest, KeysAreTheEntriesOwnEvenForEqualPaths) {
    const CStatusList::Key first = list.AddItem(u"/p/a.3gp");
    const CStatusList::Key second = list.AddItem(u"/p/a.3gp");
    ASSERT_TRUE(first && second);
    // Equal paths still give two distinct keys.
    EXPECT_NE(first, second);

    EXPECT_TRUE(list.RemoveByKey(first));
    EXPECT_EQ(model()->rowCount(), 1);
    EXPECT_FALSE(list.RemoveByKey(first));
    // A failing PathOfKey is expected to leave its output untouched.
    std::u16string path = u"unchanged";
    EXPECT_FALSE(list.PathOfKey(first, path));
    EXPECT_EQ(path, u"unchanged");
    EXPECT_TRUE(list.PathOfKey(second, path));
    EXPECT_EQ(path, u"/p/a.3gp");
    EXPECT_FALSE(list.RemoveByKey(nullptr));
    // Keys that were never an entry's: beside one, inside one, and any other address.
    const int elsewhere = 0;
    // Builds keys from bare addresses that belong to no entry.
    const auto at = [](std::uintptr_t address) {
        return static_cast<CStatusList::Key>(reinterpret_cast<const void*>(address));
    };
    const auto secondAt = reinterpret_cast<std::uintptr_t>(second);
    // Each of these addresses must be refused, by both lookup and removal.
    for (const CStatusList::Key stray :
         {at(reinterpret_cast<std::uintptr_t>(&elsewhere)), at(secondAt + 1), at(secondAt - 1)}) {
        EXPECT_FALSE(list.PathOfKey(stray, path));
        EXPECT_FALSE(list.RemoveByKey(stray));
    }
    EXPECT_EQ(model()->rowCount(), 1);
    // An entry added next does not take the key of the one taken off.
    EXPECT_NE(list.AddItem(u"/p/c.jpg"), first);
    EXPECT_FALSE(list.PathOfKey(first, path));

    list.AddItem(u"/p/b.mp4");
    // Clearing the list leaves no rows, no focus and no valid keys.
    EXPECT_TRUE(list.RemoveAll());
    EXPECT_EQ(model()->rowCount(), 0);
    EXPECT_EQ(list.FocusedKey(), nullptr);
    EXPECT_FALSE(list.PathOfKey(second, path));
}

TEST_F(StatusListTest, WithoutAControlNothingIsAdded) {
    // A list with no control accepts no entries.
    CStatusList unplaced;
    EXPECT_EQ(unplaced.AddItem(u"/p/a.jpg"), nullptr);
    EXPECT_EQ(unplaced.Control(), nullptr);
    // A null parent is refused, and so is a second control for the fixture's list.
    EXPECT_FALSE(unplaced.CreateControl(QRect(0, 0, 10, 10), nullptr, 1003));
    EXPECT_FALSE(list.CreateControl(QRect(0, 0, 10, 10), &parent, 1003));
}

TEST_F(StatusListTest, PhotosInAnyLetterCaseShowTheirOwnPicture) {
    // Only a ".jpg" ending in any ASCII case shows its own picture. The fullwidth and accented
    // look-alikes are rejected, as are ".jpeg", a bare "jpg" name and ".jpg" on a folder.
    const struct {
        std::u16string path;
        bool ownPicture;
    } cases[] = {
        {u"/p/a.jpg", true},       {u"/p/IMG_0001.JPG", true}, {u"/p/b.Jpg", true},
        {u"/p/c.jPG", true},       {u"/p/clip.3gp", false},    {u"/p/clip.mp4", false},
        {u"/p/clip.avi", false},   {u"/p/a.jpeg", false},      {u"/p/a.jpg.3gp", false},
        {u"/p/jpg", false},        {u"/p.jpg/clip", false},    {u"/p/a.\uFF4Apg", false},
        {u"/p/a.\u016Apg", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(QString::fromStdU16String(entry.path).toStdString());
        EXPECT_EQ(CStatusList::ShowsOwnPicture(entry.path), entry.ownPicture);
    }

    // A red picture named in capitals, as cameras write it, shows red; the same picture under
    // a video's name shows the placeholder.
    ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("IMG_0001.JPG")), {800, 600}, Qt::red,
                             "JPEG"));
    ASSERT_TRUE(
        WritePicture(environment.path(QStringLiteral("clip.3gp")), {800, 600}, Qt::red, "JPEG"));
    // Both files hold the same red JPEG; only their names differ.
    list.AddItem(file(QStringLiteral("IMG_0001.JPG")));
    list.AddItem(file(QStringLiteral("clip.3gp")));
    ASSERT_TRUE(waitForIcon(0));
    ASSERT_TRUE(waitForIcon(1));
    const QColor photo = iconCentre(0);
    EXPECT_GT(photo.red(), 200);
    EXPECT_LT(photo.green(), 60);
    const QColor video = iconCentre(1);
    // The .3gp entry must show its placeholder, not the red picture inside it.
    EXPECT_FALSE(video.red() > 200 && video.green() < 60);
    // The placeholder keeps its proportions (4:3) inside the icon area.
    EXPECT_EQ(ColouredArea(icon(1)).top(), ColouredArea(icon(0)).top());

    // What the view paints carries the thumbnail.
    const QImage shown = list.Control()->grab().toImage();
    const QRect item = list.Control()->visualRect(model()->index(0, 0));
    bool redShown = false;
    for (int y = item.top(); y <= item.bottom() && !redShown; ++y)
        for (int x = item.left(); x <= item.right() && !redShown; ++x)
            redShown = shown.pixelColor(x, y).red() > 200 && shown.pixelColor(x, y).green() < 60;
    EXPECT_TRUE(redShown);
}

TEST_F(StatusListTest, ANameThatIsNeitherPhotoNorVideoShowsAPlainRectangle) {
    // A JPEG named without a dot: the watcher's ending rule takes it, but it is no video.
    ASSERT_TRUE(
        WritePicture(environment.path(QStringLiteral("IMGjpg")), {800, 600}, Qt::red, "JPEG"));
    ASSERT_TRUE(
        WritePicture(environment.path(QStringLiteral("clip.3gp")), {800, 600}, Qt::red, "JPEG"));
    list.AddItem(file(QStringLiteral("IMGjpg")));
    list.AddItem(file(QStringLiteral("clip.3gp")));
    ASSERT_TRUE(waitForIcon(0));
    ASSERT_TRUE(waitForIcon(1));

    // The entry named without a dot gets the plain rectangle, not the video placeholder.
    EXPECT_NE(icon(0), icon(1)) << "drawn as a video";
    EXPECT_EQ(iconCentre(0), QColor(Qt::white));
}

TEST_F(StatusListTest, DecodesEachPictureOnceOffTheInterfaceThread) {
    const QColor colours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};
    for (int index = 0; index < 40; ++index) {
        const QString name = QStringLiteral("picture%1.jpg").arg(index);
        // The colours repeat every four pictures, so row 2 is blue.
        ASSERT_TRUE(WritePicture(environment.path(name), {320, 240}, colours[index % 4]));
        list.AddItem(file(name));
    }
    for (int row = 0; row < 40; ++row)
        ASSERT_TRUE(waitForIcon(row));
    // One decode for each of the 40 entries.
    EXPECT_EQ(decoding.calls(), 40u);
    EXPECT_EQ(iconCentre(2), QColor(Qt::blue));

    // Repaints and scrolling draw what is kept.
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent, bound));
    // The repaints and scrolling must draw stored thumbnails without asking the decoder again.
    for (int step = 0; step < 5; ++step) {
        list.Control()->verticalScrollBar()->setValue(step * 40);
        list.Control()->grab();
        QApplication::processEvents();
    }
    EXPECT_EQ(decoding.calls(), 40u);
    // The decoder never ran on the test's own thread.
    EXPECT_FALSE(decoding.callingThreads().contains(QThread::currentThread()));
}

TEST_F(StatusListTest, AnUnreadablePictureShowsAPlainRectangle) {
    list.AddItem(file(QStringLiteral("missing.jpg")));
    // A missing file still gets an icon. The test waits for pixel (1, 24) to become opaque, then
    // expects it black with a white centre: the plain rectangle.
    ASSERT_TRUE(QTest::qWaitFor([&] { return icon(0).pixelColor(1, 24).alpha() == 255; }, bound));
    EXPECT_EQ(icon(0).pixelColor(1, 24), QColor(Qt::black));
    EXPECT_EQ(iconCentre(0), QColor(Qt::white));
}

TEST_F(StatusListTest, AThumbnailForARemovedEntryIsDropped) {
    ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("red.jpg")), {80, 60}, Qt::red));
    ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("blue.jpg")), {80, 60}, Qt::blue));
    // Closed, so the red decode blocks until the test reopens it.
    decoding.setOpen(false);
    const CStatusList::Key removed = list.AddItem(file(QStringLiteral("red.jpg")));
    // Asking for the icon is what starts the decode.
    icon(0); // asked for, as the view does when it shows the entry
    // The decode has begun and is now blocked, with the entry still present.
    ASSERT_TRUE(QTest::qWaitFor([&] { return decoding.calls() == 1; }, bound));
    // Removed while its thumbnail is still being decoded.
    ASSERT_TRUE(list.RemoveByKey(removed));
    // A new entry may well get the removed one's address; it must not get its thumbnail.
    list.AddItem(file(QStringLiteral("blue.jpg")));
    decoding.setOpen(true);
    ASSERT_TRUE(waitForIcon(0));
    // The red thumbnail that arrives late must not reach the new entry.
    EXPECT_EQ(iconCentre(0), QColor(Qt::blue));
}

TEST_F(StatusListTest, GoingAwayWhileDecodingLeavesNothingBehind) {
    ASSERT_TRUE(WritePicture(environment.path(QStringLiteral("red.jpg")), {640, 480}, Qt::red));
    QPointer<QListView> control;
    {
        // Uses the fixture's decoder, which is open, so these decodes run at once while the list
        // goes away.
        CStatusList doomed(decoding.decoder());
        ASSERT_TRUE(doomed.CreateControl(QRect(0, 0, 100, 100), &parent, 1003));
        control = doomed.Control();
        for (int index = 0; index < 50; ++index)
            doomed.AddItem(file(QStringLiteral("red.jpg")));
        // Asking each row for its icon starts a decode for it, as a view would.
        for (int row = 0; row < 50; ++row)
            control->model()->index(row, 0).data(Qt::DecorationRole);
    }
    // The control is destroyed with the list.
    EXPECT_TRUE(control.isNull());
    // Thumbnails already on their way find no list to go to (a sanitizer build sees any
    // use of the list after it went).
    QApplication::processEvents();
}

} // namespace

namespace {

TEST_F(StatusListTest, EachEntrySaysUnderItsNameWhatBecomesOfIt) {
    const CStatusList::Key first = list.AddItem(u"/p/a.3gp");
    const CStatusList::Key second = list.AddItem(u"/p/b.3gp");
    // A line and a detail for every entry that has no state of its own.
    list.SetQueueState(QStringLiteral("Retrying at 14:05 after an error"),
                       QStringLiteral("The disk is full."));
    // The line goes under the name, after a newline.
    EXPECT_EQ(label(0), QStringLiteral("a.3gp\nRetrying at 14:05 after an error"));
    EXPECT_EQ(list.DetailOfKey(first), QStringLiteral("The disk is full."));
    // The tooltip joins the path, the line and the detail, one per line.
    EXPECT_EQ(model()->index(0, 0).data(Qt::ToolTipRole).toString(),
              QStringLiteral("/p/a.3gp\nRetrying at 14:05 after an error\nThe disk is full."))
        << "the error's text shows on the selected entry";

    // The entry's own state replaces the queue's.
    ASSERT_TRUE(list.SetItemState(second, QStringLiteral("Sending (40%)"), {}));
    EXPECT_EQ(label(1), QStringLiteral("b.3gp\nSending (40%)"));
    EXPECT_EQ(list.DetailOfKey(second), QString());
    // An empty line clears the entry's own state, so the queue's line shows again.
    ASSERT_TRUE(list.SetItemState(second, {}, {}));
    EXPECT_EQ(list.StateLineOfKey(second), QStringLiteral("Retrying at 14:05 after an error"))
        << "an empty line gives the entry back the queue's";

    // With an empty queue state, the label is the bare name.
    list.SetQueueState({}, {});
    EXPECT_EQ(label(0), QStringLiteral("a.3gp"));
    EXPECT_FALSE(list.SetItemState(nullptr, QStringLiteral("x"), {}));
}

TEST_F(StatusListTest, TheLastTwentyPublishedStayAtTheEndMarkedAndTheWaitingGoBeforeThem) {
    std::vector<CStatusList::Key> keys;
    for (int index = 0; index < 25; ++index)
        keys.push_back(list.AddItem(u"/p/" + QString::number(index).toStdU16String() + u".3gp"));
    for (int index = 0; index < 22; ++index)
        ASSERT_TRUE(list.MarkPublished(keys[std::size_t(index)],
                                       QStringLiteral("Published at 14:%1").arg(index)));

    // 25 entries with 22 published: the 3 still waiting come first, then the 20 most recently
    // published; keys 0 and 1 have left.
    ASSERT_EQ(model()->rowCount(), 23) << "3 waiting and the last 20 published";
    EXPECT_FALSE(list.IsPublished(keys[22]));
    EXPECT_EQ(list.Keys().front(), keys[22]);
    for (int index = 0; index < 2; ++index)
        EXPECT_FALSE(list.IsPublished(keys[std::size_t(index)])) << "the oldest has left";
    const std::vector<CStatusList::Key> shown = list.Keys();
    const std::vector<CStatusList::Key> published(shown.begin() + 3, shown.end());
    // The published entries follow in the order they were published: keys 2 to 21.
    EXPECT_EQ(published, std::vector<CStatusList::Key>(keys.begin() + 2, keys.begin() + 22));
    EXPECT_TRUE(list.IsPublished(keys[21]));
    // Row 22, the last, is key 21 with its published line.
    EXPECT_EQ(label(22), QStringLiteral("21.3gp\nPublished at 14:21"));

    // A published entry is no one's to change; a new or refused waiting one goes before them.
    EXPECT_FALSE(list.SetItemState(keys[21], QStringLiteral("Sending (1%)"), {}));
    EXPECT_FALSE(list.MarkPublished(keys[21], QStringLiteral("again")));
    list.Control()->setCurrentIndex(model()->index(0, 0));
    const CStatusList::Key chosen = list.FocusedKey();
    // Waiting was 22, 23, 24; the new entry joins them, at index 3, before the published ones.
    const CStatusList::Key added = list.AddItem(u"/p/new.3gp");
    EXPECT_EQ(list.Keys()[3], added);
    EXPECT_EQ(list.FocusedKey(), chosen);
    // Key 22 moves from the front to the end of the waiting entries, leaving 23 at the front.
    ASSERT_TRUE(list.MoveToEndOfQueue(keys[22]));
    EXPECT_EQ(list.Keys()[3], keys[22]);
    EXPECT_EQ(list.Keys()[0], keys[23]);
    EXPECT_TRUE(list.RemoveAll());
    // RemoveAll also removes the published entries.
    EXPECT_FALSE(list.IsPublished(keys[21]));
}

// The pictures published before a restart come back as published entries older than any
// published since; together they are still no more than the last twenty.
TEST_F(StatusListTest, PicturesPublishedBeforeAreListedAsTheOldestPublished) {
    const CStatusList::Key waitingKey = list.AddItem(u"/p/waiting.3gp");
    std::vector<CStatusList::Key> now;
    for (int index = 0; index < 3; ++index) {
        now.push_back(list.AddItem(u"/p/now" + QString::number(index).toStdU16String() + u".3gp"));
        ASSERT_TRUE(list.MarkPublished(now.back(), QStringLiteral("Published now")));
    }
    std::vector<SharedPath> paths;
    std::vector<QString> lines;
    for (int index = 0; index < 19; ++index) {
        paths.emplace_back(u"/p/before" + QString::number(index).toStdU16String() + u".3gp");
        lines.push_back(QStringLiteral("Published at 09:%1").arg(index, 2, 10, QLatin1Char('0')));
    }
    // The list takes the paths; there is one line for each path.
    const std::vector<CStatusList::Key> before = list.AddPublishedBefore(std::move(paths), lines);
    ASSERT_EQ(before.size(), 19u);
    // 3 published now plus 19 from before makes 22, so the 2 oldest from before are left out and
    // get null keys.
    for (std::size_t index = 0; index < 2; ++index)
        EXPECT_EQ(before[index], nullptr) << "the two oldest do not fit";

    // 1 waiting, 17 from before and 3 published now make 21 rows.
    ASSERT_EQ(model()->rowCount(), 21) << "1 waiting and the last 20 published";
    std::vector<CStatusList::Key> expected{waitingKey};
    expected.insert(expected.end(), before.begin() + 2, before.end());
    expected.insert(expected.end(), now.begin(), now.end());
    // The published entries from before are older than those published now, so they come before
    // them.
    EXPECT_EQ(list.Keys(), expected);
    for (std::size_t index = 2; index < before.size(); ++index)
        EXPECT_TRUE(list.IsPublished(before[index]));
    EXPECT_EQ(label(1), QStringLiteral("before2.3gp\nPublished at 09:02"));
    EXPECT_EQ(label(17), QStringLiteral("before18.3gp\nPublished at 09:18"));
    std::u16string path;
    ASSERT_TRUE(list.PathOfKey(before[18], path));
    EXPECT_EQ(path, u"/p/before18.3gp");
    // An entry published before is as unchangeable as one published now.
    EXPECT_FALSE(list.SetItemState(before[18], QStringLiteral("Sending (1%)"), {}));

    // One more published now: the oldest from before goes.
    const CStatusList::Key last = list.AddItem(u"/p/last.3gp");
    // The 21st published entry pushes out the oldest, before[2].
    ASSERT_TRUE(list.MarkPublished(last, QStringLiteral("Published now")));
    EXPECT_FALSE(list.IsPublished(before[2]));
    EXPECT_EQ(list.Keys()[1], before[3]);
    EXPECT_EQ(list.Keys().back(), last);
}

TEST_F(StatusListTest, AnEntryWhoseFileIsGoneSaysSoUntilTheGoneAreTakenOff) {
    const CStatusList::Key gone = list.AddItem(u"/p/a.3gp");
    const CStatusList::Key kept = list.AddItem(u"/p/b.3gp");
    // The entry stays listed, with the line under its name.
    ASSERT_TRUE(list.MarkGone(gone, QStringLiteral("File gone")));
    EXPECT_EQ(label(0), QStringLiteral("a.3gp\nFile gone"));
    // Removes every entry marked gone, leaving the kept entry alone.
    list.RemoveGone();
    EXPECT_EQ(list.Keys(), std::vector<CStatusList::Key>{kept});
}

} // namespace

namespace {

// Numbered five digits wide with zeros, as in "/p/IMG_00007.jpg", so rowOf can read each row back.
std::vector<std::u16string> numberedPaths(int count) {
    std::vector<std::u16string> paths;
    for (int index = 0; index < count; ++index)
        paths.push_back(
            QStringLiteral("/p/IMG_%1.jpg").arg(index, 5, 10, QLatin1Char('0')).toStdU16String());
    return paths;
}

TEST_F(StatusListTest, DecodesOnlyWhatIsShownAndKeepsABoundedNumberOfThumbnails) {
    CountingDecoder counting;
    QWidget window;
    window.resize(400, 300);
    CStatusList large(counting.decoder(), 40);
    ASSERT_TRUE(large.CreateControl(QRect(0, 0, 400, 300), &window, 1003));
    QSignalSpy inserted(large.Control()->model(), &QAbstractItemModel::rowsInserted);
    // 3000 entries added in a single batch.
    const std::vector<CStatusList::Key> keys = large.AddItems(numberedPaths(3000));
    ASSERT_EQ(keys.size(), 3000u);
    EXPECT_EQ(inserted.size(), 1) << "one insertion for the whole batch";
    EXPECT_EQ(large.FocusedKey(), nullptr) << "the user's selection (none) stays";
    // Adding entries alone must not start any decode.
    EXPECT_EQ(counting.calls(), 0u) << "nothing decoded before it is shown";

    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, bound));
    QListView& view = *large.Control();
    // The rows whose cells overlap the viewport.
    const auto onScreen = [&] {
        std::vector<int> rows;
        for (int row = 0; row < view.model()->rowCount(); ++row) {
            if (view.visualRect(view.model()->index(row, 0)).intersects(view.viewport()->rect()))
                rows.push_back(row);
        }
        return rows;
    };
    const auto iconIn = [&](int row) {
        const QImage image =
            view.model()->index(row, 0).data(Qt::DecorationRole).value<QPixmap>().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2).alpha() == 255;
    };
    // The repaint asks the model for the icons shown. Ready means every row on screen has its
    // thumbnail.
    const auto screenReady = [&] {
        view.viewport()->repaint();
        const std::vector<int> rows = onScreen();
        return !rows.empty() && std::all_of(rows.begin(), rows.end(), iconIn);
    };

    const struct {
        const char* where;
        int value; // the scroll bar's, in thousandths of its range
    } places[] = {{"top", 0}, {"middle", 500}, {"end", 1000}, {"a third", 333}, {"top", 0}};
    // The first paint shows the focused entry, the last.
    std::vector<int> previous{int(keys.size()) - 1};
    std::size_t before = 0;
    // The first thumbnail as first shown, to see that nothing else holds it once the list has
    // let go of it.
    QPixmap firstShown;
    for (const auto& place : places) {
        SCOPED_TRACE(place.where);
        QScrollBar& bar = *view.verticalScrollBar();
        // The position as thousandths of the scroll range. The product is formed in qint64, so
        // range times 1000 cannot overflow int.
        bar.setValue(bar.minimum() +
                     int(qint64(bar.maximum() - bar.minimum()) * place.value / 1000));
        ASSERT_TRUE(QTest::qWaitFor(screenReady, bound));
        const std::vector<int> rows = onScreen();
        // Only the entries shown, and a few rows around them, were decoded for this place (or
        // for the one before, whose decoding may have started before the scrolling).
        const int around = int(rows.size()) + 2 * 16;
        const auto near = [around](int row, const std::vector<int>& shown) {
            return row >= shown.front() - around && row <= shown.back() + around;
        };
        // Only the decodes made since the previous place are checked.
        for (int row : counting.decodedRows(before))
            EXPECT_TRUE(near(row, rows) || near(row, previous)) << row;
        before = counting.calls();
        previous = rows;
        // The number of thumbnails held stays within the list's bound at every place.
        EXPECT_LE(large.ThumbnailCount(), large.ThumbnailBound());
        if (firstShown.isNull())
            firstShown = view.model()->index(0, 0).data(Qt::DecorationRole).value<QPixmap>();
    }
    EXPECT_LT(large.ThumbnailBound(), 200u);
    // The top was shown first and again last: its thumbnails, pushed out meanwhile, were
    // decoded again.
    EXPECT_EQ(counting.timesDecoded(0), 2);
    EXPECT_LT(counting.calls(), 1000u);
    // Drawn many times, then pushed out: no cache of the toolkit's keeps it beyond the bound.
    ASSERT_FALSE(firstShown.isNull());
    // Detached means no other copy shares this pixmap's data, so nothing but this variable still
    // holds it.
    EXPECT_TRUE(firstShown.isDetached());
}

// A simple list of what the status list should show, against which it is checked.
struct ReferenceList {
    std::vector<CStatusList::Key> waiting;
    std::vector<CStatusList::Key> published;

    std::vector<CStatusList::Key> shown() const {
        std::vector<CStatusList::Key> keys = waiting;
        keys.insert(keys.end(), published.begin(), published.end());
        return keys;
    }
    // Touches only the waiting keys; the published ones leave only when pushed out by newer ones.
    void erase(CStatusList::Key key) { std::erase(waiting, key); }
};

TEST_F(StatusListTest, KeysAndOrderHoldThroughEveryChangeWithManyEntries) {
    // A fixed seed, so every run makes the same changes.
    std::mt19937 random(17);
    ReferenceList reference;
    std::vector<CStatusList::Key> gone;
    std::map<CStatusList::Key, std::u16string> paths;
    int named = 0;
    // Adds one entry through AddItem or several through AddItems, and records each key's path.
    const auto add = [&](int count) {
        std::vector<std::u16string> batch;
        for (int index = 0; index < count; ++index)
            batch.push_back(u"/p/" + QString::number(named++).toStdU16String() + u".3gp");
        const std::vector<CStatusList::Key> keys =
            count == 1 ? std::vector<CStatusList::Key>{list.AddItem(batch.front())}
                       : list.AddItems(batch);
        for (std::size_t index = 0; index < keys.size(); ++index) {
            reference.waiting.push_back(keys[index]);
            paths[keys[index]] = batch[index];
        }
    };
    const auto pickWaiting = [&](bool front) {
        // The waiting list is never empty here, because an empty list always takes the add branch
        // first.
        std::uniform_int_distribution<std::size_t> anywhere(0, reference.waiting.size() - 1);
        return reference.waiting[front ? 0 : anywhere(random)];
    };
    add(2000);
    for (int step = 0; step < 6000; ++step) {
        // Out of 100: 0 to 9 add (50 at once for 0, 3, 6 and 9), 10 to 34 publish (mostly the
        // oldest), 35 to 54 remove, 55 to 79 move to the end, 80 to 94 mark gone, and 95 to 99
        // remove the gone.
        const int operation = int(random() % 100);
        if (reference.waiting.empty() || operation < 10) {
            add(operation % 3 == 0 ? 50 : 1);
        } else if (operation < 35) {
            // Published, nearly always the oldest.
            const CStatusList::Key key = pickWaiting(operation < 32);
            ASSERT_TRUE(list.MarkPublished(key, QStringLiteral("Published")));
            reference.erase(key);
            // A published key is dropped from gone, so a later RemoveGone step does not count it.
            std::erase(gone, key);
            reference.published.push_back(key);
            // Keeps only the last publishedKept keys, as the list does.
            if (reference.published.size() > std::size_t(CStatusList::publishedKept))
                reference.published.erase(reference.published.begin());
        } else if (operation < 55) {
            const CStatusList::Key key = pickWaiting(operation < 45);
            ASSERT_TRUE(list.RemoveByKey(key));
            reference.erase(key);
            std::erase(gone, key);
            EXPECT_FALSE(list.RemoveByKey(key));
        } else if (operation < 80) {
            const CStatusList::Key key = pickWaiting(false);
            ASSERT_TRUE(list.MoveToEndOfQueue(key));
            reference.erase(key);
            reference.waiting.push_back(key);
        } else if (operation < 95) {
            const CStatusList::Key key = pickWaiting(false);
            ASSERT_TRUE(list.MarkGone(key, QStringLiteral("File gone")));
            // Each key appears in gone at most once, however often it was marked.
            if (std::find(gone.begin(), gone.end(), key) == gone.end())
                gone.push_back(key);
        } else {
            list.RemoveGone();
            for (const CStatusList::Key key : gone)
                reference.erase(key);
            gone.clear();
        }
        // Compared every 500 steps and after the last one.
        if (step % 500 == 0 || step == 5999) {
            SCOPED_TRACE(step);
            const std::vector<CStatusList::Key> expected = reference.shown();
            ASSERT_EQ(list.Keys(), expected);
            ASSERT_EQ(model()->rowCount(), int(expected.size()));
            // Each row shows its own entry's name, and each key finds its own path.
            for (std::size_t row = 0; row < expected.size(); row += 97) {
                std::u16string path;
                ASSERT_TRUE(list.PathOfKey(expected[row], path));
                EXPECT_EQ(path, paths[expected[row]]);
                // substr(3) drops "/p/", so the label must start with the file name.
                EXPECT_TRUE(label(int(row)).startsWith(QString::fromStdU16String(path.substr(3))));
                // Rows from the number of waiting keys onward are the published ones.
                EXPECT_EQ(list.IsPublished(expected[row]), row >= reference.waiting.size());
            }
        }
    }
}

} // namespace
