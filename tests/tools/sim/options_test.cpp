#include "tools/sim/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// A usage error is one line whatever was typed: an argument's control characters are written as
// escapes, so that a newline a script put in an argument cannot break the line or a terminal.
TEST(ParseOptions, AUsageErrorIsOneLineWhateverTheArgumentsHold) {
    const std::vector<std::vector<std::string_view>> cases = {
        {"--sc\nenario", "x.scn"},
        {"soak", "--seeds", "1..\n2"},
        {"frob\rnicate"},
        {"--seed", "1\x1b[2J"},
    };
    for (const std::vector<std::string_view>& arguments : cases) {
        const sim::tool::OptionsResult result = sim::tool::ParseOptions(arguments);
        ASSERT_TRUE(result.error) << arguments[0];
        EXPECT_EQ(result.error->find_first_of("\n\r\x1b"), std::string::npos) << *result.error;
        EXPECT_FALSE(result.error->empty());
    }
    const sim::tool::OptionsResult newline =
        sim::tool::ParseOptions(std::vector<std::string_view>{"frob\nnicate"});
    ASSERT_TRUE(newline.error);
    EXPECT_NE(newline.error->find("frob\\nnicate"), std::string::npos) << *newline.error;
}

}  // namespace
