#pragma once

#include "GallerySource.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The gallery's HTML, server-rendered and free of script. Every text that came from a client
// (account names, file names) is escaped here, and every URL is built from percent-encoded
// parts, so callers pass raw values.
struct PageFrame {
    std::string basePath;                // "" or "/prefix", without a trailing "/"
    std::optional<std::string> signedIn; // the account signed in on the web, if any
    std::string signOutToken;            // for the sign-out form when signed in
};

std::string accountsPage(const PageFrame& frame, const std::vector<std::string>& accounts);
std::string accountPage(const PageFrame& frame, const std::string& account,
                        const std::vector<GalleryPhoto>& photos);
std::string photoPage(const PageFrame& frame, const GalleryPhoto& photo);
std::string signInPage(const PageFrame& frame, std::string_view account, std::string_view message,
                       std::string_view formToken);
std::string messagePage(const PageFrame& frame, std::string_view title, std::string_view text);

// Paths of the gallery's resources, with the base path in front.
std::string accountPath(const PageFrame& frame, const std::string& account);
std::string photoPath(const PageFrame& frame, std::int64_t id);
std::string filePath(const PageFrame& frame, std::int64_t id);
std::string thumbnailPath(const PageFrame& frame, std::int64_t id);

std::string_view styleSheet();
// An SVG picture standing in for a video's or an undecodable photo's thumbnail.
std::string_view placeholderImage(bool video);
