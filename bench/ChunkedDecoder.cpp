/*
 * Decodes an HTTP chunked body incrementally, one byte-driven state machine fed in pieces through
 * feed. It reads size lines, skips any extension after the hex digits, passes over each chunk's
 * data by length without keeping it, and checks the CRLF after it. It then skips trailer lines up
 * to an empty one. Only the counts of data bytes and chunks are kept. status reduces the state to
 * three outcomes, and reset starts over.
 */
#include "ChunkedDecoder.h"

#include <algorithm>

namespace {

// Gives a hex digit's value, for example 'b' gives 11, and -1 for anything else, which ends the
// size digits.
int hexValue(char character) {
    if (character >= '0' && character <= '9')
        return character - '0';
    if (character >= 'a' && character <= 'f')
        return character - 'a' + 10;
    if (character >= 'A' && character <= 'F')
        return character - 'A' + 10;
    return -1;
}

// No client sends a chunk of 2^60 bytes or more; refusing longer sizes keeps the 64-bit count
// from overflowing.
constexpr int longestSize = 15;

} // namespace

ChunkedDecoder::Status ChunkedDecoder::status() const {
    switch (state) {
    case State::Done:
        return Status::Done;
    case State::Malformed:
        return Status::Malformed;
    default:
        return Status::NeedMore;
    }
}

void ChunkedDecoder::reset() {
    *this = ChunkedDecoder();
}

std::size_t ChunkedDecoder::feed(std::string_view bytes) {
    std::size_t position = 0;
    // Stops at the end of input or on reaching Done or Malformed, so bytes after the body are left
    // unconsumed.
    while (position < bytes.size() && state != State::Done && state != State::Malformed) {
        if (state == State::Data) {
            // The bulk of the body: skipped by length, never looked at.
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(remaining, bytes.size() - position));
            // Example: remaining 10 with 4 bytes left takes 4, leaves remaining 6, and stays in
            // Data for the next feed.
            position += take;
            remaining -= take;
            decoded += take;
            if (remaining == 0)
                state = State::DataCr;
            continue;
        }

        const char character = bytes[position++];
        switch (state) {
        case State::SizeStart:
        case State::Size: {
            const int digit = hexValue(character);
            if (digit >= 0) {
                // Leading zeros count toward the limit too.
                if (++sizeDigits > longestSize) {
                    state = State::Malformed;
                    break;
                }
                size = size * 16 + static_cast<unsigned>(digit);
                state = State::Size;
            } else if (state == State::SizeStart) {
                state = State::Malformed;
            } else if (character == '\n') {
                // A bare LF is tolerated at the end of the size line.
                --position;
                // Stepping back lets SizeLineRest read this LF again and end the line there.
                state = State::SizeLineRest;
            } else {
                // A ';' extension or the '\r' leads to skipping up to the LF.
                state = State::SizeLineRest;
            }
            break;
        }
        case State::SizeLineRest:
            if (character != '\n')
                break;
            // A zero size marks the last chunk, so trailers follow.
            if (size == 0) {
                state = State::TrailerStart;
            } else {
                ++chunks;
                remaining = size;
                state = State::Data;
            }
            size = 0;
            sizeDigits = 0;
            break;
        case State::DataCr:
            state = character == '\r' ? State::DataLf : State::Malformed;
            break;
        case State::DataLf:
            state = character == '\n' ? State::SizeStart : State::Malformed;
            break;
        case State::TrailerStart:
            // An empty line, either CRLF or a bare LF, ends the body; any other line is skipped.
            if (character == '\r')
                state = State::TrailerLf;
            else if (character == '\n')
                state = State::Done;
            else
                state = State::TrailerLine;
            break;
        case State::TrailerLine:
            if (character == '\n')
                state = State::TrailerStart;
            break;
        case State::TrailerLf:
            state = character == '\n' ? State::Done : State::Malformed;
            break;
        case State::Data:
        case State::Done:
        case State::Malformed:
            break;
        }
    }
    // This is less than bytes.size() only once Done or Malformed was reached.
    return position;
}
