/*
 * Runs ParseSwitches over a table of command lines, one named test per row. Each run starts from a
 * set that already holds an entry and expects the set to end up equal to the row's switches, so
 * the parser must clear what it is given; the returned flag must be true only when that set is not
 * empty. The rows fix the rules: a dash or slash begins a switch and ends the one before, leading
 * text is dropped, outer blanks and tabs are trimmed while inner ones stay, case is kept, repeats
 * are stored once and empty switches are dropped.
 */
#include "ParseSwitches.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <string_view>

namespace {

struct SwitchCase {
    const char* name;
    std::u16string_view commandLine;
    std::set<std::u16string> expected;
};

// Prints only the row's name, so a failing case is named in the output instead of having its set
// dumped.
void PrintTo(const SwitchCase& switchCase, std::ostream* out) {
    *out << switchCase.name;
}

class ParseSwitchesTest : public testing::TestWithParam<SwitchCase> {};

TEST_P(ParseSwitchesTest, CollectsTheSwitchesAndSaysWhetherThereWereAny) {
    const SwitchCase& switchCase = GetParam();
    // Left over from an earlier parse; it must not survive this one.
    std::set<std::u16string> switches{u"earlier"};

    const bool any = ParseSwitches(switchCase.commandLine, switches);

    EXPECT_EQ(switches, switchCase.expected);
    EXPECT_EQ(any, !switchCase.expected.empty());
}

const SwitchCase switchCases[] = {
    {"Dash", u"-startup", {u"startup"}},
    {"Slash", u"/startup", {u"startup"}},
    {"TextBeforeTheFirstSwitchIsIgnored", u"x -startup", {u"startup"}},
    {"BlanksAndTabsAroundAreRemoved", u"-  startup\t", {u"startup"}},
    {"DashInsideStartsAnotherSwitch", u"-startup-now", {u"startup", u"now"}},
    {"SlashInsideStartsAnotherSwitch", u"-a/b", {u"a", u"b"}},
    {"DoubleDashGivesTheSameSwitch", u"--startup", {u"startup"}},
    {"RepeatedSwitchIsKeptOnce", u"-startup /startup", {u"startup"}},
    {"CaseMatters", u"-Startup", {u"Startup"}},
    {"NoSeparatorNoSwitch", u"startup", {}},
    {"InnerBlankStays", u"-start up", {u"start up"}},
    {"InnerTabStays", u"-start\tup ", {u"start\tup"}},
    {"TrailingDashIsSkipped", u"-startup -", {u"startup"}},
    {"OnlyDash", u"-", {}},
    {"TwoDashes", u"--", {}},
    {"BlankBetweenDashes", u"- -", {}},
    {"TabsAndBlanksOnly", u" \t/\t ", {}},
    {"Empty", u"", {}},
    {"NonAsciiSwitch", u"-d\u00e9marrage", {u"d\u00e9marrage"}},
};

INSTANTIATE_TEST_SUITE_P(Lines, ParseSwitchesTest, testing::ValuesIn(switchCases),
                         [](const testing::TestParamInfo<SwitchCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
