#pragma once

#include "CResumableUpload.h"
#include "CUploadRequest.h"
#include "RequestOptions.h"
#include "ResumableSend.h"
#include "SettingsStore.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace publishing {

// Makes the uploads for the account stored in the hive, to the service's address: the usual
// exchange, or an upload in pieces; and deletes from the service an upload in pieces that is no
// longer wanted, each deletion on a thread of its own. Reads the account afresh for each upload,
// so that one stored meanwhile by another program (lumivista-publish, a second dialog) counts.
class UploadMaker final {
public:
    // The settings store outlives this object. base: the options of every upload; the maker
    // fills in the hive and the service's TLS settings.
    UploadMaker(SettingsStore& settings, RequestOptions base);
    // Stops the deletions under way, and waits for them.
    ~UploadMaker();
    UploadMaker(const UploadMaker&) = delete;
    UploadMaker& operator=(const UploadMaker&) = delete;

    enum class Refusal { None, NoAccount, BadAddress, Unreadable };
    // One of the two, not started yet, or why none was made.
    struct Made {
        std::unique_ptr<CUploadRequest> usual;
        std::unique_ptr<ResumableSend> inPieces;
        Refusal refusal = Refusal::None;
    };
    // An upload of the file at path (UTF-8), in pieces when inPieces says so; offer is what the
    // service offered when known already.
    Made Make(const std::string& path, bool inPieces,
              const std::optional<CResumableUpload::Offer>& offer);
    // Whether an account is stored now; a hive that cannot be read for the moment keeps the
    // answer it gave last.
    bool HasAccount();
    // The service refused the account: its credentials are never sent again, even while the
    // hive cannot be read.
    void ForgetAccount() { known.reset(); }

    // Deletes the upload at url (an earlier try's, for the file at path) from the service.
    void Delete(const std::string& path, const std::string& url,
                const std::optional<CResumableUpload::Offer>& offer);
    // Deletes the upload at url that send made, once it has been cancelled.
    void Delete(std::unique_ptr<ResumableSend> send, const std::string& url);

private:
    struct Credentials {
        std::u16string appPath, account, password, terminalId;
    };
    // The credentials to send with; nothing when no account is stored (noAccount) or none
    // could be read yet.
    std::optional<Credentials> Read(bool& noAccount);
    RequestOptions OptionsFor(const ServiceAddress& address) const;
    std::unique_ptr<CResumableUpload> InPieces(const ServiceAddress& address,
                                               const Credentials& credentials) const;

    SettingsStore& settings;
    RequestOptions base;
    // The credentials of the last readable settings, for a reload that finds them busy.
    std::optional<Credentials> known;
    std::vector<std::unique_ptr<ResumableSend>> deletions;
};

} // namespace publishing
