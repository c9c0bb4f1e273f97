#pragma once

#include "CServiceRequest.h"
#include "MessageTarget.h"

#include <cstdint>
#include <string>

// Registers a new account (create) or signs in to an existing one, to obtain a terminal id.
// The outcome is posted to a window; the owner then fetches it with GetResult.
class CRegisterRequest final : public CServiceRequest {
public:
    CRegisterRequest(bool create, std::u16string host, int port, std::u16string_view basePath,
                     RequestOptions options = {});
    ~CRegisterRequest() override;

    // window may be null (nobody is told); it must outlive the request. message is posted
    // with the statusCode (-1 when none) as its first parameter.
    bool Start(MessageTarget* window, std::uint32_t message, std::string account,
               std::string password, std::string email);
    // False when neither a terminal id nor an error text came back.
    bool GetResult(std::string& terminalIdOut, std::u16string& errorTextOut) const;

protected:
    std::uint32_t Send(http::HttpConnection& request) override;
    void OnResponse(const Values& values) override;

private:
    std::string Body() const;

    MessageTarget* window = nullptr;
    std::uint32_t message = 0;
    std::int32_t status = -1;
    bool create;
    std::string account;
    std::string password;
    std::string email;
    std::u16string errorText;
    std::string terminalId;
};
