/*
 * Tests a streaming multipart/form-data parser through a Recorder handler, which turns the begin,
 * data and end callbacks into a flat list of strings so each result compares as one vector. parse
 * splits a body at given offsets, feeds each piece, calls finish, and keeps the feed and finish
 * results, the events and the error text. parseEveryWay runs one body whole, byte by byte and in
 * twenty random splits, and expects the same events and finish result each time. Every case
 * therefore also checks that the outcome does not depend on where the pieces end.
 */
#include "MultipartParser.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

const std::string boundary = "---------------------------12300700005400";

// Records the parser's events as text: "begin(name,file,type)", the data, "end".
class Recorder final : public MultipartParser::Handler {
public:
    // The begin summary is followed by an empty entry that onPartData appends to, so a part's
    // content becomes exactly one event however many pieces it came in, and a part with no bytes
    // shows as "".
    void onPartBegin(const MultipartParser::Part& part) override {
        events.push_back("begin(" + part.name + "," +
                         (part.fileName ? "\"" + *part.fileName + "\"" : "-") + "," +
                         part.contentType + ")");
        events.push_back("");
    }
    void onPartData(std::string_view data) override {
        EXPECT_FALSE(data.empty()) << "no empty pieces";
        // Relies on onPartBegin having run first, so back() is this part's content entry.
        events.back().append(data);
    }
    void onPartEnd() override { events.push_back("end"); }

    std::vector<std::string> events;
};

struct Outcome {
    // True only if every feed call in parse returned true.
    bool fed = false;
    bool finished = false;
    std::vector<std::string> events;
    std::string error;
};

// Feeds the body in pieces that end at the given offsets, then ends it.
Outcome parse(const std::string& body, const std::vector<std::size_t>& cuts) {
    Recorder recorder;
    MultipartParser parser(boundary, recorder);
    Outcome outcome;
    outcome.fed = true;
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        // feed is called before the && so it still runs after an earlier piece failed; with
        // outcome.fed first, short-circuiting would skip the rest. For cuts {3, 10} on a 12-byte
        // body the pieces are [0,3) and [3,10), and the next line feeds [10,12).
        outcome.fed = parser.feed(std::string_view(body).substr(from, cut - from)) && outcome.fed;
        from = cut;
    }
    // Feeds what follows the last cut, or the whole body when there are no cuts.
    outcome.fed = parser.feed(std::string_view(body).substr(from)) && outcome.fed;
    outcome.finished = parser.finish();
    outcome.events = recorder.events;
    outcome.error = parser.error();
    return outcome;
}

// The same body whole, byte by byte, and in random pieces must give the same events.
Outcome parseEveryWay(const std::string& body) {
    const Outcome whole = parse(body, {});
    std::vector<std::size_t> everyByte;
    // Offsets 1 to size-1 make one-byte pieces: a 4-byte body gets cuts {1, 2, 3}.
    for (std::size_t at = 1; at < body.size(); ++at)
        everyByte.push_back(at);
    const Outcome bytewise = parse(body, everyByte);
    EXPECT_EQ(bytewise.events, whole.events) << "fed byte by byte";
    EXPECT_EQ(bytewise.finished, whole.finished);
    // The fixed seed gives the same splits on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::size_t> cuts;
        // The first cut is at 0, so each random round also feeds an empty piece first; later steps
        // are 1 to 60 bytes.
        for (std::size_t at = 0; at < body.size(); at += 1 + random() % 60)
            cuts.push_back(at);
        const Outcome pieces = parse(body, cuts);
        EXPECT_EQ(pieces.events, whole.events) << "fed in random pieces, round " << round;
        EXPECT_EQ(pieces.finished, whole.finished);
    }
    // Only the whole-body run's feed result and error text are returned; the other runs are
    // compared on events and finish alone.
    return whole;
}

std::string delimiter() {
    // The closing delimiter differs only by "--" before the CRLF.
    return "--" + boundary + "\r\n";
}
std::string closing() {
    return "--" + boundary + "--\r\n";
}
std::string uploadPart() {
    return delimiter() +
           "Content-Disposition: form-data; name=\"upload\"\r\n\r\n"
           "authentication=basic\r\naccount=a=b\r\nTerminalId=T\r\npassword=c2VjcmV0\r\n"
           "filePrivacy=public\r\nlanguage=en\r\n";
}
std::string filePartHead(const std::string& name) {
    return delimiter() + "Content-Disposition: form-data; name=\"pics\"; filename=\"" + name +
           "\"\r\nContent-Type: video/JPG\r\n\r\n";
}

TEST(MultipartParserTest, ReadsTheClientsUploadInAnyPieces) {
    // Content that holds CR LF, "--" and most of a delimiter, but never all of one.
    const std::string content = std::string("\xff\xd8\xff\r\n--") + boundary.substr(0, 30) +
                                "\r\n\r\n-" + std::string(5000, 'x') + "\r";
    const Outcome outcome =
        parseEveryWay(uploadPart() + filePartHead("PHOTO.JPG") + content + "\r\n" + closing());
    EXPECT_TRUE(outcome.finished) << outcome.error;
    // The upload part's last CRLF is missing because that CRLF belongs to the delimiter that
    // follows.
    const std::vector<std::string> expected = {
        "begin(upload,-,)",
        "authentication=basic\r\naccount=a=b\r\nTerminalId=T\r\npassword=c2VjcmV0\r\n"
        "filePrivacy=public\r\nlanguage=en",
        "end",
        "begin(pics,\"PHOTO.JPG\",video/JPG)",
        content,
        "end"};
    EXPECT_EQ(outcome.events, expected);
}

TEST(MultipartParserTest, EmptyPartsAndRawFileNames) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> events;
    };
    const std::string skip = delimiter() +
                             "Content-Disposition: form-data; name=\"skipinfo\"\r\n\r\n"
                             "skip=a.jpg\r\n";
    // In the limit case the dashes plus CRLF make the preamble exactly maximumPreamble bytes long.
    const Case cases[] = {
        {"an unreadable file: the delimiter follows the empty line directly",
         filePartHead("a.jpg") + skip + closing(),
         {"begin(pics,\"a.jpg\",video/JPG)", "", "end", "begin(skipinfo,-,)", "skip=a.jpg", "end"}},
        {"a file of no bytes: the empty line, CRLF, the next delimiter",
         filePartHead("empty.jpg") + "\r\n" + closing(),
         {"begin(pics,\"empty.jpg\",video/JPG)", "", "end"}},
        {"a file name holding quotes, a semicolon, ../ and invalid UTF-8, taken raw",
         filePartHead("../\"x\"; name=\"y\xff.jpg") + "z\r\n" + closing(),
         {"begin(pics,\"../\"x\"; name=\"y\xff.jpg\",video/JPG)", "z", "end"}},
        {"a preamble before the first delimiter, and an epilogue after the last",
         "ignored preamble\r\n" + filePartHead("p.jpg") + "q\r\n" + closing() + "epilogue",
         {"begin(pics,\"p.jpg\",video/JPG)", "q", "end"}},
        {"a preamble just within the limit, made of bytes that look like a delimiter's start",
         std::string(MultipartParser::maximumPreamble - 2, '-') + "\r\n" + filePartHead("p.jpg") +
             "q\r\n" + closing(),
         {"begin(pics,\"p.jpg\",video/JPG)", "q", "end"}},
        {"header names in any case, the name unquoted parameters around it",
         delimiter() + "content-disposition: form-data; foo=1; name=\"n\"\r\n\r\nv\r\n" + closing(),
         {"begin(n,-,)", "v", "end"}},
    };
    for (const Case& test : cases) {
        const Outcome outcome = parseEveryWay(test.body);
        EXPECT_TRUE(outcome.finished) << test.what << ": " << outcome.error;
        EXPECT_EQ(outcome.events, test.events) << test.what;
    }
}

TEST(MultipartParserTest, RefusesBrokenFraming) {
    struct Case {
        const char* what;
        std::string body;
    };
    // Each body must make finish fail with non-empty error text, whether the fault lies in the
    // framing, in a part's headers or in a body that is cut off or empty.
    const Case cases[] = {
        {"no closing delimiter", uploadPart()},
        {"a body cut off inside a file", filePartHead("a.jpg") + "abc"},
        {"a part without headers", delimiter() + "\r\ncontent\r\n" + closing()},
        {"a part whose header is not form-data",
         delimiter() + "Content-Disposition: attachment; name=\"x\"\r\n\r\nv\r\n" + closing()},
        {"a part without a name",
         delimiter() + "Content-Disposition: form-data\r\n\r\nv\r\n" + closing()},
        {"a header line without a colon", delimiter() + "nonsense\r\n\r\nv\r\n" + closing()},
        {"an overlong header line", delimiter() + "Content-Disposition: form-data; name=\"" +
                                        std::string(2000, 'n') + "\"\r\n\r\nv\r\n" + closing()},
        {"a delimiter followed by neither CRLF nor --",
         delimiter() + "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--" + boundary +
             "xx"},
        {"no delimiter at all", std::string(5000, 'a')},
        {"nothing", ""},
    };
    for (const Case& test : cases) {
        const Outcome outcome = parseEveryWay(test.body);
        EXPECT_FALSE(outcome.finished) << test.what;
        EXPECT_FALSE(outcome.error.empty()) << test.what;
    }
}

TEST(MultipartParserTest, NeverHoldsMoreThanADelimiterOfContent) {
    // A large file fed in 64 KiB pieces comes out in pieces at least nearly as large: the
    // parser passes content on as it arrives instead of gathering it.
    class Counter final : public MultipartParser::Handler {
    public:
        void onPartBegin(const MultipartParser::Part&) override {}
        void onPartData(std::string_view data) override {
            total += data.size();
            ++pieces;
        }
        void onPartEnd() override {}
        std::size_t total = 0;
        std::size_t pieces = 0;
    } counter;
    MultipartParser parser(boundary, counter);
    ASSERT_TRUE(parser.feed(filePartHead("big.mp4")));
    const std::string piece(64 * 1024, '\r');
    for (int count = 0; count < 64; ++count) {
        ASSERT_TRUE(parser.feed(piece));
        // The parser may hold back at most the boundary plus four bytes (CR, LF and two dashes).
        // Content made only of CR bytes is the hardest case, since any CR could begin a delimiter.
        EXPECT_GE(counter.total + boundary.size() + 4, piece.size() * (count + 1));
    }
    // Once this CRLF and the closing delimiter arrive, every held-back CR must be released, so the
    // total equals all 64 pieces exactly.
    ASSERT_TRUE(parser.feed("\r\n" + closing()));
    EXPECT_TRUE(parser.finish());
    EXPECT_EQ(counter.total, piece.size() * 64);
}

TEST(MultipartParserTest, FindsTheBoundaryInTheContentType) {
    struct Case {
        const char* header;
        std::optional<std::string> boundary;
    };
    // The expected results cover a quoted value holding a space, any letter case, a missing or
    // empty value, another multipart subtype, a non-multipart type and a control character.
    const Case cases[] = {
        {"multipart/form-data; boundary=---------------------------12345678901234",
         "---------------------------12345678901234"},
        {"Multipart/Form-Data;boundary=\"a b\"", "a b"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=xyz", "xyz"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"text/plain; boundary=abc", std::nullopt},
        {"multipart/form-data; boundary=a\rb", std::nullopt},
    };
    for (const Case& test : cases)
        EXPECT_EQ(MultipartParser::boundaryOf(test.header), test.boundary) << test.header;
    // A boundary of 71 characters is refused.
    EXPECT_EQ(MultipartParser::boundaryOf("multipart/form-data; boundary=" + std::string(71, 'a')),
              std::nullopt);
}

} // namespace
