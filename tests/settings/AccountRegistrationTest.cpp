/*
 * Checks that CheckRegistrationInput reports the first problem in a fixed order. It also checks
 * that the input it passes comes back trimmed, with the address split. StoreRegistration's four
 * values must survive a reopen of the settings file.
 */
#include "AccountRegistration.h"

#include "SettingsStore.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

namespace {

struct InputCase {
    const char* name;
    const char* address;
    // With create false the email check is skipped, as the last case shows with a blank email.
    bool create;
    std::u16string account;
    std::u16string password;
    std::u16string email;
    RegistrationProblem problem;
};

// Each case fails the check it names and passes the ones before it; the later ones would fail
// as well, so the order shows.
const InputCase inputCases[] = {
    {"NoAddress", "", true, u"", u"", u"", RegistrationProblem::NoServerAddress},
    {"BadAddress", "host:notaport", true, u"", u"", u"", RegistrationProblem::BadServerAddress},
    {"BlankAccount", "h", true, u" \t\u00a0", u"", u"", RegistrationProblem::NoAccountName},
    {"AccountWithLineBreak", "h", true, u"a\nb", u"", u"",
     RegistrationProblem::AccountNameControlCharacter},
    {"PasswordOfSpaces", "h", true, u"ann", u"   ", u"", RegistrationProblem::NoPassword},
    {"NoEmail", "h", true, u"ann", u"pw", u" ", RegistrationProblem::NoEmail},
    {"EmailWithEscape", "h", true, u"ann", u"pw", u"a\x1b@b",
     RegistrationProblem::EmailControlCharacter},
    {"SignInNeedsNoEmail", "h", false, u"ann", u"pw", u" ", RegistrationProblem::None},
};

class CheckRegistrationInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(CheckRegistrationInputTest, FirstProblemInOrder) {
    const InputCase& input = GetParam();
    RegistrationInput checked;
    EXPECT_EQ(CheckRegistrationInput(input.address, input.create, input.account, input.password,
                                     input.email, checked),
              input.problem);
    // Every problem other than None must have a non-empty text; None alone may have an empty one.
    EXPECT_FALSE(RegistrationProblemText(input.problem).empty() &&
                 input.problem != RegistrationProblem::None);
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckRegistrationInputTest, testing::ValuesIn(inputCases),
                         [](const testing::TestParamInfo<InputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(AccountRegistrationTest, CheckedValuesAreTrimmedAndTheAddressSplit) {
    RegistrationInput checked;
    // Trimming strips the ideographic space, the no-break space, tabs and CR LF at either end, but
    // keeps inner spaces: " p w " becomes "p w". An address without a scheme gets port 80, with
    // "/app" as its path.
    ASSERT_EQ(CheckRegistrationInput("photos.example.org/app", true, u"\u3000 ann lee\u00a0",
                                     u" p w ", u" a@b.c\r\n", checked),
              RegistrationProblem::None);
    EXPECT_EQ(checked.address.host, "photos.example.org");
    EXPECT_EQ(checked.address.port, 80);
    EXPECT_EQ(checked.address.path, "/app");
    EXPECT_EQ(checked.account, u"ann lee");
    EXPECT_EQ(checked.password, u"p w");
    EXPECT_EQ(checked.email, u"a@b.c");
    EXPECT_EQ(RegistrationProblemText(RegistrationProblem::NoPassword), u"No Password entered");
}

TEST(AccountRegistrationTest, StoringWritesTheFourValuesInOneSave) {
    TemporaryFolder folder;
    const auto hive = folder.path() / "registry.sqlite";
    {
        SettingsStore store(hive);
        ASSERT_TRUE(StoreRegistration(store, u"/app", u"ann", u"pw", u"T-77"));
    }
    // A fresh store on the same file; a value held only in the first object's memory would read
    // back differently.
    const SettingsStore reread(hive);
    EXPECT_EQ(reread.getValue(u"appPath"), u"/app");
    EXPECT_EQ(reread.getValue(u"account"), u"ann");
    EXPECT_EQ(reread.getValue(u"password"), u"pw");
    EXPECT_EQ(reread.getValue(u"tid"), u"T-77");
}

} // namespace
