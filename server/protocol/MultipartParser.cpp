#include "MultipartParser.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char character) { return character == ' ' || character == '\t'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Where `wanted` first occurs in `text`; npos when it does not. glibc's memmem skips ahead
// through the text (Horspool's algorithm on pairs of bytes), where string_view::find stops at
// every byte equal to the delimiter's first: in a photo's content, about every 256th byte.
std::size_t find(std::string_view text, std::string_view wanted) {
    if (text.size() < wanted.size())
        return std::string_view::npos;
    const void* found = ::memmem(text.data(), text.size(), wanted.data(), wanted.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data())
                 : std::string_view::npos;
}

// Where the longest tail of `text` that could begin `wanted` starts; text.size() when none.
// Only those bytes need to wait for the next piece.
std::size_t heldBackFrom(std::string_view text, std::string_view wanted) {
    const std::size_t longest = std::min(text.size(), wanted.size() - 1);
    for (std::size_t start = text.size() - longest; start < text.size(); ++start) {
        if (text[start] == wanted.front() && wanted.starts_with(text.substr(start)))
            return start;
    }
    return text.size();
}

// The value of a quoted parameter such as name="pics", looked for at a parameter's start.
std::optional<std::string> quotedParameter(std::string_view parameters, std::string_view key) {
    const std::string wanted = std::string(key) + "=\"";
    for (std::size_t at = parameters.find(wanted); at != std::string_view::npos;
         at = parameters.find(wanted, at + 1)) {
        if (at != 0 && parameters[at - 1] != ';' && parameters[at - 1] != ' ' &&
            parameters[at - 1] != '\t')
            continue;
        const std::size_t start = at + wanted.size();
        const std::size_t end = parameters.find('"', start);
        if (end == std::string_view::npos)
            return std::nullopt;
        return std::string(parameters.substr(start, end - start));
    }
    return std::nullopt;
}

} // namespace

MultipartParser::MultipartParser(std::string_view boundary, Handler& handler)
    : handler(handler), delimiter("\r\n--" + std::string(boundary)) {}

std::optional<std::string> MultipartParser::boundaryOf(std::string_view contentType) {
    const std::size_t semicolon = contentType.find(';');
    if (!equalsIgnoringCase(trimmed(contentType.substr(0, semicolon)), "multipart/form-data") ||
        semicolon == std::string_view::npos)
        return std::nullopt;
    std::string_view parameters = contentType.substr(semicolon + 1);
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, end));
        parameters =
            end == std::string_view::npos ? std::string_view() : parameters.substr(end + 1);
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos ||
            !equalsIgnoringCase(trimmed(parameter.substr(0, equals)), "boundary"))
            continue;
        std::string_view value = trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // RFC 2046: 1 to 70 characters, none of them a control character; a CR or LF would
        // make the delimiter impossible to tell apart from the framing around it.
        const bool usable = !value.empty() && value.size() <= 70 &&
                            std::none_of(value.begin(), value.end(), [](char character) {
                                const auto code = static_cast<unsigned char>(character);
                                return code < 0x20 || code == 0x7f;
                            });
        return usable ? std::optional<std::string>(value) : std::nullopt;
    }
    return std::nullopt;
}

bool MultipartParser::fail(std::string why) {
    state = State::Failed;
    failure = std::move(why);
    carried.clear();
    return false;
}

bool MultipartParser::feed(std::string_view piece) {
    if (state == State::Failed)
        return false;
    if (state == State::Closed)
        return true;
    // The held-back bytes are few (part of a delimiter or of a header line), so joining them
    // to the next piece costs little and keeps every scanner working on one span.
    std::string joined;
    std::string_view input = piece;
    if (!carried.empty()) {
        joined = std::move(carried);
        carried.clear();
        joined.append(piece);
        input = joined;
    }
    bool progressing = true;
    while (progressing && !input.empty()) {
        switch (state) {
        case State::Preamble:
            progressing = scanPreamble(input);
            break;
        case State::AfterDelimiter:
            progressing = scanAfterDelimiter(input);
            break;
        case State::Headers:
            progressing = scanHeaders(input);
            break;
        case State::Content:
            progressing = scanContent(input);
            break;
        case State::Closed:
            return true;
        case State::Failed:
            return false;
        }
    }
    if (state == State::Failed)
        return false;
    if (!input.empty() && state != State::Closed)
        carried.assign(input);
    return true;
}

bool MultipartParser::finish() {
    if (state == State::Closed)
        return true;
    if (state == State::Failed)
        return false;
    return fail("the body ended before its closing delimiter");
}

bool MultipartParser::scanPreamble(std::string_view& input) {
    // The body usually begins with the delimiter itself, without the CRLF before it.
    const std::string_view first = std::string_view(delimiter).substr(2);
    if (preambleSeen == 0) {
        if (input.size() < first.size() && first.starts_with(input))
            return false;
        if (input.starts_with(first)) {
            input.remove_prefix(first.size());
            state = State::AfterDelimiter;
            return true;
        }
    }
    const std::size_t found = find(input, delimiter);
    const std::size_t skipped =
        found == std::string_view::npos ? heldBackFrom(input, delimiter) : found;
    // Only the bytes really skipped count: bytes held back because they may begin a delimiter
    // are counted once they turn out not to, so that the limit falls at the same byte however
    // the body is cut into pieces.
    preambleSeen += skipped;
    if (preambleSeen > maximumPreamble)
        return fail("no delimiter at the start of the body");
    if (found == std::string_view::npos) {
        input.remove_prefix(skipped);
        return false;
    }
    input.remove_prefix(found + delimiter.size());
    state = State::AfterDelimiter;
    return true;
}

bool MultipartParser::scanAfterDelimiter(std::string_view& input) {
    if (input.size() < 2)
        return false;
    if (input.starts_with("--")) {
        state = State::Closed;
        input = {};
        return true;
    }
    if (!input.starts_with("\r\n"))
        return fail("a delimiter is followed by neither CRLF nor \"--\"");
    input.remove_prefix(2);
    part = Part{};
    hasDisposition = false;
    headerLines = 0;
    state = State::Headers;
    return true;
}

bool MultipartParser::scanHeaders(std::string_view& input) {
    const std::size_t end = input.find("\r\n");
    if (end == std::string_view::npos) {
        if (input.size() > maximumHeaderLine)
            return fail("a part's header line is too long");
        return false;
    }
    if (end > maximumHeaderLine)
        return fail("a part's header line is too long");
    const std::string_view line = input.substr(0, end);
    input.remove_prefix(end + 2);
    if (!line.empty())
        return takeHeaderLine(line);
    if (!hasDisposition)
        return fail("a part has no Content-Disposition header");
    state = State::Content;
    atContentStart = true;
    inPart = true;
    handler.onPartBegin(part);
    return true;
}

bool MultipartParser::takeHeaderLine(std::string_view line) {
    if (++headerLines > maximumHeaderLines)
        return fail("a part has too many header lines");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return fail("a part's header line has no \":\"");
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Type")) {
        part.contentType = std::string(value);
        return true;
    }
    if (!equalsIgnoringCase(name, "Content-Disposition"))
        return true;
    if (hasDisposition)
        return fail("a part has two Content-Disposition headers");
    const std::size_t semicolon = value.find(';');
    if (!equalsIgnoringCase(trimmed(value.substr(0, semicolon)), "form-data") ||
        semicolon == std::string_view::npos)
        return fail("a part is not form-data");
    std::string_view parameters = value.substr(semicolon);
    // The file name runs to the line's last quote: a client that does not escape quotes in
    // file names still gets its name through whole.
    if (const std::size_t file = parameters.find("filename=\""); file != std::string_view::npos) {
        const std::size_t start = file + 10;
        const std::size_t last = parameters.rfind('"');
        if (last < start)
            return fail("a part's file name has no closing quote");
        part.fileName = std::string(parameters.substr(start, last - start));
        parameters = parameters.substr(0, file);
    }
    auto partName = quotedParameter(parameters, "name");
    if (!partName)
        return fail("a part has no name");
    part.name = std::move(*partName);
    hasDisposition = true;
    return true;
}

bool MultipartParser::scanContent(std::string_view& input) {
    if (atContentStart) {
        // Directly after the empty line: the delimiter may come without a CRLF of its own.
        const std::string_view bare = std::string_view(delimiter).substr(2);
        if (input.size() < bare.size() && bare.starts_with(input))
            return false;
        atContentStart = false;
        if (input.starts_with(bare)) {
            input.remove_prefix(bare.size());
            endPart();
            state = State::AfterDelimiter;
            return true;
        }
    }
    const std::size_t found = find(input, delimiter);
    if (found == std::string_view::npos) {
        const std::size_t keep = heldBackFrom(input, delimiter);
        if (keep != 0)
            handler.onPartData(input.substr(0, keep));
        input.remove_prefix(keep);
        return false;
    }
    if (found != 0)
        handler.onPartData(input.substr(0, found));
    input.remove_prefix(found + delimiter.size());
    endPart();
    state = State::AfterDelimiter;
    return true;
}

void MultipartParser::endPart() {
    if (inPart) {
        inPart = false;
        handler.onPartEnd();
    }
}
