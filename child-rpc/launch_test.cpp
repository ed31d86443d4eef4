/*
 * Checks copy_allowed on an ordinary map against an environment built by hand, and launch against
 * a real /bin/sh child.
 */
#include "child-rpc/launch.h"

#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace dovek_child_rpc {
namespace {

TEST(Launch, OnlyTheAllowedVariablesThatAreSetGoOver) {
  dovek_env::Environment parent({{"PATH", "/bin"}, {"LANG", ""}, {"SECRET", "s"}}, std::nullopt);
  std::map<std::string, std::string> env = {{"PATH", "/old"}, {"OWN", "1"}};
  constexpr std::string_view names[] = {"PATH", "LANG", "HOME"};
  copy_allowed(env, parent, names);
  // PATH replaces "/old", LANG goes over although empty, HOME is allowed but unset, and SECRET is
  // set but not allowed.
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"LANG", ""}, {"OWN", "1"}, {"PATH", "/bin"}}));
}

TEST(Launch, TheChildLeadsItsGroupWithEveryStreamOnAPipe) {
  auto child = launch({.program = "/bin/sh", .args = {"-c", "read line; exit 0"}});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_TRUE((*child)->leads_group());
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
  EXPECT_TRUE((*child)->in && (*child)->out && (*child)->err);
  (void)(*child)->in.close();
  // The closed input ends the shell's read, so it reaches exit 0.
  EXPECT_EQ((*child)->wait(), 0);
}

}  // namespace
}  // namespace dovek_child_rpc
