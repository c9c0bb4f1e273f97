#pragma once

#include "HttpConnection.h"
#include "RequestOptions.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

// One HTTP POST exchange with the service, run on a worker thread of its own: open, send the
// body (the derived class's part), read the key=value answer, act on it (the derived class's
// part). The owner's thread creates, starts, cancels and destroys the request; the worker does
// everything else.
class CServiceRequest {
public:
    using Values = std::map<std::string, std::u16string>;

    CServiceRequest(std::u16string host, int port, std::u16string_view basePath,
                    RequestOptions options = {});
    virtual ~CServiceRequest();

    CServiceRequest(const CServiceRequest&) = delete;
    CServiceRequest& operator=(const CServiceRequest&) = delete;

    // False when a worker is still held (a finished request must be cancelled first) or the
    // thread cannot be made.
    bool Start();
    // Interrupts whatever the worker is blocked in, waits for it, closes the connection and
    // empties the values. A worker that had not yet reached OnResponse skips it.
    virtual void Cancel();

    // The outcome of the last step: 0, or an error of http::Error. Read it on the worker, or
    // on the owner's thread after Cancel.
    std::uint32_t Result() const { return result; }
    // The HTTP status of the last answer, 0 when none came. Read it like Result.
    unsigned HttpStatus() const { return httpStatus; }
    // The service's certificate over TLS, once the handshake got that far: after a
    // certificate error (http::isCertificateError), what the user is asked to trust. Read it
    // like Result.
    const http::CertificateDetails& Certificate() const { return certificate; }
    const std::string& Boundary() const { return boundary; }

protected:
    virtual std::uint32_t Open();
    virtual std::uint32_t ReadResponse(Values& values);
    virtual std::uint32_t Send(http::HttpConnection& request) = 0;
    virtual void OnResponse(const Values& values) = 0;

    bool IsCancelled() const { return cancelled.load(); }
    // On the worker: the answer came before the whole request had gone out.
    bool AnsweredEarly() const { return answeredEarly; }
    // On the owner's thread: whether a worker is held, so that Start would be refused.
    bool HoldsWorker() const { return thread.joinable(); }
    const RequestOptions& Options() const { return options; }

    std::uint32_t result = 0;

private:
    void Run();
    void Close();

    std::atomic<bool> cancelled = false;
    bool answeredEarly = false;
    unsigned httpStatus = 0;
    http::CertificateDetails certificate;
    std::u16string host;
    int port;
    std::u16string path;
    std::string boundary;
    std::thread thread;
    std::unique_ptr<http::HttpConnection> request;
    Values values;
    RequestOptions options;
};

// Parses a response body: key=value lines (see the implementation for the exact grammar).
CServiceRequest::Values ParseResponse(std::string_view body);
// A statusCode value read as a decimal number: leading white space, an optional sign, digits,
// and nothing after them. Anything else (no digits, or other characters after them) is no
// status, -1. Numbers beyond 32 bits are held at the nearest limit.
std::int32_t ParseStatusCode(std::u16string_view value);
