#pragma once

#include "Credentials.h"
#include "FolderByteStore.h"
#include "Listener.h"
#include "PartialUploads.h"
#include "PasswordHasher.h"
#include "SqliteRecordStore.h"
#include "StorageGallery.h"
#include "TemporaryFolder.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The whole service in this process, on a free loopback port, with its data folder inside a
// temporary folder (so that a test can see that nothing was written beside it) and the
// cheapest password hashes.
class TestService final {
public:
    struct Config {
        std::optional<std::uint64_t> maximumUpload;
        std::uint64_t keepFree = 0;
        std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds progressTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds drainTimeout{std::chrono::seconds(10)};
        std::string basePath;
        std::function<std::int64_t()> now;
        std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>
            makeThumbnail;
        // The cheapest real hashes when null.
        PasswordHasher* hasher = nullptr;
        // 404 for every page when null.
        WebHandler* web = nullptr;
        // Changes any other listener setting.
        std::function<void(ListenerSettings&)> adjust;
    };

    TestService();
    explicit TestService(Config config);
    ~TestService();

    std::uint16_t port() const { return listener->port(); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    const std::filesystem::path& data() const { return dataFolder; }
    // The folder that holds the data folder and nothing else.
    const std::filesystem::path& root() const { return folder.path(); }

    SqliteRecordStore& records() { return *recordStore; }
    StorageGallery& gallery() { return *galleryView; }
    Credentials& credentials() { return *accounts; }
    FolderByteStore& bytes() { return byteStore; }
    Listener& server() { return *listener; }

    // Stops the service and starts it again on the same port and data folder, as a new
    // process would find them.
    void restart();

    std::vector<std::string> logLines() const;
    // Waits, up to a bound, until the log has at least so many lines.
    bool waitForLogLines(std::size_t count,
                         std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // The stored photos' files and the uploads in progress.
    std::vector<std::filesystem::path> photoFiles() const;
    std::vector<std::filesystem::path> incomingFiles() const;
    // Every entry under root() that is not the data folder or inside it.
    std::vector<std::filesystem::path> outsideData() const;

private:
    void start(std::uint16_t port);

    Config config;
    TemporaryFolder folder;
    std::filesystem::path dataFolder;
    std::unique_ptr<SqliteRecordStore> recordStore;
    FolderByteStore byteStore;
    std::unique_ptr<PartialUploads> partialUploads;
    PasswordHasher hasher{PasswordHasher::cheapest()};
    std::unique_ptr<Credentials> accounts;
    std::unique_ptr<StorageGallery> galleryView;
    std::unique_ptr<Listener> listener;

    mutable std::mutex mutex;
    mutable std::condition_variable logged;
    std::vector<std::string> lines;
};

// Raw bytes to the service on a fresh connection; what came back before it closed the
// connection or the bound passed. With `halfClose`, the sending side is shut after the bytes.
std::string exchangeRaw(std::uint16_t port, const std::string& request, bool halfClose = true,
                        std::chrono::milliseconds bound = std::chrono::seconds(10));

// The body of an HTTP answer (after the empty line), or "" when there is none.
std::string answerBody(const std::string& answer);
// The status code of an HTTP answer's status line, or 0.
unsigned answerStatus(const std::string& answer);
