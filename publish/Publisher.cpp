#include "Publisher.h"

#include "AccountRegistration.h"
#include "CRegisterRequest.h"
#include "CResumableUpload.h"
#include "CUploadRequest.h"
#include "MessageWaiter.h"
#include "PasswordInput.h"
#include "RequestOptions.h"
#include "ResourceStrings.h"
#include "ServiceAddress.h"
#include "ServiceTls.h"
#include "SettingsStore.h"
#include "StringIds.h"
#include "TextConversion.h"
#include "UploadListener.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// Our own texts, meant for a message box, end lines with CR LF; a terminal wants LF alone.
std::string printable(std::u16string_view text) {
    std::string result = WideToUtf8(text);
    std::size_t position = 0;
    while ((position = result.find("\r\n", position)) != std::string::npos)
        result.erase(position, 1);
    return result;
}

std::string resourceText(StringId id) {
    return printable(LoadResString(id));
}

// What came from outside (a service's text, a file name) goes to the terminal with its control
// characters replaced: an escape sequence in it must not act on the user's terminal.
std::string safe(std::u16string_view text) {
    return TerminalSafeText(WideToUtf8(text));
}

std::string safe(std::string_view utf8) {
    return TerminalSafeText(utf8);
}

// Why a file cannot be published at all, or nothing when it is a regular file that opens
// for reading. Checked here so that the user learns it in plain words, rather than from
// whatever the service makes of an empty upload.
std::optional<std::string> unreadableReason(const std::string& file) {
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return "no such file";
    if (error)
        return error.message();
    if (!std::filesystem::is_regular_file(status))
        return "not a regular file";
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return "cannot be opened for reading: " + std::generic_category().message(errno);
    ::close(descriptor);
    return std::nullopt;
}

} // namespace

// What the service offers for resumable uploads, once it has been asked.
struct Publisher::ResumableOffer {
    CResumableUpload::Offer offer;
};

namespace {

// The resumable upload's reports, handed to the listener that draws the progress bar and
// wakes the waiting thread, with what the next try needs kept aside.
class ResumableReports final : public CResumableUploadListener {
public:
    ResumableReports(UploadListener& listener, std::string& url) : listener(listener), url(url) {}

    void OnUploadCreated(const std::string& created) override {
        const std::lock_guard guard(lock);
        url = created;
    }
    void OnPieceSent(std::uint64_t, std::uint64_t) override {
        const std::lock_guard guard(lock);
        progressed = true;
    }
    void OnUploadProgress(const std::string& fileName, std::int32_t percent) override {
        listener.OnUploadProgress(fileName, percent);
    }
    void OnUploadGone() override {
        const std::lock_guard guard(lock);
        url.clear();
    }
    void OnFileNotSent(const std::string&, const std::u16string& reason) override {
        const std::lock_guard guard(lock);
        notSentReason = reason;
    }
    void OnUploadFinished(std::int32_t status, const std::u16string& errorText) override {
        listener.OnUploadFinished(status, errorText);
    }

    // Read once the upload's worker has ended.
    bool Progressed() const { return progressed; }
    const std::u16string& NotSentReason() const { return notSentReason; }

private:
    std::mutex lock;
    UploadListener& listener;
    std::string& url;
    bool progressed = false;
    std::u16string notSentReason;
};

// A lost connection, a time-out, a service that went away for a moment: worth another try
// from where the service holds the file.
bool worthAnotherTry(std::uint32_t error) {
    return error == http::ErrorConnectionAborted || error == http::ErrorTimeout ||
           error == http::ErrorCannotConnect;
}

} // namespace

Publisher::Publisher(std::filesystem::path hive, std::string serviceAddress, std::ostream& out,
                     std::ostream& errors, Options options)
    : hive(std::move(hive)), serviceAddress(std::move(serviceAddress)), out(out), errors(errors),
      options(std::move(options)) {}

Publisher::~Publisher() = default;

ExitCode Publisher::registerAccount(bool create, std::string_view account, std::string_view email,
                                    const PasswordSource& readPassword) {
    // The registration dialog's checks, in its order, with its texts.
    const auto address = checkedAddress();
    if (!address)
        return ExitCode::Usage;
    std::u16string accountText;
    if (const auto problem = CheckAccountName(Utf8ToWide(account), accountText);
        problem != RegistrationProblem::None)
        return reportProblem(problem);
    const std::optional<std::string> typedPassword = readPassword();
    if (!typedPassword) {
        errors << "The password could not be read: one line of at most "
               << PasswordInput::maximumLength << " bytes is expected.\n";
        return ExitCode::Usage;
    }
    std::u16string passwordText;
    if (const auto problem = CheckPassword(Utf8ToWide(*typedPassword), passwordText);
        problem != RegistrationProblem::None)
        return reportProblem(problem);
    std::u16string emailText;
    if (const auto problem = CheckEmail(create, Utf8ToWide(email), emailText);
        problem != RegistrationProblem::None)
        return reportProblem(problem);

    const std::u16string appPath = Utf8ToWide(address->path);
    std::string terminalId;
    // A certificate the user trusts on being asked is tried once more; one that is refused
    // again after that (it changed in between) ends the run. Nothing is reported for an
    // attempt made again: only the last one says what failed.
    for (bool asked = false;;) {
        // Declared before the request, so that it outlives the request's worker.
        MessageWaiter window;
        CRegisterRequest request(create, Utf8ToWide(address->host), address->port, appPath,
                                 requestOptions(*address));
        if (!request.Start(&window, registrationDoneMessage, WideToUtf8(accountText),
                           WideToUtf8(passwordText), WideToUtf8(emailText))) {
            errors << resourceText(IDS_REGISTRATION_ERROR) << "the request could not be started\n";
            return ExitCode::Failure;
        }
        window.waitForMessage();
        // Posting is the worker's last use of the request's fields; cancelling joins it, after
        // which its transport result can be read as well.
        request.Cancel();

        std::u16string errorText;
        request.GetResult(terminalId, errorText);
        keepNamedCertificate(*address, request.Certificate());
        if (!terminalId.empty())
            break;
        const bool certificateRefused = http::isCertificateError(request.Result());
        if (certificateRefused && setNamedCertificateAside(request.Certificate()))
            continue;
        if (certificateRefused && !asked) {
            asked = true;
            if (trustCertificate(*address, request.Certificate()))
                continue;
        }
        errors << resourceText(IDS_REGISTRATION_ERROR) << safe(errorText);
        if (request.HttpStatus() != 0 && request.HttpStatus() != 200)
            errors << ": " << describeHttpStatus(request.HttpStatus());
        else if (request.Result() != 0 && !certificateRefused)
            errors << ": " << describeTransportError(request.Result());
        errors << '\n';
        return ExitCode::Failure;
    }

    if (!storeAccount(appPath, accountText, passwordText, terminalId)) {
        errors << "The service accepted the account, but it could not be stored in "
               << hive.string() << ". Make sure that file can be written, then sign in again "
               << "with: lumivista-publish signin ACCOUNT\n";
        return ExitCode::Failure;
    }
    out << resourceText(IDS_REGISTRATION_DONE) << '\n';
    return ExitCode::Success;
}

ExitCode Publisher::publishFiles(const std::vector<std::string>& files) {
    const auto address = checkedAddress();
    if (!address)
        return ExitCode::Usage;
    std::string readError;
    const auto account = storedAccount(&readError);
    if (!account && !readError.empty()) {
        // Not the same as no account: sending the user to register again would be wrong.
        errors << "The settings file " << safe(hive.string()) << " cannot be read: " << readError
               << '\n';
        return ExitCode::Failure;
    }
    if (!account) {
        errors << "No account is stored in " << safe(hive.string()) << ".\n"
               << "Create one with 'lumivista-publish register ACCOUNT EMAIL' or sign in with "
                  "'lumivista-publish signin ACCOUNT' first.\n";
        return ExitCode::Usage;
    }

    std::size_t published = 0;
    bool stopped = false;
    bool trustedNow = false;
    for (std::size_t index = 0; index < files.size(); ++index) {
        const std::string& file = files[index];
        if (stopped) {
            errors << safe(file) << ": not published (not attempted)\n";
            continue;
        }
        if (const auto reason = unreadableReason(file)) {
            errors << safe(file) << ": not published: " << *reason << '\n';
            continue;
        }
        http::CertificateDetails certificate;
        FileResult result = publishOne(file, *address, *account, certificate);
        keepNamedCertificate(*address, certificate);
        if (result == FileResult::CertificateRefused && setNamedCertificateAside(certificate))
            result = publishOne(file, *address, *account, certificate);
        // Trusted on being asked, the certificate is tried once more with the same file.
        if (result == FileResult::CertificateRefused && !trustedNow &&
            trustCertificate(*address, certificate)) {
            trustedNow = true;
            result = publishOne(file, *address, *account, certificate);
        }
        if (result == FileResult::CertificateRefused)
            errors << safe(file)
                   << ": not published: " << safe(http::certificateProblemSentence(certificate))
                   << '\n';
        switch (result) {
        case FileResult::Published:
            ++published;
            break;
        case FileResult::Failed:
            break;
        case FileResult::ExchangeFailed:
            // The next file would most likely wait out the same time-outs only to fail the
            // same way; the user is better served by hearing it now.
            if (index + 1 < files.size())
                errors << "Stopped after the failed exchange: the remaining files are not "
                          "attempted.\n";
            stopped = true;
            break;
        case FileResult::AccountRejected:
        case FileResult::CertificateRefused:
            // Every other file would meet the same certificate.
            if (result == FileResult::CertificateRefused && index + 1 < files.size())
                errors << "The remaining files are not attempted.\n";
            stopped = true;
            break;
        }
    }
    return published == files.size() ? ExitCode::Success : ExitCode::Failure;
}

std::optional<ServiceAddress> Publisher::checkedAddress() {
    ServiceAddress address;
    const RegistrationProblem problem = CheckServiceAddress(serviceAddress, address);
    if (problem == RegistrationProblem::None)
        return address;
    errors << printable(RegistrationProblemText(problem));
    if (problem == RegistrationProblem::BadServerAddress)
        errors << ": " << safe(serviceAddress);
    errors << '\n';
    return std::nullopt;
}

ExitCode Publisher::reportProblem(RegistrationProblem problem) {
    errors << printable(RegistrationProblemText(problem)) << '\n';
    return ExitCode::Usage;
}

std::optional<Publisher::StoredAccount> Publisher::storedAccount(std::string* readError) const {
    // Without a hive there is no account, and looking for one should not leave a hive behind.
    std::error_code error;
    if (std::filesystem::symlink_status(hive, error).type() ==
        std::filesystem::file_type::not_found)
        return std::nullopt;
    const SettingsStore store(hive);
    if (!store.readable()) {
        if (readError)
            *readError = store.readError();
        return std::nullopt;
    }
    StoredAccount account{WideToUtf8(store.getValue(u"account")),
                          WideToUtf8(store.getValue(u"password")),
                          WideToUtf8(store.getValue(u"tid")), store.getValue(u"appPath")};
    if (account.name.empty() || account.password.empty() || account.terminalId.empty())
        return std::nullopt;
    return account;
}

bool Publisher::storeAccount(const std::u16string& appPath, const std::u16string& account,
                             const std::u16string& password, const std::string& terminalId) const {
    SettingsStore store(hive);
    return StoreRegistration(store, appPath, account, password, Utf8ToWide(terminalId));
}

Publisher::FileResult Publisher::publishOne(const std::string& file, const ServiceAddress& address,
                                            const StoredAccount& account,
                                            http::CertificateDetails& certificate) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file, error);
    if (error) {
        errors << safe(file) << ": not published: " << error.message() << '\n';
        return FileResult::Failed;
    }
    const auto size = std::filesystem::file_size(file, error);
    if (options.resumable && !error && size >= CResumableUpload::threshold &&
        resumableOffer(address, account).offer.offered)
        return publishResumable(file, absolute, address, account, certificate);
    return publishFile(file, absolute, address, account, certificate);
}

const Publisher::ResumableOffer& Publisher::resumableOffer(const ServiceAddress& address,
                                                           const StoredAccount& account) {
    if (offer)
        return *offer;
    CResumableUpload probe(Utf8ToWide(address.host), address.port, account.appPath,
                           requestOptions(address));
    probe.SetCredentials(account.name, account.password, account.terminalId);
    auto found = std::make_unique<ResumableOffer>();
    found->offer = probe.Probe();
    // A refused certificate is the multipart exchange's to show and, maybe, to have trusted;
    // the service is asked again with the next large file.
    if (http::isCertificateError(probe.Result())) {
        static const ResumableOffer notKnown;
        return notKnown;
    }
    offer = std::move(found);
    return *offer;
}

void Publisher::reportRejection(const std::string& shownFile, const std::string& errorText,
                                bool wiped) {
    errors << shownFile << ": not published (status 2): " << errorText << '\n'
           << "The service refused the account, ";
    if (wiped) {
        errors << "so it has been removed from " << safe(hive.string())
               << ". Sign in again with: lumivista-publish signin ACCOUNT\n";
    } else {
        // The stored account still holds the refused credentials: signing in again replaces
        // them, and until then every upload would be refused the same way.
        errors << "but it could not be removed from " << safe(hive.string())
               << " (the file stayed busy or could not be written). Sign in again with: "
                  "lumivista-publish signin ACCOUNT\n";
    }
}

Publisher::FileResult Publisher::publishResumable(const std::string& file,
                                                  const std::filesystem::path& absolute,
                                                  const ServiceAddress& address,
                                                  const StoredAccount& account,
                                                  http::CertificateDetails& certificate) {
    const std::string shownFile = safe(file);

    // Declared before the uploads, so that it outlives their workers.
    UploadListener listener(absolute.string(), options.showProgress ? &errors : nullptr);
    std::string url;
    std::size_t failures = 0;
    for (;;) {
        ResumableReports reports(listener, url);
        RequestOptions uploadOptions = requestOptions(address);
        uploadOptions.accountRejected = [&listener](const std::u16string&, bool wiped) {
            listener.OnAccountWiped(wiped);
        };
        CResumableUpload upload(Utf8ToWide(address.host), address.port, account.appPath,
                                std::move(uploadOptions));
        if (!upload.SetCredentials(account.name, account.password, account.terminalId) ||
            !upload.SetFile(absolute.string(), resumableOffer(address, account).offer) ||
            !upload.SetResume(url) || !upload.Start(&reports)) {
            listener.endProgressLine();
            errors << shownFile << ": not published: the upload could not be started\n";
            return FileResult::Failed;
        }
        listener.waitUntilFinished();
        // After a refused account the worker goes on to wipe it; then it has told its last, and
        // cancelling only waits for it to end.
        if (listener.outcome().status == 2)
            listener.waitUntilWiped();
        upload.Cancel();

        certificate = upload.Certificate();

        const UploadListener::Outcome outcome = listener.outcome();
        const std::string errorText = safe(outcome.errorText);
        if (outcome.status == 0) {
            listener.endProgressLine();
            out << shownFile << ": published\n";
            return FileResult::Published;
        }
        if (outcome.status == 2) {
            listener.endProgressLine();
            reportRejection(shownFile, errorText, outcome.wiped.value_or(false));
            return FileResult::AccountRejected;
        }
        if (!reports.NotSentReason().empty()) {
            listener.endProgressLine();
            errors << shownFile << ": not published: " << safe(reports.NotSentReason()) << '\n';
            return FileResult::Failed;
        }
        if (outcome.status == -1 && http::isCertificateError(upload.Result())) {
            listener.endProgressLine();
            return FileResult::CertificateRefused;
        }
        if (outcome.status == -1 && worthAnotherTry(upload.Result())) {
            if (reports.Progressed())
                failures = 0;
            if (failures < options.retryWaits.size()) {
                const auto wait = options.retryWaits[failures++];
                listener.endProgressLine();
                errors << shownFile << ": " << describeTransportError(upload.Result())
                       << "; trying again from where it stopped in "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()
                       << " ms\n";
                if (options.wait)
                    options.wait(wait);
                else
                    std::this_thread::sleep_for(wait);
                listener.beginAnotherTry();
                continue;
            }
            listener.endProgressLine();
            errors << shownFile << ": not published: " << describeTransportError(upload.Result())
                   << '\n';
            return FileResult::ExchangeFailed;
        }
        listener.endProgressLine();
        if (outcome.status == -1 && upload.Result() != 0 && errorText.empty()) {
            errors << shownFile << ": not published: " << describeTransportError(upload.Result())
                   << '\n';
            return FileResult::ExchangeFailed;
        }
        errors << shownFile << ": not published";
        if (outcome.status != -1)
            errors << " (status " << outcome.status << ')';
        if (!errorText.empty())
            errors << ": " << errorText;
        errors << '\n';
        return FileResult::Failed;
    }
}

Publisher::FileResult Publisher::publishFile(const std::string& file,
                                             const std::filesystem::path& absolute,
                                             const ServiceAddress& address,
                                             const StoredAccount& account,
                                             http::CertificateDetails& certificate) {
    const std::string shownFile = safe(file);

    // Declared before the request, so that it outlives the request's worker.
    UploadListener listener(absolute.string(), options.showProgress ? &errors : nullptr);
    // A rejection is reported below from the outcome, on this thread, after the progress line
    // has ended; the handler only says how the wipe of the refused account went.
    RequestOptions uploadOptions = requestOptions(address);
    uploadOptions.accountRejected = [&listener](const std::u16string&, bool wiped) {
        listener.OnAccountWiped(wiped);
    };
    CUploadRequest request(Utf8ToWide(address.host), address.port, account.appPath, uploadOptions);
    if (!request.SetCredentials(account.name, account.password, account.terminalId) ||
        !request.Start(&listener)) {
        errors << shownFile << ": not published: the upload could not be started\n";
        return FileResult::Failed;
    }
    listener.waitUntilFinished();
    // After a rejection the worker goes on to wipe the account, retrying while another program
    // holds the hive; cancelling now would cut that short. Once it is over, cancelling only
    // waits for the worker, and then the transport result and the outcome are settled.
    if (listener.outcome().status == 2)
        listener.waitUntilWiped();
    request.Cancel();
    listener.endProgressLine();
    certificate = request.Certificate();

    const UploadListener::Outcome outcome = listener.outcome();
    const std::string errorText = safe(outcome.errorText);
    std::error_code error;
    const bool sentWhole =
        outcome.lastPercent == 100 ||
        (outcome.lastPercent == 0 && std::filesystem::file_size(absolute, error) == 0);
    if (outcome.status == 0 && outcome.taken && !sentWhole) {
        errors << shownFile << ": not published: it could not be read to its end\n";
        return FileResult::Failed;
    }
    if (outcome.status == 0 && outcome.taken) {
        out << shownFile << ": published";
        if (!errorText.empty())
            out << " (the service says: " << errorText << ')';
        out << '\n';
        return FileResult::Published;
    }
    if (outcome.status == 0) {
        errors << shownFile << ": not published: the service did not take the file\n";
        return FileResult::Failed;
    }
    if (outcome.status == 2) {
        reportRejection(shownFile, errorText, outcome.wiped.value_or(false));
        return FileResult::AccountRejected;
    }
    if (outcome.status == -1 && request.HttpStatus() != 0 && request.HttpStatus() != 200) {
        errors << shownFile << ": not published: " << describeHttpStatus(request.HttpStatus())
               << '\n';
        return FileResult::Failed;
    }
    if (outcome.status == -1 && http::isCertificateError(request.Result()))
        return FileResult::CertificateRefused;
    if (outcome.status == -1 && request.Result() != 0) {
        errors << shownFile << ": not published: " << describeTransportError(request.Result())
               << '\n';
        return FileResult::ExchangeFailed;
    }
    if (outcome.status == -1) {
        errors << shownFile << ": not published: the service's answer had no status\n";
        return FileResult::Failed;
    }
    errors << shownFile << ": not published (status " << outcome.status << ')';
    if (!errorText.empty())
        errors << ": " << errorText;
    errors << '\n';
    return FileResult::Failed;
}

RequestOptions Publisher::requestOptions(const ServiceAddress& address) const {
    RequestOptions requestOptions;
    requestOptions.connection = options.connection;
    // Only an https address has anything to read from the hive for its certificate.
    requestOptions.connection.tls = {};
    if (address.secure)
        requestOptions.connection.tls = TlsOptionsFor(address, SettingsStore(hive));
    requestOptions.hive = hive;
    if (address.secure && namedCertificateInForce)
        requestOptions.connection.tls.trustedFingerprint = options.trustedFingerprint;
    return requestOptions;
}

bool Publisher::setNamedCertificateAside(const http::CertificateDetails& shown) {
    if (!namedCertificateInForce ||
        http::sameFingerprint(options.trustedFingerprint, shown.fingerprint))
        return false;
    // Refused only for not being the one named: the certificate stored for the service, or an
    // authority, may still vouch for it, and if not, the user is shown what is wrong with it.
    namedCertificateInForce = false;
    return true;
}

void Publisher::keepNamedCertificate(const ServiceAddress& address,
                                     const http::CertificateDetails& shown) {
    if (!namedCertificateInForce || namedCertificateKept ||
        shown.problem != http::CertificateProblem::None ||
        !http::sameFingerprint(options.trustedFingerprint, shown.fingerprint))
        return;
    namedCertificateKept = true;
    SettingsStore store(hive);
    if (http::sameFingerprint(store.getTrustedCertificate(address), shown.fingerprint))
        return;
    if (!store.setTrustedCertificate(address, shown.fingerprint))
        errors << "The certificate could not be stored as trusted in " << safe(hive.string())
               << ": the next run needs --trust again.\n";
}

bool Publisher::trustCertificate(const ServiceAddress& address,
                                 const http::CertificateDetails& details) {
    // Asked, the user must first learn why: the line that reports the refusal comes only
    // once the certificate stays refused.
    if (options.trustedFingerprint.empty() && options.askTrust)
        errors << safe(http::certificateProblemSentence(details)) << '\n';
    // Every field went through OpenSSL's escaping of control and non-ASCII characters but the
    // host, which is the user's own setting; all of it is made safe once more for the terminal.
    errors << "The service's certificate:\n"
           << "  Host: " << safe(details.host) << '\n'
           << "  Subject: " << safe(details.subject) << '\n'
           << "  Issuer: " << safe(details.issuer) << '\n'
           << "  Valid from: " << safe(details.validFrom) << '\n'
           << "  Valid until: " << safe(details.validUntil) << '\n'
           << "  SHA-256 fingerprint: " << safe(details.fingerprint) << '\n';
    if (details.problem == http::CertificateProblem::Changed)
        errors << "Warning: this is not the certificate you trusted for this service before. "
                  "Trust it only if you know why it changed.\n";
    bool trusted = false;
    if (!options.trustedFingerprint.empty()) {
        trusted = http::sameFingerprint(options.trustedFingerprint, details.fingerprint);
        if (!trusted)
            errors << "The fingerprint given with --trust is not this certificate's: it is "
                      "not trusted.\n";
    } else if (options.askTrust) {
        trusted = options.askTrust();
    } else {
        errors << "Not trusted: nobody can be asked here. If you know this certificate to be the "
                  "service's, run again with: lumivista-publish --trust "
               << safe(details.fingerprint) << " ...\n";
    }
    if (!trusted)
        return false;
    SettingsStore store(hive);
    if (!store.setTrustedCertificate(address, details.fingerprint)) {
        errors << "The certificate could not be stored as trusted in " << safe(hive.string())
               << ".\n";
        return false;
    }
    return true;
}

std::string Publisher::describeHttpStatus(unsigned status) const {
    return "the service at " + safe(serviceAddress) + " answered with HTTP status " +
           std::to_string(status) + " instead of 200";
}

std::string Publisher::describeTransportError(std::uint32_t error) const {
    const std::string address = safe(serviceAddress);
    switch (error) {
    case http::ErrorNameNotResolved:
        return "cannot resolve the host name of the service at " + address;
    case http::ErrorCannotConnect:
        return "cannot connect to the service at " + address;
    case http::ErrorSecureChannel:
        return "a secure connection to the service at " + address +
               " could not be set up (it may not speak HTTPS on that port, or the authorities "
               "file cannot be read)";
    case http::ErrorTimeout:
        return "the service at " + address + " did not answer in time";
    case http::ErrorConnectionAborted:
        return "the connection to the service at " + address + " was lost";
    case http::ErrorCancelled:
        return "the exchange with the service at " + address + " was cancelled";
    case http::ErrorInvalidServerResponse:
        return "the service at " + address +
               " sent an answer that is not valid HTTP, or one "
               "too long to read";
    case http::ErrorInvalidHeader:
        return "the request to the service at " + address +
               " would have held a line break or "
               "another control character, so nothing was sent";
    case http::ErrorIncorrectState:
        return "the exchange with the service at " + address +
               " went wrong inside the "
               "program (its steps came out of order); please report this";
    default:
        return "the exchange with the service at " + address + " failed (error " +
               std::to_string(error) + ")";
    }
}
