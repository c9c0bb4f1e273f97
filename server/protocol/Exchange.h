#pragma once

#include "ByteStore.h"
#include "ContentDigest.h"
#include "Credentials.h"
#include "MultipartParser.h"
#include "RecordStore.h"
#include "RetryAfter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

struct ExchangeSettings {
    // The largest file taken; nothing for no fixed limit.
    std::optional<std::uint64_t> maximumUpload;
    // A file that would leave less than this free on the data folder's disk is refused.
    std::uint64_t freeSpaceReserve = std::uint64_t{1} << 30;
    // The bytes one account's resumable uploads may have announced but not sent yet, beyond
    // its first such upload; besides, an account announces at most half of what the others'
    // announcements leave free.
    std::uint64_t unsentPerAccount = std::uint64_t{16} << 30;
    // Makes a thumbnail file from a stored JPEG; may be empty. Its failure loses nothing but
    // the thumbnail.
    std::function<bool(const std::filesystem::path& photo, const std::filesystem::path& thumbnail)>
        makeThumbnail;
    // Seconds since the epoch; the system clock when empty.
    std::function<std::int64_t()> now;
};

// What a file's first bytes (12 are enough) say it is: the client's Content-Type cannot be
// trusted to.
GalleryPhoto::Kind kindOfContent(std::string_view start);

// Records a finished upload as the account's photo and puts its bytes in place: the same
// bytes already stored for the account are kept once (with the new privacy), and a new JPEG
// gets its thumbnail. The same for every way a file arrives.
RecordStore::Storing storeReceived(RecordStore& records, ByteStore& bytes,
                                   const ExchangeSettings& settings,
                                   const RecordStore::NewPhoto& photo, ByteStore::Upload& upload);

// What the service answers: text/plain key=value lines, each ending in CRLF.
struct ExchangeAnswer {
    unsigned httpStatus = 200;
    int statusCode = 1;
    std::string errorText;
    std::string terminalId;
    // What trying again can do, said after errorText: nothing where the picture itself is
    // refused ("retry=no"); where the trouble passes, wait this long first
    // ("retryAfter=SECONDS"). Neither line where the answer says nothing about it.
    bool retryNever = false;
    std::optional<std::chrono::seconds> retryAfter;

    std::string body() const;
};

// One exchange on POST {base path}/upload, fed part by part as the multipart body arrives. The
// first part's name chooses it: "create", "register" or "upload" (with its "pics" file part
// and, when the client could not send the file whole, a "skipinfo" part). An upload's
// account, password and terminal id are checked as soon as their part ends, before the file
// part: a file from a client that fails the check is read and dropped, never written. Once
// the body has ended, complete() does the slow work (password hashing, records, moving the
// file into place) and gives the answer. A file being received is removed when the exchange
// is dropped before it was kept.
class Exchange final : public MultipartParser::Handler {
public:
    enum class Kind { None, Create, Register, Upload, Unknown };

    Exchange(Credentials& credentials, RecordStore& records, ByteStore& bytes,
             const ExchangeSettings& settings);
    ~Exchange() override;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The whole body's length, when the request gave one: a body that cannot fit into the
    // free space is refused before a byte of it is written.
    void expectBody(std::uint64_t length);
    // The client's address, which new accounts are counted against.
    void fromAddress(std::string address) { clientAddress = std::move(address); }

    void onPartBegin(const MultipartParser::Part& part) override;
    void onPartData(std::string_view data) override;
    void onPartEnd() override;

    // The body has ended; parsedWhole says whether it ended with its closing delimiter.
    ExchangeAnswer complete(bool parsedWhole);

    Kind kind() const { return exchange; }
    // The file has been refused (too large, the disk too full): the answer no longer depends
    // on the rest of the body.
    bool fileRefused() const { return refusal.has_value(); }
    static const char* nameOf(Kind kind);
    // The account the request names, for the log; empty when none.
    const std::string& account() const { return accountName; }
    // The upload's file name as the client gave it, for the log, once its part has begun.
    std::optional<std::string> file() const {
        return fileSeen ? std::optional<std::string>(fileName) : std::nullopt;
    }
    // What complete() did with the upload's file: stored it as a new photo, found the same
    // bytes already stored for the account, or kept nothing.
    enum class Kept { Nothing, New, Same };
    Kept kept() const { return keptAs; }

    // The shortest password a new account takes, in characters.
    static constexpr std::size_t minimumPassword = 8;
    // The longest "create", "register" or "upload" part taken.
    static constexpr std::size_t maximumFieldsSize = 16 * 1024;

private:
    enum class Section { Ignored, Fields, File, Skip };

    ExchangeAnswer create();
    ExchangeAnswer signIn();
    ExchangeAnswer upload();
    // Checks the upload's account, password and terminal id once their part has ended.
    void checkUploader();
    void receiveFile(std::string_view data);
    void stopStoring(ExchangeAnswer why);
    std::int64_t now() const;

    Credentials& credentials;
    RecordStore& records;
    ByteStore& bytes;
    const ExchangeSettings& settings;

    Kind exchange = Kind::None;
    Section section = Section::Ignored;
    std::string fieldsText;
    bool fieldsOverlong = false;
    bool fieldsMalformed = false;
    std::map<std::string, std::string> fields;
    std::string accountName;
    std::string clientAddress;
    // The upload's credentials, checked when their part ended; nothing until then.
    std::optional<Credentials::Issued> uploader;

    // The "pics" part.
    bool fileSeen = false;
    bool secondFile = false;
    bool skipSeen = false;
    std::string fileName;
    std::string fileStart; // its first bytes, to tell a photo from a video
    std::uint64_t fileSize = 0;
    std::uint64_t checkedUpTo = 0;
    std::uint64_t expectedBody = 0;
    std::unique_ptr<ByteStore::Upload> incoming;
    // The SHA-256 of the bytes written to `incoming`, kept with the photo's record.
    ContentDigest digest;
    // Why the file stopped being stored: the answer.
    std::optional<ExchangeAnswer> refusal;
    bool storageFailed = false;
    Kept keptAs = Kept::Nothing;
};
