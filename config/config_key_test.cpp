/*
 * Checks the text interface of Config: which keys are known, how defaults render, what each kind
 * of value accepts, and that a failed write has no effect. Most cases are table rows that go
 * through a set and a get of the same key, so parsing and rendering are checked together. Error
 * texts are compared in full, so a change of wording in the validators shows up here too.
 */
#include "config/config_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace dovek_config {
namespace {

// The result of a set, then of a get of the same key: "ok: <rendered>" or the error text.
std::string set_then_get(Config& c, std::string_view key, std::string_view value) {
  auto r = c.set(key, value);
  // A refused value ends here, so the row's expected text is the error itself.
  if (!r) return r.error().to_string();
  // Dereferencing is sound because `set` has just accepted the same key.
  return "ok: " + *c.get(key);
}

// Spelled out and not joined from kNames, so that a renamed, moved or added key makes the test
// fail.
const std::string kAllowed =
    "api_url, search_api_url, image_api_url, storage_api_url, voice_api_url, default_model, default_model_provider, "
    "auth_issuer, auth_audience, service_tier, reasoning_effort, prompt_suggestions, term_bg, syntax_theme, "
    "agents_stage_manager_group, auto_compact_enabled, auto_compact_threshold_percent, model_context_windows, "
    "compact_keep_recent_user_tokens, include_environment_context, include_project_instructions, auto_update_enabled, "
    "browser_enabled, playwright_enabled, computer_enabled, managed_agents_url, memory_use, memory_generate";

TEST(ConfigKeyTest, UnknownKeysListAllNamesInOrder) {
  Config c;
  // Wrong case, a leading space and an empty key: names are matched without folding or trimming.
  for (std::string key : {"API_URL", " api_url", ""}) {
    auto r = c.get(key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid config value for `" + key + "`: unknown key (allowed: " + kAllowed + ")");
  }
  // `set` refuses a key of the wrong case as well, even with a valid value.
  EXPECT_FALSE(c.set("Term_bg", "dark"));
}

// Rendered defaults can differ from stored ones: managed_agents_url and memory_use are unset in a
// fresh Config, yet render as the built-in URL and "true".
TEST(ConfigKeyTest, DefaultsRender) {
  Config c;
  struct Case {
    std::string key, rendered;
  } const cases[] = {
      {"api_url", std::string(development::kDefaultApiUrl)},
      {"service_tier", "standard"},
      {"reasoning_effort", ""},
      {"term_bg", ""},
      {"agents_stage_manager_group", "project"},
      {"auto_compact_threshold_percent", "80"},
      {"compact_keep_recent_user_tokens", "20000"},
      {"model_context_windows", "{}"},
      {"managed_agents_url", std::string(development::kDefaultManagedAgentsUrl)},
      {"memory_use", "true"},
      {"computer_enabled", "true"},
      {"prompt_suggestions", "false"},
  };
  for (const auto& k : cases) EXPECT_EQ(*c.get(k.key), k.rendered) << k.key;
}

// The rows show where the keys differ on white space: term_bg and syntax_theme trim, api_url and
// default_model keep the spaces, and booleans and integers refuse them.
TEST(ConfigKeyTest, SetChecksAndStores) {
  struct Case {
    std::string key, value, result;
  };
  const std::string iv = "invalid config value for ";
  // In the model_context_windows row with a repeated key, the later "l/a" wins (3, not 1), and the
  // output is sorted by key because the map is ordered.
  const Case cases[] = {
      {"prompt_suggestions", "true", "ok: true"},
      {"prompt_suggestions", "True", iv + "`prompt_suggestions`: unknown boolean 'True' (allowed: true, false)"},
      {"prompt_suggestions", " true", iv + "`prompt_suggestions`: unknown boolean ' true' (allowed: true, false)"},
      {"browser_enabled", "1", iv + "`browser_enabled`: unknown boolean '1' (allowed: true, false)"},
      {"term_bg", "  dark ", "ok: dark"},
      {"term_bg", "   ", "ok: "},
      {"term_bg", "Dark", iv + "`term_bg`: unknown appearance 'Dark' (allowed: light, dark)"},
      {"syntax_theme", " nord ", "ok: nord"},
      {"syntax_theme", "../x",
       iv + "`syntax_theme`: syntax_theme contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {"compact_keep_recent_user_tokens", "+5", "ok: 5"},
      {"compact_keep_recent_user_tokens", "007", "ok: 7"},
      {"compact_keep_recent_user_tokens", "0", iv + "`compact_keep_recent_user_tokens`: must be greater than 0"},
      {"compact_keep_recent_user_tokens", " 5",
       iv + "`compact_keep_recent_user_tokens`: invalid positive integer: invalid digit found in string"},
      {"auto_compact_threshold_percent", "100", "ok: 100"},
      {"auto_compact_threshold_percent", "101",
       iv + "`auto_compact_threshold_percent`: must be an integer from 1 to 100"},
      {"api_url", " https://gw.example ", "ok:  https://gw.example "},
      {"api_url", "ftp://gw.example", iv + "`api_url`: scheme must be http or https"},
      {"api_url", "gw.example", iv + "`api_url`: invalid url: relative URL without a base"},
      {"default_model", "   ", iv + "`default_model`: must not be empty"},
      {"default_model", " m ", "ok:  m "},
      {"default_model_provider", "velmora", "ok: velmora"},
      {"default_model_provider", "local", iv + "`default_model_provider`: model provider 'local' is not configured"},
      {"default_model_provider", "a/b", iv + "`default_model_provider`: provider id must be a non-empty path segment"},
      {"service_tier", "ultra-fast",
       iv + "`service_tier`: unknown value `ultra-fast`; allowed: standard|fast|ultra_fast"},
      {"service_tier", "ultra_fast", "ok: ultra_fast"},
      {"reasoning_effort", "High",
       iv + "`reasoning_effort`: unknown value `High`; allowed: none|minimal|low|medium|high|xhigh|max"},
      {"reasoning_effort", "high", "ok: high"},
      {"reasoning_effort", " ", "ok: "},
      {"agents_stage_manager_group", "Project",
       iv + "`agents_stage_manager_group`: expected project, status, or model"},
      {"agents_stage_manager_group", "model", "ok: model"},
      {"managed_agents_url", " https://agents.example/x ", "ok: https://agents.example/x"},
      {"managed_agents_url", "  ", "ok: " + std::string(development::kDefaultManagedAgentsUrl)},
      {"model_context_windows", " { \"v/b\": 2, \"l/a\" : 1, \"l/a\": 3 } ", "ok: {\"l/a\":3,\"v/b\":2}"},
      {"model_context_windows", "{}", "ok: {}"},
  };
  // One Config serves all rows, so values pile up. That is harmless as each row reads back just
  // the key it has set, and no row adds a provider.
  Config c;
  for (const auto& k : cases) EXPECT_EQ(set_then_get(c, k.key, k.value), k.result) << k.key << " = " << k.value;
}

TEST(ConfigKeyTest, FailedSetChangesNothing) {
  Config c;
  // Starts from a map that is not the default, so that clearing it by mistake would be noticed.
  ASSERT_TRUE(c.set("model_context_windows", "{\"a/b\": 5}"));
  const Config before = c;
  // The first row has a valid "a/b" ahead of the bad key; storing entries one by one would leave 7
  // in place of 5.
  const std::pair<std::string, std::string> failing[] = {
      {"model_context_windows", "{\"a/b\": 7, \"nokey\": 3}"},
      {"model_context_windows", "{\"a/b\": 0}"},
      {"memory_use", "no"},
      {"api_url", ""},
      {"auto_compact_threshold_percent", "0"},
  };
  for (const auto& [key, value] : failing) {
    auto r = c.set(key, value);
    ASSERT_FALSE(r) << key;
    // Comparing the whole Config also catches side effects, such as a memory table created by the
    // refused "no".
    EXPECT_EQ(c, before) << key;
  }
  // A zero capacity is valid JSON, so it gives the invalid-value message and not a JSON error.
  EXPECT_EQ(c.set("model_context_windows", "{\"a/b\": 0}").error().to_string(),
            "invalid config value for `model_context_windows`: expected positive capacities keyed by provider/model");
}

TEST(ConfigKeyTest, ContextWindowsThatAreNotJsonGiveAJsonError) {
  Config c;
  // A negative number, an array in place of an object, and text after the end of the object each
  // fail in decoding, before the entries are checked.
  for (std::string value : {"{\"a/b\": -1}", "[1]", "{\"a/b\": 1} x"}) {
    auto r = c.set("model_context_windows", value);
    ASSERT_FALSE(r) << value;
    EXPECT_TRUE(r.error().is<ConfigError::Json>()) << r.error().to_string();
  }
}

TEST(ConfigKeyTest, MemoryFlagsCreateTheTableWithTheOtherUnset) {
  Config c;
  ASSERT_TRUE(c.set("memory_use", "false"));
  ASSERT_TRUE(c.memory);
  // The flag that was not set must stay unset, not become true, even though `get` renders it as
  // "true" below.
  EXPECT_EQ(*c.memory, (MemoryConfig{false, std::nullopt}));
  EXPECT_EQ(*c.get("memory_use"), "false");
  EXPECT_EQ(*c.get("memory_generate"), "true");
}

TEST(ConfigKeyTest, ProviderInTheTableMayBecomeTheDefault) {
  Config c;
  // The table is filled directly because no flat key exists for providers.
  c.model_providers["local"] = {ModelProviderKind::Ollama, "http://localhost:11434"};
  EXPECT_TRUE(c.set("default_model_provider", "local"));
  EXPECT_EQ(c.default_model_provider, "local");
}

}  // namespace
}  // namespace dovek_config
