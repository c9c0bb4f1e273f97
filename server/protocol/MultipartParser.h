#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Reads a multipart/form-data body (RFC 7578, RFC 2046 section 5.1) as it arrives, in pieces of
// any size, and tells a handler about each part: its headers, its content in pieces, its end.
// It does no I/O and never holds a part's content: at most one delimiter's length of body
// bytes and one header line are kept between pieces.
//
// Beyond RFC 2046, a delimiter may follow a part's empty line directly, the empty line's CRLF
// serving also as the delimiter's: the part is then empty. The photo client sends a file it
// could not read that way.
class MultipartParser final {
public:
    struct Part {
        std::string name;
        // The raw bytes between `filename="` and the header line's last `"`; nothing when
        // the part names no file.
        std::optional<std::string> fileName;
        std::string contentType;
    };

    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void onPartBegin(const Part& part) = 0;
        virtual void onPartData(std::string_view data) = 0;
        virtual void onPartEnd() = 0;
    };

    static constexpr std::size_t maximumHeaderLine = 1024;
    static constexpr std::size_t maximumHeaderLines = 8;
    // Bytes before the first delimiter that are skipped as a preamble.
    static constexpr std::size_t maximumPreamble = 1024;

    MultipartParser(std::string_view boundary, Handler& handler);
    MultipartParser(const MultipartParser&) = delete;
    MultipartParser& operator=(const MultipartParser&) = delete;

    // The boundary parameter of a Content-Type header value, when it is multipart/form-data
    // with a usable boundary (1 to 70 characters, RFC 2046).
    static std::optional<std::string> boundaryOf(std::string_view contentType);

    // Takes the next piece of the body. False once the body is malformed; later pieces are
    // then ignored and error() says what was wrong.
    bool feed(std::string_view piece);
    // The body has ended: false (with an error) unless the closing delimiter was seen.
    bool finish();

    // The closing delimiter was seen; what follows it is ignored.
    bool closed() const { return state == State::Closed; }
    bool failed() const { return state == State::Failed; }
    const std::string& error() const { return failure; }

private:
    enum class State { Preamble, AfterDelimiter, Headers, Content, Closed, Failed };

    bool fail(std::string why);
    // Each consumes bytes from `input` and returns false when it needs more.
    bool scanPreamble(std::string_view& input);
    bool scanAfterDelimiter(std::string_view& input);
    bool scanHeaders(std::string_view& input);
    bool scanContent(std::string_view& input);
    bool takeHeaderLine(std::string_view line);
    void endPart();

    Handler& handler;
    // "\r\n--" followed by the boundary: what ends a part's content.
    const std::string delimiter;
    State state = State::Preamble;
    std::string failure;
    // Bytes held back between pieces: the start of what may be a delimiter, or part of a
    // header line.
    std::string carried;
    std::size_t preambleSeen = 0;
    std::size_t headerLines = 0;
    Part part;
    bool hasDisposition = false;
    // True at the start of a part's content, where a delimiter may come without its CRLF.
    bool atContentStart = false;
    bool inPart = false;
};
