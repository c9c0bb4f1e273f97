#include "Exchange.h"

#include "AccountName.h"
#include "PercentDecoding.h"

#include <algorithm>
#include <chrono>
#include <sodium.h>

namespace {

const std::string unknownRequest = "Unknown request";
const std::string serviceTrouble =
    "The service could not complete the request. Please try again later.";
const std::string storageTrouble = "The service could not store the file. Please try again later.";
const std::string tooManyGuesses =
    "Too many wrong passwords were tried for this account. Please wait a few minutes and try "
    "again.";

// The key=value lines of a form part, split at the first "=": Base64 padding and account
// names may hold "=" too. A line's CR is the client's line end; the first key wins. A line
// without a key means a value held a line break (the client sends names unchanged): the
// fields cannot be trusted then, and `malformed` is set.
std::map<std::string, std::string> fieldsOf(std::string_view text, bool& malformed) {
    std::map<std::string, std::string> fields;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos && equals != 0)
            fields.emplace(line.substr(0, equals), line.substr(equals + 1));
        else if (!line.empty())
            malformed = true;
    }
    return fields;
}

// Counts the characters of valid UTF-8 without control characters; nothing otherwise.
std::optional<std::size_t> printableCharacters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xe0) == 0xc0) {
            length = 2;
            code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (at + length > text.size())
            return std::nullopt;
        for (std::size_t next = 1; next < length; ++next) {
            const auto trail = static_cast<unsigned char>(text[at + next]);
            if ((trail & 0xc0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (trail & 0x3f);
        }
        const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < shortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            return std::nullopt;
        if (code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029)
            return std::nullopt;
        at += length;
    }
    return count;
}

// Characters of the password as UTF-8; a password that is not UTF-8 counts its bytes.
std::size_t passwordCharacters(std::string_view password) {
    return static_cast<std::size_t>(std::count_if(password.begin(), password.end(), [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xc0) != 0x80;
    }));
}

// The client percent-encodes the bytes that a quoted header value cannot carry (control
// characters and the double quote, as browsers do); those are decoded. Every other "%" is the
// name's own and stays, as browsers leave it.
std::string decodedFileName(std::string_view sent) {
    std::string name;
    name.reserve(sent.size());
    for (std::size_t at = 0; at < sent.size(); ++at) {
        if (sent[at] == '%' && at + 2 < sent.size() && hexValue(sent[at + 1]) >= 0 &&
            hexValue(sent[at + 2]) >= 0) {
            const int byte = hexValue(sent[at + 1]) * 16 + hexValue(sent[at + 2]);
            if (byte < 0x20 || byte == 0x7f || byte == '"') {
                name.push_back(static_cast<char>(byte));
                at += 2;
                continue;
            }
        }
        name.push_back(sent[at]);
    }
    return name;
}

bool validEmail(std::string_view email) {
    const std::size_t at = email.find('@');
    return email.size() <= 254 && at != std::string_view::npos && at != 0 &&
           at + 1 < email.size() && printableCharacters(email) &&
           email.find(' ') == std::string_view::npos;
}

// The password as the bodies carry it: Base64 of its UTF-8 bytes.
std::optional<std::string> decodePassword(std::string_view base64) {
    std::string decoded(base64.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          base64.data(), base64.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    decoded.resize(length);
    return decoded;
}

ExchangeAnswer answer(unsigned httpStatus, int statusCode, std::string errorText = {},
                      std::string terminalId = {}) {
    ExchangeAnswer made;
    made.httpStatus = httpStatus;
    made.statusCode = statusCode;
    made.errorText = std::move(errorText);
    made.terminalId = std::move(terminalId);
    return made;
}

ExchangeAnswer refused(std::string errorText) {
    return answer(200, 1, std::move(errorText));
}

// The picture itself is refused: the same file would be refused again.
ExchangeAnswer refusedForGood(std::string errorText) {
    ExchangeAnswer made = refused(std::move(errorText));
    made.retryNever = true;
    return made;
}

// Refused for a trouble that passes: the client may try again after a while.
ExchangeAnswer refusedForNow(std::string errorText, PassingTrouble trouble) {
    ExchangeAnswer made = refused(std::move(errorText));
    made.retryAfter = retryAfter(trouble);
    return made;
}

std::string bytesText(std::uint64_t bytes) {
    return std::to_string(bytes) + " bytes";
}

} // namespace

// By content: the client's Content-Type names a JPG file "video/JPG".
GalleryPhoto::Kind kindOfContent(std::string_view start) {
    if (start.starts_with("\xff\xd8\xff"))
        return GalleryPhoto::Kind::Jpeg;
    if (start.size() >= 12 && start.substr(4, 4) == "ftyp")
        return start.substr(8, 3) == "3gp" || start.substr(8, 3) == "3g2"
                   ? GalleryPhoto::Kind::ThreeGp
                   : GalleryPhoto::Kind::Mp4;
    if (start.size() >= 12 && start.starts_with("RIFF") && start.substr(8, 4) == "AVI ")
        return GalleryPhoto::Kind::Avi;
    return GalleryPhoto::Kind::Other;
}

RecordStore::Storing storeReceived(RecordStore& records, ByteStore& bytes,
                                   const ExchangeSettings& settings,
                                   const RecordStore::NewPhoto& photo, ByteStore::Upload& upload) {
    // The same picture is stored once per account. Its bytes are compared with the account's
    // photos of the same size, at the end, rather than trusting the digest alone; but where
    // the store compares digests (its bytes are elsewhere), a photo already stored is found by
    // its digest before its bytes are sent again.
    if (bytes.comparesDigests() && !photo.sha256.empty()) {
        std::int64_t same = 0;
        switch (records.samePhotoAgain(photo.account, photo.sha256, photo.isPublic, same)) {
        case RecordStore::Lookup::Found:
            return {RecordStore::Storing::Outcome::Duplicate, same};
        case RecordStore::Lookup::Failed:
            return {};
        case RecordStore::Lookup::Missing:
            break;
        }
    }
    // The bytes first, the record second: a failure between the two leaves bytes that no
    // record names, never a record without its bytes.
    if (!bytes.send(upload))
        return {};
    RecordStore::NewPhoto named = photo;
    named.objectKey = upload.objectKey();
    const RecordStore::Storing stored = records.storePhoto(
        named, [&](std::int64_t id) { return bytes.sameBytes(upload, id, photo.sha256); },
        [&](std::int64_t id) { return bytes.keep(upload, id); });
    if (stored.outcome == RecordStore::Storing::Outcome::Stored &&
        photo.kind == GalleryPhoto::Kind::Jpeg && settings.makeThumbnail) {
        // Made of the photo's file, or of the upload's where the photo is kept elsewhere.
        auto file = bytes.photoFile(stored.id);
        if (!file)
            file = bytes.uploadFile(upload);
        if (file && settings.makeThumbnail(*file, bytes.thumbnailPath(stored.id)))
            bytes.keepThumbnail(stored.id);
    }
    return stored;
}

std::string ExchangeAnswer::body() const {
    std::string text = "statusCode=" + std::to_string(statusCode) + "\r\n";
    // The values end at the line's end: a line break inside one would start a new key.
    const auto line = [&text](std::string_view key, std::string_view value) {
        if (value.empty())
            return;
        text.append(key).append("=");
        for (const char character : value)
            text.push_back(character == '\r' || character == '\n' ? ' ' : character);
        text.append("\r\n");
    };
    line("errorText", errorText);
    if (retryNever)
        line("retry", "no");
    else if (retryAfter)
        line("retryAfter", std::to_string(retryAfter->count()));
    line("terminalId", terminalId);
    return text;
}

Exchange::Exchange(Credentials& credentials, RecordStore& records, ByteStore& bytes,
                   const ExchangeSettings& settings)
    : credentials(credentials), records(records), bytes(bytes), settings(settings) {}

Exchange::~Exchange() = default;

const char* Exchange::nameOf(Kind kind) {
    switch (kind) {
    case Kind::None:
        return "none";
    case Kind::Create:
        return "create";
    case Kind::Register:
        return "register";
    case Kind::Upload:
        return "upload";
    case Kind::Unknown:
        break;
    }
    return "unknown";
}

void Exchange::expectBody(std::uint64_t length) {
    expectedBody = length;
}

void Exchange::onPartBegin(const MultipartParser::Part& part) {
    section = Section::Ignored;
    if (exchange == Kind::None) {
        exchange = part.name == "create"     ? Kind::Create
                   : part.name == "register" ? Kind::Register
                   : part.name == "upload"   ? Kind::Upload
                                             : Kind::Unknown;
        if (exchange != Kind::Unknown)
            section = Section::Fields;
        return;
    }
    if (exchange != Kind::Upload)
        return;
    if (part.name == "skipinfo") {
        skipSeen = true;
        section = Section::Skip;
    } else if (part.name == "pics") {
        if (fileSeen) {
            secondFile = true;
            return;
        }
        fileSeen = true;
        fileName = decodedFileName(part.fileName.value_or(""));
        // Only after the account, password and terminal id have passed are its bytes stored.
        if (uploader && uploader->outcome == Credentials::Outcome::Done)
            section = Section::File;
    }
}

void Exchange::onPartData(std::string_view data) {
    switch (section) {
    case Section::Fields:
        if (fieldsText.size() + data.size() > maximumFieldsSize)
            fieldsOverlong = true;
        else
            fieldsText.append(data);
        break;
    case Section::File:
        receiveFile(data);
        break;
    case Section::Skip:
    case Section::Ignored:
        break;
    }
}

void Exchange::onPartEnd() {
    if (section == Section::Fields) {
        fields = fieldsOf(fieldsText, fieldsMalformed);
        fieldsText.clear();
        if (const auto found = fields.find("account"); found != fields.end())
            accountName = found->second;
        if (exchange == Kind::Upload)
            checkUploader();
    }
    section = Section::Ignored;
}

void Exchange::checkUploader() {
    const std::string& terminalId = fields["TerminalId"];
    if (fieldsOverlong || fieldsMalformed || accountName.empty() || terminalId.empty() ||
        fields["password"].empty()) {
        uploader = Credentials::Issued{Credentials::Outcome::Mismatch, {}, 0};
        return;
    }
    // A password that is not even Base64 cannot be the account's: a definite mismatch.
    const auto password = decodePassword(fields["password"]);
    uploader = password ? credentials.check(accountName, *password, terminalId)
                        : Credentials::Issued{Credentials::Outcome::Mismatch, {}, 0};
}

void Exchange::receiveFile(std::string_view data) {
    if (fileStart.size() < 12)
        fileStart.append(data.substr(0, 12 - fileStart.size()));
    fileSize += data.size();
    if (refusal || storageFailed)
        return;
    if (settings.maximumUpload && fileSize > *settings.maximumUpload) {
        stopStoring(refusedForGood("The file is larger than the service's limit of " +
                                   bytesText(*settings.maximumUpload) + "."));
        return;
    }
    // The file starts by setting aside the whole body, when its length is known, so that
    // uploads under way together cannot each count the same free space as theirs. Past what
    // was set aside (a chunked body), every few MiB more are; and every few MiB the free
    // space is looked at again, since other writers share the disk.
    constexpr std::uint64_t checkEvery = 4 << 20;
    bool fits = true;
    if (!incoming) {
        incoming = bytes.beginUpload();
        if (!incoming) {
            storageFailed = true;
            return;
        }
        fits = incoming->reserve(std::max<std::uint64_t>(expectedBody, data.size()),
                                 settings.freeSpaceReserve);
        checkedUpTo = fileSize + checkEvery;
    } else if (fileSize >= checkedUpTo) {
        if (fileSize > expectedBody)
            fits = incoming->reserve(checkEvery, settings.freeSpaceReserve);
        else if (const auto free = bytes.freeSpace())
            fits = *free >= settings.freeSpaceReserve;
        checkedUpTo = fileSize + checkEvery;
    }
    if (!fits) {
        stopStoring(refusedForNow("The service's disk is too full for this file: it keeps " +
                                      bytesText(settings.freeSpaceReserve) + " free.",
                                  PassingTrouble::DiskFull));
        return;
    }
    if (!incoming->write(data)) {
        storageFailed = true;
        incoming.reset();
        return;
    }
    digest.add(data);
}

void Exchange::stopStoring(ExchangeAnswer why) {
    refusal = std::move(why);
    incoming.reset();
}

std::int64_t Exchange::now() const {
    if (settings.now)
        return settings.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ExchangeAnswer Exchange::complete(bool parsedWhole) {
    if (!parsedWhole) {
        incoming.reset();
        return answer(400, 1, unknownRequest);
    }
    if (fieldsOverlong)
        return refused(unknownRequest);
    if (fieldsMalformed)
        return refused("Each value must fit on one line: the account name and e-mail address "
                       "cannot hold line breaks.");
    switch (exchange) {
    case Kind::Create:
        return create();
    case Kind::Register:
        return signIn();
    case Kind::Upload:
        return upload();
    case Kind::None:
    case Kind::Unknown:
        break;
    }
    return refused(unknownRequest);
}

ExchangeAnswer Exchange::create() {
    const std::string& email = fields["email"];
    if (auto why = refusalOfNewName(accountName))
        return refused(std::move(*why));
    const auto password = decodePassword(fields["password"]);
    if (!password || password->empty())
        return refused("Please choose a password.");
    if (passwordCharacters(*password) < minimumPassword)
        return refused("The password must be at least " + std::to_string(minimumPassword) +
                       " characters long.");
    if (!validEmail(email))
        return refused("Please give a valid e-mail address.");
    const Credentials::Issued issued =
        credentials.create(accountName, *password, email, clientAddress);
    switch (issued.outcome) {
    case Credentials::Outcome::Done:
        return answer(200, 0, {}, issued.terminalId);
    case Credentials::Outcome::NameTaken:
        return refused("The account name " + accountName +
                       " is already taken. Please choose another.");
    case Credentials::Outcome::LookAlike:
        return refused("The account name " + accountName +
                       " looks too much like an existing one. Please choose another.");
    case Credentials::Outcome::Throttled:
        return refusedForNow("Too many accounts were created from this address. Please try "
                             "again later.",
                             PassingTrouble::TooManyAccounts);
    case Credentials::Outcome::Mismatch:
    case Credentials::Outcome::Failed:
        break;
    }
    return refusedForNow(serviceTrouble, PassingTrouble::ServiceTrouble);
}

ExchangeAnswer Exchange::signIn() {
    const auto password = decodePassword(fields["password"]);
    if (accountName.empty() || !password || password->empty())
        return refused("Please give the account name and password.");
    const Credentials::Issued issued = credentials.signIn(accountName, *password);
    switch (issued.outcome) {
    case Credentials::Outcome::Done:
        return answer(200, 0, {}, issued.terminalId);
    case Credentials::Outcome::Mismatch:
        return refused("The account name or password is wrong.");
    case Credentials::Outcome::Throttled:
        return refusedForNow(tooManyGuesses, PassingTrouble::TooManyGuesses);
    case Credentials::Outcome::NameTaken:
    case Credentials::Outcome::LookAlike:
    case Credentials::Outcome::Failed:
        break;
    }
    return refusedForNow(serviceTrouble, PassingTrouble::ServiceTrouble);
}

ExchangeAnswer Exchange::upload() {
    const bool isPublic = fields["filePrivacy"] == "public";
    if (accountName.empty() || fields["TerminalId"].empty() || fields["password"].empty())
        return refused("The request lacks the account name, password or terminal id.");
    if (!uploader)
        checkUploader();
    const Credentials::Issued checked = *uploader;
    switch (checked.outcome) {
    case Credentials::Outcome::Done:
        break;
    case Credentials::Outcome::Mismatch:
        incoming.reset();
        return answer(200, 2,
                      "The account name, password or terminal id is not valid. Please sign in "
                      "again.");
    case Credentials::Outcome::Throttled:
        // Not status 2: the password may well be right, and 2 would make the device forget it.
        incoming.reset();
        return refusedForNow(tooManyGuesses, PassingTrouble::TooManyGuesses);
    case Credentials::Outcome::NameTaken:
    case Credentials::Outcome::LookAlike:
    case Credentials::Outcome::Failed:
        incoming.reset();
        return refusedForNow(serviceTrouble, PassingTrouble::ServiceTrouble);
    }

    // The client could not send the file whole: it drops it, and so does the service.
    if (skipSeen) {
        incoming.reset();
        return answer(200, 0);
    }
    if (secondFile)
        return refused(unknownRequest);
    if (!fileSeen)
        return refused("The request holds no file.");
    if (refusal)
        return *refusal;
    if (storageFailed)
        return refusedForNow(storageTrouble, PassingTrouble::StorageTrouble);
    // A file of no bytes has nothing to show: taken, and not stored.
    if (fileSize == 0)
        return answer(200, 0);
    if (!incoming->finish()) {
        incoming.reset();
        return refusedForNow(storageTrouble, PassingTrouble::StorageTrouble);
    }

    RecordStore::NewPhoto photo;
    photo.account = checked.account;
    photo.fileName = fileName;
    photo.isPublic = isPublic;
    photo.kind = kindOfContent(fileStart);
    photo.mimeType = std::string(mimeTypeOf(photo.kind));
    photo.size = fileSize;
    photo.uploadedAt = now();
    photo.sha256 = digest.finish();
    const RecordStore::Storing stored = storeReceived(records, bytes, settings, photo, *incoming);
    incoming.reset();
    switch (stored.outcome) {
    case RecordStore::Storing::Outcome::Stored:
        keptAs = Kept::New;
        return answer(200, 0);
    case RecordStore::Storing::Outcome::Duplicate:
        keptAs = Kept::Same;
        return answer(200, 0);
    case RecordStore::Storing::Outcome::Failed:
        break;
    }
    return refusedForNow(storageTrouble, PassingTrouble::StorageTrouble);
}
