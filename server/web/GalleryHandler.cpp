/*
 * Serves the gallery's pages, files and thumbnails under a base path, along with sign-in and
 * sign-out. handle reads the session cookie into a Viewer and looks the session up; route then
 * dispatches by path and method to the page methods. Those methods ask GallerySource for data and
 * answer 404 for anything the viewer may not see. Sign-in pairs a fresh form token with a cookie,
 * opens a session in WebSessions (the handler's own table or one passed in the options), and
 * redirects. Every answer carries the common security headers, with caching chosen by the viewer's
 * and the photo's privacy.
 */
#include "GalleryHandler.h"

#include "ByteRange.h"
#include "FilePieceReader.h"
#include "GalleryPages.h"
#include "WebText.h"

#include <charconv>
#include <system_error>

namespace {

// Name of the cookie that carries the session token returned by WebSessions::open.
constexpr std::string_view kSessionCookie = "session";
// The sign-in form carries a random token that must match this cookie. The cookie is
// SameSite=Strict, so a form posted from another site arrives without it and is refused: that
// stops another site from signing the browser in to an account of its choosing. The request
// as the listener hands it over has no Origin or Referer to check instead.
constexpr std::string_view kSignInCookie = "signin";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Decides only the Cache-Control value in addCommonHeaders.
enum class Privacy { Public, Private };

// Headers every answer carries. No script runs on any page, nothing may frame them, and the
// browser must not guess a type other than the one given.
void addCommonHeaders(WebResponse& response, Privacy privacy) {
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // No script-src is listed, so default-src 'none' blocks every script. Images, media and styles
    // load only from this origin, and forms post only back to it.
    response.headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'none'; img-src 'self'; media-src 'self'; style-src 'self'; "
        "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "same-origin");
    // Public content may change (a photo made private later), so caches must ask again;
    // anything private, or shown to a signed-in owner, must not be kept at all.
    response.headers.emplace_back("Cache-Control",
                                  privacy == Privacy::Private ? "private, no-store" : "no-cache");
}

// Vary: Cookie because the same address renders differently for a signed-in viewer, whose frame
// carries their account and sign-out token.
WebResponse htmlResponse(unsigned status, std::string body, Privacy privacy) {
    WebResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    response.headers.emplace_back("Vary", "Cookie");
    addCommonHeaders(response, privacy);
    response.body = std::move(body);
    return response;
}

// At most 18 digits always fits in int64_t, so from_chars cannot overflow and its result needs no
// check. Leading zeros are accepted: "007" reads as 7.
std::optional<std::int64_t> parseId(std::string_view text) {
    std::int64_t id = 0;
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
}

// The media type is compared without regard to case and may be followed by parameters.
// "Application/X-WWW-Form-Urlencoded; charset=utf-8" passes, while
// "application/x-www-form-urlencodedx" does not.
bool isFormBody(std::string_view contentType) {
    constexpr std::string_view kForm = "application/x-www-form-urlencoded";
    if (contentType.size() < kForm.size())
        return false;
    for (std::size_t index = 0; index < kForm.size(); ++index) {
        char character = contentType[index];
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
        if (character != kForm[index])
            return false;
    }
    const std::string_view rest = contentType.substr(kForm.size());
    return rest.empty() || rest.front() == ';' || rest.front() == ' ';
}

} // namespace

// Built afresh for each request from its cookies and the session lookup.
struct GalleryHandler::Viewer {
    std::optional<std::string> account;
    std::string sessionToken;
    std::string signOutToken;
    PageFrame frame;
    // The request came over HTTPS: its cookies are never to be sent over plain HTTP.
    bool secure = false;

    bool owns(const GalleryPhoto& photo) const { return account && *account == photo.account; }
    // A signed-in viewer always gets private caching, since every page they see carries their own
    // frame.
    Privacy privacy() const { return account ? Privacy::Private : Privacy::Public; }
};

// Normalises the base path by dropping trailing slashes and adding a leading one, so "gallery/"
// becomes "/gallery" and "/" becomes "". ownSessions is always built; sessions refers to
// options.sessions when one is given.
GalleryHandler::GalleryHandler(GallerySource& source, GalleryOptions options)
    : source(source), basePath([&] {
          std::string path = std::move(options.basePath);
          while (!path.empty() && path.back() == '/')
              path.pop_back();
          if (!path.empty() && path.front() != '/')
              path.insert(path.begin(), '/');
          return path;
      }()),
      sessionLifetime(options.sessionLifetime),
      ownSessions(options.sessionLifetime, std::move(options.clock)),
      sessions(options.sessions != nullptr ? *options.sessions : ownSessions) {}

WebResponse GalleryHandler::handle(const WebRequest& request) {
    Viewer viewer;
    viewer.secure = request.secure;
    viewer.sessionToken = cookieValue(request.cookie, kSessionCookie);
    bool sessionsRead = true;
    // The session table is looked up only when a session cookie was sent.
    if (!viewer.sessionToken.empty()) {
        WebSessions::Session session;
        switch (sessions.find(viewer.sessionToken, session)) {
        case WebSessions::Lookup::Found:
            viewer.account = std::move(session.account);
            viewer.signOutToken = std::move(session.formToken);
            break;
        case WebSessions::Lookup::Missing:
            break;
        case WebSessions::Lookup::Failed:
            // Shown as a stranger, the owner would take their private photos for lost.
            sessionsRead = false;
            break;
        }
    }
    // The frame is built before any answer, so even the 503 page shows the viewer's own state.
    viewer.frame = PageFrame{basePath, viewer.account, viewer.signOutToken};
    if (!sessionsRead)
        return unavailable(viewer, "Not available just now");

    // The query plays no part in any page; the path must lie under the base path.
    std::string_view target = request.target;
    target = target.substr(0, target.find_first_of("?#"));
    WebResponse response;
    // With base "/gallery", "/galleryx" passes this prefix test, but its remainder "x" lacks a
    // leading '/' and is refused below. "/gallery" alone becomes "/".
    if (target.empty() || target.front() != '/' || target.substr(0, basePath.size()) != basePath) {
        response = notFound(viewer);
    } else {
        std::string path(target.substr(basePath.size()));
        if (path.empty())
            path = "/";
        response = path.front() == '/' ? route(request, path, viewer) : notFound(viewer);
    }
    // A page that named no account of its own is tagged with the signed-in viewer's account.
    if (response.account.empty() && viewer.account)
        response.account = *viewer.account;
    // HEAD is answered as GET is: the listener sends the head alone, with the length that GET
    // would send.
    return response;
}

WebResponse GalleryHandler::route(const WebRequest& request, const std::string& path,
                                  const Viewer& viewer) {
    const bool read = request.method == "GET" || request.method == "HEAD";
    const auto methodNotAllowed = [&](std::string allowed) {
        WebResponse response =
            htmlResponse(405,
                         messagePage(viewer.frame, "Method not allowed",
                                     "This address does not take " + request.method + "."),
                         viewer.privacy());
        response.headers.emplace_back("Allow", std::move(allowed));
        return response;
    };
    // The prefix must be followed by something, so "/u/" alone is unknown and answers 404.
    const auto under = [&](std::string_view prefix) {
        return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
    };
    const auto rest = [&](std::string_view prefix) { return path.substr(prefix.size()); };

    // Sign-in and sign-out are matched before the read-only routes because they take POST.
    if (path == "/signin") {
        if (request.method == "POST")
            return signIn(request, viewer);
        return read ? signInForm(viewer, "", "", 200) : methodNotAllowed("GET, HEAD, POST");
    }
    if (path == "/signout")
        return request.method == "POST" ? signOut(request, viewer) : methodNotAllowed("POST");

    const bool known = path == "/" || path == "/style.css" || under("/u/") || under("/photo/") ||
                       under("/file/") || under("/thumb/");
    if (!known)
        return notFound(viewer);
    // A known address with a method other than GET or HEAD answers 405; an unknown one answers 404
    // whatever the method.
    if (!read)
        return methodNotAllowed("GET, HEAD");
    if (path == "/")
        return accounts(viewer);
    // The stylesheet is the same for everyone, so it is public and carries no Vary.
    if (path == "/style.css") {
        WebResponse response;
        response.headers.emplace_back("Content-Type", "text/css; charset=utf-8");
        addCommonHeaders(response, Privacy::Public);
        response.body = styleSheet();
        return response;
    }
    if (under("/u/"))
        return account(rest("/u/"), viewer);
    if (under("/photo/"))
        return photo(rest("/photo/"), viewer);
    if (under("/file/"))
        return file(request, rest("/file/"), viewer);
    return thumbnail(rest("/thumb/"), viewer);
}

WebResponse GalleryHandler::accounts(const Viewer& viewer) {
    const auto names = source.accountsWithPublicPhotos();
    if (!names)
        return unavailable(viewer, "Gallery not available");
    return htmlResponse(200, accountsPage(viewer.frame, *names), viewer.privacy());
}

WebResponse GalleryHandler::account(const std::string& encodedName, const Viewer& viewer) {
    // A name that fails to percent-decode, or decodes to nothing, answers 404.
    const auto name = percentDecode(encodedName);
    if (!name || name->empty())
        return notFound(viewer);
    const bool owner = viewer.account && *viewer.account == *name;
    // The owner flag asks the source for private photos too.
    const auto photos = source.photosOf(*name, owner);
    if (!photos)
        return unavailable(viewer, "Gallery not available");
    // To anyone but the owner, an account without public photos is no page at all.
    if (photos->empty() && !owner)
        return notFound(viewer);
    return htmlResponse(200, accountPage(viewer.frame, *name, *photos), viewer.privacy());
}

std::optional<GalleryPhoto> GalleryHandler::visiblePhoto(const std::string& idText,
                                                         const Viewer& viewer) {
    const auto id = parseId(idText);
    if (!id)
        return std::nullopt;
    auto found = source.photo(*id);
    // The photo must carry the id that was asked for. A private photo is shown only to its owner;
    // to anyone else it is simply not found, so its existence is not revealed.
    if (!found || found->id != *id || (!found->isPublic && !viewer.owns(*found)))
        return std::nullopt;
    return found;
}

WebResponse GalleryHandler::photo(const std::string& idText, const Viewer& viewer) {
    const auto found = visiblePhoto(idText, viewer);
    if (!found)
        return notFound(viewer);
    // A public photo's page still gets private caching for a signed-in viewer, and a private
    // photo's page always does.
    const Privacy privacy = found->isPublic ? viewer.privacy() : Privacy::Private;
    return htmlResponse(200, photoPage(viewer.frame, *found), privacy);
}

WebResponse GalleryHandler::file(const WebRequest& request, const std::string& idText,
                                 const Viewer& viewer) {
    const auto found = visiblePhoto(idText, viewer);
    // The file is opened only once the photo is known to be visible to this viewer.
    std::shared_ptr<PieceReader> reader = found ? source.openPhoto(found->id) : nullptr;
    if (!reader)
        return notFound(viewer);
    const std::uint64_t size = reader->size();

    WebResponse response;
    response.headers.emplace_back("Content-Type", std::string(mimeTypeOf(found->kind)));
    response.headers.emplace_back("Accept-Ranges", "bytes");
    // Only what a browser shows itself opens in place; other videos are saved.
    const bool inPlace =
        found->kind == GalleryPhoto::Kind::Jpeg || found->kind == GalleryPhoto::Kind::Mp4;
    response.headers.emplace_back(
        "Content-Disposition",
        contentDisposition(inPlace ? "inline" : "attachment", found->fileName));
    // The file's caching follows the photo alone, since its bytes are the same for every viewer.
    addCommonHeaders(response, found->isPublic ? Privacy::Public : Privacy::Private);

    // Without a Range header nothing is parsed and the whole file is sent.
    const ByteRange range = request.range.empty() ? ByteRange{} : parseRange(request.range, size);
    switch (range.kind) {
    case ByteRange::Kind::Whole:
        response.reader = std::move(reader);
        response.length = size;
        break;
    case ByteRange::Kind::Part:
        response.status = 206;
        // With size 1000, first 700 and length 300, this reads "bytes 700-999/1000".
        response.headers.emplace_back("Content-Range",
                                      "bytes " + std::to_string(range.first) + "-" +
                                          std::to_string(range.first + range.length - 1) + "/" +
                                          std::to_string(size));
        response.reader = std::move(reader);
        response.offset = range.first;
        response.length = range.length;
        break;
    case ByteRange::Kind::Unsatisfiable:
        // No reader is attached, so a 416 answer carries no body.
        response.status = 416;
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        break;
    }
    return response;
}

WebResponse GalleryHandler::thumbnail(const std::string& idText, const Viewer& viewer) {
    const auto found = visiblePhoto(idText, viewer);
    if (!found)
        return notFound(viewer);
    WebResponse response;
    const auto path = source.thumbnailFile(found->id);
    // A missing thumbnail path, or a file that fails to open, falls back to the SVG placeholder.
    std::shared_ptr<PieceReader> reader = path ? FilePieceReader::open(*path) : nullptr;
    if (reader) {
        response.headers.emplace_back("Content-Type", "image/jpeg");
        response.length = reader->size();
        response.reader = std::move(reader);
    } else {
        // Videos have no thumbnail, and a photo whose thumbnail could not be made shows a
        // stand-in rather than a broken image.
        response.headers.emplace_back("Content-Type", "image/svg+xml");
        response.body = placeholderImage(found->kind != GalleryPhoto::Kind::Jpeg);
    }
    addCommonHeaders(response, found->isPublic ? Privacy::Public : Privacy::Private);
    return response;
}

WebResponse GalleryHandler::signInForm(const Viewer& viewer, const std::string& account,
                                       const std::string& message, unsigned status) {
    // Each showing of the form, errors included, gets a new token and a matching cookie, so a
    // retried form stays valid.
    const std::string token = SessionTable::newToken();
    WebResponse response =
        htmlResponse(status, signInPage(viewer.frame, account, message, token), Privacy::Private);
    response.headers.emplace_back("Set-Cookie",
                                  sessionCookie(std::string(kSignInCookie) + "=" + token,
                                                sessionLifetime.count(), viewer.secure));
    response.account = account;
    return response;
}

WebResponse GalleryHandler::signIn(const WebRequest& request, const Viewer& viewer) {
    // A body that is not form-encoded answers 400 with a fresh form.
    if (!isFormBody(request.contentType))
        return signInForm(viewer, "", "The sign-in form could not be read. Please try again.", 400);
    const auto account = formField(request.body, "account");
    const auto password = formField(request.body, "password");
    const auto token = formField(request.body, "token");
    const std::string expected = cookieValue(request.cookie, kSignInCookie);
    // The token is checked before the fields and the password, so a post without the matching
    // cookie never reaches checkPassword.
    if (!token || !SessionTable::sameToken(*token, expected))
        return signInForm(viewer, account.value_or(""),
                          "This sign-in form has expired or was sent from another site. "
                          "Please sign in again.",
                          403);
    // Missing or empty fields answer 401, and the account name typed so far is kept in the form.
    if (!account || account->empty() || !password || password->empty())
        return signInForm(viewer, account.value_or(""),
                          "Please enter your account name and password.", 401);
    switch (source.checkPassword(*account, *password)) {
    case GallerySource::PasswordCheck::Right:
        break;
    case GallerySource::PasswordCheck::Wrong:
        return signInForm(viewer, *account, "The account name or password is wrong.", 401);
    case GallerySource::PasswordCheck::TooManyWrong:
        return signInForm(viewer, *account,
                          "Too many wrong passwords were tried for this account. Please wait a "
                          "few minutes and try again.",
                          429);
    case GallerySource::PasswordCheck::Unavailable:
        return signInForm(viewer, *account,
                          "The password could not be checked just now. Please try again later.",
                          503);
    }

    // Any session the browser already held is closed before a new one is opened; the result of
    // that close is not looked at.
    if (!viewer.sessionToken.empty())
        sessions.close(viewer.sessionToken);
    const std::string session = sessions.open(*account);
    // An empty token from open means the session could not be recorded.
    if (session.empty())
        return signInForm(viewer, *account,
                          "You could not be signed in just now. Please try again later.", 503);
    WebResponse response;
    // A 303 makes the browser follow the redirect with GET to the account page.
    response.status = 303;
    response.headers.emplace_back("Location", accountPath(viewer.frame, *account));
    response.headers.emplace_back("Set-Cookie",
                                  sessionCookie(std::string(kSessionCookie) + "=" + session,
                                                sessionLifetime.count(), viewer.secure));
    // Max-Age 0 clears the sign-in cookie now that its token has been used.
    response.headers.emplace_back(
        "Set-Cookie", sessionCookie(std::string(kSignInCookie) + "=", 0, viewer.secure));
    addCommonHeaders(response, Privacy::Private);
    response.account = *account;
    return response;
}

WebResponse GalleryHandler::signOut(const WebRequest& request, const Viewer& viewer) {
    // Only a signed-in viewer must prove the request came from the page, by sending the token
    // stored with their session. A stranger is simply redirected.
    if (viewer.account) {
        const auto token =
            isFormBody(request.contentType) ? formField(request.body, "token") : std::nullopt;
        if (!token || !SessionTable::sameToken(*token, viewer.signOutToken))
            return htmlResponse(403,
                                messagePage(viewer.frame, "Not signed out",
                                            "The sign-out request did not come from this "
                                            "site's page. Use the Sign out button."),
                                Privacy::Private);
        // If the session cannot be closed, the answer is 503 and the cookie is left in place.
        if (!sessions.close(viewer.sessionToken))
            return unavailable(viewer, "Not signed out");
    }
    WebResponse response;
    response.status = 303;
    response.headers.emplace_back("Location", basePath + "/");
    // The session cookie is cleared whenever one was sent, even one that named no session.
    if (!viewer.sessionToken.empty())
        response.headers.emplace_back(
            "Set-Cookie", sessionCookie(std::string(kSessionCookie) + "=", 0, viewer.secure));
    addCommonHeaders(response, Privacy::Private);
    return response;
}

WebResponse GalleryHandler::unavailable(const Viewer& viewer, const std::string& title) {
    WebResponse response =
        htmlResponse(503,
                     messagePage(viewer.frame, title,
                                 "The service cannot reach its records just now. Please try "
                                 "again in a moment."),
                     Privacy::Private);
    // Tells the client to try again in 10 seconds.
    response.headers.emplace_back("Retry-After", "10");
    return response;
}

WebResponse GalleryHandler::notFound(const Viewer& viewer) {
    return htmlResponse(
        404, messagePage(viewer.frame, "Not found", "There is nothing to show at this address."),
        viewer.privacy());
}

// Over HTTPS the cookie is Secure, so that a browser never sends the session over plain HTTP
// to whatever answers there. Over plain HTTP (loopback, a local network) it cannot be; behind
// an HTTPS front end the front end should add it.
std::string GalleryHandler::sessionCookie(const std::string& value, long long maxAge,
                                          bool secure) const {
    // Scopes the cookie to the base path, or "/" when the base is empty. Value "session=abc", base
    // "/gallery", maxAge 3600 over HTTPS gives "session=abc; Path=/gallery; Max-Age=3600;
    // HttpOnly; SameSite=Strict; Secure".
    return value + "; Path=" + (basePath.empty() ? std::string("/") : basePath) +
           "; Max-Age=" + std::to_string(maxAge) + "; HttpOnly; SameSite=Strict" +
           (secure ? "; Secure" : "");
}
