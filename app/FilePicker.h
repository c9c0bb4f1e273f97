#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QFileDialog;
class QWidget;

// What a picker shows: its title, the folder it opens in, its filters and whether it shows
// thumbnails of the photos.
struct FilePickerRequest {
    QString title;
    // Empty: the file chooser's own default folder.
    QString folder;
    // As QFileDialog takes them, the first one in force: "Description (*.ext)". Patterns match
    // without regard to letter case.
    QStringList nameFilters;
    bool thumbnails = false;
};

// Lets the user pick one or more existing files and gives their full paths in the order picked;
// none when the user cancelled. Runs modally on the interface thread.
QStringList PickFiles(QWidget* parent, const FilePickerRequest& request);

// The file chooser PickFiles runs, built but not shown; tests look at what it offers.
QFileDialog* MakeFilePicker(QWidget* parent, const FilePickerRequest& request);

// Stands in for every picker while it lives: tests answer them this way, and see what the user
// would have been offered. Overrides nest; the previous handler comes back.
class FilePickerOverride final {
public:
    using Handler = std::function<QStringList(QWidget* parent, const FilePickerRequest& request)>;

    explicit FilePickerOverride(Handler handler);
    ~FilePickerOverride();

    FilePickerOverride(const FilePickerOverride&) = delete;
    FilePickerOverride& operator=(const FilePickerOverride&) = delete;

private:
    Handler previous;
};
