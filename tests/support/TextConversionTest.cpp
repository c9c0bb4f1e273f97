/*
 * Tests WideToUtf8 and Utf8ToWide, which convert between UTF-8 and UTF-16, and TerminalSafeText,
 * which takes UTF-8 text and removes its control characters. Valid text must convert exactly both
 * ways. Ill-formed UTF-8 and lone surrogates must each become U+FFFD without disturbing the text
 * around them. Every control, and every invalid byte, must become U+FFFD while other UTF-8 passes
 * through unchanged.
 */
#include "TextConversion.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

namespace {

// utf8 and utf16 hold the same code points, so each conversion must produce the other exactly.
struct ValidCase {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
};

// The first and last value of each encoded length, the code points around the surrogate range,
// and the highest code point, where off-by-one errors in the range checks would show.
const ValidCase validCases[] = {
    {"Empty", ""sv, u""sv},
    {"Ascii", "Lumivista 1.0"sv, u"Lumivista 1.0"sv},
    {"EmbeddedZero", "a\0b\0"sv, u"a\0b\0"sv},
    {"LastOneByte", "\x7F"sv, u"\u007F"sv},
    {"FirstTwoByte", "\xC2\x80"sv, u"\u0080"sv},
    {"TwoByte", "caf\xC3\xA9"sv, u"caf\u00E9"sv},
    {"LastTwoByte", "\xDF\xBF"sv, u"\u07FF"sv},
    {"FirstThreeByte", "\xE0\xA0\x80"sv, u"\u0800"sv},
    {"ThreeByte", "don\xE2\x80\x99t \xE2\x82\xAC"sv, u"don\u2019t \u20AC"sv},
    {"BelowSurrogates", "\xED\x9F\xBF"sv, u"\uD7FF"sv},
    {"AboveSurrogates", "\xEE\x80\x80"sv, u"\uE000"sv},
    {"LastThreeByte", "\xEF\xBF\xBF"sv, u"\uFFFF"sv},
    {"FirstFourByte", "\xF0\x90\x80\x80"sv, u"\U00010000"sv},
    {"SurrogatePair", "x\xF0\x9F\x98\x80y"sv, u"x\U0001F600y"sv},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF"sv, u"\U0010FFFF"sv},
};

class TextConversionValid : public testing::TestWithParam<ValidCase> {};

// Running both directions over one table checks that the conversions are inverses on valid text.
TEST_P(TextConversionValid, WideToUtf8) {
    EXPECT_EQ(WideToUtf8(GetParam().utf16), GetParam().utf8);
}

TEST_P(TextConversionValid, Utf8ToWide) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextConversionValid, testing::ValuesIn(validCases),
                         [](const testing::TestParamInfo<ValidCase>& info) {
                             return std::string(info.param.name);
                         });

// The bytes of an ill-formed UTF-8 text and the UTF-16 expected from it.
struct InvalidUtf8Case {
    const char* name;
    std::string_view utf8;
    std::u16string_view utf16;
};

// Each maximal subpart of an ill-formed sequence (the longest start of a well-formed sequence,
// or else one byte) becomes one U+FFFD, and decoding resumes at the byte that broke it off.
const InvalidUtf8Case invalidUtf8Cases[] = {
    {"LoneContinuation", "\x80"sv, u"\uFFFD"sv},
    {"ContinuationBetweenLetters",
     "a\x80"
     "b"sv,
     u"a\uFFFDb"sv},
    {"TwoContinuations", "\x80\xBF"sv, u"\uFFFD\uFFFD"sv},
    {"TruncatedTwoByteAtEnd", "a\xC3"sv, u"a\uFFFD"sv},
    {"TruncatedTwoByteInMiddle",
     "\xC3"
     "a"sv,
     u"\uFFFDa"sv},
    {"TruncatedThreeByteAtEnd", "a\xE2\x82"sv, u"a\uFFFD"sv},
    {"TruncatedThreeByteInMiddle",
     "a\xE2\x82"
     "b"sv,
     u"a\uFFFDb"sv},
    {"TruncatedThreeByteBeforeValid", "\xE2\x82\xE2\x82\xAC"sv, u"\uFFFD\u20AC"sv},
    {"TruncatedFourByteAtEnd", "\xF0\x9F\x98"sv, u"\uFFFD"sv},
    {"TruncatedFourByteInMiddle",
     "\xF0\x9F\x98"
     "x"sv,
     u"\uFFFDx"sv},
    {"TruncatedFourByteBeforeValid", "\xF0\x9F\xC3\xA9"sv, u"\uFFFD\u00E9"sv},
    {"OverlongC0", "\xC0\x80"sv, u"\uFFFD\uFFFD"sv},
    {"OverlongC1", "\xC1\xBF"sv, u"\uFFFD\uFFFD"sv},
    {"OverlongThreeByte", "\xE0\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"OverlongFourByteTruncated", "\xF0\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"OverlongFourByte", "\xF0\x8F\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"EncodedHighSurrogate", "\xED\xA0\x80"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"EncodedLowSurrogate", "\xED\xBF\xBF"sv, u"\uFFFD\uFFFD\uFFFD"sv},
    {"AboveLastCodePoint", "\xF4\x90\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"LeadByteF5", "\xF5\x80\x80\x80"sv, u"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
    {"ByteFF", "\xFF"sv, u"\uFFFD"sv},
    {"ByteFEBeforeLetter",
     "\xFE"
     "a"sv,
     u"\uFFFDa"sv},
    {"StrayByteInsideValidText", "\xC3\xA9\xFF\xC3\xA9"sv, u"\u00E9\uFFFD\u00E9"sv},
    {"UnicodeStandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
     u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
};

class TextConversionInvalidUtf8 : public testing::TestWithParam<InvalidUtf8Case> {};

// C0 80 gives two replacements: C0 can start no well-formed sequence, so it is a subpart on its
// own, and 80 is then a stray continuation. In ED A0 80, only 80 to 9F may follow ED, so all three
// bytes are replaced separately. In E2 82 E2 82 AC, the new lead byte cuts off the first E2 82,
// and the rest becomes U+20AC.
TEST_P(TextConversionInvalidUtf8, ReplacesEachMaximalSubpart) {
    EXPECT_EQ(Utf8ToWide(GetParam().utf8), GetParam().utf16);
}

INSTANTIATE_TEST_SUITE_P(Cases, TextConversionInvalidUtf8, testing::ValuesIn(invalidUtf8Cases),
                         [](const testing::TestParamInfo<InvalidUtf8Case>& info) {
                             return std::string(info.param.name);
                         });

// Lone surrogates cannot be written as string literals, so the cases spell out code units.
TEST(TextConversionLoneSurrogates, BecomeReplacementCharacterInPlace) {
    const struct {
        const char* name;
        std::u16string utf16;
        std::string_view utf8;
    } cases[] = {
        {"HighAtEnd", {u'a', 0xD83D}, "a\xEF\xBF\xBD"sv},
        {"HighBeforeLetter",
         {0xD83D, u'a'},
         "\xEF\xBF\xBD"
         "a"sv},
        {"HighBeforePair", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
        {"StrayLow",
         {u'a', 0xDE00, u'b'},
         "a\xEF\xBF\xBD"
         "b"sv},
        {"LowBeforeHigh", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
        {"HighBeforeZero", {0xD800, 0, u'z'}, "\xEF\xBF\xBD\0z"sv},
    };
    // Only the lone surrogate itself is replaced. In HighBeforePair the pair after it still gives
    // one four-byte sequence. In HighBeforeZero the NUL and 'z' survive, because the length comes
    // from the string and not from a terminator.
    for (const auto& c : cases)
        EXPECT_EQ(WideToUtf8(c.utf16), c.utf8) << c.name;
}

} // namespace

namespace {

// An input for TerminalSafeText and the output it should give; name serves as the test name and as
// the printed form.
struct TerminalCase {
    const char* name;
    std::string input;
    std::string expected;
};

// gtest calls PrintTo to show a parameter in failure messages. Printing only the name keeps the
// escape sequences in the inputs from reaching the terminal that runs the tests.
void PrintTo(const TerminalCase& testCase, std::ostream* stream) {
    *stream << testCase.name;
}

class TerminalSafeTextTest : public testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalSafeTextTest, ReplacesEveryControlAndKeepsTheRest) {
    EXPECT_EQ(TerminalSafeText(GetParam().input), GetParam().expected);
}

// U+FFFD in UTF-8, the three bytes that each control or invalid byte becomes.
const std::string replacement = "\xEF\xBF\xBD";

// Line breaks and tabs count as controls, so "a\r\nb\tc" gives three replacements. The two-byte
// encoding of U+009B and a raw 0x9B, which is not valid UTF-8, each become a single replacement.
// The NUL case builds its string with an explicit length of 3, so the zero reaches the function.
const TerminalCase terminalCases[] = {
    {"PlainAscii", "IMG_0001.jpg published", "IMG_0001.jpg published"},
    {"Utf8Kept", "Fr\xC3\xBChling \xE2\x82\xAC \xF0\x9F\x93\xB7",
     "Fr\xC3\xBChling \xE2\x82\xAC \xF0\x9F\x93\xB7"},
    {"TitleSequence", "\x1B]0;owned\x07x", replacement + "]0;owned" + replacement + "x"},
    {"ClearScreen", "\x1B[2J", replacement + "[2J"},
    {"LineBreaksAndTab", "a\r\nb\tc", "a" + replacement + replacement + "b" + replacement + "c"},
    {"Delete", "a\x7F", "a" + replacement},
    {"C1ControlEncoded",
     "a\xC2\x9B"
     "2J",
     "a" + replacement + "2J"},
    {"RawC1ByteIsInvalidUtf8",
     "a\x9B"
     "2J",
     "a" + replacement + "2J"},
    {"Nul", std::string("a\0b", 3), "a" + replacement + "b"},
    {"Empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TerminalSafeTextTest, testing::ValuesIn(terminalCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
