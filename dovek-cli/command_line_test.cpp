#include "dovek-cli/command_line.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CommandLine, Smoke) { EXPECT_TRUE(parse_command_line({}).cli.has_value()); }

}  // namespace
}  // namespace velmora
