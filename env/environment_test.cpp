/*
 * Checks what an Environment reports when captured from the process, built from values, or parsed
 * from entries, and how it expands a home marker in a path entry.
 */
#include "env/environment.h"

#include <gtest/gtest.h>

namespace dovek_env {
namespace {

TEST(Environment, CaptureTakesTheProcessVariablesAndAHome) {
  Environment env = Environment::capture();
  ASSERT_TRUE(env.get("PATH"));
  EXPECT_FALSE(env.get("VELMORA_SURELY_NOT_SET_ANYWHERE"));
  EXPECT_TRUE(env.home());
}

TEST(Environment, BuiltValuesAnswerForThemselves) {
  // EMPTY is set to an empty string and B is missing, so the two must stay distinguishable.
  Environment env({{"EMPTY", ""}, {"A", "1"}}, std::nullopt);
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_FALSE(env.get("B"));
  EXPECT_FALSE(env.home());
  EXPECT_FALSE(Environment().get("A"));
}

TEST(Environment, EntriesAreReadAsTheProcessEnvironmentIs) {
  // The first A wins, entries without a name or an equals sign are dropped, and B splits at its
  // first equals sign.
  Environment env = Environment::from_entries({"A=1", "A=2", "=nameless", "NO_EQUALS", "E=", "B=c=d"});
  std::map<std::string, std::string, std::less<>> want = {{"A", "1"}, {"B", "c=d"}, {"E", ""}};
  EXPECT_EQ(env.variables(), want);
  EXPECT_FALSE(env.home());
}

TEST(Environment, AHomeEntryOfPathStartsAtTheHomeFolder) {
  const Environment home({}, std::filesystem::path("/h")), none({}, std::nullopt);
  struct Case {
    // Held by reference, so both environments must outlive the table.
    const Environment& env;
    std::string_view entry;
    std::filesystem::path want;
  } cases[] = {
      {home, "~", "/h"}, {home, "~/bin", "/h/bin"}, {home, "~x/bin", "~x/bin"}, {home, "/a/~", "/a/~"},
      {home, "", ""},    {none, "~", ""},           {none, "~//bin", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.env.expand_home_entry(c.entry), c.want) << c.entry;
}

}  // namespace
}  // namespace dovek_env
