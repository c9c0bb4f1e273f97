/*
 * Checks two parsers of the service's text answers. ParseResponse turns "key=value" lines into
 * keys with wide values. ParseStatusCode turns one such value into a number, or -1 when the value
 * is not a number. AsPairs converts the parsed values back to UTF-8 so that each case can be
 * written as plain narrow strings in the order the parser keeps.
 */
#include "CServiceRequest.h"
#include "TextConversion.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keys are kept as they are and only the values go through WideToUtf8, so the UTF-8 cases check
// the round trip from bytes to wide text and back.
Pairs AsPairs(const CServiceRequest::Values& values) {
    Pairs pairs;
    for (const auto& [key, value] : values)
        pairs.emplace_back(key, WideToUtf8(value));
    return pairs;
}

TEST(ParseResponseTest, ReadsKeyValueLines) {
    struct Case {
        const char* name;
        std::string body;
        Pairs expected;
    };
    const std::string longLine(1100, 'x');
    // The line limit lies between 1,021 and 1,022 characters: "a=" plus 1019 characters still
    // parses. A line one character longer is dropped together with everything after it, while
    // earlier lines are kept. The zero-byte case passes an explicit length of 12, so the text
    // after the zero byte is really in the input.
    const Case cases[] = {
        {"CRLF lines",
         "statusCode=0\r\nterminalId=12\r\n",
         {{"statusCode", "0"}, {"terminalId", "12"}}},
        {"last line without LF, further = in the value", "a=b=c", {{"a", "b=c"}}},
        {"lines without a key or value are skipped", "=x\nkey=\nkey\n\n\r\nok=1", {{"ok", "1"}}},
        {"first occurrence wins", "statusCode=1\nstatusCode=2\n", {{"statusCode", "1"}}},
        {"keys are case-sensitive", "Key=1\nkey=2\n", {{"Key", "1"}, {"key", "2"}}},
        {"only one CR is removed", "a=b\r\r\n", {{"a", "b\r"}}},
        {"values are not trimmed", "a= b \n", {{"a", " b "}}},
        {"an over-long line ends the parsing", "a=1\n" + longLine + "\nb=2\n", {{"a", "1"}}},
        {"1,021 characters still parse",
         "a=" + std::string(1019, 'v') + "\nb=2",
         {{"a", std::string(1019, 'v')}, {"b", "2"}}},
        {"1,022 characters end the parsing", "a=" + std::string(1020, 'v') + "\nb=2", {}},
        {"a zero byte ends the text", std::string("a=1\nb=2\0\nc=3", 12), {{"a", "1"}, {"b", "2"}}},
        {"UTF-8 values", "errorText=Zu gro\xc3\x9f\n", {{"errorText", "Zu gro\xc3\x9f"}}},
        {"invalid UTF-8 becomes U+FFFD",
         "errorText=a\xff"
         "b\n\xc3=x\n",
         {{"errorText", "a\xef\xbf\xbd"
                        "b"},
          {"\xef\xbf\xbd", "x"}}},
        {"empty body", "", {}},
    };
    // The case name is printed with each failure, because all cases run in one test.
    for (const Case& test : cases)
        EXPECT_EQ(AsPairs(ParseResponse(test.body)), test.expected) << test.name;
}

// A number, or no status at all (-1): a value that is not a number must never read as 0,
// which would count as published.
TEST(ParseStatusCodeTest, ReadsADecimalNumberOrNothing) {
    // Leading blanks and one sign are accepted, but trailing characters, a second sign and
    // non-ASCII digits are not. Out-of-range values clamp to the 32-bit limits rather than
    // failing, and any number of leading zeros is allowed.
    const std::pair<std::u16string, std::int32_t> cases[] = {
        {u"0", 0},
        {u"2", 2},
        {u"007", 7},
        {u" \t-1", -1},
        {u"+7", 7},
        {u"-0", 0},
        {u"99999999999", 2147483647},
        {u"-99999999999", -2147483647 - 1},
        {u"0000000000000000000000000000000000000003", 3},
        {u"abc", -1},
        {u"", -1},
        {u" ", -1},
        {u"-", -1},
        {u"+", -1},
        {u"1x", -1},
        {u"+7x", -1},
        {u" 0x2", -1},
        {u"0 ", -1},
        {u"0\t", -1},
        {u"--1", -1},
        {u"+-1", -1},
        {u"1 2", -1},
        {u"1.0", -1},
        {u"\uff10", -1}, // a full-width digit zero
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseStatusCode(text), expected) << WideToUtf8(text);
}

} // namespace
