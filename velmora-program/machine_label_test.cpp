/*
 * Checks the label cleaning on fixed node names and that the real host gives some label.
 */
#include "velmora-program/machine_label.h"

#include <gtest/gtest.h>

namespace velmora_program {
namespace {

// Covers ASCII and Unicode white space, names with nothing left after trimming, and an invalid
// byte replaced by U+FFFD.
TEST(MachineLabel, FromTheNodeName) {
  struct Case {
    std::string node;
    std::string label;
  } cases[] = {
      {"studio", "studio"},
      {"  studio.local\n", "studio.local"},
      {"\u3000build-box\u00a0", "build-box"},
      {"", "local-dovek"},
      {" \t\n", "local-dovek"},
      {"host\xff"
       "name",
       "host\uFFFDname"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine_label_of(c.node), c.label) << c.node;
}

TEST(MachineLabel, TheRealHostGivesSomeLabel) { EXPECT_FALSE(machine_label().empty()); }

}  // namespace
}  // namespace velmora_program
