#pragma once

#include "ExitCode.h"
#include "HttpConnection.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

enum class RegistrationProblem;
struct RequestOptions;
struct ServiceAddress;

// What lumivista-publish does: register or sign in, storing the account as the registration
// dialog stores it, and publish files one request each, as the main window does, with the
// account stored in the same hive. Results and errors are written as lines to the two
// streams; each operation says how the process should end.
class Publisher final {
public:
    // Asked, once the refused certificate's details are on the error stream, whether to trust
    // it: true to trust it. Only where a user can answer (a terminal).
    using TrustQuestion = std::function<bool()>;

    struct Options {
        http::ConnectionOptions connection;
        // Draw a progress bar on the error stream while a file goes out (when that stream is
        // a terminal).
        bool showProgress = false;
        // --trust: the SHA-256 fingerprint of the certificate the user vouches for. It is
        // trusted from the first connection on, and stored for the service (as a terminal's
        // yes would be) once a connection has taken it. A service that shows another
        // certificate is judged as without it: a refused one is then not trusted.
        std::string trustedFingerprint;
        // Empty where nobody can answer: a refused certificate then ends the run with its
        // details, unless --trust named it.
        TrustQuestion askTrust;
        // Files of 8 MiB and more go through the service's resumable uploads where it offers
        // them; false (--no-resume) sends every file in the multipart exchange.
        bool resumable = true;
        // The waits before each further try of a resumable upload whose connection was lost:
        // as many tries more as there are waits. A try that got a piece through starts them
        // over.
        std::vector<std::chrono::milliseconds> retryWaits{
            std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)};
        // How a wait is spent; the thread sleeps when it is empty.
        std::function<void(std::chrono::milliseconds)> wait;
    };

    // Gives the password, or nothing when none could be read.
    using PasswordSource = std::function<std::optional<std::string>()>;

    // serviceAddress: host[:port][/path], in UTF-8, as defaultServiceHost gives it.
    Publisher(std::filesystem::path hive, std::string serviceAddress, std::ostream& out,
              std::ostream& errors, Options options);

    ~Publisher();

    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // create: a new account with that e-mail address; otherwise a sign-in (email unused).
    // The password is asked for only once the address and the account name passed their
    // checks, so that nobody types it for nothing.
    ExitCode registerAccount(bool create, std::string_view account, std::string_view email,
                             const PasswordSource& readPassword);
    // Publishes each file in its own upload, in order.
    ExitCode publishFiles(const std::vector<std::string>& files);

    // The message the registration dialog waits for (WM_USER + 1).
    static constexpr std::uint32_t registrationDoneMessage = 0x401;

private:
    struct ResumableOffer;
    struct StoredAccount {
        std::string name;
        std::string password;
        std::string terminalId;
        std::u16string appPath;
    };

    // ExchangeFailed: the transport failed (no connection, a time-out, a lost connection).
    // CertificateRefused: the service's certificate was refused; the user may trust it, so
    // nothing is said about it yet: the caller reports it once it stays refused.
    enum class FileResult {
        Published,
        Failed,
        ExchangeFailed,
        AccountRejected,
        CertificateRefused
    };

    std::optional<ServiceAddress> checkedAddress();
    ExitCode reportProblem(RegistrationProblem problem);
    // Nothing when no whole account is stored; readError then says why when the settings file
    // itself could not be read (empty when it was read and simply holds no account).
    std::optional<StoredAccount> storedAccount(std::string* readError = nullptr) const;
    bool storeAccount(const std::u16string& appPath, const std::u16string& account,
                      const std::u16string& password, const std::string& terminalId) const;
    // Through the resumable uploads when the file is large enough and the service offers
    // them, else in the multipart exchange. certificate: the one the service showed, when a
    // connection got that far.
    FileResult publishOne(const std::string& file, const ServiceAddress& address,
                          const StoredAccount& account, http::CertificateDetails& certificate);
    // file as given, for the messages; absolute, for the upload.
    FileResult publishFile(const std::string& file, const std::filesystem::path& absolute,
                           const ServiceAddress& address, const StoredAccount& account,
                           http::CertificateDetails& certificate);
    FileResult publishResumable(const std::string& file, const std::filesystem::path& absolute,
                                const ServiceAddress& address, const StoredAccount& account,
                                http::CertificateDetails& certificate);
    // The service refused the account: says so, and whether it could be removed from the hive.
    void reportRejection(const std::string& shownFile, const std::string& errorText, bool wiped);
    // Whether the service offers resumable uploads: asked once per run, and again after an
    // answer that could not be judged for its certificate.
    const ResumableOffer& resumableOffer(const ServiceAddress& address,
                                         const StoredAccount& account);
    RequestOptions requestOptions(const ServiceAddress& address) const;
    // After a certificate was refused while --trust was in force: true when the service showed
    // another certificate than the one named, which is then judged without it from now on, so
    // that the attempt is to be made again.
    bool setNamedCertificateAside(const http::CertificateDetails& shown);
    // Stores the certificate --trust names as trusted for the service once a connection has
    // taken it, so that later runs need no --trust. Says so when the hive cannot keep it.
    void keepNamedCertificate(const ServiceAddress& address, const http::CertificateDetails& shown);
    // Shows a refused certificate, and trusts it for the address (stored in the hive) when
    // --trust names it or the user says so. True when it is now trusted.
    bool trustCertificate(const ServiceAddress& address, const http::CertificateDetails& details);
    std::string describeTransportError(std::uint32_t error) const;
    std::string describeHttpStatus(unsigned status) const;

    const std::filesystem::path hive;
    const std::string serviceAddress;
    std::ostream& out;
    std::ostream& errors;
    const Options options;
    // Whether the connections trust the certificate --trust names rather than the one stored
    // for the service: until the service shows another.
    bool namedCertificateInForce = !options.trustedFingerprint.empty();
    bool namedCertificateKept = false;
    std::unique_ptr<ResumableOffer> offer;
};
