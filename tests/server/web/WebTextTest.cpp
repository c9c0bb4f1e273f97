/*
 * Checks the WebText helpers: what displayText shows for valid, invalid and invisible UTF-8,
 * percent-encoding round trips, form-field and cookie lookup, and the Content-Disposition value
 * built from a file name.
 */
#include "WebText.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Expected once per rejected byte, and once for a whole well-formed character that is rejected,
// such as the C1 control.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(WebTextTest, DisplayTextKeepsValidUtf8AndReplacesTheRest) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    // Invalid sequences give one replacement per byte, so four bytes past the range give four.
    // Control characters are replaced, while invisible or direction-changing ones appear as
    // [U+XXXX]. The literal is split before "b" because the hex escape would otherwise take it as
    // a digit. Length 7 keeps the embedded NUL.
    const Case cases[] = {
        {"ASCII", "plain name.jpg", "plain name.jpg"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xB7"},
        {"overlong slash",
         "a\xC0\xAF"
         "b",
         "a" + kReplacement + kReplacement + "b"},
        {"overlong three bytes", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
        {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"past U+10FFFF", "\xF4\x90\x80\x80",
         kReplacement + kReplacement + kReplacement + kReplacement},
        {"truncated at the end", "x\xE2\x82", "x" + kReplacement + kReplacement},
        {"stray continuation", "\x80z", kReplacement + "z"},
        {"CR, LF, NUL, DEL", std::string("a\r\nb\0c\x7F", 7),
         "a" + kReplacement + kReplacement + "b" + kReplacement + "c" + kReplacement},
        {"C1 control", "\xC2\x85", kReplacement},
        {"no-break space stays", "\xC2\xA0", "\xC2\xA0"},
        {"right-to-left override shown by its code",
         "a\xE2\x80\xAE"
         "gpj.exe",
         "a[U+202E]gpj.exe"},
        {"zero-width space, soft hyphen, byte order mark", "\xE2\x80\x8B\xC2\xAD\xEF\xBB\xBF",
         "[U+200B][U+00AD][U+FEFF]"},
        {"Arabic letter mark", "\xD8\x9C", "[U+061C]"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(displayText(test.input), test.expected);
    }
}

TEST(WebTextTest, PercentEncodingRoundTripsAnyBytes) {
    // The explicit length keeps the bytes after the embedded NUL.
    const std::string awkward = std::string("a/b?c#d%e f+g&h=i\"<>\r\n\0\xFF", 25);
    const std::string encoded = percentEncode(awkward);
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    EXPECT_EQ(percentDecode(encoded), awkward);
    // A '+' stays literal unless the second argument asks for form decoding.
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_EQ(percentDecode("a+b", true), "a b");
    for (const std::string bad : {"%", "%2", "%zz", "%2g", "abc%"})
        EXPECT_FALSE(percentDecode(bad).has_value()) << bad;
}

TEST(WebTextTest, ReadsFormFieldsAndCookies) {
    // The %26 inside values stays part of them, so fields are split on '&' before decoding.
    // `empty=` and a bare `flag` both give an empty value, a bad escape gives none, and when a
    // name repeats the first value wins.
    const std::string body = "account=bob+%26+co&password=p%26ss%3Dw%2Brd&empty=&flag&x=%zz";
    EXPECT_EQ(formField(body, "account"), "bob & co");
    EXPECT_EQ(formField(body, "password"), "p&ss=w+rd");
    EXPECT_EQ(formField(body, "empty"), "");
    EXPECT_EQ(formField(body, "flag"), "");
    EXPECT_FALSE(formField(body, "x").has_value());
    EXPECT_FALSE(formField(body, "missing").has_value());
    EXPECT_EQ(formField("a=1&a=2", "a"), "1");

    // Spaces around names and values are trimmed, and names must match whole, so `sess` picks up
    // neither `session` nor `sessionx`. An absent cookie compares equal to an empty string.
    const std::string cookies = "theme=dark;session=abc ;  signin = def; sessionx=no";
    EXPECT_EQ(cookieValue(cookies, "session"), "abc");
    EXPECT_EQ(cookieValue(cookies, "signin"), "def");
    EXPECT_EQ(cookieValue(cookies, "sess"), "");
    EXPECT_EQ(cookieValue("", "session"), "");
}

TEST(WebTextTest, ContentDispositionUsesTheBaseNameOnly) {
    // Only the part after the last slash or backslash is kept. The quoted name swaps '%' for '_'
    // while filename* percent-encodes it. A name with no usable base falls back to "download"
    // without filename*.
    EXPECT_EQ(contentDisposition("attachment", "../../etc/passwd"),
              "attachment; filename=\"passwd\"; filename*=UTF-8''passwd");
    EXPECT_EQ(contentDisposition("attachment", "C:\\DCIM\\clip 1.avi"),
              "attachment; filename=\"clip 1.avi\"; filename*=UTF-8''clip%201.avi");
    EXPECT_EQ(contentDisposition("attachment", "100%.avi"),
              "attachment; filename=\"100_.avi\"; filename*=UTF-8''100%25.avi");
    EXPECT_EQ(contentDisposition("attachment", ""), "attachment; filename=\"download\"");
    EXPECT_EQ(contentDisposition("attachment", "dir/.."), "attachment; filename=\"download\"");
}

} // namespace
