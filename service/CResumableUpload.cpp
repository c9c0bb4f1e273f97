#include "CResumableUpload.h"

#include "AccountWipe.h"
#include "Crc32c.h"
#include "FileDescriptor.h"
#include "Multipart.h"
#include "ResourceStrings.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::string_view tusVersion = "1.0.0";
// The body goes out in slices of this size, each one a progress report.
constexpr std::size_t sliceSize = std::size_t{1} << 20;
// Answers of 409 (another offset than the one sent) in a row before the try gives up.
constexpr int conflictLimit = 2;
// The longest error sentence of the service's that is shown.
constexpr std::size_t longestText = 500;

// The raw digest of `size` bytes with "crc32c", "sha256" or "sha1"; empty when it cannot be
// made.
std::string DigestOf(const std::string& algorithm, const std::byte* data, std::size_t size) {
    if (algorithm == "crc32c") {
        Crc32c checksum;
        checksum.add(std::string_view(reinterpret_cast<const char*>(data), size));
        return checksum.bytes();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    const EVP_MD* kind = algorithm == "sha1" ? EVP_sha1() : EVP_sha256();
    if (EVP_Digest(data, size, digest, &digestSize, kind, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), digestSize);
}

// On Linux only "/" separates folders: a backslash is part of the name.
std::string FileNameOf(const std::string& path) {
    const std::size_t separator = path.rfind('/');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// Every byte but the unreserved ones of RFC 3986 as %XX.
std::string PercentEncode(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char character : text) {
        const auto code = static_cast<unsigned char>(character);
        if (std::isalnum(code) || character == '-' || character == '.' || character == '_' ||
            character == '~') {
            encoded += character;
        } else {
            encoded += '%';
            encoded += digits[code >> 4];
            encoded += digits[code & 0x0f];
        }
    }
    return encoded;
}

// Upload-Offset, Upload-Length, Tus-Max-Size: decimal digits only, within 63 bits.
std::optional<std::uint64_t> SizeOf(const std::optional<std::string>& value) {
    if (!value || value->empty() || value->size() > 19)
        return std::nullopt;
    std::uint64_t size = 0;
    for (const char digit : *value) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (size > std::uint64_t{0x7fffffffffffffff})
        return std::nullopt;
    return size;
}

// The names of a comma-separated list, trimmed.
bool Lists(const std::optional<std::string>& list, std::string_view name) {
    if (!list)
        return false;
    std::string_view rest = *list;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item == name)
            return true;
    }
    return false;
}

std::string Hex(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += digits[bytes[index] >> 4];
        text += digits[bytes[index] & 0x0f];
    }
    return text;
}

ssize_t ReadAt(int descriptor, std::byte* place, std::size_t count, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(descriptor, place + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The program's own sentence for a refusal the service explained in no words of its own.
std::u16string RefusalText(unsigned status) {
    switch (status) {
    case 400:
        return LoadResString(IDS_TUS_BAD_REQUEST);
    case 401:
    case 403:
        return LoadResString(IDS_TUS_ACCOUNT_REFUSED);
    case 404:
    case 410:
        return LoadResString(IDS_TUS_UPLOAD_GONE);
    case 409:
        return LoadResString(IDS_TUS_OTHER_PART);
    case 412:
        return LoadResString(IDS_TUS_VERSION);
    case 413:
        return LoadResString(IDS_TUS_TOO_LARGE);
    case 415:
        return LoadResString(IDS_TUS_CONTENT_TYPE);
    case 422:
        return LoadResString(IDS_TUS_SHA256);
    case 429:
        return LoadResString(IDS_TUS_TOO_MANY);
    case 460:
        return LoadResString(IDS_TUS_CHECKSUM);
    case 507:
        return LoadResString(IDS_TUS_DISK_FULL);
    default:
        return FormatResString(IDS_TUS_REFUSED_STATUS, {Utf8ToWide(std::to_string(status))});
    }
}

} // namespace

struct CResumableUpload::Answer {
    std::uint32_t error = 0;
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key == name)
                return value;
        }
        return std::nullopt;
    }
};

CResumableUpload::CResumableUpload(std::u16string host, int port, std::u16string_view basePath,
                                   RequestOptions options)
    : options(std::move(options)) {
    service.secure = this->options.connection.tls.enabled;
    service.host = WideToUtf8(host);
    service.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
    collection = WideToUtf8(basePath) + "/files/";
    service.path = collection;
}

std::unique_ptr<CResumableUpload> CResumableUpload::ForUrl(std::string_view serviceUrl,
                                                           RequestOptions options) {
    auto url = ParseUploadUrl(serviceUrl);
    if (!url || url->path.find('?') != std::string::npos)
        return nullptr;
    std::string basePath = url->path;
    while (!basePath.empty() && basePath.back() == '/')
        basePath.pop_back();
    options.connection.tls.enabled = url->secure;
    return std::make_unique<CResumableUpload>(Utf8ToWide(url->host), url->port,
                                              Utf8ToWide(basePath), std::move(options));
}

CResumableUpload::~CResumableUpload() {
    Cancel();
}

bool CResumableUpload::SetCredentials(std::string account, std::string password,
                                      std::string terminalId) {
    if (running)
        return false;
    this->account = std::move(account);
    this->password = std::move(password);
    this->terminalId = std::move(terminalId);
    return true;
}

bool CResumableUpload::SetPrivacy(bool isPublic) {
    if (running)
        return false;
    privacy = isPublic;
    return true;
}

bool CResumableUpload::SetFile(std::string path, Offer offer) {
    if (running)
        return false;
    this->path = std::move(path);
    this->offer = std::move(offer);
    return true;
}

bool CResumableUpload::SetResume(std::string url) {
    if (running)
        return false;
    resumeUrl = std::move(url);
    return true;
}

bool CResumableUpload::Start(CResumableUploadListener* listener) {
    if (!listener || account.empty() || password.empty() || terminalId.empty() || path.empty() ||
        !offer.offered || running || thread.joinable())
        return false;
    cancelled = false;
    result = 0;
    httpStatus = 0;
    certificate = {};
    this->listener = listener;
    running = true;
    try {
        thread = std::thread(&CResumableUpload::Run, this);
    } catch (const std::system_error&) {
        running = false;
        this->listener = nullptr;
        return false;
    }
    return true;
}

void CResumableUpload::Cancel() {
    cancelled = true;
    {
        std::lock_guard guard(lock);
        if (current)
            current->cancel();
    }
    if (thread.joinable())
        thread.join();
    running = false;
    listener = nullptr;
}

template <class Call> void CResumableUpload::Tell(Call call) {
    if (listener && !cancelled)
        call(*listener);
}

std::vector<std::string> CResumableUpload::AccountHeaders() const {
    return {"Lumivista-Account: " + PercentEncode(account),
            "Lumivista-Password: " + Base64Password(password),
            "Lumivista-Terminal-Id: " + terminalId};
}

CResumableUpload::Answer CResumableUpload::Send(http::Method method, const std::string& target,
                                                const std::vector<std::string>& extra,
                                                FilePart part,
                                                const std::function<void(std::size_t)>& onSent) {
    return Send(method, target, extra, {}, onSent, &part);
}

CResumableUpload::Answer CResumableUpload::Send(http::Method method, const std::string& target,
                                                const std::vector<std::string>& extra,
                                                std::span<const std::byte> body,
                                                const std::function<void(std::size_t)>& onSent,
                                                const FilePart* part) {
    Answer answer;
    httpStatus = 0;
    // The connection of the exchange just before goes on, when the service keeps it open;
    // one left for longer may be closed by the service at any moment.
    const auto now = std::chrono::steady_clock::now();
    const bool reused = current && now - lastAnswer < reuseWindow && current->reuse();
    auto connection = reused ? nullptr : std::make_unique<http::HttpConnection>(options.connection);
    {
        // The connection before is closed outside the lock, once Cancel can no longer reach it.
        std::lock_guard guard(lock);
        if (cancelled) {
            answer.error = result = http::ErrorCancelled;
            return answer;
        }
        if (!reused)
            std::swap(current, connection);
    }
    connection.reset();
    http::HttpConnection& request = *current;

    if (service.port == 0) {
        answer.error = result = http::ErrorCannotConnect;
        return answer;
    }
    if (!reused) {
        answer.error = request.connect(service.host, service.port);
        certificate = request.certificate();
    }
    if (answer.error == 0) {
        request.openRequest(target, method);
        request.addHeader("Tus-Resumable: " + std::string(tusVersion));
        for (std::string& line : AccountHeaders())
            request.addHeader(std::move(line));
        for (const std::string& line : extra)
            request.addHeader(line);
        const std::size_t bodySize = part != nullptr ? part->size : body.size();
        if (bodySize == 0) {
            answer.error = request.sendRequest(std::string_view());
        } else {
            answer.error = request.beginRequest("Content-Length: " + std::to_string(bodySize));
            if (answer.error == 0 && part != nullptr)
                answer.error = request.writeFile(part->descriptor, part->offset, part->size,
                                                 [&](std::uint64_t sent) {
                                                     if (onSent)
                                                         onSent(static_cast<std::size_t>(sent));
                                                 });
            for (std::size_t sent = 0; answer.error == 0 && sent < body.size();) {
                const std::size_t slice = std::min(sliceSize, body.size() - sent);
                answer.error = request.writeInPlace(body.subspan(sent, slice));
                if (answer.error == 0)
                    answer.error = request.flushInPlace();
                sent += slice;
                if (answer.error == 0 && onSent)
                    onSent(sent);
            }
            if (answer.error == 0)
                answer.error = request.endRequest();
            // The service may refuse a piece before it has all of it, answer and close.
            if (answer.error != 0 && !cancelled && request.readEarlyAnswer() == 0)
                answer.error = 0;
        }
    }
    if (cancelled)
        answer.error = http::ErrorCancelled;
    result = answer.error;
    if (answer.error != 0)
        return answer;
    answer.status = httpStatus = request.statusCode();
    for (const std::string_view name :
         {"Tus-Resumable", "Tus-Version", "Tus-Extension", "Tus-Max-Size", "Tus-Checksum-Algorithm",
          "Upload-Offset", "Upload-Length", "Location", "Content-Type", "Retry-After"}) {
        if (auto value = request.header(name))
            answer.headers.emplace_back(std::string(name), std::move(*value));
    }
    // A refusal's sentence; whatever else an answer holds is of no use here.
    if (answer.status >= 400 && method != http::Method::Head) {
        std::string text;
        if (request.readBody(text) == 0)
            answer.body = std::move(text);
    }
    lastAnswer = std::chrono::steady_clock::now();
    return answer;
}

CResumableUpload::Offer CResumableUpload::Probe() {
    Offer found;
    if (running)
        return found;
    cancelled = false;
    const Answer answer = Send(http::Method::Options, collection, {});
    if (answer.error != 0 || (answer.status != 200 && answer.status != 204))
        return found;
    // Without its creation extension, a service offers no way to begin an upload.
    if (answer.header("Tus-Resumable") != tusVersion ||
        (answer.header("Tus-Version") && !Lists(answer.header("Tus-Version"), tusVersion)) ||
        !Lists(answer.header("Tus-Extension"), "creation"))
        return found;
    found.offered = true;
    if (Lists(answer.header("Tus-Extension"), "checksum")) {
        // A piece's checksum finds what the link got wrong; the whole file's SHA-256 is
        // checked once complete. So the cheapest one offered that finds it is enough.
        const auto algorithms = answer.header("Tus-Checksum-Algorithm");
        if (Lists(algorithms, "crc32c"))
            found.checksumAlgorithm = "crc32c";
        else if (Lists(algorithms, "sha256"))
            found.checksumAlgorithm = "sha256";
        else if (Lists(algorithms, "sha1"))
            found.checksumAlgorithm = "sha1";
    }
    found.termination = Lists(answer.header("Tus-Extension"), "termination");
    // No file fits a limit of 0: that is a limit not set, as some servers write it.
    found.maximumSize = SizeOf(answer.header("Tus-Max-Size"));
    if (found.maximumSize == 0u)
        found.maximumSize.reset();
    return found;
}

bool CResumableUpload::Terminate(const std::string& url) {
    if (running || !offer.termination)
        return false;
    const auto upload = ParseUploadUrl(url);
    if (!upload || !upload->sameOrigin(service))
        return false;
    cancelled = false;
    const Answer answer = Send(http::Method::Delete, upload->path, {});
    return answer.error == 0 && (answer.status == 204 || answer.status == 200 ||
                                 answer.status == 404 || answer.status == 410);
}

bool CResumableUpload::IsPublic() const {
    if (privacy)
        return *privacy;
    // Read now, not at Start: the user may have changed it while the picture waited.
    const auto hive = options.hive.empty() ? SettingsStore::defaultHivePath() : options.hive;
    return SettingsStore(hive).getPrivacy() != Private;
}

void CResumableUpload::Run() {
    const FileDescriptor opened = openRegularFile(path);
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0) {
        NotSent(errno != 0 ? Utf8ToWide(std::strerror(errno))
                           : LoadResString(IDS_NOT_A_REGULAR_FILE));
        return;
    }
    file = opened.get();
    fileName = FileNameOf(path);
    refusedForGood = false;
    pieceRefused = false;
    retryAfter.reset();
    sha256Hex.clear();
    pieceChecksums.clear();
    uploadPath.clear();
    const auto length = static_cast<std::uint64_t>(status.st_size);
    if (offer.maximumSize && length > *offer.maximumSize) {
        refusedForGood = true;
        Finish(413, FormatResString(IDS_TUS_OVER_LIMIT,
                                    {Utf8ToWide(std::to_string(*offer.maximumSize))}));
        return;
    }
    piece.reset(new (std::nothrow) std::byte[pieceSize]);
    // Without room for a second piece, each piece is read when it is due.
    ahead.reset(length > pieceSize ? new (std::nothrow) std::byte[pieceSize] : nullptr);
    if (!piece) {
        result = http::ErrorConnectionAborted;
        Finish(-1, {});
        return;
    }

    // An address that is not the service's (its address changed since, or the value was
    // tampered with) never gets the account: that upload is given up.
    if (!resumeUrl.empty()) {
        const auto kept = ParseUploadUrl(resumeUrl);
        if (kept && kept->sameOrigin(service))
            uploadPath = kept->path;
        else
            Tell([](CResumableUploadListener& told) { told.OnUploadGone(); });
    }

    bool created = false;
    std::uint64_t offset = 0;
    for (;;) {
        Step step = Step::Done;
        if (uploadPath.empty()) {
            step = Create(length, offset);
            created = true;
        } else {
            step = FindOffset(length, offset);
        }
        if (step == Step::Done)
            step = SendPieces(length, offset);
        if (step == Step::Done) {
            ReportProgress(length, length);
            Finish(0, {});
            break;
        }
        if (step == Step::Failed)
            break;
        if (step == Step::StartAgain) {
            uploadPath.clear();
            Tell([](CResumableUploadListener& told) { told.OnUploadGone(); });
            continue;
        }
        // Gone: once per try a new upload takes its place; an upload made in this very try
        // that is gone already will not fare better the next time.
        if (created) {
            Finish(static_cast<std::int32_t>(httpStatus), RefusalText(httpStatus));
            break;
        }
        uploadPath.clear();
        Tell([](CResumableUploadListener& told) { told.OnUploadGone(); });
    }
    piece.reset();
    ahead.reset();
    file = -1;
}

bool CResumableUpload::ReadSha256(std::uint64_t length) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        result = http::ErrorConnectionAborted;
        Finish(-1, {});
        return false;
    }
    pieceChecksums.clear();
    const std::string& algorithm = offer.checksumAlgorithm;
    const auto sizeAt = [&](std::uint64_t at) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, length - at));
    };
    bool whole =
        length == 0 || ReadAt(file, piece.get(), sizeAt(0), 0) == static_cast<ssize_t>(sizeAt(0));
    std::uint64_t done = 0;
    while (whole && done < length && !cancelled) {
        const std::size_t size = sizeAt(done);
        const std::uint64_t next = done + size;
        const std::size_t nextSize = next < length ? sizeAt(next) : 0;
        // While the digest takes in this piece, a second thread makes the piece's own checksum
        // (so that the pieces go out later without waiting for one) and reads the next piece.
        // Done here, one after the other, when no thread or no second buffer can be had.
        std::string checksum;
        bool nextRead = nextSize == 0;
        const auto beside = [&] {
            if (!algorithm.empty())
                checksum = DigestOf(algorithm, piece.get(), size);
            if (ahead && nextSize > 0)
                nextRead =
                    ReadAt(file, ahead.get(), nextSize, next) == static_cast<ssize_t>(nextSize);
        };
        std::thread helper;
        try {
            helper = std::thread(beside);
        } catch (const std::system_error&) {
            beside();
        }
        EVP_DigestUpdate(context, piece.get(), size);
        if (helper.joinable())
            helper.join();
        if (!algorithm.empty())
            pieceChecksums.push_back(std::move(checksum));
        if (ahead)
            std::swap(piece, ahead);
        else if (nextSize > 0)
            nextRead = ReadAt(file, piece.get(), nextSize, next) == static_cast<ssize_t>(nextSize);
        whole = nextRead;
        done = next;
        // A large video takes a while to read through before anything is sent: the owner
        // tells the user how far it is.
        const auto percent = static_cast<std::int32_t>(done * 100 / length);
        Tell([&](CResumableUploadListener& told) { told.OnPreparing(fileName, percent); });
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool finished = EVP_DigestFinal_ex(context, digest, &size) == 1;
    EVP_MD_CTX_free(context);
    if (cancelled)
        return false;
    if (!whole) {
        NotSent(LoadResString(IDS_FILE_CHANGED));
        return false;
    }
    if (!finished) {
        result = http::ErrorConnectionAborted;
        Finish(-1, {});
        return false;
    }
    sha256Hex = Hex(digest, size);
    return true;
}

CResumableUpload::Step CResumableUpload::Create(std::uint64_t length, std::uint64_t& offset) {
    if (sha256Hex.empty() && !ReadSha256(length))
        return Step::Failed;
    const std::string metadata = "filename " + Base64Password(EncodeFileName(fileName)) +
                                 ",privacy " + Base64Password(IsPublic() ? "public" : "private") +
                                 ",sha256 " + Base64Password(sha256Hex);
    const Answer answer =
        Send(http::Method::Post, collection,
             {"Upload-Length: " + std::to_string(length), "Upload-Metadata: " + metadata});
    if (answer.error != 0) {
        Finish(-1, {});
        return Step::Failed;
    }
    if (answer.status != 201) {
        FinishRefused(answer, TusStep::Creation);
        return Step::Failed;
    }
    const auto location = answer.header("Location");
    const auto resolved = location ? ResolveLocation(service, *location) : std::nullopt;
    if (!resolved) {
        FinishInvalid(LoadResString(IDS_TUS_NO_ADDRESS));
        return Step::Failed;
    }
    if (!resolved->sameOrigin(service)) {
        FinishInvalid(LoadResString(IDS_TUS_OTHER_HOST));
        return Step::Failed;
    }
    uploadPath = resolved->path;
    const std::string url = resolved->text();
    Tell([&](CResumableUploadListener& told) { told.OnUploadCreated(url); });
    // Given at the creation only when the service already holds the bytes.
    offset = 0;
    if (const auto held = answer.header("Upload-Offset")) {
        const auto value = SizeOf(held);
        if (!value || *value > length) {
            FinishInvalid(LoadResString(IDS_TUS_OFFSET_BEYOND));
            return Step::Failed;
        }
        offset = *value;
    }
    return Step::Done;
}

CResumableUpload::Step CResumableUpload::FindOffset(std::uint64_t length, std::uint64_t& offset) {
    const Answer answer = Send(http::Method::Head, uploadPath, {});
    if (answer.error != 0) {
        Finish(-1, {});
        return Step::Failed;
    }
    // Another account's upload is not found either; a refused account is told at the
    // creation that follows.
    if (answer.status == 404 || answer.status == 410 || answer.status == 403)
        return Step::Gone;
    if (answer.status != 200 && answer.status != 204) {
        FinishRefused(answer, TusStep::Offset);
        return Step::Failed;
    }
    // An upload of another length was made for what the file was before it changed.
    if (const auto held = SizeOf(answer.header("Upload-Length")); held && *held != length)
        return Step::Gone;
    const auto value = SizeOf(answer.header("Upload-Offset"));
    if (!value || *value > length) {
        FinishInvalid(LoadResString(IDS_TUS_NO_OFFSET));
        return Step::Failed;
    }
    offset = *value;
    return Step::Done;
}

std::string CResumableUpload::KnownChecksum(std::uint64_t offset) const {
    if (offer.checksumAlgorithm.empty() || offset % pieceSize != 0)
        return {};
    const std::uint64_t index = offset / pieceSize;
    return index < pieceChecksums.size() ? pieceChecksums[index] : std::string();
}

CResumableUpload::Step CResumableUpload::SendPieces(std::uint64_t length, std::uint64_t& offset) {
    // What the service has confirmed in this try: it never goes back from there.
    std::uint64_t confirmed = offset;
    // The bytes in `ahead`, when it holds the piece read ahead.
    std::uint64_t aheadOffset = 0;
    std::size_t aheadSize = 0;
    int conflicts = 0;
    ReportProgress(offset, length);
    while (offset < length) {
        struct stat status {};
        if (::fstat(file, &status) != 0 || static_cast<std::uint64_t>(status.st_size) != length) {
            NotSent(LoadResString(IDS_FILE_CHANGED));
            return Step::Failed;
        }
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, length - offset));
        std::vector<std::string> headers = {"Upload-Offset: " + std::to_string(offset),
                                            "Content-Type: application/offset+octet-stream"};
        // A piece whose checksum is known, or that needs none, goes out straight from the
        // file. Its checksum was made from the file as it was before the creation: a file
        // changed since is refused piece by piece (460), and found out below. Any other piece
        // is read first, and its checksum made from the very bytes that go out.
        const std::string checksum = KnownChecksum(offset);
        const bool madeBefore = !checksum.empty();
        const bool fromFile = madeBefore || offer.checksumAlgorithm.empty();
        if (!fromFile) {
            if (ahead && aheadOffset == offset && aheadSize == size) {
                std::swap(piece, ahead);
            } else if (ReadAt(file, piece.get(), size, offset) != static_cast<ssize_t>(size)) {
                NotSent(LoadResString(IDS_FILE_CHANGED));
                return Step::Failed;
            }
        }
        aheadSize = 0;
        const std::string sentChecksum =
            fromFile ? checksum : DigestOf(offer.checksumAlgorithm, piece.get(), size);
        if (!sentChecksum.empty())
            headers.push_back("Upload-Checksum: " + offer.checksumAlgorithm + " " +
                              Base64Password(sentChecksum));
        // A next piece that must be read first is read while this one goes out, so that it is
        // ready the moment this one is answered. It is used only if the next piece starts
        // where it was read.
        const std::uint64_t start = offset;
        const std::uint64_t following = offset + size;
        const auto followingSize =
            static_cast<std::size_t>(std::min<std::uint64_t>(pieceSize, length - following));
        ssize_t readAhead = -1;
        std::thread reader;
        if (ahead && following < length && !offer.checksumAlgorithm.empty() &&
            KnownChecksum(following).empty()) {
            try {
                reader = std::thread(
                    [&] { readAhead = ReadAt(file, ahead.get(), followingSize, following); });
            } catch (const std::system_error&) {
                // Read when it is needed, then.
            }
        }
        const auto progress = [&](std::size_t sent) { ReportProgress(start + sent, length); };
        const Answer answer = fromFile ? Send(http::Method::Patch, uploadPath, headers,
                                              FilePart{file, offset, size}, progress)
                                       : Send(http::Method::Patch, uploadPath, headers,
                                              std::span(piece.get(), size), progress);
        if (reader.joinable()) {
            reader.join();
            if (readAhead == static_cast<ssize_t>(followingSize)) {
                aheadOffset = following;
                aheadSize = followingSize;
            }
        }
        if (answer.error != 0) {
            Finish(-1, {});
            return Step::Failed;
        }
        if (answer.status == 204 || answer.status == 200) {
            const auto value = SizeOf(answer.header("Upload-Offset"));
            if (!value || *value <= offset || *value > offset + size) {
                FinishInvalid(LoadResString(IDS_TUS_WRONG_OFFSET));
                return Step::Failed;
            }
            offset = confirmed = *value;
            conflicts = 0;
            Tell([&](CResumableUploadListener& told) { told.OnPieceSent(offset, length); });
            continue;
        }
        if (answer.status == 404 || answer.status == 410)
            return Step::Gone;
        if (answer.status == 460 && madeBefore &&
            (ReadAt(file, piece.get(), size, offset) != static_cast<ssize_t>(size) ||
             DigestOf(offer.checksumAlgorithm, piece.get(), size) != checksum)) {
            NotSent(LoadResString(IDS_FILE_CHANGED));
            return Step::Failed;
        }
        // A piece refused whole (too large for something on the way, or of a type it will not
        // take) may pass with a new upload; a second time it will not.
        if (ClassifyTusAnswer(TusStep::Piece, answer.status,
                              answer.header("Tus-Resumable").has_value(),
                              pieceRefused) == TusRefusal::StartAgain) {
            pieceRefused = true;
            return Step::StartAgain;
        }
        if (answer.status != 409 || ++conflicts > conflictLimit) {
            FinishRefused(answer, TusStep::Piece);
            return Step::Failed;
        }
        // The service holds another offset than the one sent: asked for it, the try goes on
        // from there.
        const Step found = FindOffset(length, offset);
        if (found != Step::Done)
            return found;
        if (offset < confirmed) {
            FinishInvalid(LoadResString(IDS_TUS_WENT_BACK));
            return Step::Failed;
        }
        ReportProgress(offset, length);
    }
    return Step::Done;
}

void CResumableUpload::ReportProgress(std::uint64_t held, std::uint64_t length) {
    const auto percent = static_cast<std::int32_t>(length == 0 ? 100 : held * 100 / length);
    Tell([&](CResumableUploadListener& told) { told.OnUploadProgress(fileName, percent); });
}

void CResumableUpload::Finish(std::int32_t status, const std::u16string& errorText) {
    Tell([&](CResumableUploadListener& told) { told.OnUploadFinished(status, errorText); });
}

void CResumableUpload::FinishRefused(const Answer& answer, TusStep step) {
    const bool fromService = answer.header("Tus-Resumable").has_value();
    if (answer.status == 429 || answer.status == 503 || answer.status == 507)
        retryAfter = ParseRetryAfter(answer.header("Retry-After").value_or(std::string()));
    const TusRefusal refusal = ClassifyTusAnswer(step, answer.status, fromService, pieceRefused);
    // A proxy in front of the service answers these for an instance that went away or cannot
    // keep up: no refusal of the service's own, so the upload is tried again later, when
    // another instance may take it.
    if (answer.status == 502 || answer.status == 503 || answer.status == 504) {
        result = http::ErrorConnectionAborted;
        Finish(-1, {});
        return;
    }
    if (refusal == TusRefusal::Retry && !fromService) {
        // Something in front of the service (a proxy, a web firewall) refused the request:
        // not the service's word on the account or the picture. Tried again later.
        result = http::ErrorInvalidServerResponse;
        Finish(-1, FormatResString(IDS_NOT_THE_SERVICE_ANSWERED,
                                   {Utf8ToWide(std::to_string(answer.status))}));
        return;
    }
    std::string text;
    const auto type = answer.header("Content-Type");
    if (type && type->rfind("text/plain", 0) == 0) {
        text = answer.body.substr(0, longestText);
        // One line, without control characters: it is shown as it is.
        for (char& character : text) {
            const auto code = static_cast<unsigned char>(character);
            if (code < ' ' || code == 0x7f)
                character = ' ';
        }
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        while (!text.empty() && text.front() == ' ')
            text.erase(0, 1);
    }
    const std::u16string shown = text.empty() ? RefusalText(answer.status) : Utf8ToWide(text);
    if (refusal != TusRefusal::AccountRefused) {
        refusedForGood = refusal == TusRefusal::RefusedForGood;
        Finish(static_cast<std::int32_t>(answer.status), shown);
        return;
    }
    // The service refused the account: told as the multipart exchange tells it (status 2), and
    // wiped from the hive, so that nothing more goes out with it.
    Finish(2, shown);
    WipeAndTellRefusedAccount(options, shown, [this] { return cancelled.load(); });
}

void CResumableUpload::FinishInvalid(const std::u16string& why) {
    result = http::ErrorInvalidServerResponse;
    Finish(-1, why);
}

void CResumableUpload::NotSent(const std::u16string& reason) {
    Tell([&](CResumableUploadListener& told) { told.OnFileNotSent(path, reason); });
    Finish(-1, {});
}
