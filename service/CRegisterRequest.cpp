#include "CRegisterRequest.h"

#include "Multipart.h"
#include "ResourceStrings.h"
#include "StringIds.h"
#include "TextConversion.h"

CRegisterRequest::CRegisterRequest(bool create, std::u16string host, int port,
                                   std::u16string_view basePath, RequestOptions options)
    : CServiceRequest(std::move(host), port, basePath, std::move(options)), create(create) {}

CRegisterRequest::~CRegisterRequest() {
    Cancel();
}

bool CRegisterRequest::Start(MessageTarget* window, std::uint32_t message, std::string account,
                             std::string password, std::string email) {
    this->window = window;
    this->message = message;
    this->account = std::move(account);
    this->password = std::move(password);
    this->email = std::move(email);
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
        if (const auto found = values.find("terminalId"); found != values.end())
            terminalId = WideToUtf8(found->second);
        if (terminalId.empty() && errorText.empty())
            errorText = LoadResString(IDS_SERVER_ERROR);
    } else {
        errorText = LoadResString(Result() == http::ErrorNameNotResolved ? IDS_SERVER_ADDRESS_ERROR
                                                                         : IDS_CONNECTION_ERROR);
    }
    // The last thing the worker does with the fields: the owner reads them once the message
    // has arrived.
    if (window)
        window->post(message, static_cast<std::intptr_t>(status), 0);
}
