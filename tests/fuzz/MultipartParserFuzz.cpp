// libFuzzer target for the streaming multipart parser. The first input byte chooses how the
// rest is cut into pieces; the same body fed whole must give the same parts, the parts must
// never hold more bytes than the body, and a finished parse must have seen a closing
// delimiter.
#include "MultipartParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const std::string boundary = "---------------------------12345678901234";

class Recorder final : public MultipartParser::Handler {
public:
    void onPartBegin(const MultipartParser::Part& part) override {
        if (open)
            std::abort(); // a part began inside another
        open = true;
        events.push_back("begin:" + part.name + ":" + part.fileName.value_or("-"));
        events.emplace_back();
    }
    void onPartData(std::string_view data) override {
        if (!open || data.empty())
            std::abort();
        events.back().append(data);
        bytes += data.size();
    }
    void onPartEnd() override {
        if (!open)
            std::abort();
        open = false;
        events.push_back("end");
    }

    std::vector<std::string> events;
    std::size_t bytes = 0;
    bool open = false;
};

struct Run {
    std::vector<std::string> events;
    std::size_t bytes = 0;
    bool finished = false;
};

Run parse(std::string_view body, std::uint8_t seed) {
    Recorder recorder;
    MultipartParser parser(boundary, recorder);
    std::uint32_t state = seed * 2654435761u + 1;
    while (!body.empty()) {
        state = state * 1103515245u + 12345u;
        const std::size_t size = seed == 0 ? body.size() : 1 + (state >> 16) % (seed + 1u);
        const std::string_view piece = body.substr(0, size);
        body.remove_prefix(piece.size());
        // A copy, so that the parser can keep nothing that points into the caller's buffer.
        const std::string copy(piece);
        parser.feed(copy);
    }
    Run run;
    run.finished = parser.finish();
    if (run.finished != parser.closed() || (run.finished && recorder.open))
        std::abort();
    run.events = std::move(recorder.events);
    run.bytes = recorder.bytes;
    return run;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Run whole = parse(body, 0);
    const Run pieces = parse(body, data[0]);
    if (whole.bytes > body.size() || whole.events != pieces.events ||
        whole.finished != pieces.finished)
        std::abort();
    return 0;
}
