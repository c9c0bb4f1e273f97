/*
 * Starts the upload and gallery service, or hands the "migrate" subcommand to its own runner. main
 * parses the options and makes the data folder. It then opens the records (a SQLite file, or
 * PostgreSQL, which also keeps the web sessions), the byte store (the folder or a bucket, with a
 * daily sweep thread), the partial uploads and the credentials, and wires them into the gallery
 * handler and the listener. SIGINT and SIGTERM are blocked before any thread starts and awaited
 * with sigwait, after which the listener is stopped and waited for. Locals are destroyed in
 * reverse order, so the listener goes before the stores it uses, and the sweep goes before the
 * bucket store it holds.
 */
#include "Certificates.h"
#include "Credentials.h"
#include "FolderByteStore.h"
#include "GalleryHandler.h"
#include "Listener.h"
#include "MigrateCommand.h"
#include "ObjectStoreSettings.h"
#include "PasswordHasher.h"
#include "PostgresRecordStore.h"
#include "PostgresSessions.h"
#include "S3ByteStore.h"
#include "ServerOptions.h"
#include "SqliteRecordStore.h"
#include "StorageGallery.h"
#include "Thumbnailer.h"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>

namespace {

// Clears the store of objects of what no record names, at start and then once a day, until
// it is dropped.
class DailySweep final {
public:
    // Members are initialised in declaration order, so thread must stay the last member: run may
    // start at once and needs the mutex, the condition and stopping already built.
    explicit DailySweep(S3ByteStore& store) : thread([this, &store] { run(store); }) {}
    // stopping is set under the lock so the wait predicate cannot miss it. join then waits for any
    // sweep under way to end, which can take as long as that sweep.
    ~DailySweep() {
        {
            std::lock_guard guard(mutex);
            stopping = true;
        }
        wake.notify_all();
        thread.join();
    }
    DailySweep(const DailySweep&) = delete;
    DailySweep& operator=(const DailySweep&) = delete;

private:
    void run(S3ByteStore& store) {
        std::unique_lock lock(mutex);
        while (!stopping) {
            // The lock is not held during the sweep, so the destructor can set stopping meanwhile;
            // the flag is checked again under the lock before the next wait.
            lock.unlock();
            S3Sweep::Counts counts;
            // counts are filled in even when the sweep stops early, so removals done before a
            // failure are still reported.
            const S3Answer answer = store.sweep(std::time(nullptr), counts);
            if (!answer.ok())
                std::cerr << "lumivista-server: the sweep of " << store.bucketName()
                          << " stopped: " << answer.error << std::endl;
            if (counts.objectsRemoved > 0 || counts.uploadsAborted > 0)
                std::cerr << "lumivista-server: removed " << counts.objectsRemoved
                          << " objects that no record names and aborted " << counts.uploadsAborted
                          << " unfinished uploads in " << store.bucketName() << std::endl;
            lock.lock();
            // The predicate ignores spurious wakeups and returns at once if stopping was set
            // during the sweep; otherwise the loop sweeps again after 24 hours.
            wake.wait_for(lock, std::chrono::hours(24), [this] { return stopping; });
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

// Exit status 1 is for failures during start-up; a refused command line exits with 2 instead.
int fail(const std::string& message) {
    std::cerr << "lumivista-server: " << message << "\n";
    return 1;
}

// The data folder and the folders above it that are missing; the data folder itself 0700,
// since it holds password hashes and private photos.
bool makeDataFolder(const std::filesystem::path& folder, std::string& error) {
    std::error_code failure;
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), failure);
    // The mode applies only when the folder is made, and the umask can narrow it; a folder that
    // already exists (EEXIST) keeps its own mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the data folder " + folder.string();
        return false;
    }
    struct stat status {};
    // stat follows links, so a link to a folder passes. A plain file at that path, which mkdir
    // also reports as EEXIST, is caught here.
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    return true;
}

std::string utcDate(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[32];
    // strftime returns the number of characters written, 20 for a four-digit year, and the string
    // is built from that count; 0 if the text did not fit.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts));
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Sets the listener's certificate and key from the options, making the service's own where
// it is asked for.
bool setUpTls(const ServerOptions& options, ListenerSettings& settings, std::string& error) {
    if (!options.tlsSelfSigned) {
        settings.tlsCertificate = options.tlsCertificate.string();
        settings.tlsKey = options.tlsKey.string();
        return true;
    }
    const auto files = selfSignedCertificate(options.data, options.tlsNames, error);
    if (!files)
        return false;
    settings.tlsCertificate = files->certificate.string();
    settings.tlsKey = files->key.string();
    settings.tlsKeyIsOurs = true;
    // made is true only when the certificate was just created; a certificate already in the data
    // folder is reused without a message.
    if (files->made)
        std::cerr << "lumivista-server: made a self-signed certificate for "
                  << joined(options.tlsNames) << " in " << files->certificate.string() << std::endl;
    return true;
}

// Tells, once the certificate is in use, what clients will be shown: its fingerprint at every
// start, and a certificate that no client will accept now.
bool showCertificate(const ServerOptions& options, const ListenerSettings& settings,
                     std::string& error) {
    const auto certificate = readCertificate(settings.tlsCertificate, error);
    if (!certificate)
        return false;
    std::cerr << "lumivista-server: HTTPS certificate SHA-256 fingerprint "
              << certificate->fingerprint << std::endl;
    const auto now = std::chrono::system_clock::now();
    if (now > certificate->validUntil)
        std::cerr << "lumivista-server: warning: the certificate expired on "
                  << utcDate(certificate->validUntil) << "; clients will refuse it" << std::endl;
    else if (now < certificate->validFrom)
        std::cerr << "lumivista-server: warning: the certificate is not valid before "
                  << utcDate(certificate->validFrom) << "; clients will refuse it until then"
                  << std::endl;
    if (options.tlsSelfSigned) {
        // Both lists are sorted copies, so order does not count: {"b", "a"} matches {"a", "b"}.
        // Duplicates are kept, so {"a", "a"} does not match {"a"}.
        auto wanted = options.tlsNames;
        auto made = certificate->names;
        std::sort(wanted.begin(), wanted.end());
        std::sort(made.begin(), made.end());
        if (wanted != made)
            std::cerr << "lumivista-server: warning: the self-signed certificate was made for "
                      << joined(certificate->names) << ", not " << joined(options.tlsNames)
                      << "; it is kept, so that clients that trust it go on doing so. To make "
                         "a new one, stop the service and remove "
                      << settings.tlsCertificate << " and " << settings.tlsKey << std::endl;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // "migrate" as the first argument takes the remaining arguments and returns its own status,
    // before any option parsing or set-up.
    if (argc > 1 && argv[1] == std::string("migrate"))
        return runMigrateCommand(
            std::vector<std::string>(argv + 2, argv + argc),
            [](const std::string& name) -> std::optional<std::string> {
                const char* value = std::getenv(name.c_str());
                return value ? std::optional<std::string>(value) : std::nullopt;
            },
            std::cout, std::cerr);
    const ServerOptions options =
        ServerOptions::parse(std::vector<std::string>(argv + 1, argv + argc),
                             [](const std::string& name) -> std::optional<std::string> {
                                 // getenv gives null for an unset variable, which becomes nothing,
                                 // while a variable set to an empty value stays an empty string.
                                 const char* value = std::getenv(name.c_str());
                                 return value ? std::optional<std::string>(value) : std::nullopt;
                             });
    if (options.help) {
        std::cout << ServerOptions::usage();
        return 0;
    }
    if (!options.error.empty()) {
        std::cerr << "lumivista-server: " << options.error << "\n"
                  << "Try 'lumivista-server --help' for more information.\n";
        return 2;
    }

    std::string error;
    if (!makeDataFolder(options.data, error))
        return fail(error);
    std::unique_ptr<RecordStore> records;
    // With the records in PostgreSQL the web sessions are there too, shared by the instances.
    std::unique_ptr<WebSessions> sharedSessions;
    // Either open leaves records null and sets error on failure, which the check below reports.
    if (options.records.empty()) {
        records = SqliteRecordStore::open(options.data / "records.sqlite", error);
    } else if (auto shared = PostgresRecordStore::open(options.records, error)) {
        // The sessions take the store's connections before the store is moved into records, so
        // shared is still valid here.
        sharedSessions = std::make_unique<PostgresSessions>(shared->connections(),
                                                            GalleryOptions{}.sessionLifetime);
        records = std::move(shared);
    }
    if (!records)
        return fail(error);
    // The photos' bytes in the data folder, or in a bucket that several instances share.
    FolderByteStore folderBytes;
    std::unique_ptr<S3ByteStore> objectBytes;
    if (options.objects.empty()) {
        if (!folderBytes.open(options.data, error))
            return fail(error);
    } else {
        ObjectStoreSettings objects;
        if (!ObjectStoreSettings::load(
                options.objects, [](const char* name) { return std::getenv(name); },
                options.objectsSettings, objects, error))
            return fail(error);
        objectBytes = std::make_unique<S3ByteStore>(objects.store, objects.bucket, *records);
        if (!objectBytes->open(options.data, error))
            return fail(error);
    }
    // bytes refers to the bucket store when one was opened, else to the folder store, which stays
    // unopened in the bucket case.
    ByteStore& bytes = objectBytes ? static_cast<ByteStore&>(*objectBytes) : folderBytes;
    // Resumable uploads that expired while the service was stopped are removed now.
    PartialUploads partial;
    if (!partial.open(options.data, std::time(nullptr), error))
        return fail(error);
    // The MiB count is shifted to bytes: 19 << 20 is 19922944.
    PasswordHasher hasher({options.hashPasses, options.hashMemoryMiB << 20});
    Credentials credentials(*records, hasher);

    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals wait for sigwait below instead of ending the process mid-write.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // A write to a connection the client closed then returns an error rather than ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Made after the mask is set, so the sweep thread also leaves SIGINT and SIGTERM to sigwait.
    std::unique_ptr<DailySweep> sweep;
    if (objectBytes)
        sweep = std::make_unique<DailySweep>(*objectBytes);

    ListenerSettings settings;
    settings.address = options.address;
    settings.port = options.port;
    settings.basePath = options.basePath;
    settings.maximumConnections = options.maximumConnections;
    settings.maximumPerAddress = options.maximumPerAddress;
    settings.trustedProxies = options.trustedProxies;
    settings.minimumBodyRate = options.minimumBodyRate;
    settings.formTimeout = options.formTimeout;
    settings.headerTimeout = options.headerTimeout;
    // The body timeout is applied as the listener's progress timeout.
    settings.progressTimeout = options.bodyTimeout;
    if (!setUpTls(options, settings, error))
        return fail(error);
    ExchangeSettings exchange;
    exchange.maximumUpload = options.maximumUpload;
    exchange.freeSpaceReserve = options.keepFree;
    exchange.unsentPerAccount = options.maximumUnsent;
    // The same maker is given to the gallery below, so thumbnails made at upload and those made
    // later have the same edge.
    exchange.makeThumbnail = [](const std::filesystem::path& photo,
                                const std::filesystem::path& thumbnail) {
        return makeJpegThumbnail(photo, thumbnail, kGalleryThumbnailEdge);
    };
    // The gallery shares the base path with the exchanges, so that a service behind a prefix
    // keeps all of its addresses under it.
    StorageGallery gallery(*records, bytes, credentials, exchange.makeThumbnail);
    GalleryOptions galleryOptions;
    galleryOptions.basePath = options.basePath;
    galleryOptions.sessions = sharedSessions.get();
    GalleryHandler web(gallery, std::move(galleryOptions));
    ListenerServices services{credentials, *records, bytes, exchange, &web};
    services.partial = &partial;
    Listener listener(settings, std::move(services));
    if (!listener.start(error))
        return fail(error);
    // The certificate is read only for HTTPS, after the listener has started with it; a failure to
    // read it ends the program.
    if (listener.secure() && !showCertificate(options, settings, error))
        return fail(error);
    // An IPv6 literal holds ':' and is bracketed, so "::1" with port 8080 shows as "[::1]:8080".
    const std::string shown = options.address.find(':') != std::string::npos
                                  ? "[" + options.address + "]"
                                  : options.address;
    std::cerr << "lumivista-server: listening on " << (listener.secure() ? "https://" : "") << shown
              << ":" << listener.port() << options.basePath << "/upload, data in "
              << options.data.string()
              << (objectBytes ? ", photos in " + options.objects : std::string()) << std::endl;

    int signal = 0;
    // sigwait returns 0 once one of the blocked signals arrives; any error result just waits
    // again.
    while (sigwait(&stopping, &signal) != 0) {
    }
    std::cerr << "lumivista-server: stopping; requests in flight have 30 s to finish" << std::endl;
    listener.stop();
    listener.wait();
    std::cerr << "lumivista-server: stopped" << std::endl;
    return 0;
}
