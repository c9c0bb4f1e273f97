/*
 * Starts the upload service. It reads options from the command line and the environment, prepares
 * the private data folder, and opens the SQLite records and the folder store of bytes. It then
 * wires credentials, thumbnails and the gallery's web pages into one listener. SIGINT and SIGTERM
 * are blocked before the listener is started and are then awaited on the main thread, which stops
 * the listener and waits for it before exiting 0. Failures exit 1 with a message; a refused
 * command line exits 2.
 */
#include "Credentials.h"
#include "FolderByteStore.h"
#include "GalleryHandler.h"
#include "Listener.h"
#include "PasswordHasher.h"
#include "ServerOptions.h"
#include "SqliteRecordStore.h"
#include "StorageGallery.h"
#include "Thumbnailer.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <sys/stat.h>

namespace {

// Exit status 1, for failures after the command line was accepted; a refused command line gets 2
// instead.
int fail(const std::string& message) {
    std::cerr << "lumivista-server: " << message << "\n";
    return 1;
}

// The data folder and the folders above it that are missing; the data folder itself 0700,
// since it holds password hashes and private photos.
bool makeDataFolder(const std::filesystem::path& folder, std::string& error) {
    std::error_code failure;
    // A failure to make the folders above is not reported here: mkdir below then fails as well and
    // names the data folder.
    if (folder.has_parent_path())
        std::filesystem::create_directories(folder.parent_path(), failure);
    // EEXIST is accepted so that a restart reuses the folder, which keeps whatever mode it already
    // has; EEXIST also comes when a file holds the name, which the stat below catches.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the data folder " + folder.string();
        return false;
    }
    struct stat status {};
    // stat follows links, so a link to a folder passes as the data folder.
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        error = folder.string() + " is not a folder";
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const ServerOptions options =
        ServerOptions::parse(std::vector<std::string>(argv + 1, argv + argc),
                             [](const std::string& name) -> std::optional<std::string> {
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
    const auto records = SqliteRecordStore::open(options.data / "records.sqlite", error);
    if (!records)
        return fail(error);
    FolderByteStore bytes;
    if (!bytes.open(options.data, error))
        return fail(error);
    // The memory bound is given in MiB and passed on in bytes: 64 becomes 64 << 20 = 67108864.
    PasswordHasher hasher({options.hashPasses, options.hashMemoryMiB << 20});
    Credentials credentials(*records, hasher);

    // Blocked before any thread starts, so that every thread inherits the mask and the
    // signals wait for sigwait below instead of ending the process mid-write.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // A write to a connection the client has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    ListenerSettings settings;
    settings.address = options.address;
    settings.port = options.port;
    settings.basePath = options.basePath;
    settings.maximumConnections = options.maximumConnections;
    settings.maximumPerAddress = options.maximumPerAddress;
    settings.minimumBodyRate = options.minimumBodyRate;
    settings.formTimeout = options.formTimeout;
    settings.headerTimeout = options.headerTimeout;
    settings.progressTimeout = options.bodyTimeout;
    ExchangeSettings exchange;
    exchange.maximumUpload = options.maximumUpload;
    exchange.freeSpaceReserve = options.keepFree;
    exchange.makeThumbnail = [](const std::filesystem::path& photo,
                                const std::filesystem::path& thumbnail) {
        return makeJpegThumbnail(photo, thumbnail, kGalleryThumbnailEdge);
    };
    // The gallery shares the base path with the exchanges, so that a service behind a prefix
    // keeps all of its addresses under it.
    StorageGallery gallery(*records, bytes, credentials, exchange.makeThumbnail);
    GalleryOptions galleryOptions;
    galleryOptions.basePath = options.basePath;
    GalleryHandler web(gallery, std::move(galleryOptions));
    Listener listener(settings, {credentials, *records, bytes, exchange, &web});
    if (!listener.start(error))
        return fail(error);
    // An IPv6 literal is bracketed so that the port stays readable: address "::" with port 8080
    // shows as [::]:8080.
    const std::string shown = options.address.find(':') != std::string::npos
                                  ? "[" + options.address + "]"
                                  : options.address;
    std::cerr << "lumivista-server: listening on " << shown << ":" << listener.port()
              << options.basePath << "/upload, data in " << options.data.string() << std::endl;

    int signal = 0;
    // sigwait returns non-zero only when it fails, so the loop waits again until SIGINT or SIGTERM
    // actually arrives.
    while (sigwait(&stopping, &signal) != 0) {
    }
    std::cerr << "lumivista-server: stopping; requests in flight have 30 s to finish" << std::endl;
    // Stop, then wait; the listener is destroyed before the gallery, credentials and stores it was
    // given, since locals end in the reverse order of their declaration.
    listener.stop();
    listener.wait();
    std::cerr << "lumivista-server: stopped" << std::endl;
    return 0;
}
