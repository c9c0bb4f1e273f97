/*
 * Implements the migrate command. It splits its arguments into the old data folder and the
 * service's own target options, which ServerOptions::parse reads as it does for the service. It
 * then checks that the two folders lie apart and that a separate records database is not paired
 * with a folder holding a service's records.sqlite. Next it makes the private target folder and a
 * scratch folder inside it, opens a copy of the old records from there, and opens the target's
 * records (SQLite or PostgreSQL) and byte store (folder or bucket). All of these are handed to
 * Migration. Exit statuses are 2 for a refused command line, 1 for a failure or damaged photos,
 * and 0 otherwise.
 */
#include "MigrateCommand.h"

#include "FolderByteStore.h"
#include "Migration.h"
#include "ObjectStoreSettings.h"
#include "PostgresRecordStore.h"
#include "PrivateFolder.h"
#include "S3ByteStore.h"
#include "ServerOptions.h"
#include "SqliteRecordStore.h"

#include <algorithm>
#include <deque>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* usage =
    R"(Usage: lumivista-server migrate --from DIR [--records URL] [--data DIR]
                                  [--objects s3://BUCKET [--objects-settings FILE]]
Moves a service that ran on one machine (the data folder DIR: its records.sqlite and photos)
into the records and the photos' store that the same --records and --data give the service,
keeping every photo's id, so that the gallery's addresses stay valid. Stop the service first.

  --from DIR       the old data folder; it is only read
  --records URL    the records' PostgreSQL database: postgresql://USER@HOST/DATABASE (the
                   password in PGPASSWORD or ~/.pgpass); default: records.sqlite in --data
  --data DIR       the new data folder, for the photos (and the records without --records);
                   default as for the service
  --objects s3://BUCKET
                   the photos' bytes and thumbnails into that bucket instead, the store's
                   address and keys from AWS_ENDPOINT_URL, AWS_REGION, AWS_ACCESS_KEY_ID and
                   AWS_SECRET_ACCESS_KEY, or from --objects-settings FILE (readable by its
                   owner only), as for the service
  -h, --help       show this help

Interrupted, the same command goes on where it stopped. A target that holds anything other
than what this move put there is refused. Progress and a summary go to standard error.
)";

// Exit status 2 with a pointer to the help, for a command line refused before anything on disk was
// touched.
int refuse(std::ostream& err, const std::string& message) {
    err << "lumivista-server migrate: " << message << "\n"
        << "Try 'lumivista-server migrate --help' for more information.\n";
    return 2;
}

// Exit status 1, for an accepted command line whose move could not be made or finished.
int fail(std::ostream& err, const std::string& message) {
    err << "lumivista-server migrate: " << message << std::endl;
    return 1;
}

// Whether `inner` is `outer` or lies inside it, both as they are on disk.
bool within(const fs::path& inner, const fs::path& outer) {
    // A path that cannot be resolved comes back empty, and an empty outer path matches every inner
    // one, so a failure there counts as within and the command refuses.
    std::error_code failure;
    const fs::path in = fs::weakly_canonical(inner, failure);
    const fs::path out = fs::weakly_canonical(outer, failure);
    // Paths are compared element by element, not as strings: /srv/a contains /srv/a/b but not
    // /srv/ab.
    const auto [end, rest] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
    return end == out.end();
}

// The copy of the old records, in the new data folder (private to its owner, as the records
// hold password hashes), removed with everything in it; one left by a run that was killed is
// removed by the next.
class Scratch final {
public:
    // The leftover of a killed run is removed before the folder is made anew; when making it
    // fails, folder is cleared, so that path() is empty for the caller and the destructor removes
    // nothing.
    Scratch(const fs::path& data, std::string& error) : folder(data / "migrating") {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        if (!makePrivateFolder(folder, error))
            folder.clear();
    }
    ~Scratch() {
        std::error_code ignored;
        if (!folder.empty())
            fs::remove_all(folder, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& path() const { return folder; }

private:
    fs::path folder;
};

} // namespace

int runMigrateCommand(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment,
    std::ostream& out, std::ostream& err) {
    // The target's options are the service's own, read as it reads them.
    static const std::vector<std::string> targetOptions = {"--records", "--data", "--objects",
                                                           "--objects-settings"};
    fs::path from;
    std::vector<std::string> target;
    // Each option is --name=value or --name value, and -h has no '=' form. For --from /old
    // --data=/new, from becomes /old and target holds --data and /new.
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        std::string name = arguments[at];
        std::optional<std::string> value;
        if (const std::size_t equals = name.find('=');
            name.starts_with("--") && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
        }
        // Help is shown whatever else the line holds, as long as nothing before it was refused.
        if (name == "-h" || name == "--help") {
            out << usage;
            return 0;
        }
        if (name != "--from" &&
            std::find(targetOptions.begin(), targetOptions.end(), name) == targetOptions.end())
            return refuse(err, "unknown option: " + name);
        if (!value) {
            // The next argument is taken as the value even when it starts with --.
            if (at + 1 == arguments.size())
                return refuse(err, name + " needs a value");
            value = arguments[++at];
        }
        if (name == "--from") {
            // A second --from is refused, and so is an empty one, as in --from=.
            if (value->empty() || !from.empty())
                return refuse(err, "--from takes one data folder");
            from = *value;
        } else {
            // The options are kept as name and value pairs, so ServerOptions::parse gets them in
            // the form of the service's own command line.
            target.push_back(name);
            target.push_back(*value);
        }
    }
    if (from.empty())
        return refuse(err, "--from names the data folder to move");
    const ServerOptions options = ServerOptions::parse(target, environment);
    if (!options.error.empty())
        return refuse(err, options.error);

    struct stat status {};
    if (::stat(from.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return fail(err, from.string() + " is not a folder");
    // This is checked both ways: the new folder inside the old one, or the old inside the new,
    // would make the move write where it reads.
    if (within(options.data, from) || within(from, options.data))
        return fail(err, "the new data folder " + options.data.string() +
                             " must lie apart from the old one, which is only read");
    // Without records of its own there, a data folder holding a service's records is
    // another service's, whose photos the move would overwrite.
    if (!options.records.empty() &&
        ::lstat((options.data / "records.sqlite").c_str(), &status) == 0)
        return fail(err, options.data.string() +
                             " holds a service's records.sqlite: give a new folder for the photos");

    // Said before anything is made for the target.
    if (::lstat((from / "records.sqlite").c_str(), &status) != 0)
        return fail(err, "there is no records.sqlite in " + from.string() +
                             ": --from takes the data folder of a service that ran on one "
                             "machine");

    std::string error;
    std::error_code failure;
    // A failure here is not reported; makePrivateFolder then cannot make the folder and says why.
    fs::create_directories(options.data.parent_path(), failure);
    if (!makePrivateFolder(options.data, error))
        return fail(err, error);
    // The scratch copy lies inside the new data folder and is removed when this function returns,
    // on failure too.
    Scratch scratch(options.data, error);
    if (scratch.path().empty())
        return fail(err, error);
    const auto source = Migration::openSource(from, scratch.path(), error);
    if (!source)
        return fail(err, error);
    std::unique_ptr<RecordStore> records =
        options.records.empty()
            ? std::unique_ptr<RecordStore>(
                  SqliteRecordStore::open(options.data / "records.sqlite", error))
            : std::unique_ptr<RecordStore>(PostgresRecordStore::open(options.records, error));
    if (!records)
        return fail(err, error);
    FolderByteStore folderBytes;
    std::unique_ptr<S3ByteStore> objectBytes;
    if (options.objects.empty()) {
        if (!folderBytes.open(options.data, error))
            return fail(err, error);
    } else {
        ObjectStoreSettings objects;
        // Each value read stays where it is while the settings are taken from them.
        std::deque<std::string> read;
        // A deque and not a vector: emplace_back at its end leaves earlier strings where they are,
        // so pointers already handed back stay valid.
        if (!ObjectStoreSettings::load(
                options.objects,
                [&](const char* name) -> const char* {
                    const auto value = environment(name);
                    if (!value)
                        return nullptr;
                    return read.emplace_back(*value).c_str();
                },
                options.objectsSettings, objects, error))
            return fail(err, error);
        // records is declared before objectBytes, so it is destroyed after it.
        objectBytes = std::make_unique<S3ByteStore>(objects.store, objects.bucket, *records);
        if (!objectBytes->open(options.data, error))
            return fail(err, error);
    }
    // Exactly one store is open here: the folder store when no bucket is given, the bucket
    // otherwise.
    ByteStore& bytes = objectBytes ? static_cast<ByteStore&>(*objectBytes) : folderBytes;

    Migration migration(*source, from, *records, bytes, err);
    // The target keeps what was moved so far, and the same command resumes from it.
    if (!migration.run(error))
        return fail(err, error + "; run the same command again to go on");
    // Damaged photos are listed by the migration itself; they make the exit status 1 even though
    // the run finished.
    return migration.summary().damaged.empty() ? 0 : 1;
}
