#include "CServiceRequest.h"

#include "Multipart.h"
#include "RandomDraws.h"
#include "TextConversion.h"
#include "TickCount.h"

#include <algorithm>
#include <limits>
#include <system_error>

namespace {

// Lines longer than this end the parsing, with every line after them.
constexpr std::size_t longestLine = 1021;

} // namespace

CServiceRequest::CServiceRequest(std::u16string host, int port, std::u16string_view basePath,
                                 RequestOptions options)
    : host(std::move(host)), port(port), path(std::u16string(basePath) + u"/upload"),
      options(std::move(options)) {
    // The first request of the process seeds the boundary sequence; later ones leave it be.
    seedRandomDrawsOnce(tickCount());
    if (!this->options.draw)
        this->options.draw = randomDraw;
}

CServiceRequest::~CServiceRequest() {
    // The derived destructors cancel, so that no worker can still be inside Send or
    // OnResponse once their part of the object is gone. This is a last line of defence.
    CServiceRequest::Cancel();
}

bool CServiceRequest::Start() {
    if (thread.joinable())
        return false;
    // With no worker held, cancelling only closes the connection and empties the values.
    // That is done here directly: a derived Cancel may take a lock its Start already holds.
    Close();
    cancelled = false;
    httpStatus = 0;
    certificate = {};
    boundary = MakeBoundary(options.draw);
    // The connection exists before the worker does, so that Cancel always finds the object
    // it must interrupt, whatever step the worker is in.
    request = std::make_unique<http::HttpConnection>(options.connection);
    try {
        thread = std::thread(&CServiceRequest::Run, this);
    } catch (const std::system_error&) {
        request.reset();
        return false;
    }
    return true;
}

void CServiceRequest::Cancel() {
    cancelled = true;
    if (request)
        request->cancel();
    if (thread.joinable())
        thread.join();
    Close();
}

void CServiceRequest::Close() {
    request.reset();
    values.clear();
}

void CServiceRequest::Run() {
    result = 0;
    values.clear();
    result = Open();
    answeredEarly = false;
    if (!cancelled && result == 0)
        result = Send(*request);
    if (!cancelled && result != 0 && request->readEarlyAnswer() == 0) {
        // The service refused the body before it had all of it, answered and closed: its
        // answer is the outcome, not the failure of the write that met the closed connection.
        answeredEarly = true;
        result = 0;
    }
    if (!cancelled && result == 0)
        result = ReadResponse(values);
    if (!cancelled)
        OnResponse(values);
}

std::uint32_t CServiceRequest::Open() {
    const std::string hostName = WideToUtf8(host);
    if (port <= 0 || port > 65535)
        return http::ErrorCannotConnect;
    const std::uint32_t error = request->connect(hostName, static_cast<std::uint16_t>(port));
    certificate = request->certificate();
    if (error)
        return error;
    request->openRequest(WideToUtf8(path));
    request->addHeader("Connection: Keep-Alive");
    request->addHeader("Content-Type: multipart/form-data; boundary=" + boundary);
    return 0;
}

std::uint32_t CServiceRequest::ReadResponse(Values& values) {
    values.clear();
    httpStatus = request->statusCode();
    if (httpStatus != 200)
        return 0;
    // The whole body, however slowly it arrives: an answer cut at whatever happened to be
    // there already would lose the statusCode of a picture that did reach the service.
    std::string body;
    if (const std::uint32_t error = request->readBody(body))
        return error;
    values = ParseResponse(body);
    return 0;
}

CServiceRequest::Values ParseResponse(std::string_view body) {
    CServiceRequest::Values values;
    if (const std::size_t end = body.find('\0'); end != std::string_view::npos)
        body = body.substr(0, end);
    const std::u16string text = Utf8ToWide(body);
    std::u16string_view rest = text;
    while (!rest.empty()) {
        const std::size_t lineEnd = rest.find(u'\n');
        std::u16string_view line = rest.substr(0, lineEnd);
        rest =
            lineEnd == std::u16string_view::npos ? std::u16string_view() : rest.substr(lineEnd + 1);
        if (line.size() > longestLine)
            break;
        if (!line.empty() && line.back() == u'\r')
            line.remove_suffix(1);
        const std::size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos || equals == 0 || equals + 1 == line.size())
            continue;
        // emplace keeps the first occurrence of a key.
        values.emplace(WideToUtf8(line.substr(0, equals)), std::u16string(line.substr(equals + 1)));
    }
    return values;
}

std::int32_t ParseStatusCode(std::u16string_view value) {
    // Leading white space as the C library skips it; nothing may follow the digits.
    const auto isSpace = [](char16_t character) {
        return character == u' ' || (character >= u'\t' && character <= u'\r');
    };
    while (!value.empty() && isSpace(value.front()))
        value.remove_prefix(1);
    const bool negative = !value.empty() && value.front() == u'-';
    if (!value.empty() && (value.front() == u'-' || value.front() == u'+'))
        value.remove_prefix(1);
    if (value.empty())
        return -1;
    // Counted toward the limit of the sign's side, and held there once it is passed.
    const long long limit = negative
                                ? -static_cast<long long>(std::numeric_limits<std::int32_t>::min())
                                : std::numeric_limits<std::int32_t>::max();
    long long magnitude = 0;
    for (const char16_t character : value) {
        if (character < u'0' || character > u'9')
            return -1;
        magnitude = std::min(limit, magnitude * 10 + (character - u'0'));
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}
