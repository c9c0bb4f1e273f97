// libFuzzer target for the service's request reader: heads, bodies by length and chunked
// bodies, several requests on one connection. The first input byte chooses how the rest
// arrives (read sizes) and how large the body pieces are. Whatever arrives, the reader never
// holds more than its bounds between reads, never hands on more body bytes than arrived, gives
// a body with a length exactly that many bytes, and reads the same requests however the bytes
// were cut into reads.
#include "FuzzCheck.h"
#include "RequestReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Status = RequestReader::Status;

// Small bounds, so that short inputs reach them.
constexpr RequestReader::Limits limits{512, 48};

struct Run {
    // Per request read whole: its target and its body.
    std::vector<std::string> requests;
    bool failed = false;
};

Run read(std::string_view input, std::uint8_t seed) {
    RequestReader reader(limits);
    Run run;
    std::uint32_t state = seed * 2654435761u + 1;
    const auto nextSize = [&](std::size_t most) {
        state = state * 1103515245u + 12345u;
        return seed == 0 ? most : std::min<std::size_t>(most, 1 + (state >> 16) % (seed + 1u));
    };
    std::uint64_t arrived = 0;
    // One read from the connection; false when it has nothing more.
    const auto deliver = [&] {
        if (input.empty())
            return false;
        const std::size_t size = nextSize(std::min(input.size(), reader.readSize()));
        auto space = reader.buffer().prepare(size);
        std::copy_n(input.data(), size, static_cast<char*>(space.data()));
        reader.buffer().commit(size);
        input.remove_prefix(size);
        arrived += size;
        return true;
    };

    std::vector<char> piece(1 + seed % 97);
    for (;;) {
        Status status = reader.readHead();
        while (status == Status::NeedMore) {
            FUZZ_CHECK(reader.buffer().size() < limits.head);
            if (!deliver())
                return run;
            status = reader.readHead();
        }
        if (status != Status::Done) {
            FUZZ_CHECK(status == Status::Bad || status == Status::TooLarge);
            FUZZ_CHECK(!reader.error().empty());
            run.failed = true;
            return run;
        }
        FUZZ_CHECK(reader.headDone());
        std::string body;
        const auto length = reader.contentLength();
        for (;;) {
            std::string_view data;
            status = reader.readBody(piece, data);
            FUZZ_CHECK(data.size() <= piece.size());
            body.append(data);
            FUZZ_CHECK(body.size() <= arrived);
            if (length)
                FUZZ_CHECK(body.size() <= *length);
            if (status == Status::Piece)
                continue;
            if (status == Status::NeedMore) {
                FUZZ_CHECK(reader.buffer().size() <= limits.chunkLine);
                if (!deliver())
                    return run;
                continue;
            }
            break;
        }
        if (status != Status::Done) {
            FUZZ_CHECK(status == Status::Bad);
            FUZZ_CHECK(!reader.error().empty());
            run.failed = true;
            return run;
        }
        FUZZ_CHECK(reader.done());
        if (length)
            FUZZ_CHECK(body.size() == *length);
        run.requests.push_back(std::string(reader.head().target()) + " " + body);
        if (!reader.keepAlive())
            return run;
        reader.next();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Run whole = read(input, 0);
    const Run pieces = read(input, data[0]);
    // A line that arrives whole may pass where the same line, still waiting for its end, is
    // already past the bound: compare only runs that both read without a refusal.
    if (!whole.failed && !pieces.failed) {
        const std::size_t common = std::min(whole.requests.size(), pieces.requests.size());
        for (std::size_t index = 0; index < common; ++index)
            FUZZ_CHECK(whole.requests[index] == pieces.requests[index]);
    }
    return 0;
}
