/*
 * Tests GalleryHandler end to end by handing WebRequest values straight to handle() and checking
 * the WebResponse it builds. The fixture fills a FakeGallerySource over real files in a temporary
 * folder with eight photos across three accounts. It also gives the handler a clock that reads the
 * fixture's atomic `now`, so a test moves time by storing into it. Helpers walk the real sign-in
 * path: signInForm fetches the form cookie and its token, signIn posts them with credentials and
 * returns the session cookie, and signOutToken scrapes the token that sign-out needs. Tests that
 * replace `handler` with other options must also set `base` when the path changes, since every
 * helper prefixes it.
 */
#include "GalleryHandler.h"

#include "FilePieceReader.h"
#include "TemporaryFolder.h"
#include "TestJpeg.h"
#include "Thumbnailer.h"

#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Storage as the gallery sees it, over real files in a temporary folder. Photos are added
// before the handler runs and never change, so reading them needs no lock.
class FakeGallerySource final : public GallerySource {
public:
    // The folder must outlive this source, since every photo and thumbnail path points into it.
    explicit FakeGallerySource(fs::path folder) : folder(std::move(folder)) {}

    // Must run before the handler serves requests, since the maps are read without a lock. Adding
    // an id again replaces its record and file.
    void add(GalleryPhoto photo, const testjpeg::Bytes& content) {
        // The file name comes from the id alone, so a photo's name, which may hold markup or
        // control bytes, never reaches the file system.
        const fs::path file = folder / ("photo-" + std::to_string(photo.id));
        testjpeg::writeFile(file, content);
        // The record's size is replaced by the content's length, so whatever size the caller
        // passed is overwritten and always matches the file.
        photo.size = content.size();
        files[photo.id] = file;
        // Thumbnails are tried only for JPEG records. When makeJpegThumbnail returns false (photo
        // 4, which claims 60000 x 60000 pixels), no entry is stored, and thumbnailFile later gives
        // nullopt for it.
        if (photo.kind == GalleryPhoto::Kind::Jpeg &&
            makeJpegThumbnail(file, folder / ("thumb-" + std::to_string(photo.id)),
                              kGalleryThumbnailEdge))
            thumbnails[photo.id] = folder / ("thumb-" + std::to_string(photo.id));
        photos[photo.id] = std::move(photo);
    }
    // False: the records cannot be read, as while their database is down.
    bool readable = true;

    // A later call for the same account replaces the earlier password.
    void setPassword(const std::string& account, const std::string& password) {
        passwords[account] = password;
    }

    // Returns nullopt while `readable` is false, so the handler can tell an outage apart from an
    // empty gallery. Carol owns only private photos, so she is never named here.
    std::optional<std::vector<std::string>> accountsWithPublicPhotos() override {
        if (!readable)
            return std::nullopt;
        std::vector<std::string> names;
        // The linear find keeps each account once, however many public photos it owns.
        for (const auto& [id, photo] : photos)
            if (photo.isPublic &&
                std::find(names.begin(), names.end(), photo.account) == names.end())
                names.push_back(photo.account);
        // Byte order, so "alice" comes before "bob & co".
        std::sort(names.begin(), names.end());
        return names;
    }
    // Whether private photos count is the caller's choice. An unknown account gives an empty
    // vector, not nullopt. Results are newest first by uploadedAt: alice's public photos come out
    // as 2 (2000) then 1 (1000), and with private ones included 3 (3000) leads.
    std::optional<std::vector<GalleryPhoto>> photosOf(const std::string& account,
                                                      bool includePrivate) override {
        if (!readable)
            return std::nullopt;
        std::vector<GalleryPhoto> found;
        for (const auto& [id, photo] : photos)
            if (photo.account == account && (photo.isPublic || includePrivate))
                found.push_back(photo);
        // std::sort is not stable, so photos with equal uploadedAt, such as carol's 7 and 8 at
        // 1000, come out in no fixed order.
        std::sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
            return left.uploadedAt > right.uploadedAt;
        });
        return found;
    }
    // Ignores `readable`, so single-photo lookups still work while the listings report an outage.
    std::optional<GalleryPhoto> photo(std::int64_t id) override {
        const auto found = photos.find(id);
        return found == photos.end() ? std::nullopt : std::optional(found->second);
    }
    // Each call opens the file anew. Ids that were never added give nullptr.
    std::shared_ptr<PieceReader> openPhoto(std::int64_t id) override {
        const auto found = files.find(id);
        return found == files.end() ? nullptr : FilePieceReader::open(found->second);
    }
    // Nullopt for non-JPEG records and for JPEGs whose thumbnail was refused.
    std::optional<fs::path> thumbnailFile(std::int64_t id) override {
        const auto found = thumbnails.find(id);
        return found == thumbnails.end() ? std::nullopt : std::optional(found->second);
    }
    // Two reserved account names force the outcomes that RefusesWrongSignInsWithoutASession
    // expects: 429 for "held back" and 503 for "unchecked". Any other account is Right only on an
    // exact match. An unknown account gets Wrong, the same answer as a wrong password.
    PasswordCheck checkPassword(const std::string& account, const std::string& password) override {
        if (account == "held back")
            return PasswordCheck::TooManyWrong;
        if (account == "unchecked")
            return PasswordCheck::Unavailable;
        const auto found = passwords.find(account);
        return found != passwords.end() && found->second == password ? PasswordCheck::Right
                                                                     : PasswordCheck::Wrong;
    }

private:
    fs::path folder;
    // std::map keeps ids in order, so listings are built in id order before sorting.
    std::map<std::int64_t, GalleryPhoto> photos;
    std::map<std::int64_t, fs::path> files;
    std::map<std::int64_t, fs::path> thumbnails;
    std::map<std::string, std::string> passwords;
};

using Kind = GalleryPhoto::Kind;
const std::string kAlice = "alice";
// The space and ampersand exercise both percent-encoding in links ("bob%20%26%20co") and HTML
// escaping in text ("bob &amp; co").
const std::string kBob = "bob & co";
// Markup, double quotes and a single quote, used to check escaping in every place a photo name is
// shown.
const std::string kEvilName = "<script>alert(\"x\")</script>'.jpg";

// Every byte the answer's reader gives, from its start.
std::string readAll(PieceReader& reader) {
    std::string bytes;
    std::array<char, 4096> piece{};
    // Each read asks at offset bytes.size(), so it continues where the last one ended. An empty
    // optional or a count of zero ends the loop.
    while (const auto count = reader.read(bytes.size(), piece)) {
        if (*count == 0)
            break;
        bytes.append(piece.data(), *count);
    }
    return bytes;
}

// Exact, case-sensitive name match. Only the first value is returned, and an empty string when the
// header is absent, which the tests compare against for headers that must not appear.
std::string header(const WebResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return {};
}

// All values in order. Used where one answer carries two Set-Cookie headers.
std::vector<std::string> headers(const WebResponse& response, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [key, value] : response.headers)
        if (key == name)
            values.push_back(value);
    return values;
}

// The 64 hexadecimal characters that follow `prefix` in `text`, or empty. (Plain searching
// rather than std::regex, whose first use races inside libstdc++ under ThreadSanitizer.)
std::string tokenAfter(const std::string& text, const std::string& prefix) {
    const std::size_t start = text.find(prefix);
    // Once find succeeds, start + prefix.size() is at most text.size(), so the subtraction cannot
    // wrap. Fewer than 64 characters left gives empty.
    if (start == std::string::npos || text.size() - start - prefix.size() < 64)
        return {};
    const std::string token = text.substr(start + prefix.size(), 64);
    // Only lowercase hex passes, so a token with any other character gives empty and the callers'
    // size checks fail. For example, "session=" plus 64 hex digits followed by "; Path=/" yields
    // just the 64 digits.
    return token.find_first_not_of("0123456789abcdef") == std::string::npos ? token : "";
}

class GalleryHandlerTest : public testing::Test {
protected:
    GalleryHandlerTest() {
        // A 640 x 480 JPEG; ServesEachKindAsItShouldOpen expects its thumbnail to decode as 320 x
        // 240.
        const auto jpeg = testjpeg::quadrants(640, 480);
        // Every video is 1000 bytes, the size that AnswersRangesAsHttpSays computes its offsets
        // from.
        const testjpeg::Bytes video(1000, 'v');
        // Ids: 1 and 2 public, 3 private for alice; 4 to 6 public for bob; 7 private for carol.
        source.add({1, kAlice, "beach.jpg", true, Kind::Jpeg, 0, 1000, "image/jpeg"}, jpeg);
        // Uploaded later than photo 1, so it is listed before it.
        source.add({2, kAlice, "party.mp4", true, Kind::Mp4, 0, 2000, "video/mp4"}, video);
        source.add({3, kAlice, "secret.jpg", false, Kind::Jpeg, 0, 3000, "image/jpeg"}, jpeg);
        // The handler refuses to thumbnail this one because of the size it claims, so /thumb/4
        // falls back to the SVG.
        source.add({4, kBob, kEvilName, true, Kind::Jpeg, 0, 1000, "image/jpeg"},
                   testjpeg::withClaimedSize(jpeg, 60000, 60000));
        // Quotes, a CR LF pair and "X: y" check that a name cannot break out of the
        // Content-Disposition header.
        source.add(
            {5, kBob, "clip \"one\"\r\nX: y.3gp", true, Kind::ThreeGp, 0, 2000, "video/3gpp"},
            video);
        // A name mixing multibyte UTF-8 with one invalid byte; EscapesWhatClientsNamed expects
        // that byte to come out as U+FFFD.
        source.add(
            {6, kBob, "\xC3\xA9t\xC3\xA9 \xFF.avi", true, Kind::Avi, 0, 3000, "video/x-msvideo"},
            video);
        source.add({7, "carol", "hidden.mp4", false, Kind::Mp4, 0, 1000, "video/mp4"}, video);
        // Private, so that only its owner's pages list it.
        source.add({8, "carol", "a\xE2\x80\xAEgpj.exe\xE2\x80\x8B.jpg", false, Kind::Jpeg, 0, 1000,
                    "image/jpeg"},
                   jpeg);
        source.setPassword(kAlice, "alice-pass");
        // The '&', '=' and '+' in this password survive only if form encoding and decoding are
        // both right.
        source.setPassword(kBob, "p&ss=w+rd");
        source.setPassword("carol", "carol-pass");
    }

    // Builds a fresh WebRequest each time. The form content type is set only when there is a body.
    // `overHttps` and `handler` are read on every call, so a test can change either before
    // sending.
    WebResponse request(const std::string& method, const std::string& target,
                        const std::string& cookie = "", const std::string& range = "",
                        const std::string& body = "") {
        WebRequest sent;
        sent.method = method;
        sent.target = target;
        sent.cookie = cookie;
        sent.range = range;
        sent.body = body;
        sent.contentType = body.empty() ? "" : "application/x-www-form-urlencoded";
        sent.peer = "127.0.0.1";
        sent.secure = overHttps;
        return handler->handle(sent);
    }
    WebResponse get(const std::string& target, const std::string& cookie = "") {
        return request("GET", target, cookie);
    }

    // The pair the handler ties together: a sign-in post is accepted only with the cookie and the
    // token from the same form.
    struct Form {
        std::string cookie; // "signin=..."
        std::string token;
    };
    // Fetches base + "/signin", so `base` must already match the handler's path. The EXPECTs mark
    // the test failed but still return, possibly with an empty token.
    Form signInForm() {
        const WebResponse form = get(base + "/signin");
        const std::string setCookie = header(form, "Set-Cookie");
        EXPECT_EQ(setCookie.rfind("signin=", 0), 0u) << setCookie;
        Form result{"signin=" + tokenAfter(setCookie, "signin="),
                    tokenAfter(form.body, "name=\"token\" value=\"")};
        EXPECT_EQ(result.token.size(), 64u);
        return result;
    }
    // Account and password are percent-encoded, while the token is appended raw because it is
    // lowercase hex.
    static std::string formBody(const std::string& account, const std::string& password,
                                const std::string& token) {
        return "account=" + percentEncodeForTest(account) +
               "&password=" + percentEncodeForTest(password) + "&token=" + token;
    }
    // Letters and digits are kept, a space becomes '+', and every other byte becomes %XX in
    // uppercase. For example, "p&ss=w+rd" becomes "p%26ss%3Dw%2Brd". `hex` holds '%', two digits
    // and the terminating null.
    static std::string percentEncodeForTest(const std::string& text) {
        std::string out;
        char hex[4];
        for (const unsigned char character : text) {
            if (std::isalnum(character)) {
                out += static_cast<char>(character);
            } else if (character == ' ') {
                out += '+';
            } else {
                std::snprintf(hex, sizeof hex, "%%%02X", character);
                out += hex;
            }
        }
        return out;
    }
    // Signs in through the form; returns the Cookie header that carries the session.
    std::string signIn(const std::string& account, const std::string& password) {
        // A fresh form per sign-in. Only the session cookie is returned, so later requests no
        // longer carry the signin cookie.
        const Form form = signInForm();
        const WebResponse response = request("POST", base + "/signin", form.cookie, "",
                                             formBody(account, password, form.token));
        EXPECT_EQ(response.status, 303u);
        const std::string setCookie = header(response, "Set-Cookie");
        EXPECT_EQ(setCookie.rfind("session=", 0), 0u) << setCookie;
        // Ready to send as the whole Cookie header.
        return "session=" + tokenAfter(setCookie, "session=");
    }
    std::string signOutToken(const std::string& cookie) {
        // The home page of a signed-in visitor carries its sign-out token in the same hidden-input
        // form the sign-in page uses.
        const std::string token =
            tokenAfter(get(base + "/", cookie).body, "name=\"token\" value=\"");
        EXPECT_EQ(token.size(), 64u);
        return token;
    }

    // Members are built in order, so the folder exists before `source` writes into it, and
    // `source` exists before `handler`, which is given it.
    TemporaryFolder folder;
    FakeGallerySource source{folder.path()};
    // Starts at the clock's zero. It is atomic because the handler's clock may load it from
    // several threads while a test stores into it.
    std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::time_point{}};
    // Path prefix every helper puts before its targets. It is empty unless a test serves the
    // gallery under a base path.
    std::string base;
    // Requests come over HTTPS.
    bool overHttps = false;
    // Options: no base path, sessions that live one hour (which SessionsExpire and the
    // Max-Age=3600 check rely on), and the fixture's clock.
    std::unique_ptr<GalleryHandler> handler = std::make_unique<GalleryHandler>(
        source, GalleryOptions{"", std::chrono::hours(1), [this] { return now.load(); }});
};

// Checks that strangers see only public photos and that the owner also sees her private ones,
// marked as private.
TEST_F(GalleryHandlerTest, ListsPublicPhotosToStrangersAndPrivateOnesToTheOwner) {
    const WebResponse home = get("/");
    EXPECT_EQ(home.status, 200u);
    EXPECT_THAT(home.body, HasSubstr("href=\"/u/alice\""));
    // The link percent-encodes the account name, while the text HTML-escapes it.
    EXPECT_THAT(home.body, HasSubstr("href=\"/u/bob%20%26%20co\">bob &amp; co</a>"));
    EXPECT_THAT(home.body, Not(HasSubstr("carol")));

    const WebResponse stranger = get("/u/alice");
    EXPECT_EQ(stranger.status, 200u);
    EXPECT_THAT(stranger.body, HasSubstr("/photo/1\""));
    EXPECT_THAT(stranger.body, HasSubstr("/photo/2\""));
    EXPECT_THAT(stranger.body, Not(HasSubstr("/photo/3\"")));
    EXPECT_THAT(stranger.body, Not(HasSubstr("secret")));
    EXPECT_THAT(stranger.body, Not(HasSubstr("Private")));
    // Newest first.
    EXPECT_LT(stranger.body.find("/photo/2\""), stranger.body.find("/photo/1\""));

    // Photo 3 is alice's newest (3000), so in her own view it comes before photo 2.
    const std::string cookie = signIn(kAlice, "alice-pass");
    const WebResponse owner = get("/u/alice", cookie);
    EXPECT_THAT(owner.body, HasSubstr("/photo/3\""));
    EXPECT_THAT(owner.body, HasSubstr("<li class=\"private\"><a href=\"/photo/3\""));
    EXPECT_THAT(owner.body, HasSubstr("Private</span>"));
    EXPECT_LT(owner.body.find("/photo/3\""), owner.body.find("/photo/2\""));
    // A page showing private photos must not be kept by any cache.
    EXPECT_EQ(header(owner, "Cache-Control"), "private, no-store");
    // The response reports which account was signed in.
    EXPECT_EQ(owner.account, kAlice);

    // An account with only private photos is no page for anyone else, signed in or not.
    EXPECT_EQ(get("/u/carol").status, 404u);
    EXPECT_EQ(get("/u/carol", cookie).status, 404u);
    EXPECT_EQ(get("/u/carol", signIn("carol", "carol-pass")).status, 200u);
    EXPECT_EQ(get("/u/nobody").status, 404u);
}

// Checks every viewer against every way of reaching a private photo. Refused answers are 404 with
// no reader, the same as for an id that does not exist.
TEST_F(GalleryHandlerTest, RefusesPrivatePhotosToEveryoneButTheOwnerByEveryAddress) {
    const std::string owner = signIn(kAlice, "alice-pass");
    const std::string other = signIn(kBob, "p&ss=w+rd");
    struct Viewer {
        std::string name;
        std::string cookie;
        bool allowed;
    };
    // The made-up session is a well-formed 64-character token that no session holds.
    const Viewer viewers[] = {
        {"stranger", "", false},
        {"another account", other, false},
        {"made-up session", "session=" + std::string(64, 'a'), false},
        {"owner", owner, true},
    };
    struct Address {
        std::string method;
        std::string target;
        std::string range;
        unsigned allowedStatus;
    };
    // "/file/0003" parses to id 3 and the query in "/photo/3?x=1" is ignored, so both reach the
    // photo. Photo 7 is carol's, so "/thumb/7" is 404 even for alice.
    const Address addresses[] = {
        {"GET", "/photo/3", "", 200},         {"HEAD", "/photo/3", "", 200},
        {"GET", "/file/3", "", 200},          {"HEAD", "/file/3", "", 200},
        {"GET", "/file/3", "bytes=0-9", 206}, {"GET", "/file/3", "bytes=99999-", 416},
        {"GET", "/thumb/3", "", 200},         {"GET", "/file/0003", "", 200},
        {"GET", "/photo/3?x=1", "", 200},     {"GET", "/thumb/7", "", 404},
    };
    for (const Viewer& viewer : viewers) {
        for (const Address& address : addresses) {
            SCOPED_TRACE(viewer.name + " " + address.method + " " + address.target + " " +
                         address.range);
            const WebResponse response =
                request(address.method, address.target, viewer.cookie, address.range);
            // The unsatisfiable range gives 416 only to the owner. Everyone else gets 404, so the
            // range is judged only after access is granted.
            EXPECT_EQ(response.status, viewer.allowed ? address.allowedStatus : 404u);
            if (response.status == 404u) {
                EXPECT_EQ(response.reader, nullptr);
                EXPECT_THAT(response.body, Not(HasSubstr("secret")));
                EXPECT_THAT(response.body, Not(HasSubstr("hidden.mp4")));
            } else {
                // Any answer that is not 404 here is the owner's private content.
                EXPECT_EQ(header(response, "Cache-Control"), "private, no-store");
            }
        }
    }
}

// Checks that names chosen by clients are escaped in pages and made safe in download headers.
TEST_F(GalleryHandlerTest, EscapesWhatClientsNamed) {
    const WebResponse page = get("/u/bob%20%26%20co");
    ASSERT_EQ(page.status, 200u);
    EXPECT_THAT(page.body, Not(HasSubstr("<script")));
    EXPECT_THAT(page.body, HasSubstr("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;.jpg"));
    EXPECT_THAT(page.body, HasSubstr("<h1>bob &amp; co</h1>"));
    // The control characters and the invalid byte become U+FFFD.
    EXPECT_THAT(page.body, HasSubstr("clip &quot;one&quot;\xEF\xBF\xBD\xEF\xBF\xBDX: y.3gp"));
    EXPECT_THAT(page.body, HasSubstr("\xC3\xA9t\xC3\xA9 \xEF\xBF\xBD.avi"));

    const WebResponse photo = get("/photo/4");
    EXPECT_THAT(photo.body, Not(HasSubstr("<script")));
    EXPECT_THAT(photo.body, HasSubstr("<title>&lt;script&gt;"));

    // A character that turns the text around it, or that cannot be seen, is shown by its code.
    const std::string owner = signIn("carol", "carol-pass");
    // Both pages show photo 8 only to its owner, carol.
    for (const char* target : {"/u/carol", "/photo/8"}) {
        const WebResponse turned = get(target, owner);
        EXPECT_THAT(turned.body, HasSubstr("a[U+202E]gpj.exe[U+200B].jpg")) << target;
        EXPECT_THAT(turned.body, Not(HasSubstr("\xE2\x80\xAE"))) << target;
    }

    struct Download {
        std::string target;
        std::string disposition;
    };
    // The quoted filename replaces quotes, control characters and every non-ASCII byte with '_'
    // (in /file/5, the two quotes and the CR and LF give "_one___X"). filename* percent-encodes
    // the UTF-8 form, with the CR and LF each becoming U+FFFD. Videos download as attachments,
    // while the JPEG opens inline.
    const Download downloads[] = {
        {"/file/5", "attachment; filename=\"clip _one___X: y.3gp\"; "
                    "filename*=UTF-8''clip%20%22one%22%EF%BF%BD%EF%BF%BDX%3A%20y.3gp"},
        {"/file/6", "attachment; filename=\"__t__ _.avi\"; "
                    "filename*=UTF-8''%C3%A9t%C3%A9%20%EF%BF%BD.avi"},
        {"/file/1", "inline; filename=\"beach.jpg\"; filename*=UTF-8''beach.jpg"},
    };
    for (const Download& download : downloads) {
        SCOPED_TRACE(download.target);
        const WebResponse response = get(download.target);
        EXPECT_EQ(header(response, "Content-Disposition"), download.disposition);
        // No header value anywhere may carry CR or LF.
        for (const auto& [name, value] : response.headers)
            EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
}

// Checks the content type, reader, body and safety headers the handler sends for each kind of
// photo, thumbnail and asset.
TEST_F(GalleryHandlerTest, ServesEachKindAsItShouldOpen) {
    struct Case {
        std::string target;
        std::string contentType;
        std::string bodyHas;
        bool isFile;
    };
    const Case cases[] = {
        {"/photo/1", "text/html; charset=utf-8", "<img class=\"full\" src=\"/file/1\"", false},
        {"/photo/2", "text/html; charset=utf-8", "<video class=\"full\" controls", false},
        {"/photo/5", "text/html; charset=utf-8", "href=\"/file/5\" download", false},
        {"/file/1", "image/jpeg", "", true},
        {"/file/2", "video/mp4", "", true},
        {"/file/5", "video/3gpp", "", true},
        {"/file/6", "video/x-msvideo", "", true},
        {"/thumb/1", "image/jpeg", "", true},
        {"/thumb/2", "image/svg+xml", "<svg", false},
        // Its thumbnail was refused (it claims 60000 x 60000 pixels): a stand-in is shown.
        {"/thumb/4", "image/svg+xml", "<svg", false},
        {"/style.css", "text/css; charset=utf-8", ".grid", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.target);
        const WebResponse response = get(test.target);
        EXPECT_EQ(response.status, 200u);
        EXPECT_EQ(header(response, "Content-Type"), test.contentType);
        EXPECT_EQ(response.reader != nullptr, test.isFile);
        EXPECT_THAT(response.body, HasSubstr(test.bodyHas));
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        // The policy must forbid scripts by default and never grant them back.
        EXPECT_THAT(header(response, "Content-Security-Policy"), HasSubstr("default-src 'none'"));
        EXPECT_THAT(header(response, "Content-Security-Policy"), Not(HasSubstr("script")));
        // Public content: caches may keep it, but must ask again, since it may turn private.
        EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
        // File answers stream from the reader: the length is the whole file, and the body stays
        // empty.
        if (test.isFile) {
            EXPECT_EQ(response.length, response.reader->size());
            EXPECT_EQ(readAll(*response.reader).size(), response.length);
            EXPECT_TRUE(response.body.empty());
        }
    }
    // Decoding the served thumbnail shows it keeps the 640 x 480 source's proportions at 320 x
    // 240.
    const fs::path thumbnailFile = folder.path() / "thumbnail-read";
    const std::string thumbnailBytes = readAll(*get("/thumb/1").reader);
    testjpeg::writeFile(thumbnailFile, {thumbnailBytes.begin(), thumbnailBytes.end()});
    const auto thumbnail = testjpeg::decodeFile(thumbnailFile);
    ASSERT_TRUE(thumbnail.has_value());
    EXPECT_EQ(thumbnail->width, 320);
    EXPECT_EQ(thumbnail->height, 240);
}

// Checks that single byte ranges are answered with 206, clamped when they run past the end, and
// refused with 416 when no byte can be sent. Malformed forms and more than one satisfiable range
// fall back to the whole file.
TEST_F(GalleryHandlerTest, AnswersRangesAsHttpSays) {
    // /file/2 is 1000 bytes.
    struct Case {
        std::string range;
        unsigned status;
        std::uint64_t offset;
        std::uint64_t length;
        std::string contentRange;
    };
    // Worked cases on 1000 bytes: "-50" is a suffix, giving offset 1000 - 50 = 950 and length 50.
    // "990-5000" clamps the end to 999, giving length 10. "-5000" asks for more than there is and
    // gets all 1000 bytes as 206. An overflowing end clamps, while an overflowing start is
    // unsatisfiable.
    const Case cases[] = {
        {"", 200, 0, 1000, ""},
        {"bytes=0-99", 206, 0, 100, "bytes 0-99/1000"},
        {"bytes=100-", 206, 100, 900, "bytes 100-999/1000"},
        {"bytes=-50", 206, 950, 50, "bytes 950-999/1000"},
        {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
        {"bytes=990-5000", 206, 990, 10, "bytes 990-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
        {"bytes=0-99999999999999999999999", 206, 0, 1000, "bytes 0-999/1000"},
        {"Bytes=0-0", 206, 0, 1, "bytes 0-0/1000"},
        {"bytes= 5-9 ,", 206, 5, 5, "bytes 5-9/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=5000-6000", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */1000"},
        {"bytes=2000-,3000-", 416, 0, 0, "bytes */1000"},
        // Malformed or unsupported: ignored, the whole file.
        {"bytes=abc", 200, 0, 1000, ""},
        {"bytes=5-1", 200, 0, 1000, ""},
        {"bytes=-", 200, 0, 1000, ""},
        {"bytes=1-2-3", 200, 0, 1000, ""},
        {"bytes=+1-2", 200, 0, 1000, ""},
        {"bytes=", 200, 0, 1000, ""},
        {"bytes 0-99", 200, 0, 1000, ""},
        {"items=0-99", 200, 0, 1000, ""},
        {"bytes=0-1,5-6", 200, 0, 1000, ""},
        {"bytes=0-1,2000-", 200, 0, 1000, ""},
    };
    // On 416 the offset and length are 0 and there is no reader. Content-Range then names only the
    // total.
    for (const Case& test : cases) {
        SCOPED_TRACE("Range: " + test.range);
        const WebResponse response = request("GET", "/file/2", "", test.range);
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(header(response, "Content-Range"), test.contentRange);
        // Advertised on every answer, including refusals.
        EXPECT_EQ(header(response, "Accept-Ranges"), "bytes");
        EXPECT_EQ(response.reader != nullptr, test.status != 416);
        EXPECT_EQ(response.offset, test.offset);
        EXPECT_EQ(response.length, test.length);
    }
}

// Checks the cookies that signing in and out set, and that sign-out needs the token from the
// page's own form.
TEST_F(GalleryHandlerTest, SignsInWithFlaggedCookieAndOutAgain) {
    const Form form = signInForm();
    const WebResponse signedIn =
        request("POST", "/signin", form.cookie, "", formBody(kBob, "p&ss=w+rd", form.token));
    ASSERT_EQ(signedIn.status, 303u);
    EXPECT_EQ(header(signedIn, "Location"), "/u/bob%20%26%20co");
    // Exactly two cookies: the new session, and the used sign-in cookie cleared with Max-Age=0.
    const auto cookies = headers(signedIn, "Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    EXPECT_THAT(cookies[0], testing::MatchesRegex("session=[0-9a-f]{64}; Path=/; Max-Age=3600; "
                                                  "HttpOnly; SameSite=Strict"));
    EXPECT_EQ(cookies[1], "signin=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    EXPECT_EQ(signedIn.account, kBob);
    // Strips the attributes, leaving the name=value pair a browser would send back.
    const std::string cookie = cookies[0].substr(0, cookies[0].find(';'));

    // Other cookies around it do not hide it.
    EXPECT_THAT(get("/", "theme=dark; " + cookie + "; x=y").body, HasSubstr("Sign out"));

    // Sign-out must come from the page's own form.
    EXPECT_EQ(request("POST", "/signout", cookie).status, 403u);
    // A token of the right shape that is not the page's token is refused, and the session survives
    // it.
    EXPECT_EQ(request("POST", "/signout", cookie, "", "token=" + std::string(64, '0')).status,
              403u);
    EXPECT_THAT(get("/", cookie).body, HasSubstr("Sign out"));

    const WebResponse signedOut =
        request("POST", "/signout", cookie, "", "token=" + signOutToken(cookie));
    EXPECT_EQ(signedOut.status, 303u);
    EXPECT_EQ(header(signedOut, "Location"), "/");
    EXPECT_EQ(header(signedOut, "Set-Cookie"),
              "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    const WebResponse after = get("/", cookie);
    EXPECT_THAT(after.body, Not(HasSubstr("Sign out")));
    // The ended session no longer grants access to the private photo.
    EXPECT_EQ(get("/photo/3", cookie).status, 404u);
}

// Checks that every cookie set over HTTPS carries Secure as its last attribute.
TEST_F(GalleryHandlerTest, MarksEveryCookieSecureOverHttps) {
    overHttps = true;
    const Form form = signInForm();
    // A separate form fetch, since the Set-Cookie of that page is one of the four checked.
    const WebResponse formPage = get("/signin");
    const WebResponse signedIn =
        request("POST", "/signin", form.cookie, "", formBody(kBob, "p&ss=w+rd", form.token));
    ASSERT_EQ(signedIn.status, 303u);
    const auto cookies = headers(signedIn, "Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u);
    const std::string cookie = cookies[0].substr(0, cookies[0].find(';'));
    const WebResponse signedOut =
        request("POST", "/signout", cookie, "", "token=" + signOutToken(cookie));
    ASSERT_EQ(signedOut.status, 303u);
    for (const std::string& setCookie :
         {header(formPage, "Set-Cookie"), cookies[0], cookies[1], header(signedOut, "Set-Cookie")})
        EXPECT_THAT(setCookie, testing::EndsWith("; HttpOnly; SameSite=Strict; Secure"));
}

// Checks that each failed sign-in re-renders the form with its message and status, and never sets
// a session cookie.
TEST_F(GalleryHandlerTest, RefusesWrongSignInsWithoutASession) {
    const Form form = signInForm();
    struct Case {
        std::string name;
        std::string cookie;
        std::string body;
        std::string contentType;
        unsigned status;
        std::string message;
    };
    const std::string formType = "application/x-www-form-urlencoded";
    // The same form cookie and token serve every case, so a failed attempt leaves them usable. An
    // empty password gets its own message, distinct from a wrong one, and an account that cannot
    // be decoded ("%zz") is answered as an empty one would be.
    const Case cases[] = {
        {"wrong password", form.cookie, formBody(kAlice, "nope", form.token), formType, 401,
         "The account name or password is wrong."},
        {"unknown account", form.cookie, formBody("mallory", "alice-pass", form.token), formType,
         401, "The account name or password is wrong."},
        {"empty password", form.cookie, formBody(kAlice, "", form.token), formType, 401,
         "Please enter your account name and password."},
        {"too many wrong passwords for the account", form.cookie,
         formBody("held back", "alice-pass", form.token), formType, 429,
         "Please wait a few minutes"},
        {"the password could not be checked", form.cookie,
         formBody("unchecked", "alice-pass", form.token), formType, 503, "Please try again later"},
        {"posted from another site (no form cookie)", "",
         formBody(kAlice, "alice-pass", form.token), formType, 403, "another site"},
        {"token not matching the cookie", form.cookie,
         formBody(kAlice, "alice-pass", std::string(64, 'b')), formType, 403, "another site"},
        {"no token", form.cookie, "account=alice&password=alice-pass", formType, 403,
         "another site"},
        {"not a form", form.cookie, formBody(kAlice, "alice-pass", form.token),
         "multipart/form-data; boundary=x", 400, "could not be read"},
        {"broken encoding", form.cookie, "account=%zz&password=alice-pass&token=" + form.token,
         formType, 401, "Please enter"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Built by hand rather than through request(), so the content type can differ from the
        // form type.
        WebRequest sent{"POST", "/signin", test.cookie, "", test.contentType, test.body, ""};
        const WebResponse response = handler->handle(sent);
        EXPECT_EQ(response.status, test.status);
        EXPECT_THAT(response.body, HasSubstr(test.message));
        EXPECT_THAT(response.body, HasSubstr("<form class=\"signin\""));
        // Any cookie set on failure is only the sign-in form's.
        for (const std::string& setCookie : headers(response, "Set-Cookie"))
            EXPECT_THAT(setCookie, testing::StartsWith("signin="));
    }
    // The account typed is kept in the form, escaped.
    WebRequest sent{
        "POST", "/signin", form.cookie, "", formType, formBody("<b>\"x\"", "nope", form.token), ""};
    // The typed account is echoed back as an escaped attribute value.
    EXPECT_THAT(handler->handle(sent).body, HasSubstr("value=\"&lt;b&gt;&quot;x&quot;\""));
}

// Sessions kept elsewhere, which can be out of reach, as a database that is down.
class ReachableSessions final : public WebSessions {
public:
    // While unreachable, open gives an empty token, find reports Failed, and close gives false.
    // Otherwise each call passes through to a SessionTable.
    std::string open(const std::string& account) override {
        return reachable ? kept.open(account) : std::string();
    }
    Lookup find(std::string_view token, Session& found) override {
        return reachable ? kept.find(token, found) : Lookup::Failed;
    }
    bool close(std::string_view token) override { return reachable && kept.close(token); }

    // Atomic because the test thread flips it between requests.
    std::atomic<bool> reachable{true};

private:
    // Runs on the real steady clock, not the fixture's `now`, so these sessions do not age when a
    // test moves `now`.
    SessionTable kept{std::chrono::hours(1), [] { return std::chrono::steady_clock::now(); }};
};

// Checks that an outage of the session store gives 503 to signed-in visitors instead of a
// stranger's view, and that sessions survive it.
TEST_F(GalleryHandlerTest, AnswersUnavailableWhileTheSessionsAreOutOfReach) {
    ReachableSessions shared;
    GalleryOptions options;
    options.sessions = &shared;
    // The other options keep their defaults. `base` stays empty, matching this handler.
    handler = std::make_unique<GalleryHandler>(source, std::move(options));
    const std::string cookie = signIn(kAlice, "alice-pass");
    // Taken before the outage, when the home page can still recognise the session.
    const std::string token = signOutToken(cookie);
    EXPECT_EQ(get("/photo/3", cookie).status, 200u);

    // A request with a session cookie now cannot be checked.
    shared.reachable = false;
    // The owner is not shown the gallery as a stranger, as though the private photos were gone.
    for (const std::string& target :
         {std::string("/"), std::string("/u/alice"), std::string("/photo/3")}) {
        const WebResponse answer = get(target, cookie);
        EXPECT_EQ(answer.status, 503u) << target;
        EXPECT_THAT(answer.body, HasSubstr("try again")) << target;
        EXPECT_EQ(header(answer, "Retry-After"), "10") << target;
    }
    // A request without a cookie never consults the sessions, so it still succeeds.
    EXPECT_EQ(get("/u/alice").status, 200u) << "a stranger's view needs no session";
    const Form form = signInForm();
    const WebResponse signingIn =
        request("POST", "/signin", form.cookie, "", formBody(kBob, "p&ss=w+rd", form.token));
    // No session can be opened, so at most the sign-in form's cookie is set.
    EXPECT_EQ(signingIn.status, 503u);
    EXPECT_THAT(signingIn.body, HasSubstr("could not be signed in"));
    EXPECT_TRUE(headers(signingIn, "Set-Cookie").empty() ||
                header(signingIn, "Set-Cookie").rfind("signin=", 0) == 0);

    // Back: the session lives on, and ends with its sign-out.
    shared.reachable = true;
    EXPECT_EQ(get("/photo/3", cookie).status, 200u);
    shared.reachable = false;
    // A sign-out that cannot reach the store fails with 503 and leaves the session in place, so
    // the same token works once the store is back.
    EXPECT_EQ(request("POST", "/signout", cookie, "", "token=" + token).status, 503u);
    shared.reachable = true;
    EXPECT_EQ(request("POST", "/signout", cookie, "", "token=" + token).status, 303u);
    EXPECT_EQ(get("/photo/3", cookie).status, 404u);
}

// Checks that unreadable records give 503 with a retry hint rather than an empty gallery or a
// missing account.
TEST_F(GalleryHandlerTest, AnswersUnavailableWhileTheRecordsCannotBeRead) {
    source.readable = false;
    // Not an empty gallery, nor an account that is not there.
    for (const std::string& target : {std::string("/"), std::string("/u/alice")}) {
        const WebResponse answer = get(target);
        EXPECT_EQ(answer.status, 503u) << target;
        EXPECT_THAT(answer.body, HasSubstr("cannot reach its records")) << target;
        EXPECT_EQ(header(answer, "Retry-After"), "10") << target;
    }
    source.readable = true;
    EXPECT_EQ(get("/").status, 200u);
    EXPECT_EQ(get("/u/alice").status, 200u);
}

// Checks that a session expires one hour after sign-in.
TEST_F(GalleryHandlerTest, SessionsExpire) {
    const std::string cookie = signIn(kAlice, "alice-pass");
    // Sign-in happened at time zero, so at 59 minutes the session is still valid. At exactly 60
    // minutes it has expired.
    now = now.load() + std::chrono::minutes(59);
    EXPECT_EQ(get("/photo/3", cookie).status, 200u);
    now = now.load() + std::chrono::minutes(1);
    EXPECT_EQ(get("/photo/3", cookie).status, 404u);
    // An expired session is served as a stranger, not as an error.
    EXPECT_THAT(get("/u/alice", cookie).body, Not(HasSubstr("secret")));
}

// Checks which methods each path allows and that malformed paths and ids get 404.
TEST_F(GalleryHandlerTest, RoutesMethodsAndMalformedAddresses) {
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        std::string allow;
    };
    // Unknown paths are 404 whatever the method, while known ones answer 405 with Allow.
    // Percent-escapes in the account segment are decoded before lookup, so "/u/%61lice" reaches
    // alice. Ids with signs, trailing characters or too many digits are 404, as is any target that
    // does not start with the base path.
    const Case cases[] = {
        {"GET", "/", 200, ""},
        {"GET", "/?page=2", 200, ""},
        {"POST", "/", 405, "GET, HEAD"},
        {"DELETE", "/u/alice", 405, "GET, HEAD"},
        {"PUT", "/file/1", 405, "GET, HEAD"},
        {"GET", "/signout", 405, "POST"},
        {"PUT", "/signin", 405, "GET, HEAD, POST"},
        {"POST", "/nothing", 404, ""},
        {"GET", "/nothing", 404, ""},
        {"GET", "/u/", 404, ""},
        {"GET", "/u/%zz", 404, ""},
        {"GET", "/u/alice/", 404, ""},
        {"GET", "/u/%61lice", 200, ""},
        {"GET", "/photo/", 404, ""},
        {"GET", "/photo/abc", 404, ""},
        {"GET", "/photo/-1", 404, ""},
        {"GET", "/photo/+1", 404, ""},
        {"GET", "/photo/1x", 404, ""},
        {"GET", "/photo/99", 404, ""},
        {"GET", "/photo/99999999999999999999999", 404, ""},
        {"GET", "/file/../photo-1", 404, ""},
        {"GET", "/thumb/1/..", 404, ""},
        {"GET", "style.css", 404, ""},
        {"GET", "", 404, ""},
        {"GET", "http://example.com/", 404, ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.method + " " + test.target);
        const WebResponse response = request(test.method, test.target);
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(header(response, "Allow"), test.allow);
        // Every answer here, errors included, is an HTML page.
        EXPECT_EQ(header(response, "Content-Type"), "text/html; charset=utf-8");
    }
    // HEAD answers as GET does; the listener leaves out the content and keeps its length.
    for (const std::string target : {"/", "/file/1", "/style.css", "/nothing"}) {
        SCOPED_TRACE("HEAD " + target);
        // The handler gives HEAD the same body and reader as GET.
        const WebResponse head = request("HEAD", target);
        const WebResponse full = get(target);
        EXPECT_EQ(head.status, full.status);
        EXPECT_EQ(header(head, "Content-Type"), header(full, "Content-Type"));
        EXPECT_EQ(head.body.size(), full.body.size());
        ASSERT_EQ(head.reader != nullptr, full.reader != nullptr);
        if (head.reader) {
            EXPECT_EQ(readAll(*head.reader), readAll(*full.reader));
        }
        EXPECT_EQ(head.length, full.length);
    }
}

// Checks that a handler configured with "/gallery/" serves only under that prefix and carries it
// in links and cookie paths.
TEST_F(GalleryHandlerTest, LivesUnderABasePath) {
    handler = std::make_unique<GalleryHandler>(
        source, GalleryOptions{"/gallery/", std::chrono::hours(1), [this] { return now.load(); }});
    // Helpers must use the same prefix, written without the trailing slash.
    base = "/gallery";
    EXPECT_EQ(get("/").status, 404u);
    EXPECT_EQ(get("/u/alice").status, 404u);
    // The prefix must end at a path boundary, so "/galleryx/" does not match.
    EXPECT_EQ(get("/galleryx/").status, 404u);
    const WebResponse home = get("/gallery/");
    EXPECT_EQ(home.status, 200u);
    EXPECT_THAT(home.body, HasSubstr("href=\"/gallery/u/alice\""));
    EXPECT_THAT(home.body, HasSubstr("href=\"/gallery/style.css\""));
    // The base path without its trailing slash still reaches the home page.
    EXPECT_EQ(get("/gallery").status, 200u);
    EXPECT_THAT(get("/gallery/u/alice").body, HasSubstr("src=\"/gallery/thumb/1\""));

    const Form form = signInForm();
    const WebResponse signedIn = request("POST", "/gallery/signin", form.cookie, "",
                                         formBody(kAlice, "alice-pass", form.token));
    EXPECT_EQ(header(signedIn, "Location"), "/gallery/u/alice");
    // The cookie path is the base without its trailing slash.
    EXPECT_THAT(header(signedIn, "Set-Cookie"), HasSubstr("; Path=/gallery;"));
}

// Checks that one handler and source serve four threads at once. Even-numbered threads act as
// alice (photo 3 gives 200), odd ones as bob (404).
TEST_F(GalleryHandlerTest, ServesManyVisitorsAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&, index] {
            const bool isAlice = index % 2 == 0;
            for (int round = 0; round < kRounds; ++round) {
                // Each round opens its own session, so one thread signing out never ends
                // another's.
                const std::string cookie =
                    isAlice ? signIn(kAlice, "alice-pass") : signIn(kBob, "p&ss=w+rd");
                const unsigned expected = isAlice ? 200u : 404u;
                // Failures are counted rather than asserted inside the threads and checked once
                // after all of them have joined.
                if (get("/photo/3", cookie).status != expected)
                    ++failures;
                if (request("GET", "/file/2", "", "bytes=0-9").status != 206u)
                    ++failures;
                const auto token = signOutToken(cookie);
                if (request("POST", "/signout", cookie, "", "token=" + token).status != 303u)
                    ++failures;
                if (get("/photo/3", cookie).status != 404u)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
