/*
 * Checks that the default test compares raw bytes while the resolved managed-agents URL ignores
 * surrounding white space.
 */
#include "config/development.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace dovek_config {
namespace {

using development::DevelopmentConfig;
using development::kDefaultManagedAgentsUrl;

TEST(DevelopmentConfigTest, IsDefaultComparesBytes) {
  struct Case {
    std::optional<std::string> managed;
    bool is_default;
    // Kept apart from `is_default` because the two can disagree: an empty string is not the
    // default, yet resolves to the built-in URL. The rows with U+00A0 and U+3000 show that
    // trimming covers more than ASCII spaces.
    std::string resolved;
  } const cases[] = {
      {std::nullopt, true, std::string(kDefaultManagedAgentsUrl)},
      {std::string(kDefaultManagedAgentsUrl), true, std::string(kDefaultManagedAgentsUrl)},
      {std::string(kDefaultManagedAgentsUrl).append("/"), false, std::string(kDefaultManagedAgentsUrl).append("/")},
      {std::string(" \u00a0").append(kDefaultManagedAgentsUrl).append("\t"), false,
       std::string(kDefaultManagedAgentsUrl)},
      {"", false, std::string(kDefaultManagedAgentsUrl)},
      {" \u3000 ", false, std::string(kDefaultManagedAgentsUrl)},
      {"HTTPS://Agents.Example/Path/", false, "HTTPS://Agents.Example/Path/"},
  };
  for (const auto& k : cases) {
    Config c;
    c.development.managed_agents_url = k.managed;
    EXPECT_EQ(c.development.is_default(), k.is_default) << k.managed.value_or("<unset>");
    EXPECT_EQ(c.resolved_managed_agents_url(), k.resolved) << k.managed.value_or("<unset>");
  }
  DevelopmentConfig d;
  // One trailing space must count as a change.
  d.auth_audience = "agent-api ";
  EXPECT_FALSE(d.is_default());
}

}  // namespace
}  // namespace dovek_config
