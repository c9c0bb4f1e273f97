/*
 * Turns request log entries into single text lines and writes them to standard error. escapeForLog
 * copies valid multi-byte UTF-8 sequences and printable ASCII as they are, backslash-escapes the
 * quote and the backslash, and writes every other byte as \xNN. formatLogLine joins the entry's
 * fields into quoted and key=value parts, using "-" for absent values. The writer sends each line
 * with its newline under one lock.
 */
#include "RequestLog.h"

#include <mutex>
#include <unistd.h>

namespace {

// The length of the valid UTF-8 sequence at the start of text, or 0.
std::size_t utf8SequenceLength(std::string_view text) {
    // Callers pass non-empty text: escapeForLog checks this before calling.
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    // Leads 0xc0 and 0xc1 could only encode overlong two-byte forms, and leads above 0xf4 lie past
    // U+10FFFF.
    if ((lead & 0xe0) == 0xc0 && lead >= 0xc2)
        length = 2;
    else if ((lead & 0xf0) == 0xe0)
        length = 3;
    else if ((lead & 0xf8) == 0xf0 && lead <= 0xf4)
        length = 4;
    // A sequence cut off by the end of the text is not valid, so each of its bytes is escaped on
    // its own.
    if (length == 0 || text.size() < length)
        return 0;
    for (std::size_t at = 1; at < length; ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xc0) != 0x80)
            return 0;
    }
    // `length` is at least 2 here, so text[1] exists.
    const auto second = static_cast<unsigned char>(text[1]);
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second >= 0xa0) ||
        (lead == 0xf0 && second < 0x90) || (lead == 0xf4 && second >= 0x90))
        return 0;
    return length;
}

} // namespace

std::string escapeForLog(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    while (!text.empty()) {
        const auto code = static_cast<unsigned char>(text[0]);
        if (code >= 0x80) {
            // A byte of 0x80 or more that does not start a valid sequence falls through to \xNN: a
            // lone 0xff becomes "\xff", while c3 a9 passes through whole.
            if (const std::size_t length = utf8SequenceLength(text)) {
                escaped.append(text.substr(0, length));
                text.remove_prefix(length);
                continue;
            }
        }
        if (code == '"' || code == '\\') {
            escaped.push_back('\\');
            escaped.push_back(static_cast<char>(code));
        } else if (code < 0x20 || code >= 0x7f) {
            // High nibble first: 0x1b becomes "\x1b".
            escaped.append("\\x").push_back(hex[code >> 4]);
            escaped.push_back(hex[code & 15]);
        } else {
            escaped.push_back(static_cast<char>(code));
        }
        text.remove_prefix(1);
    }
    return escaped;
}

std::string formatLogLine(const RequestLogEntry& entry) {
    std::string line = escapeForLog(entry.peer);
    line.append(" \"").append(escapeForLog(entry.method)).append(" ");
    line.append(escapeForLog(entry.target)).append("\"");
    line.append(" exchange=").append(entry.exchange.empty() ? "-" : entry.exchange);
    line.append(" account=\"").append(escapeForLog(entry.account)).append("\"");
    // An httpStatus of 0 and a negative statusCode are both written as "-".
    line.append(" http=").append(entry.httpStatus ? std::to_string(entry.httpStatus) : "-");
    line.append(" status=").append(entry.statusCode >= 0 ? std::to_string(entry.statusCode) : "-");
    line.append(" bytes=").append(std::to_string(entry.bytes));
    line.append(" ms=").append(std::to_string(entry.milliseconds));
    // Present but empty, the file is still written, as file="".
    if (entry.file)
        line.append(" file=\"").append(escapeForLog(*entry.file)).append("\"");
    if (!entry.stored.empty())
        line.append(" stored=").append(entry.stored);
    if (!entry.note.empty())
        line.append(" note=\"").append(escapeForLog(entry.note)).append("\"");
    return line;
}

RequestLog standardErrorLog() {
    return [](const std::string& line) {
        // The mutex is static, so every copy of the returned function shares it and lines from
        // different threads never interleave.
        static std::mutex mutex;
        const std::string whole = line + "\n";
        std::lock_guard guard(mutex);
        std::size_t written = 0;
        while (written < whole.size()) {
            const ssize_t count =
                ::write(STDERR_FILENO, whole.data() + written, whole.size() - written);
            // A partial write continues from where it stopped. An error or a zero-byte write drops
            // the rest of the line.
            if (count <= 0)
                break;
            written += static_cast<std::size_t>(count);
        }
    };
}
