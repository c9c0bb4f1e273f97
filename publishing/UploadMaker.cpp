/*
 * Builds the objects the publishing controller sends with, from the account stored in the settings
 * and the service address: a ResumableSend for an upload in pieces, a CUploadRequest otherwise, or
 * a refusal saying why neither could be made. Read reloads the settings on every call and keeps
 * the last account read from a readable store in known, so a store that is busy for a moment does
 * not look like a signed-out account. Delete hands ResumableSend deletions to the deletions list,
 * where they run on their own threads.
 */
#include "UploadMaker.h"

#include "ServiceAddress.h"
#include "ServiceTls.h"
#include "TextConversion.h"

#include <utility>

namespace publishing {

UploadMaker::UploadMaker(SettingsStore& settings, RequestOptions base)
    : settings(settings), base(std::move(base)) {}

UploadMaker::~UploadMaker() {
    // Destroying each ResumableSend left cancels its deletion and waits for its thread, so none
    // outlives this object.
    deletions.clear();
}

std::optional<UploadMaker::Credentials> UploadMaker::Read(bool& noAccount) {
    // Values written by other stores (the registration dialog, lumivista-publish) count.
    settings.reload();
    Credentials credentials{settings.getValue(u"appPath"), settings.getValue(u"account"),
                            settings.getValue(u"password"), settings.getValue(u"tid")};
    if (settings.readable()) {
        // Only a hive that could be read says whether there is an account.
        known =
            credentials.terminalId.empty() ? std::nullopt : std::optional<Credentials>(credentials);
        noAccount = !known.has_value();
        return known;
    }
    // Busy or damaged for the moment: the account has not gone for that.
    noAccount = false;
    // The account from the last readable store, or nothing if the store was never readable; Make
    // then refuses with Unreadable rather than NoAccount.
    return known;
}

bool UploadMaker::HasAccount() {
    bool noAccount = false;
    return Read(noAccount).has_value();
}

RequestOptions UploadMaker::OptionsFor(const ServiceAddress& address) const {
    RequestOptions options = base;
    options.hive = settings.hivePath();
    options.connection.tls = TlsOptionsFor(address, settings);
    return options;
}

std::unique_ptr<CResumableUpload> UploadMaker::InPieces(const ServiceAddress& address,
                                                        const Credentials& credentials) const {
    auto upload = std::make_unique<CResumableUpload>(Utf8ToWide(address.host), address.port,
                                                     credentials.appPath, OptionsFor(address));
    upload->SetCredentials(WideToUtf8(credentials.account), WideToUtf8(credentials.password),
                           WideToUtf8(credentials.terminalId));
    return upload;
}

UploadMaker::Made UploadMaker::Make(const std::string& path, bool inPieces,
                                    const std::optional<CResumableUpload::Offer>& offer) {
    Made made;
    bool noAccount = false;
    const std::optional<Credentials> credentials = Read(noAccount);
    if (!credentials) {
        made.refusal = noAccount ? Refusal::NoAccount : Refusal::Unreadable;
        return made;
    }
    // The host and port come from the service address, the base path from the account's
    // registration, as for lumivista-publish.
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    if (!address) {
        made.refusal = Refusal::BadAddress;
        return made;
    }
    // offer may be empty: the ResumableSend then asks the service on its own thread before
    // sending.
    if (inPieces) {
        made.inPieces =
            std::make_unique<ResumableSend>(InPieces(*address, *credentials), path, offer);
        return made;
    }
    made.usual = std::make_unique<CUploadRequest>(Utf8ToWide(address->host), address->port,
                                                  credentials->appPath, OptionsFor(*address));
    made.usual->SetCredentials(WideToUtf8(credentials->account), WideToUtf8(credentials->password),
                               WideToUtf8(credentials->terminalId));
    return made;
}

void UploadMaker::Delete(const std::string& path, const std::string& url,
                         const std::optional<CResumableUpload::Offer>& offer) {
    bool noAccount = false;
    const std::optional<Credentials> credentials = Read(noAccount);
    const auto address = splitServiceAddress(WideToUtf8(defaultServiceHost()));
    // Without an account or a readable address, the deletion is not tried at all.
    if (credentials && address)
        Delete(std::make_unique<ResumableSend>(InPieces(*address, *credentials), path, offer), url);
}

void UploadMaker::Delete(std::unique_ptr<ResumableSend> send, const std::string& url) {
    // Drops deletions that have ended, so the list holds only those still running.
    std::erase_if(deletions, [](const auto& ending) { return ending->Done(); });
    // When its thread cannot be made, send is destroyed at the end of this call instead of being
    // kept.
    if (send->Terminate(url))
        deletions.push_back(std::move(send));
}

} // namespace publishing
