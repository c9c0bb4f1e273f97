/*
 * Renders the gallery's HTML pages and builds the URLs they link to. Each page function assembles
 * its own content, escaping every value it interpolates, and passes it to page(), which adds the
 * document head, a header with the home link and either the signed-in account or a sign-in link,
 * and the title as an h1. Links come from accountPath, photoPath, filePath and thumbnailPath, so
 * the PageFrame's base path is applied the same way everywhere. The style sheet and the
 * placeholder SVGs are string literals returned as views, valid for the life of the program.
 */
#include "GalleryPages.h"

#include "WebText.h"

#include <ctime>

namespace {

// Formats seconds since the Unix epoch as UTC to the minute, e.g. 0 gives "1970-01-01 00:00 UTC".
// When gmtime_r cannot convert the value, the buffer keeps its empty initial value, and the
// caption simply lacks a date.
std::string uploadTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[32] = "";
    if (::gmtime_r(&time, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts);
    return text;
}

// The page around `content`: the title, the way home, and who is signed in.
std::string page(const PageFrame& frame, std::string_view title, const std::string& content) {
    // With an empty base path the home link becomes "/"; with "/g" it becomes "/g/".
    const std::string home = frame.basePath + "/";
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>" +
                       htmlEscape(title) +
                       " - Lumivista</title>\n<link rel=\"stylesheet\" href=\"" +
                       htmlEscape(frame.basePath + "/style.css") +
                       "\">\n</head>\n<body>\n<header>\n<a class=\"home\" href=\"" +
                       htmlEscape(home) + "\">Lumivista</a>\n";
    // When signed in, sign-out is a POST form that sends frame.signOutToken in a hidden field
    // named token, beside a link to the account's own page; otherwise the header offers only a
    // link to the sign-in form.
    if (frame.signedIn) {
        html += "<form class=\"session\" method=\"post\" action=\"" +
                htmlEscape(frame.basePath + "/signout") + "\">\n<a href=\"" +
                htmlEscape(accountPath(frame, *frame.signedIn)) + "\">" +
                htmlEscape(*frame.signedIn) +
                "</a>\n<input type=\"hidden\" name=\"token\" value=\"" +
                htmlEscape(frame.signOutToken) +
                "\">\n<button type=\"submit\">Sign out</button>\n</form>\n";
    } else {
        html += "<a class=\"session\" href=\"" + htmlEscape(frame.basePath + "/signin") +
                "\">Sign in</a>\n";
    }
    // `content` goes in unescaped, so callers must pass HTML whose values they have already
    // escaped, as every page function here does.
    html += "</header>\n<main>\n<h1>" + htmlEscape(title) + "</h1>\n" + content +
            "</main>\n</body>\n</html>\n";
    return html;
}

} // namespace

// Only the account name needs percent-encoding; the numeric paths below are plain decimals, e.g.
// base "/g" and id 42 give "/g/photo/42".
std::string accountPath(const PageFrame& frame, const std::string& account) {
    return frame.basePath + "/u/" + percentEncode(account);
}

std::string photoPath(const PageFrame& frame, std::int64_t id) {
    return frame.basePath + "/photo/" + std::to_string(id);
}

std::string filePath(const PageFrame& frame, std::int64_t id) {
    return frame.basePath + "/file/" + std::to_string(id);
}

std::string thumbnailPath(const PageFrame& frame, std::int64_t id) {
    return frame.basePath + "/thumb/" + std::to_string(id);
}

std::string accountsPage(const PageFrame& frame, const std::vector<std::string>& accounts) {
    std::string content;
    // An empty list gets a sentence rather than an empty list element.
    if (accounts.empty()) {
        content = "<p>No public photos yet.</p>\n";
    } else {
        content = "<ul class=\"accounts\">\n";
        for (const std::string& account : accounts)
            content += "<li><a href=\"" + htmlEscape(accountPath(frame, account)) + "\">" +
                       htmlEscape(account) + "</a></li>\n";
        content += "</ul>\n";
    }
    return page(frame, "Photos", content);
}

std::string accountPage(const PageFrame& frame, const std::string& account,
                        const std::vector<GalleryPhoto>& photos) {
    std::string content;
    // Every photo given is rendered: private ones are marked with a class and a badge, not left
    // out, so the list passed in must already hold only what this viewer may see.
    if (photos.empty()) {
        content = "<p>No photos yet.</p>\n";
    } else {
        content = "<ul class=\"grid\">\n";
        for (const GalleryPhoto& photo : photos) {
            // Escaped once, then used for both the alt text and the caption.
            const std::string name = htmlEscape(photo.fileName);
            content += std::string("<li") + (photo.isPublic ? "" : " class=\"private\"") +
                       "><a href=\"" + htmlEscape(photoPath(frame, photo.id)) + "\"><img src=\"" +
                       htmlEscape(thumbnailPath(frame, photo.id)) + "\" alt=\"" + name +
                       "\" loading=\"lazy\"><span class=\"name\">" + name + "</span>";
            if (!photo.isPublic)
                content += "<span class=\"badge\">Private</span>";
            content += "</a></li>\n";
        }
        content += "</ul>\n";
    }
    return page(frame, account, content);
}

std::string photoPage(const PageFrame& frame, const GalleryPhoto& photo) {
    // Escaped once and reused for the media source, the link around it and the download link.
    const std::string source = htmlEscape(filePath(frame, photo.id));
    const std::string name = htmlEscape(photo.fileName);
    std::string content = "<figure>\n";
    // JPEG shows inline and links to the full file, MP4 plays in a video element that preloads
    // only metadata, and any other kind gets only the download link in the caption.
    switch (photo.kind) {
    case GalleryPhoto::Kind::Jpeg:
        content += "<a href=\"" + source + "\"><img class=\"full\" src=\"" + source + "\" alt=\"" +
                   name + "\"></a>\n";
        break;
    case GalleryPhoto::Kind::Mp4:
        content += "<video class=\"full\" controls preload=\"metadata\" src=\"" + source +
                   "\">Your browser cannot play this video: <a href=\"" + source +
                   "\">download it</a>.</video>\n";
        break;
    default:
        content += "<p>This file opens in a separate player: download it below.</p>\n";
        break;
    }
    content += "<figcaption>";
    if (!photo.isPublic)
        content += "<span class=\"badge\">Private</span> ";
    content += "Published by <a href=\"" + htmlEscape(accountPath(frame, photo.account)) + "\">" +
               htmlEscape(photo.account) + "</a> on " + uploadTime(photo.uploadedAt) +
               ". <a href=\"" + source + "\" download>Download</a> (" + std::to_string(photo.size) +
               " bytes)</figcaption>\n</figure>\n";
    // An empty file name would leave the title and heading blank, so "Photo" is used instead.
    return page(frame, photo.fileName.empty() ? std::string("Photo") : photo.fileName, content);
}

std::string signInPage(const PageFrame& frame, std::string_view account, std::string_view message,
                       std::string_view formToken) {
    std::string content;
    // The message paragraph appears only when there is a message, with role alert so that
    // assistive technology announces it.
    if (!message.empty())
        content += "<p class=\"message\" role=\"alert\">" + htmlEscape(message) + "</p>\n";
    // The account field is refilled with the given name so that a failed attempt keeps it, the
    // password field never gets a value, and the form token travels in a hidden field named token.
    content += "<form class=\"signin\" method=\"post\" action=\"" +
               htmlEscape(frame.basePath + "/signin") +
               "\">\n<input type=\"hidden\" name=\"token\" value=\"" + htmlEscape(formToken) +
               "\">\n<label>Account <input name=\"account\" autocomplete=\"username\" "
               "required value=\"" +
               htmlEscape(account) +
               "\"></label>\n<label>Password <input name=\"password\" type=\"password\" "
               "autocomplete=\"current-password\" required></label>\n"
               "<button type=\"submit\">Sign in</button>\n</form>\n";
    return page(frame, "Sign in", content);
}

std::string messagePage(const PageFrame& frame, std::string_view title, std::string_view text) {
    // The text is escaped and wrapped in a single paragraph.
    return page(frame, title, "<p>" + htmlEscape(text) + "</p>\n");
}

std::string_view styleSheet() {
    return R"(body { margin: 0; font-family: sans-serif; color: #222; background: #fafafa; }
header { display: flex; justify-content: space-between; align-items: center;
         padding: 0.6em 1em; background: #234; }
header a, header button { color: #fff; }
header form { display: flex; gap: 0.8em; align-items: center; margin: 0; }
header button { background: none; border: 1px solid #fff; border-radius: 4px; cursor: pointer; }
.home { font-weight: bold; text-decoration: none; }
main { padding: 1em; }
h1 { font-size: 1.4em; overflow-wrap: anywhere; }
.accounts { line-height: 1.8; }
.grid { list-style: none; padding: 0; display: grid; gap: 0.8em;
        grid-template-columns: repeat(auto-fill, minmax(180px, 1fr)); }
.grid li a { display: block; color: inherit; text-decoration: none; background: #fff;
             border: 1px solid #ddd; border-radius: 4px; padding: 0.4em; }
.grid img { display: block; width: 100%; height: 160px; object-fit: contain; background: #eee; }
.grid .name { display: block; font-size: 0.85em; overflow-wrap: anywhere; margin-top: 0.3em; }
.private a { border-color: #b60; }
.badge { display: inline-block; font-size: 0.75em; background: #b60; color: #fff;
         border-radius: 3px; padding: 0 0.4em; }
.full { max-width: 100%; max-height: 85vh; }
figure { margin: 0; }
figcaption { margin-top: 0.6em; }
.signin { display: grid; gap: 0.8em; max-width: 20em; }
.signin label { display: grid; gap: 0.2em; }
.message { color: #a00; }
)";
}

std::string_view placeholderImage(bool video) {
    // Both pictures are 160 by 120 and differ only in fill and symbol.
    if (video)
        return R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120" viewBox="0 0 160 120"><rect width="160" height="120" fill="#334"/><polygon points="65,40 65,80 100,60" fill="#fff"/></svg>)";
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="160" height="120" viewBox="0 0 160 120"><rect width="160" height="120" fill="#ccc"/><rect x="50" y="35" width="60" height="50" fill="none" stroke="#777" stroke-width="4"/></svg>)";
}
