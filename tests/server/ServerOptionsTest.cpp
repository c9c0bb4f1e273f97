#include "ServerOptions.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

ServerOptions parse(const std::vector<std::string>& arguments) {
    return ServerOptions::parse(arguments, [](const std::string&) -> std::optional<std::string> {
        return std::string("/home/anna");
    });
}

TEST(ServerOptionsTest, ReadsTheConnectionBounds) {
    const ServerOptions defaults = parse({});
    EXPECT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.maximumPerAddress, 16u);
    EXPECT_EQ(defaults.minimumBodyRate, 1024u);
    EXPECT_EQ(defaults.formTimeout, 10s);

    const ServerOptions given =
        parse({"--max-per-address", "4", "--min-body-rate=0", "--form-timeout", "2.5"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.maximumPerAddress, 4u);
    EXPECT_EQ(given.minimumBodyRate, 0u);
    EXPECT_EQ(given.formTimeout, 2500ms);

    const std::vector<std::string> refused[] = {
        {"--max-per-address", "0"}, {"--max-per-address", "x"}, {"--min-body-rate", "-1"},
        {"--form-timeout", "0"},    {"--form-timeout"},
    };
    for (const auto& arguments : refused)
        EXPECT_NE(parse(arguments).error, "") << arguments[0];
    for (const char* option : {"--max-per-address", "--min-body-rate", "--form-timeout"})
        EXPECT_NE(ServerOptions::usage().find(option), std::string::npos) << option;
}

} // namespace
