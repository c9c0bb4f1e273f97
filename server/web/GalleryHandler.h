#pragma once

#include "GallerySource.h"
#include "SessionTable.h"
#include "WebHandler.h"

#include <chrono>
#include <optional>
#include <string>

struct GalleryOptions {
    // Where the gallery lives: "" for the root, or "/prefix" (a trailing "/" is dropped).
    std::string basePath;
    std::chrono::seconds sessionLifetime = std::chrono::hours(12);
    SessionTable::Clock clock = [] { return std::chrono::steady_clock::now(); };
    // Where the sessions are kept when several instances share them; nullptr: in this
    // process's memory, with the lifetime and clock above.
    WebSessions* sessions = nullptr;
};

// The web gallery: the accounts with public photos, each account's photos, the photos and
// videos themselves (with byte ranges), thumbnails, and web sign-in for the owners, who alone
// see their private photos. A private photo is answered 404 to everyone else by every URL, so
// that its existence does not show.
class GalleryHandler final : public WebHandler {
public:
    GalleryHandler(GallerySource& source, GalleryOptions options);
    GalleryHandler(const GalleryHandler&) = delete;
    GalleryHandler& operator=(const GalleryHandler&) = delete;

    WebResponse handle(const WebRequest& request) override;

private:
    struct Viewer;

    WebResponse route(const WebRequest& request, const std::string& path, const Viewer& viewer);
    WebResponse accounts(const Viewer& viewer);
    WebResponse account(const std::string& encodedName, const Viewer& viewer);
    WebResponse photo(const std::string& idText, const Viewer& viewer);
    WebResponse file(const WebRequest& request, const std::string& idText, const Viewer& viewer);
    WebResponse thumbnail(const std::string& idText, const Viewer& viewer);
    WebResponse signInForm(const Viewer& viewer, const std::string& account,
                           const std::string& message, unsigned status);
    WebResponse signIn(const WebRequest& request, const Viewer& viewer);
    WebResponse signOut(const WebRequest& request, const Viewer& viewer);
    WebResponse notFound(const Viewer& viewer);
    // 503: the sessions cannot be read or changed just now.
    WebResponse unavailable(const Viewer& viewer, const std::string& title);

    std::optional<GalleryPhoto> visiblePhoto(const std::string& idText, const Viewer& viewer);
    std::string sessionCookie(const std::string& value, long long maxAge, bool secure) const;

    GallerySource& source;
    const std::string basePath;
    const std::chrono::seconds sessionLifetime;
    SessionTable ownSessions;
    WebSessions& sessions;
};
