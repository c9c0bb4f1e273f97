/*
 * Tests LoadResString, which looks up UTF-16 text by numeric id in the table returned by
 * stringTable and gives empty text for any id that has no entry.
 */
#include "ResourceStrings.h"

#include "StringTable.h"

#include <gtest/gtest.h>
#include <string_view>

using namespace std::string_view_literals;

namespace {

TEST(LoadResString, GivesTheTextOfPresentIds) {
    const struct {
        unsigned id;
        std::u16string_view text;
    } cases[] = {
        {103, u"Windows sockets initialization failed."sv},
        {106, u"Lumivista"sv},
        {124, u"Registration Error:\r\n"sv},
        {127, u"Connection Manager Error:\r\n Could Not Connect"sv},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LoadResString(c.id), c.text) << "id " << c.id;
}

TEST(LoadResString, WelcomeTextKeepsItsTypographicApostrophe) {
    // Searching for U+2019 proves the stored text keeps that character rather than an ASCII
    // apostrophe.
    const std::u16string text = LoadResString(142);
    EXPECT_TRUE(text.starts_with(u"Thank you for installing Lumivista."sv));
    EXPECT_NE(text.find(u"don\u2019t"sv), std::u16string::npos);
}

TEST(LoadResString, GivesEmptyTextForMissingIds) {
    // Ids below, between and above the present ones, zero included, must all give empty text.
    for (unsigned id : {0u, 108u, 130u, 143u, 100000u})
        EXPECT_TRUE(LoadResString(id).empty()) << "id " << id;
}

// The lookup halves the table, so an entry out of order could not be found.
TEST(StringTable, IsStrictlyOrderedById) {
    // Strict less-than also rules out two entries with the same id.
    const auto table = stringTable();
    for (std::size_t i = 1; i < table.size(); ++i)
        EXPECT_LT(table[i - 1].id, table[i].id) << "entry " << i;
}

} // namespace
