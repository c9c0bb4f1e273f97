/*
 * Tests resumable uploads by driving TusRequest directly, one object per request, against a SQLite
 * record store, a folder byte store and the partial-upload store, all in a temporary folder, with
 * a clock the test moves by hand. The fixture's send turns a header map into a TusHead, calls
 * begin, feeds any body to onData in 1000-byte pieces and ends with complete, or drops the request
 * to imitate a broken connection. create, patch and offsetOf wrap the creation (POST), piece
 * (PATCH) and offset (HEAD) requests with signed-in headers. An upload's offset, the clock and the
 * files under "partial" carry from one request to the next, so the order of steps inside each test
 * matters. The last two tests send the same protocol over HTTP to a running test service.
 */
#include "TusUploads.h"

#include "FolderByteStore.h"
#include "PasswordHasher.h"
#include "ResumableSha256.h"
#include "RetryAfter.h"
#include "ServerTestSupport.h"
#include "SqliteRecordStore.h"
#include "TemporaryFolder.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sodium.h>
#include <sqlite3.h>

namespace {

namespace fs = std::filesystem;
using Headers = std::map<std::string, std::string>;

// The clock starts here and the partial-upload store is first opened at this time, so expiries
// read as start plus seconds: a piece at start + 3600 expires at start + 3600 + 24 * 3600.
constexpr std::int64_t start = 1'700'000'000;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// libsodium's encoded length counts a terminating NUL, which pop_back removes: 3 bytes give a
// buffer of 5 and a text of 4. The original alphabet with '=' padding is the one metadataOf
// accepts.
std::string base64(std::string_view bytes) {
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// Lowercase, high nibble first, two characters per byte (0xab gives "ab"). Creations send the
// SHA-256 as this hex text, base64-encoded like every metadata value.
std::string hexOf(const std::string& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex.push_back(digits[(static_cast<unsigned char>(byte) >> 4) & 0xf]);
        hex.push_back(digits[static_cast<unsigned char>(byte) & 0xf]);
    }
    return hex;
}

// After the four JPEG marker bytes, every seventh byte from index 4 becomes its index times 31,
// truncated to a char (index 11 gives 341, stored as 85). Bytes at different offsets thus differ,
// and a piece sent from the wrong place does not match. size must be at least 4.
std::string jpegBytes(std::size_t size, char fill) {
    std::string bytes = "\xff\xd8\xff\xe0" + std::string(size - 4, fill);
    for (std::size_t at = 4; at < bytes.size(); at += 7)
        bytes[at] = static_cast<char>(at * 31);
    return bytes;
}

// The service's resumable uploads, driven request by request as a connection would.
class TusUploadsTest : public testing::Test {
protected:
    // All three stores share one temporary folder, the partial uploads opened at the fixed start.
    // A limit of 1 << 20 = 1048576 bytes and a zero free-space reserve let ordinary uploads
    // through. now reads the atomic clock, so a test moves time by changing it. The thumbnail
    // maker writes a small text file instead of reading the photo. Two accounts are made and their
    // terminal ids kept for signedIn.
    void SetUp() override {
        std::string error;
        records = SqliteRecordStore::open(folder.path() / "records.sqlite", error);
        ASSERT_TRUE(records) << error;
        ASSERT_TRUE(bytes.open(folder.path(), error)) << error;
        ASSERT_TRUE(partial.open(folder.path(), start, error)) << error;
        credentials = std::make_unique<Credentials>(*records, hasher);
        settings.maximumUpload = 1 << 20;
        settings.freeSpaceReserve = 0;
        settings.now = [this] { return clock.load(); };
        settings.makeThumbnail = [](const fs::path& photo, const fs::path& thumbnail) {
            std::ofstream(thumbnail, std::ios::binary) << "thumbnail of " << photo.filename();
            return true;
        };
        for (const char* name : {"anna", "bert"}) {
            const auto issued = credentials->create(name, "pw-secret", "a@example.org", name);
            ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
            terminals[name] = issued.terminalId;
        }
    }

    // The version header and the account's credentials, the password in base64; a test spoils one
    // entry of the result to provoke a refusal.
    Headers signedIn(const std::string& account = "anna") {
        return {{"Tus-Resumable", "1.0.0"},
                {"Lumivista-Account", account},
                {"Lumivista-Password", base64("pw-secret")},
                {"Lumivista-Terminal-Id", terminals[account]}};
    }

    // One request; a PATCH's body arrives in pieces, whole or cut off after `cutAfter` bytes
    // (no answer then).
    TusAnswer send(const std::string& method, const std::string& rest, const Headers& headers,
                   std::string_view body = {}, std::optional<std::size_t> cutAfter = std::nullopt) {
        // The lookup gives an empty string for a missing name, so to the request a header left out
        // and one sent empty are alike; contentLength is set only when there is a body.
        TusHead head;
        head.method = method;
        head.collection = "/base/files";
        head.rest = rest;
        head.header = [&headers](std::string_view name) {
            const auto found = headers.find(std::string(name));
            return found == headers.end() ? std::string() : found->second;
        };
        if (!body.empty())
            head.contentLength = body.size();
        // A fresh TusRequest for each call, on the test's own store when disk is set.
        TusRequest request(*credentials, *records, disk ? *disk : bytes, partial, settings);
        // An answer from begin ends the request without a body; an empty one means the announced
        // body is awaited, as for the PATCH requests kept open in
        // SaysWhenToTryAgainAfterATroubleThatPasses.
        if (auto early = request.begin(head))
            return *early;
        // With cutAfter only a prefix is fed: 1700 of 3000 bytes go in as pieces of 1000 and 700.
        // onData returning false stops the feeding.
        const std::string_view sent = body.substr(0, cutAfter.value_or(body.size()));
        for (std::size_t at = 0; at < sent.size(); at += 1000) {
            if (!request.onData(sent.substr(at, 1000)))
                break;
        }
        // A connection that breaks off drops the request without an answer.
        if (cutAfter)
            return {};
        // Only a body fed in full reaches complete. Whether a cut request left its bytes behind
        // depends on whether the piece carried a checksum, as ResumesACutPieceAtTheOffsetHeadGives
        // shows.
        return request.complete(true);
    }

    // Creates an upload of `content`; its path after the collection, "/ID".
    std::string create(const std::string& content, const std::string& privacy = "public",
                       const std::string& account = "anna") {
        // The creation gives the whole length, a filename, a privacy and the content's SHA-256 as
        // base64 of its hex. The Location under /base/files/ is cut to "/" plus the id, the form
        // send takes as rest.
        Headers headers = signedIn(account);
        headers["Upload-Length"] = std::to_string(content.size());
        headers["Upload-Metadata"] = "filename " + base64("IMG_0001.jpg") + ",privacy " +
                                     base64(privacy) + ",sha256 " +
                                     base64(hexOf(ContentDigest::of(content)));
        const TusAnswer created = send("POST", "", headers);
        EXPECT_EQ(created.status, 201u) << created.body;
        const std::string location = created.header("Location").value_or("");
        EXPECT_TRUE(location.starts_with("/base/files/")) << location;
        return location.substr(std::string("/base/files").size());
    }

    // Extra headers are set after the defaults, so a test can replace the content type or add an
    // Upload-Checksum.
    TusAnswer patch(const std::string& upload, std::uint64_t offset, std::string_view piece,
                    const std::string& account = "anna", Headers extra = {}) {
        Headers headers = signedIn(account);
        headers["Content-Type"] = "application/offset+octet-stream";
        headers["Upload-Offset"] = std::to_string(offset);
        for (auto& [name, value] : extra)
            headers[name] = value;
        return send("PATCH", upload, headers, piece);
    }

    // Nothing for any status but 200, or when Upload-Offset is missing or is not digits only.
    std::optional<std::uint64_t> offsetOf(const std::string& upload,
                                          const std::string& account = "anna") {
        const TusAnswer answer = send("HEAD", upload, signedIn(account));
        if (answer.status != 200)
            return std::nullopt;
        return tus::sizeOf(answer.header("Upload-Offset").value_or(""));
    }

    // value() turns a failed lookup into an exception, which fails the test.
    std::vector<GalleryPhoto> photosOf(const std::string& account) {
        return records->photosOf(account, true).value();
    }

    TemporaryFolder folder;
    std::unique_ptr<SqliteRecordStore> records;
    FolderByteStore bytes;
    // In place of `bytes` where set.
    ByteStore* disk = nullptr;
    PartialUploads partial;
    PasswordHasher hasher{PasswordHasher::cheapest()};
    std::unique_ptr<Credentials> credentials;
    ExchangeSettings settings;
    // Read by settings.now at every time check; tests assign or add seconds to move expiries and
    // idle checks.
    std::atomic<std::int64_t> clock{start};
    std::map<std::string, std::string> terminals;
};

// Tus-Max-Size repeats settings.maximumUpload, 1048576. The algorithms listed are the three
// checksumOf reads, and the extensions exclude deferred length, which creations refuse.
TEST_F(TusUploadsTest, AnnouncesTheProtocolAndItsExtensions) {
    const TusAnswer options = send("OPTIONS", "/", {});
    EXPECT_EQ(options.status, 204u);
    EXPECT_EQ(options.header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(options.header("Tus-Version"), "1.0.0");
    EXPECT_EQ(options.header("Tus-Extension"), "creation,expiration,checksum,termination");
    EXPECT_EQ(options.header("Tus-Max-Size"), std::to_string(1 << 20));
    EXPECT_EQ(options.header("Tus-Checksum-Algorithm"), "sha1,sha256,crc32c");
}

// The cases run in order on one 3000-byte upload and share its offset. Each refusal before "the
// first piece" must leave the offset at 0, which is why that piece then succeeds at 0. The same
// piece sent again meets offset 1000 and gets 409.
TEST_F(TusUploadsTest, AnswersEachRequestWithItsStatus) {
    const std::string content = jpegBytes(3000, 'a');
    const std::string upload = create(content);
    // "/" plus 32 lowercase hex digits.
    ASSERT_EQ(upload.size(), 33u);
    EXPECT_EQ(upload.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    // sha1 covers bytes 0 to 999 and crc32c bytes 1000 to 2999, the two pieces the upload is
    // finally sent in.
    const std::string sha1 = "sha1 " + base64(ContentDigest::of(content.substr(0, 1000),
                                                                ContentDigest::Algorithm::Sha1));
    const std::string crc32c =
        "crc32c " +
        base64(ContentDigest::of(content.substr(1000), ContentDigest::Algorithm::Crc32c));
    Headers wrongPassword = signedIn();
    wrongPassword["Lumivista-Password"] = base64("wrong-one");
    Headers otherVersion = signedIn();
    otherVersion["Tus-Resumable"] = "0.2.2";
    Headers noVersion = signedIn();
    noVersion.erase("Tus-Resumable");
    // The address given for bytes the account already holds, once they are stored.
    std::string held;

    struct Case {
        const char* what;
        std::function<TusAnswer()> request;
        unsigned status;
    };
    const Case cases[] = {
        {"another version", [&] { return send("HEAD", upload, otherVersion); }, 412},
        {"no version", [&] { return send("HEAD", upload, noVersion); }, 412},
        {"a wrong password", [&] { return send("HEAD", upload, wrongPassword); }, 403},
        {"a piece with a wrong password",
         [&] {
             Headers headers = wrongPassword;
             headers["Content-Type"] = "application/offset+octet-stream";
             headers["Upload-Offset"] = "0";
             return send("PATCH", upload, headers, content.substr(0, 1000));
         },
         403},
        {"another account's upload", [&] { return send("HEAD", upload, signedIn("bert")); }, 404},
        {"another account's piece", [&] { return patch(upload, 0, content, "bert"); }, 404},
        {"another account's termination", [&] { return send("DELETE", upload, signedIn("bert")); },
         404},
        {"an unknown upload", [&] { return send("HEAD", "/" + std::string(32, '0'), signedIn()); },
         404},
        {"a wrong content type",
         [&] {
             return patch(upload, 0, content.substr(0, 1000), "anna",
                          {{"Content-Type", "application/octet-stream"}});
         },
         415},
        {"a wrong offset", [&] { return patch(upload, 5, content.substr(5, 1000)); }, 409},
        {"a wrong checksum",
         [&] {
             // Bytes 1 to 1000 under the digest of bytes 0 to 999: 460, and the offset stays 0.
             return patch(upload, 0, content.substr(1, 1000), "anna", {{"Upload-Checksum", sha1}});
         },
         460},
        {"a wrong CRC-32C",
         [&] {
             std::string changed = content.substr(1000);
             // One bit flipped in the 2000-byte tail, so its CRC-32C no longer matches.
             changed[7] ^= 0x01;
             return patch(upload, 0, changed, "anna", {{"Upload-Checksum", crc32c}});
         },
         460},
        {"an unknown checksum algorithm",
         [&] {
             // An algorithm the service does not read is a bad request (400), not a checksum
             // failure (460).
             return patch(upload, 0, content.substr(0, 1000), "anna",
                          {{"Upload-Checksum", "md5 kAFQmDzST7DWlj99KOF/cg=="}});
         },
         400},
        {"a piece past the length", [&] { return patch(upload, 0, content + "x"); }, 413},
        {"the first piece",
         [&] {
             return patch(upload, 0, content.substr(0, 1000), "anna", {{"Upload-Checksum", sha1}});
         },
         204},
        {"a piece sent again", [&] { return patch(upload, 0, content.substr(0, 1000)); }, 409},
        {"the last piece",
         [&] {
             // This piece fills the upload, whose bytes then match the creation's SHA-256; the
             // file is stored and the upload is gone, hence the 404 that follows.
             return patch(upload, 1000, content.substr(1000), "anna",
                          {{"Upload-Checksum", crc32c}});
         },
         204},
        {"a finished upload", [&] { return send("HEAD", upload, signedIn()); }, 404},
        {"a creation of bytes the account holds",
         [&] {
             // A second creation of the same bytes is answered as already complete; held keeps its
             // path for the cases after it.
             held = create(content);
             return send("HEAD", held, signedIn());
         },
         200},
        {"a piece of bytes the account holds", [&] { return patch(held, 0, content); }, 204},
        {"a piece past the end of bytes the account holds",
         [&] { return patch(held, content.size(), "x"); }, 409},
        {"another account's bytes held", [&] { return send("HEAD", held, signedIn("bert")); }, 404},
        {"another account's piece of bytes held", [&] { return patch(held, 0, content, "bert"); },
         404},
        {"another account's termination of bytes held",
         [&] { return send("DELETE", held, signedIn("bert")); }, 404},
        {"the termination of bytes held", [&] { return send("DELETE", held, signedIn()); }, 204},
        {"bytes held, terminated", [&] { return send("HEAD", held, signedIn()); }, 404},
        {"a method the collection does not take", [&] { return send("PATCH", "", signedIn()); },
         405},
    };
    // Every answer, refusals included, carries Tus-Resumable, and every refusal explains itself in
    // a body.
    for (const Case& test : cases) {
        const TusAnswer answer = test.request();
        EXPECT_EQ(answer.status, test.status) << test.what << ": " << answer.body;
        EXPECT_EQ(answer.header("Tus-Resumable"), "1.0.0") << test.what;
        if (test.status >= 400) {
            EXPECT_FALSE(answer.body.empty()) << test.what;
        }
    }

    // The file stored whole, once, for its account alone.
    const auto photos = photosOf("anna");
    // Two creations of the same bytes gave one photo, and partial is empty once the upload is
    // stored and the held one is terminated.
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_TRUE(photos[0].isPublic);
    EXPECT_EQ(photos[0].fileName, "IMG_0001.jpg");
    const auto file = bytes.photoFile(photos[0].id);
    ASSERT_TRUE(file);
    EXPECT_EQ(readAll(*file), content);
    EXPECT_TRUE(photosOf("bert").empty());
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
}

// Each case adds its headers to a signed-in set, and none of these creations may leave a file
// under partial. 1048577 bytes is one past the maximum (413). A signed length, a deferred length,
// or metadata lacking sha256 or filename, or with a sha256 that is not base64, is a 400.
TEST_F(TusUploadsTest, RefusesCreationsItCannotTake) {
    Headers headers = signedIn();
    const std::string sha256 = base64(hexOf(ContentDigest::of("x")));
    const std::string metadata = "filename " + base64("a.jpg") + ",privacy " + base64("public");
    const std::pair<Headers, unsigned> cases[] = {
        {{{"Upload-Length", std::to_string((1 << 20) + 1)},
          {"Upload-Metadata", metadata + ",sha256 " + sha256}},
         413},
        {{{"Upload-Length", "-1"}, {"Upload-Metadata", metadata + ",sha256 " + sha256}}, 400},
        {{{"Upload-Defer-Length", "1"}, {"Upload-Metadata", metadata + ",sha256 " + sha256}}, 400},
        {{{"Upload-Length", "10"}, {"Upload-Metadata", metadata}}, 400},
        {{{"Upload-Length", "10"}, {"Upload-Metadata", "privacy " + base64("public")}}, 400},
        {{{"Upload-Length", "10"}, {"Upload-Metadata", metadata + ",sha256 !!"}}, 400},
    };
    for (const auto& [extra, status] : cases) {
        Headers sent = headers;
        // insert keeps existing keys, and signedIn sets none of these.
        sent.insert(extra.begin(), extra.end());
        const TusAnswer answer = send("POST", "", sent);
        EXPECT_EQ(answer.status, status) << answer.body;
    }
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
}

// A refusal for a trouble that passes (429, 503, 507) says when to try again; no other answer
// does, whatever else it refuses.
TEST_F(TusUploadsTest, SaysWhenToTryAgainAfterATroubleThatPasses) {
    const std::string content = jpegBytes(3000, 'r');
    const std::string upload = create(content);
    // Every upload of bert's has a piece arriving: none can make room for another.
    std::vector<std::unique_ptr<TusRequest>> arriving;
    // The other account fills its quota of uploads, each with a PATCH begun and awaiting its body.
    // The requests stay alive in arriving, so none of those uploads is idle and none can be given
    // up for a new one. Lengths 100, 101 and so on give each its own content.
    for (std::size_t made = 0; made < TusRequest::uploadsPerAccount; ++made) {
        Headers headers = signedIn("bert");
        headers["Content-Type"] = "application/offset+octet-stream";
        headers["Upload-Offset"] = "0";
        TusHead head;
        head.method = "PATCH";
        head.collection = "/base/files";
        head.rest = create(std::string(100 + made, 'b'), "public", "bert");
        head.header = [&headers](std::string_view name) {
            const auto found = headers.find(std::string(name));
            return found == headers.end() ? std::string() : found->second;
        };
        head.contentLength = 100 + made;
        arriving.push_back(
            std::make_unique<TusRequest>(*credentials, *records, bytes, partial, settings));
        // An empty answer from begin: the request now waits for the body it announced.
        ASSERT_FALSE(arriving.back()->begin(head));
    }
    // The sha256 is of "x" whatever the length; none of these creations is ever completed, so it
    // is never checked.
    const auto creation = [&](std::uint64_t length, const std::string& account = "anna") {
        Headers headers = signedIn(account);
        headers["Upload-Length"] = std::to_string(length);
        headers["Upload-Metadata"] = "filename " + base64("a.jpg") + ",privacy " +
                                     base64("public") + ",sha256 " +
                                     base64(hexOf(ContentDigest::of("x")));
        return send("POST", "", headers);
    };
    const auto diskFull = [&](const std::function<TusAnswer()>& request) {
        // A reserve of 2^62 bytes exceeds any free space, so the request meets a full disk; the
        // reserve returns to 0 for the cases after.
        settings.freeSpaceReserve = std::uint64_t{1} << 62;
        TusAnswer answer = request();
        settings.freeSpaceReserve = 0;
        return answer;
    };
    Headers wrongPassword = signedIn();
    wrongPassword["Lumivista-Password"] = base64("wrong-one");

    struct Case {
        const char* what;
        std::function<TusAnswer()> request;
        unsigned status;
        std::optional<PassingTrouble> trouble;
    };
    const Case cases[] = {
        {"a file over the limit", [&] { return creation((1 << 20) + 1); }, 413, std::nullopt},
        {"a piece past the length", [&] { return patch(upload, 0, content + "x"); }, 413,
         std::nullopt},
        {"a wrong content type",
         [&] {
             return patch(upload, 0, content, "anna",
                          {{"Content-Type", "application/octet-stream"}});
         },
         415, std::nullopt},
        {"a wrong offset", [&] { return patch(upload, 5, content.substr(5)); }, 409, std::nullopt},
        {"a wrong password", [&] { return send("HEAD", upload, wrongPassword); }, 403,
         std::nullopt},
        {"the disk too full for a new upload",
         [&] { return diskFull([&] { return creation(10); }); }, 507, PassingTrouble::DiskFull},
        {"the disk too full for a piece",
         [&] { return diskFull([&] { return patch(upload, 0, content); }); }, 507,
         PassingTrouble::DiskFull},
        {"every upload of the account busy", [&] { return creation(10, "bert"); }, 429,
         PassingTrouble::TooManyUploads},
        {"too many wrong passwords",
         [&] {
             // Counting the earlier wrong-password case, allowedGuesses wrong guesses precede the
             // returned one, which gets 429 instead of 403.
             for (unsigned tried = 1; tried < Credentials::allowedGuesses; ++tried)
                 send("HEAD", upload, wrongPassword);
             return send("HEAD", upload, wrongPassword);
         },
         429, PassingTrouble::TooManyGuesses},
        {"the records unreadable",
         [&] {
             // Dropping a table through a second SQLite connection leaves the service unable to
             // read its records. The request is the other account's, away from the wrong guesses
             // just made.
             sqlite3* database = nullptr;
             EXPECT_EQ(sqlite3_open((folder.path() / "records.sqlite").c_str(), &database),
                       SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(database, "DROP TABLE terminals", nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(database);
             return send("HEAD", upload, signedIn("bert"));
         },
         503, PassingTrouble::ServiceTrouble},
    };
    // Retry-After must be the seconds retryAfter gives for the case's trouble, and must be absent
    // for every case without one.
    for (const Case& test : cases) {
        const TusAnswer answer = test.request();
        EXPECT_EQ(answer.status, test.status) << test.what << ": " << answer.body;
        const std::optional<std::string> expected =
            test.trouble ? std::optional(std::to_string(retryAfter(*test.trouble).count()))
                         : std::nullopt;
        EXPECT_EQ(answer.header("Retry-After"), expected) << test.what;
        EXPECT_EQ(answer.header("Tus-Resumable"), "1.0.0") << test.what;
        EXPECT_FALSE(answer.body.empty()) << test.what;
    }
}

// A disk with a set free space, for creations and pieces that do not end an upload: nothing
// is stored.
class MeasuredDisk final : public ByteStore {
public:
    // freeSpace returns this unchanged, so a test fixes the space the service sees.
    std::uint64_t free = 0;

    std::unique_ptr<Upload> beginUpload() override { return nullptr; }
    std::unique_ptr<Upload> adopt(const fs::path&) override { return nullptr; }
    bool keep(Upload&, std::int64_t) override { return false; }
    std::optional<fs::path> photoFile(std::int64_t) override { return std::nullopt; }
    std::shared_ptr<PieceReader> openPhoto(std::int64_t) override { return nullptr; }
    fs::path thumbnailPath(std::int64_t) override { return {}; }
    bool sameBytes(Upload&, std::int64_t, std::string_view) override { return false; }
    std::optional<std::uint64_t> freeSpace() override { return free; }
};

// One account cannot hold every other's uploads off by announcing lengths it never sends: it
// announces at most half of what the others leave free, and beyond its first upload at most
// its bound; an announcement left without a byte for a while stops counting.
TEST_F(TusUploadsTest, BoundsWhatOneAccountAnnouncesWithoutSending) {
    // Reserve 1000 and free 21000 leave 20000 to share. An account may announce at most half of
    // what the others' announcements leave and, beyond its first upload, at most 6000 in all.
    MeasuredDisk measured;
    disk = &measured;
    settings.freeSpaceReserve = 1000;
    measured.free = 1000 + 20000;
    settings.unsentPerAccount = 6000;
    const auto creation = [&](std::uint64_t length, const std::string& account) {
        Headers headers = signedIn(account);
        headers["Upload-Length"] = std::to_string(length);
        headers["Upload-Metadata"] = "filename " + base64("a.jpg") + ",privacy " +
                                     base64("public") + ",sha256 " +
                                     base64(hexOf(ContentDigest::of("x")));
        return send("POST", "", headers);
    };
    const auto location = [](const TusAnswer& created) {
        return created.header("Location").value_or("").substr(std::string("/base/files").size());
    };

    // Traced: 8000 is within half of 20000 and, as a first upload, may pass 6000, but 1000 more
    // would make 9000. The other account halves 20000 - 8000 = 12000 to 6000: 6001 is refused,
    // 3000 and 3000 reach exactly 6000, and 1 more is refused.
    const struct {
        const char* what;
        std::uint64_t length;
        const char* account;
        unsigned status;
    } cases[] = {
        {"the whole free space", 20000, "anna", 507},
        {"more than half of it", 10001, "anna", 507},
        {"a first upload past the account's bound, within half", 8000, "anna", 201},
        {"more, past the bound", 1000, "anna", 507},
        {"another's past half of what is left", 6001, "bert", 507},
        {"another's within half of what is left", 3000, "bert", 201},
        {"another's up to half of what is left", 3000, "bert", 201},
        {"another's past half of what is left, with its own", 1, "bert", 507},
    };
    std::map<std::string, std::vector<std::string>> made;
    for (const auto& test : cases) {
        const TusAnswer answer = creation(test.length, test.account);
        EXPECT_EQ(answer.status, test.status) << test.what << ": " << answer.body;
        // Locations of the accepted creations, by account, for the pieces below.
        if (answer.status == 201)
            made[test.account].push_back(location(answer));
    }
    ASSERT_EQ(made["anna"].size(), 1u);
    ASSERT_EQ(made["bert"].size(), 2u);

    // Bert's first upload takes bytes just before anna's announcement would lapse; anna only
    // sends empty pieces, which do not count.
    clock += TusRequest::claimIdle - 1;
    // At claimIdle - 1 seconds after the creations, 1000 of the other account's first 3000 bytes
    // arrive, so that upload awaits 2000 and stays active.
    ASSERT_EQ(patch(made["bert"][0], 0, std::string(1000, 'b'), "bert").status, 204u);
    // Empty pieces at claimIdle - 1 and claimIdle + 1 are accepted but are no progress, so the
    // 8000 announced at the start lapses.
    ASSERT_EQ(patch(made["anna"][0], 0, "").status, 204u);
    clock += 2;
    ASSERT_EQ(patch(made["anna"][0], 0, "").status, 204u);
    // What counts is the 2000 bytes bert's first upload still awaits: anna may announce half
    // of the rest, and its idle upload goes on when it sends.
    EXPECT_EQ(creation(9001, "anna").status, 507u);
    // 20000 - 2000 = 18000, halved 9000: 9001 is refused and 9000 taken, a first upload now that
    // the lapsed 8000 does not count. The other account's second upload, idle with nothing sent,
    // counts for nothing either.
    EXPECT_EQ(creation(9000, "anna").status, 201u);
    // A lapsed upload still exists, and a real piece at its offset 0 is taken.
    EXPECT_EQ(patch(made["anna"][0], 0, std::string(100, 'a')).status, 204u);
}

// Created at start; the one piece at start + 3600 sets the expiry to a day after it, and HEAD one
// second before reports that expiry without moving it.
TEST_F(TusUploadsTest, ExpiresADayAfterTheLastPiece) {
    const std::string content(3000, 'e');
    const std::string upload = create(content);
    clock += 3600;
    const TusAnswer first = patch(upload, 0, content.substr(0, 1000));
    ASSERT_EQ(first.status, 204u);
    EXPECT_EQ(first.header("Upload-Expires"), tus::httpDate(start + 3600 + 24 * 3600));
    clock = start + 3600 + 24 * 3600 - 1;
    const TusAnswer head = send("HEAD", upload, signedIn());
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("Upload-Offset"), "1000");
    EXPECT_EQ(head.header("Upload-Length"), "3000");
    EXPECT_EQ(head.header("Upload-Expires"), tus::httpDate(start + 3600 + 24 * 3600));
    // At the expiry itself the upload is over: the piece gets 410 once, the upload is removed, and
    // HEAD then gives 404.
    ++clock;
    EXPECT_EQ(patch(upload, 1000, content.substr(1000)).status, 410u);
    EXPECT_EQ(send("HEAD", upload, signedIn()).status, 404u) << "removed once expired";
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
    EXPECT_TRUE(photosOf("anna").empty());
}

// An account holds a bounded number of uploads: a new one beyond the bound takes the place of
// the one left longest without a piece, finished ones included, and of no other account's.
TEST_F(TusUploadsTest, BoundsTheUploadsOneAccountHolds) {
    const std::string held = "bytes the account already holds";
    // These bytes are stored at once, so the loop's creation at index 3 is of bytes held and is
    // answered complete.
    ASSERT_EQ(patch(create(held), 0, held).status, 204u);
    const std::string bertsUpload = create(std::string(100, 'b'), "public", "bert");
    std::vector<std::string> uploads;
    // uploads[k] is made at start + k + 1; the one at index 3 counts toward the bound like any
    // other.
    for (std::size_t made = 0; made < TusRequest::uploadsPerAccount; ++made) {
        ++clock;
        uploads.push_back(made == 3 ? create(held) : create(std::string(100 + made, 'a')));
    }
    // The first one made gets a piece, and so is the last to expire.
    ++clock;
    // A piece at start + uploadsPerAccount + 1 makes uploads[0] the most recently active, though
    // it was made first.
    ASSERT_EQ(patch(uploads[0], 0, std::string(10, 'a')).status, 204u);

    ++clock;
    // One past the bound: uploads[1], last touched at start + 2, is the oldest without a piece and
    // gives way; the other account's upload is untouched.
    const std::string newest = create(std::string(500, 'n'));
    EXPECT_EQ(send("HEAD", uploads[1], signedIn()).status, 404u) << "left longest";
    for (const std::string& upload : {uploads[0], uploads[2], uploads[3], newest})
        EXPECT_EQ(send("HEAD", upload, signedIn()).status, 200u) << upload;
    // The replacement left uploads[0]'s 10 bytes in place.
    EXPECT_EQ(offsetOf(uploads[0]), 10u);
    EXPECT_EQ(send("HEAD", bertsUpload, signedIn("bert")).status, 200u);
}

// The kept piece goes with the upload, and a second DELETE finds nothing.
TEST_F(TusUploadsTest, TerminatesAnUpload) {
    const std::string upload = create(std::string(3000, 't'));
    ASSERT_EQ(patch(upload, 0, std::string(1000, 't')).status, 204u);
    EXPECT_EQ(send("DELETE", upload, signedIn()).status, 204u);
    EXPECT_EQ(send("HEAD", upload, signedIn()).status, 404u);
    EXPECT_EQ(send("DELETE", upload, signedIn()).status, 404u);
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
}

TEST_F(TusUploadsTest, ResumesACutPieceAtTheOffsetHeadGives) {
    const std::string content = jpegBytes(5000, 'c');
    const std::string upload = create(content);
    // Cut after 1700 bytes of a piece without a checksum: what arrived is kept.
    Headers headers = signedIn();
    headers["Content-Type"] = "application/offset+octet-stream";
    headers["Upload-Offset"] = "0";
    // Pieces of 1000 and 700 bytes arrive before the cut; without a checksum both are kept, so
    // HEAD reports 1700.
    send("PATCH", upload, headers, content.substr(0, 3000), 1700);
    ASSERT_EQ(offsetOf(upload), 1700u);
    // Cut in a piece with a checksum: nothing of it can be trusted, nothing is kept.
    headers["Upload-Offset"] = "1700";
    headers["Upload-Checksum"] = "sha256 " + base64(ContentDigest::of(content.substr(1700, 2000)));
    // 900 of 2000 bytes arrive under a SHA-256 of all 2000. That digest cannot be checked, so all
    // 900 are dropped and the offset stays 1700.
    send("PATCH", upload, headers, content.substr(1700, 2000), 900);
    const auto offset = offsetOf(upload);
    ASSERT_EQ(offset, 1700u);
    // Resuming at the reported offset completes the 5000 bytes, which match the creation's
    // SHA-256.
    ASSERT_EQ(patch(upload, *offset, content.substr(*offset)).status, 204u);
    const auto photos = photosOf("anna");
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(readAll(*bytes.photoFile(photos[0].id)), content);
}

TEST_F(TusUploadsTest, StoresAnUploadWhoseLastPieceWasKeptWhenItsOffsetIsAskedFor) {
    const std::string content = jpegBytes(3000, 'k');
    const std::string upload = create(content);
    // Every byte made durable, and then the service stopped before it stored the file (or
    // storing failed for the moment): the upload is left whole, and not a photo yet.
    PartialUploads::Upload whole;
    // PartialUploads knows an upload by its bare id, without the leading slash of the path create
    // returns.
    whole.id = upload.substr(1);
    std::unique_ptr<PartialUploads::Piece> piece;
    // Writing all 3000 bytes through PartialUploads directly leaves the upload whole on disk, with
    // no request having completed it.
    ASSERT_EQ(partial.begin(whole, piece), PartialUploads::Opening::Opened);
    ASSERT_TRUE(piece->write(content));
    ASSERT_TRUE(piece->keep(start + TusRequest::lifetime));
    // The piece is closed before HEAD looks at the upload.
    piece.reset();
    ASSERT_TRUE(photosOf("anna").empty());

    // A client that hears that the service holds every byte takes the file as published: by
    // then it is.
    const TusAnswer head = send("HEAD", upload, signedIn());
    // HEAD finds the offset equal to the length and stores the file before it answers: the photo
    // exists and partial is emptied.
    EXPECT_EQ(head.status, 200u) << head.body;
    EXPECT_EQ(head.header("Upload-Offset"), std::to_string(content.size()));
    EXPECT_EQ(head.header("Upload-Length"), std::to_string(content.size()));
    const auto photos = photosOf("anna");
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(readAll(*bytes.photoFile(photos[0].id)), content);
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
}

TEST_F(TusUploadsTest, AnswersACreationOfBytesTheAccountHoldsAsComplete) {
    const std::string content = jpegBytes(2000, 'd');
    const std::string upload = create(content, "public");
    // The bytes are stored once, as a public photo.
    ASSERT_EQ(patch(upload, 0, content).status, 204u);
    ASSERT_TRUE(photosOf("anna")[0].isPublic);
    const std::string length = std::to_string(content.size());

    Headers headers = signedIn();
    headers["Upload-Length"] = length;
    headers["Upload-Metadata"] = "filename " + base64("copy.jpg") + ",privacy " +
                                 base64("private") + ",sha256 " +
                                 base64(hexOf(ContentDigest::of(content)));
    // The same bytes again, with another filename and privacy: 201 with Upload-Offset already at
    // the full length, an expiry a lifetime after the creation, and a new address.
    const TusAnswer again = send("POST", "", headers);
    EXPECT_EQ(again.status, 201u) << again.body;
    EXPECT_EQ(again.header("Upload-Offset"), length);
    EXPECT_EQ(again.header("Upload-Expires"), tus::httpDate(start + TusRequest::lifetime));
    const std::string location = again.header("Location").value_or("");
    ASSERT_TRUE(location.starts_with("/base/files/")) << location;
    const std::string held = location.substr(std::string("/base/files").size());
    EXPECT_NE(held, upload);
    const auto photos = photosOf("anna");
    ASSERT_EQ(photos.size(), 1u);
    // There is no second photo; the stored one takes the later creation's privacy.
    EXPECT_FALSE(photos[0].isPublic) << "the later privacy";

    // A client that ignores the offset of a plain creation asks for it, or sends from 0, and
    // hears that the upload is complete.
    const TusAnswer head = send("HEAD", held, signedIn());
    EXPECT_EQ(head.status, 200u) << head.body;
    EXPECT_EQ(head.header("Upload-Offset"), length);
    EXPECT_EQ(head.header("Upload-Length"), length);
    // Its piece is dropped, whole or not, or longer than the file; one from elsewhere than 0
    // is refused as any piece at a wrong offset is.
    const struct {
        const char* what;
        std::uint64_t offset;
        std::string piece;
        unsigned status;
    } pieces[] = {
        {"the whole file", 0, content, 204},
        {"its start", 0, content.substr(0, 10), 204},
        {"more than the file", 0, content + "x", 204},
        {"an empty piece", 0, "", 204},
        {"from another offset", 5, content.substr(5), 409},
    };
    // Each piece from offset 0 is read and dropped with 204, even an empty one or one longer than
    // the file; the piece from 5 gets the 409 of any wrong offset. Every answer reports the full
    // length.
    for (const auto& test : pieces) {
        const TusAnswer piece = patch(held, test.offset, test.piece);
        EXPECT_EQ(piece.status, test.status) << test.what << ": " << piece.body;
        EXPECT_EQ(piece.header("Upload-Offset"), length) << test.what;
    }
    EXPECT_EQ(offsetOf(held), content.size());
    // Nothing of the bytes is kept, nor counted against the disk.
    EXPECT_EQ(partial.awaited(), 0u);
    // Any .bytes file under partial stays empty: the dropped pieces were not written.
    for (const auto& entry : fs::directory_iterator(folder.path() / "partial")) {
        if (entry.path().extension() == ".bytes") {
            EXPECT_EQ(entry.file_size(), 0u) << entry.path();
        }
    }
    EXPECT_EQ(photosOf("anna").size(), 1u);

    // Another account sends its own copy.
    const std::string theirs = create(content, "public", "bert");
    // Held bytes are per account: the other account's creation of the same content starts at
    // offset 0.
    EXPECT_EQ(offsetOf(theirs, "bert"), 0u);
}

TEST_F(TusUploadsTest, ExpiresTheAddressOfBytesTheAccountHeld) {
    const std::string content = jpegBytes(2000, 'x');
    ASSERT_EQ(patch(create(content), 0, content).status, 204u);
    const std::string held = create(content);
    ASSERT_EQ(offsetOf(held), content.size());

    // Kept by a service started again within the day, removed by one started after it.
    const auto reopened = [this](std::int64_t now) {
        std::string error;
        ASSERT_TRUE(partial.open(folder.path(), now, error)) << error;
    };
    reopened(start + TusRequest::lifetime - 1);
    EXPECT_EQ(offsetOf(held), content.size());
    reopened(start + TusRequest::lifetime);
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
    EXPECT_EQ(send("HEAD", held, signedIn()).status, 404u);

    // Asked for once its day has passed.
    clock = start + TusRequest::lifetime;
    // Created at start + lifetime and asked for a lifetime later: the first HEAD past expiry gets
    // 410, the upload is then gone, and the next HEAD gets 404.
    const std::string later = create(content);
    ASSERT_EQ(offsetOf(later), content.size());
    clock += TusRequest::lifetime;
    EXPECT_EQ(send("HEAD", later, signedIn()).status, 410u);
    EXPECT_EQ(send("HEAD", later, signedIn()).status, 404u);
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
    EXPECT_EQ(photosOf("anna").size(), 1u);
}

TEST_F(TusUploadsTest, DropsAFileThatDoesNotMatchItsSha256) {
    const std::string content = jpegBytes(2000, 'm');
    const std::string upload = create(content);
    std::string other = content;
    // One bit flipped at 1500 of 2000; the file comes in one PATCH, so the mismatch shows only
    // once it is complete.
    other[1500] ^= 1;
    const TusAnswer last = patch(upload, 0, other);
    // The body names SHA-256, and the upload, its partial files and any photo file are all gone.
    EXPECT_EQ(last.status, 422u);
    EXPECT_NE(last.body.find("SHA-256"), std::string::npos) << last.body;
    EXPECT_EQ(send("HEAD", upload, signedIn()).status, 404u);
    EXPECT_TRUE(photosOf("anna").empty());
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
    EXPECT_TRUE(fs::is_empty(folder.path() / "photos"));
}

// The digest of the bytes kept so far is saved with the upload's state; the service may stop
// between pieces, and the state may come from an earlier build or be damaged. The file is
// stored only when its bytes match the SHA-256 given at the creation.
TEST_F(TusUploadsTest, ChecksTheWholeFileAcrossARestartWhateverDigestTheStateHolds) {
    using Fields = std::map<std::string, std::string>;
    const struct {
        const char* what;
        std::function<void(Fields&)> change;
    } cases[] = {
        {"as saved", [](Fields&) {}},
        {"an earlier build's, without one",
         [](Fields& fields) {
             // A state in the form of version 1, which has no sha256state field.
             fields["version"] = "1";
             fields.erase("sha256state");
         }},
        {"one altered",
         [](Fields& fields) {
             // Flips the low bit of the fourth byte of the saved digest state.
             fields["sha256state"][3] = static_cast<char>(fields["sha256state"][3] ^ 1);
         }},
        {"one cut short", [](Fields& fields) { fields["sha256state"].pop_back(); }},
        {"one of other bytes",
         [](Fields& fields) {
             ResumableSha256 other;
             other.add(std::string(1000, 'x'));
             // A well-formed saved state, but of 1000 other bytes, not the 1500 kept.
             fields["sha256state"] = other.saved();
         }},
    };
    // Each run gets new content (fill a, b, and so on), so no run's bytes are already held from an
    // earlier run's stored photo.
    char fill = 'a';
    for (const auto& one : cases) {
        for (const bool damaged : {false, true}) {
            SCOPED_TRACE(std::string(one.what) + (damaged ? ", damaged file" : ""));
            const std::string content = jpegBytes(4000, fill++);
            const std::string upload = create(content, "private");
            ASSERT_EQ(patch(upload, 0, content.substr(0, 1500)).status, 204u);
            // As the service leaves it when it stops.
            partial.awaitDurable();

            // The state file under partial is "<id>.state": the fields in the Upload-Metadata
            // form, then one newline, which is cut before parsing and written back after.
            const fs::path state = folder.path() / "partial" / (upload.substr(1) + ".state");
            const std::string text = readAll(state);
            auto fields = tus::metadataOf(std::string_view(text).substr(0, text.size() - 1));
            ASSERT_TRUE(fields);
            ASSERT_TRUE(fields->contains("sha256state"));
            // The changed fields are written over the state, and reopening at the current clock
            // makes the store read them as after a restart.
            one.change(*fields);
            std::ofstream(state, std::ios::binary | std::ios::trunc)
                << tus::metadataText(*fields) << "\n";
            std::string error;
            ASSERT_TRUE(partial.open(folder.path(), clock, error)) << error;

            std::string rest = content.substr(1500);
            // rest[100] is byte 1600 of the file, so the file no longer matches the creation's
            // SHA-256 whatever state was loaded.
            if (damaged)
                rest[100] ^= 1;
            // Earlier runs' photos accumulate, so the count is compared with the one before this
            // run.
            const std::size_t before = photosOf("anna").size();
            const TusAnswer last = patch(upload, 1500, rest);
            if (damaged) {
                EXPECT_EQ(last.status, 422u) << last.body;
                EXPECT_EQ(photosOf("anna").size(), before);
                EXPECT_EQ(send("HEAD", upload, signedIn()).status, 404u);
                continue;
            }
            ASSERT_EQ(last.status, 204u) << last.body;
            const auto photos = photosOf("anna");
            ASSERT_EQ(photos.size(), before + 1);
            // Found by content rather than position, since every run adds to the same account.
            const auto stored = std::find_if(photos.begin(), photos.end(), [&](const auto& photo) {
                return readAll(*bytes.photoFile(photo.id)) == content;
            });
            EXPECT_NE(stored, photos.end());
        }
    }
    EXPECT_TRUE(fs::is_empty(folder.path() / "partial"));
}

TEST_F(TusUploadsTest, StoresAFileAsTheMultipartExchangeDoes) {
    const std::string content = jpegBytes(4000, 's');
    // Through the multipart exchange, for bert.
    {
        // The multipart path: an "upload" part of key=value lines with the credentials and
        // privacy, then the file part; 0 is the status the test requires, errorText explains any
        // other.
        Exchange exchange(*credentials, *records, bytes, settings);
        exchange.onPartBegin({"upload", std::nullopt, ""});
        exchange.onPartData("account=bert\r\npassword=" + base64("pw-secret") +
                            "\r\nTerminalId=" + terminals["bert"] + "\r\nfilePrivacy=public\r\n");
        exchange.onPartEnd();
        exchange.onPartBegin({"pics", "IMG_0001.jpg", "video/JPG"});
        exchange.onPartData(content);
        exchange.onPartEnd();
        const ExchangeAnswer answer = exchange.complete(true);
        ASSERT_EQ(answer.statusCode, 0) << answer.errorText;
    }
    // Resumably, for anna.
    const std::string upload = create(content);
    // Two pieces, of 2500 and 1500 bytes.
    ASSERT_EQ(patch(upload, 0, content.substr(0, 2500)).status, 204u);
    ASSERT_EQ(patch(upload, 2500, content.substr(2500)).status, 204u);

    const auto byExchange = photosOf("bert");
    const auto resumed = photosOf("anna");
    ASSERT_EQ(byExchange.size(), 1u);
    ASSERT_EQ(resumed.size(), 1u);
    const GalleryPhoto& one = byExchange[0];
    const GalleryPhoto& other = resumed[0];
    EXPECT_EQ(other.fileName, one.fileName);
    EXPECT_EQ(other.isPublic, one.isPublic);
    EXPECT_EQ(other.kind, one.kind);
    EXPECT_EQ(other.mimeType, one.mimeType);
    EXPECT_EQ(other.size, one.size);
    // uploadedAt can match because settings.now reads the fixture's clock, which does not move in
    // this test.
    EXPECT_EQ(other.uploadedAt, one.uploadedAt);
    EXPECT_EQ(readAll(*bytes.photoFile(other.id)), readAll(*bytes.photoFile(one.id)));
    EXPECT_EQ(readAll(*bytes.photoFile(other.id)), content);
    // Both routes ran the fixture's thumbnail maker.
    EXPECT_TRUE(fs::exists(bytes.thumbnailPath(other.id)));
    EXPECT_TRUE(fs::exists(bytes.thumbnailPath(one.id)));
    // Both routes record the content's SHA-256 for the account, so each account finds its own
    // photo by it.
    for (const auto& [account, photo] : {std::pair{"anna", other.id}, {"bert", one.id}}) {
        RecordStore::Account found;
        ASSERT_EQ(records->findAccount(account, found), RecordStore::Lookup::Found);
        std::int64_t id = 0;
        ASSERT_EQ(records->findPhotoByContent(found.id, ContentDigest::of(content), id),
                  RecordStore::Lookup::Found);
        EXPECT_EQ(id, photo);
    }
    // Neither route leaves a file under incoming.
    EXPECT_TRUE(fs::is_empty(folder.path() / "incoming"));
}

} // namespace

namespace {

// The first header of that name, so in several answers run together it is the first answer's. The
// key starts with CRLF, so the status line never matches. Empty when absent; with no CRLF after
// it, the value runs to the end.
std::string headerIn(const std::string& answer, const std::string& name) {
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = answer.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + key.size();
    return answer.substr(from, answer.find("\r\n", from) - from);
}

TEST(TusRoutesTest, TakesAnUploadInPiecesOverHttpWithoutLoggingItsCredentials) {
    TestService service;
    const auto issued = service.credentials().create("anna", "pw-secret", "a@example.org", "here");
    ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
    const std::string account = "Tus-Resumable: 1.0.0\r\nLumivista-Account: anna\r\n"
                                "Lumivista-Password: " +
                                base64("pw-secret") +
                                "\r\nLumivista-Terminal-Id: " + issued.terminalId + "\r\n";
    // Each request goes on its own connection, marked Connection: close, with a Content-Length
    // even when it is 0.
    const auto request = [&](const std::string& head, const std::string& body = {}) {
        return exchangeRaw(service.port(),
                           head + "Host: localhost\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    };

    // Over HTTP the collection is /files/, not the fixture's /base/files.
    const std::string options = request("OPTIONS /files/ HTTP/1.1\r\n");
    EXPECT_EQ(answerStatus(options), 204u) << options;
    EXPECT_EQ(headerIn(options, "Tus-Version"), "1.0.0");
    EXPECT_EQ(headerIn(options, "Tus-Resumable"), "1.0.0");

    const std::string content = jpegBytes(300'000, 'h');
    const std::string created = request(
        "POST /files/ HTTP/1.1\r\n" + account + "Upload-Length: " + std::to_string(content.size()) +
        "\r\nUpload-Metadata: filename " + base64("IMG_0001.jpg") + ",privacy " +
        base64("private") + ",sha256 " + base64(hexOf(ContentDigest::of(content))) + "\r\n");
    ASSERT_EQ(answerStatus(created), 201u) << created;
    const std::string location = headerIn(created, "Location");
    ASSERT_TRUE(location.starts_with("/files/")) << location;

    const auto piece = [&](std::uint64_t offset, std::string_view bytes,
                           const std::string& checksum = {}) {
        return request("PATCH " + location + " HTTP/1.1\r\n" + account +
                           "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                           std::to_string(offset) + "\r\n" + checksum,
                       std::string(bytes));
    };
    // 100000 of 300000 bytes, in a piece without a checksum, kept whole.
    const std::string first = piece(0, std::string_view(content).substr(0, 100'000));
    EXPECT_EQ(answerStatus(first), 204u) << first;
    // 10 bytes under a SHA-1 that does not match them (the header tests pair that value with
    // "abc"): 460, and HEAD shows the offset left at 100000.
    const std::string mismatch = piece(100'000, std::string_view(content).substr(100'000, 10),
                                       "Upload-Checksum: sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\r\n");
    EXPECT_TRUE(mismatch.starts_with("HTTP/1.1 460 ")) << mismatch;
    const std::string head = request("HEAD " + location + " HTTP/1.1\r\n" + account);
    EXPECT_EQ(answerStatus(head), 200u) << head;
    EXPECT_EQ(headerIn(head, "Upload-Offset"), "100000");
    // The remaining 200000 bytes complete the upload, stored as private, as the metadata asked.
    const std::string last = piece(100'000, std::string_view(content).substr(100'000));
    EXPECT_EQ(answerStatus(last), 204u) << last;

    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_FALSE(photos[0].isPublic);
    const auto file = service.gallery().photoFile(photos[0].id);
    ASSERT_TRUE(file);
    EXPECT_EQ(readAll(*file), content);

    // One log line is awaited for each of the six requests (OPTIONS, POST, three PATCH and HEAD);
    // none may carry the base64 password or the terminal id.
    ASSERT_TRUE(service.waitForLogLines(6));
    for (const std::string& line : service.logLines()) {
        EXPECT_EQ(line.find(base64("pw-secret")), std::string::npos) << line;
        EXPECT_EQ(line.find(issued.terminalId), std::string::npos) << line;
    }
}

// A client that sends its first piece right after the creation, without asking for the
// offset, as tus lets it, hears that an upload of bytes the account already holds is complete;
// the piece is read and dropped, and the connection serves the next request.
TEST(TusRoutesTest, AnswersAPieceSentAtOnceToBytesTheAccountHoldsAsComplete) {
    TestService service;
    const auto issued = service.credentials().create("anna", "pw-secret", "a@example.org", "here");
    ASSERT_EQ(issued.outcome, Credentials::Outcome::Done);
    const std::string account = "Tus-Resumable: 1.0.0\r\nLumivista-Account: anna\r\n"
                                "Lumivista-Password: " +
                                base64("pw-secret") +
                                "\r\nLumivista-Terminal-Id: " + issued.terminalId + "\r\n";
    const std::string content = jpegBytes(200'000, 'k');
    const std::string length = std::to_string(content.size());
    // The creation goes over one connection. The piece goes over a second, followed in the same
    // bytes by a request whose method is then, so both answers come back on that connection.
    const auto createAndSend = [&](const std::string& then) {
        const std::string created = exchangeRaw(
            service.port(), "POST /files/ HTTP/1.1\r\nHost: localhost\r\nConnection: "
                            "close\r\n" +
                                account + "Upload-Length: " + length +
                                "\r\nUpload-Metadata: filename " + base64("IMG_0002.jpg") +
                                ",privacy " + base64("public") + ",sha256 " +
                                base64(hexOf(ContentDigest::of(content))) + "\r\n\r\n");
        EXPECT_EQ(answerStatus(created), 201u) << created;
        const std::string location = headerIn(created, "Location");
        EXPECT_TRUE(location.starts_with("/files/")) << location;
        // The piece at 0, whole, and then on the same connection the offset.
        return exchangeRaw(service.port(),
                           "PATCH " + location + " HTTP/1.1\r\nHost: localhost\r\n" + account +
                               "Content-Type: application/offset+octet-stream\r\nUpload-Offset: "
                               "0\r\nContent-Length: " +
                               length + "\r\n\r\n" + content + then + location +
                               " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + account +
                               "\r\n");
    };
    // The first time the bytes arrive and are stored; the second time they are held already.
    for (const char* time : {"first", "second"}) {
        // The first answer is the PATCH's, with Upload-Offset at the full length whether the bytes
        // were stored or dropped.
        const std::string answers = createAndSend("HEAD ");
        EXPECT_EQ(answerStatus(answers), 204u) << time << "\n" << answers;
        EXPECT_EQ(headerIn(answers, "Upload-Offset"), length) << time << "\n" << answers;
        // Searching from 1 skips the first status line at 0 and lands on the second answer.
        const std::size_t next = answers.find("HTTP/1.1 ", 1);
        ASSERT_NE(next, std::string::npos) << time << "\n" << answers;
        const std::string after = answers.substr(next);
        // A finished upload is gone once stored; one of bytes held answers with its length.
        if (std::string_view(time) == "first") {
            // The first PATCH completed and stored the upload, so HEAD finds nothing.
            EXPECT_EQ(answerStatus(after), 404u) << after;
        } else {
            // The second creation was of bytes held, so its piece was dropped and HEAD reports it
            // complete.
            EXPECT_EQ(answerStatus(after), 200u) << after;
            EXPECT_EQ(headerIn(after, "Upload-Offset"), length) << after;
        }
    }
    // Two creations of the same bytes, one photo.
    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(readAll(*service.gallery().photoFile(photos[0].id)), content);
}

} // namespace
