/*
 * Checks provider resolution, its error texts and the parsers of the model options. Resolution
 * results are flattened to one string, so success and failure are compared in the same way. Most
 * configs are built in memory, while one is loaded from TOML to cover the reader's forms and
 * warnings.
 */
#include "config/model_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"

namespace dovek_config {
namespace {

using model_options::ReasoningEffort;
using model_options::Speed;

// Gives "id kind url" on success and the full error text otherwise, so an expectation pins the
// message together with the config key it names.
std::string resolve(const Config& c, std::string_view id) {
  auto r = c.resolve_model_provider(id);
  if (!r) return r.error().to_string();
  return r->id + " " + std::string(to_string(r->kind)) + " " + r->base_url;
}

TEST(ModelProviderTest, BuiltinProviderUsesTheGatewayUrl) {
  Config c;
  c.development.api_url = "http://gw.test";
  // Also pins the default of default_model_provider, which this test never sets.
  EXPECT_EQ(resolve(c, c.default_model_provider), "velmora velmora http://gw.test");
  // An entry named like the built-in provider does not replace it.
  c.model_providers["velmora"] = {ModelProviderKind::Ollama, "http://other"};
  // The URL is still the gateway's, which shows that the built-in id is answered before the map is
  // consulted.
  EXPECT_EQ(resolve(c, "velmora"), "velmora velmora http://gw.test");
}

TEST(ModelProviderTest, Resolution) {
  Config c;
  c.model_providers["local"] = {ModelProviderKind::Ollama, "http://127.0.0.1:11434/"};
  // The trailing slash has to come back unchanged.
  EXPECT_EQ(resolve(c, "local"), "local ollama http://127.0.0.1:11434/");

  const std::string iv = "invalid config value for ";
  struct Case {
    ModelProviderConfig entry;
    std::string id, result;
  } const cases[] = {
      {{ModelProviderKind::Velmora, "http://x"},
       "p",
       iv + "`model_providers.p.kind`: custom providers must use kind = \"ollama\""},
      {{ModelProviderKind::Ollama, "ftp://x"}, "p", iv + "`model_providers.p.base_url`: scheme must be http or https"},
      {{ModelProviderKind::Ollama, "models/x"},
       "p",
       iv + "`model_providers.p.base_url`: invalid url: relative URL without a base"},
      {{ModelProviderKind::Ollama, "http://x"},
       "",
       iv + "`default_model_provider`: provider id must be a non-empty path segment"},
      {{ModelProviderKind::Ollama, "http://x"},
       "a/b",
       iv + "`default_model_provider`: provider id must be a non-empty path segment"},
      {{ModelProviderKind::Ollama, "http://x"}, ".", iv + "`default_model_provider`: unknown model provider '.'"},
  };
  // The entry is stored under "p" whatever id is asked for. The cases asking for "p" therefore
  // reach the kind and URL checks, while "", "a/b" and "." stop earlier: the first two as
  // malformed ids, the last as an unknown one.
  for (const auto& k : cases) {
    Config one;
    one.model_providers["p"] = k.entry;
    EXPECT_EQ(resolve(one, k.id), k.result) << k.id << " " << k.entry.base_url;
  }
}

TEST(ModelProviderTest, TwoEntriesFailEveryResolution) {
  Config c;
  c.model_providers["a"] = {ModelProviderKind::Ollama, "http://a"};
  c.model_providers["b"] = {ModelProviderKind::Ollama, "http://b"};
  // "a" is a valid entry and "velmora" needs no entry, yet both fail, because the count is checked
  // before the id is looked at.
  for (std::string id : {"a", "velmora"}) {
    EXPECT_EQ(resolve(c, id), "invalid config value for `model_providers`: configure at most one Ollama provider");
  }
}

// Covers the table spelling of an enumeration, kind = { ollama = {} }, and an unknown key, which
// yields a warning rather than a failed load.
TEST(ModelProviderTest, TablesLoadFromToml) {
  auto c = Config::from_toml(
      "default_model_provider = \"local\"\n"
      "[model_providers.local]\nkind = { ollama = {} }\nbase_url = \"http://localhost:11434\"\nextra = 1\n"
      "[model_context_windows]\n\"local/llama\" = 0\n");
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(resolve(*c, c->default_model_provider), "local ollama http://localhost:11434");
  // A zero context window is kept as zero by the load, not dropped or rejected.
  EXPECT_EQ(c->model_context_windows.at("local/llama"), 0u);
  EXPECT_THAT(c->warnings, ::testing::ElementsAre(::testing::HasSubstr("\"model_providers.local.extra\"")));
}

TEST(ModelOptionsTest, ParsersMatchWholeNamesExactly) {
  // "high" is also the tail of "xhigh", so this pair would catch a parser that matched part of a
  // name.
  EXPECT_EQ(*ReasoningEffort::from_str("high"), ReasoningEffort::High);
  EXPECT_EQ(*ReasoningEffort::from_str("xhigh"), ReasoningEffort::XHigh);
  // Wrong case and stray spaces on either side are refused, and the error quotes the text
  // untrimmed.
  for (std::string text : {"High", " high", "high "}) {
    auto r = ReasoningEffort::from_str(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().to_string(), "invalid config value for `reasoning_effort`: unknown value `" + text +
                                         "`; allowed: none|minimal|low|medium|high|xhigh|max");
  }
  EXPECT_EQ(ReasoningEffort::allowed_values(), "none|minimal|low|medium|high|xhigh|max");
  EXPECT_EQ(*Speed::from_str("ultra_fast"), Speed::UltraFast);
  // A hyphen in place of the underscore is not accepted as another spelling.
  EXPECT_FALSE(Speed::from_str("ultra-fast"));
  EXPECT_FALSE(agents_stage_manager::AgentsStageManagerGroup::from_str("Project"));
  EXPECT_EQ(*agents_stage_manager::AgentsStageManagerGroup::from_str("status"),
            agents_stage_manager::AgentsStageManagerGroup::Status);
}

}  // namespace
}  // namespace dovek_config
