#include "CRegisterRequest.h"

#include "Multipart.h"
#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

#include <algorithm>

namespace {

// A terminal id is stored in the hive, sent back in every upload's TerminalId= line and shown
// whenever someone looks at the hive: a control character (C0, DEL or C1) would break that
// line or drive a terminal. The answer was converted with U+FFFD for every byte that is not
// UTF-8, and such an id would come back changed, so U+FFFD counts as unusable too (a real id
// never holds the replacement character itself).
bool IsUsableTerminalId(std::u16string_view terminalId) {
    return std::none_of(terminalId.begin(), terminalId.end(),
                        [](char16_t unit) { return IsControlCharacter(unit) || unit == 0xFFFD; });
}

} // namespace

CRegisterRequest::CRegisterRequest(bool create, std::u16string host, int port,
                                   std::u16string_view basePath, RequestOptions options)
    : CServiceRequest(std::move(host), port, basePath, std::move(options)), create(create) {}

CRegisterRequest::~CRegisterRequest() {
    Cancel();
}

bool CRegisterRequest::Start(MessageTarget* window, std::uint32_t message, std::string account,
                             std::string password, std::string email) {
    // Refused before any field changes: a worker still held may be using them.
    if (HoldsWorker())
        return false;
    this->window = window;
    this->message = message;
    this->account = std::move(account);
    this->password = std::move(password);
    this->email = std::move(email);
    // The results of the last exchange must not mix into this one's.
    status = -1;
    errorText.clear();
    terminalId.clear();
    return CServiceRequest::Start();
}

bool CRegisterRequest::GetResult(std::string& terminalIdOut, std::u16string& errorTextOut) const {
    terminalIdOut.clear();
    errorTextOut.clear();
    if (terminalId.empty() && errorText.empty())
        return false;
    terminalIdOut = terminalId;
    errorTextOut = errorText;
    return true;
}

std::string CRegisterRequest::Body() const {
    std::string body = PartHeader(Boundary(), create ? "create" : "register");
    body.append("authentication=basic").append(CRLF);
    body.append("account=").append(account).append(CRLF);
    body.append("password=").append(Base64Password(password)).append(CRLF);
    body.append("language=en").append(CRLF);
    if (create)
        body.append("email=").append(email).append(CRLF);
    body.append("--").append(Boundary()).append("--").append(CRLF);
    return body;
}

std::uint32_t CRegisterRequest::Send(http::HttpConnection& request) {
    return request.sendRequest(Body());
}

void CRegisterRequest::OnResponse(const Values& values) {
    if (!values.empty()) {
        if (const auto found = values.find("statusCode"); found != values.end())
            status = ParseStatusCode(found->second);
        if (const auto found = values.find("errorText"); found != values.end())
            errorText = found->second;
        bool unusable = false;
        if (const auto found = values.find("terminalId"); found != values.end()) {
            unusable = !IsUsableTerminalId(found->second);
            if (!unusable)
                terminalId = WideToUtf8(found->second);
        }
        if (unusable)
            errorText = LoadResString(IDS_UNUSABLE_ANSWER);
        else if (terminalId.empty() && errorText.empty())
            errorText = LoadResString(IDS_SERVER_ERROR);
    } else if (http::isCertificateError(Result())) {
        // The user can act on this one: say which check the certificate failed.
        errorText = Utf8ToWide(http::certificateProblemSentence(Certificate()));
    } else {
        errorText = LoadResString(Result() == http::ErrorNameNotResolved ? IDS_SERVER_ADDRESS_ERROR
                                                                         : IDS_CONNECTION_ERROR);
    }
    // The last thing the worker does with the fields: the owner reads them once the message
    // has arrived.
    if (window)
        window->post(message, static_cast<std::intptr_t>(status), 0);
}
