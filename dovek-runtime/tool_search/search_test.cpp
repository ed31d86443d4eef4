#include "dovek-runtime/tool_search/search.h"

#include <gtest/gtest.h>

#include "execution-contracts/outcome.h"
#include "formats/record.h"

namespace dovek_runtime::tool_search {
namespace {

json::Value parse(std::string_view text) { return *json::parse(text); }

ToolCatalog catalog_with(std::vector<NativeToolEntry> natives, std::vector<McpServerEntry> servers = {}) {
  CatalogSources s;
  s.natives = std::move(natives);
  s.servers = std::move(servers);
  return ToolCatalog::build(s);
}

std::vector<std::string> names_in(const std::string& result) {
  std::vector<std::string> out;
  json::Value value = parse(result);
  const json::Value* tools = value.find("tools");
  if (!tools) return {"not a result: " + result};
  for (const auto& t : tools->as_array()) out.push_back(t.find("name")->as_string());
  return out;
}

const ToolCatalog& sample() {
  static const ToolCatalog c = catalog_with(
      {{"image_gen", "Generate and edit images", parse(R"({"properties":{"prompt":{"type":"string"}}})"), true},
       {"memory_search", "Search saved memories", json::Object{}, true},
       {"memory_add", "Save a memory", json::Object{}, true},
       {"canvas", "Create canvases", json::Object{}, true}},
      {{"docs",
        true,
        configured_mcp_source(),
        {{"mcp__docs__lookup", "lookup", "Find pages in the docs", json::Object{}}}}});
  return c;
}

TEST(ToolSearch, ArgumentErrors) {
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {R"([])", "tool_search requires a string 'query'"},
      {R"({"query":3})", "tool_search requires a string 'query'"},
      {R"({"query":" \n"})", "tool_search query must not be empty"},
      {R"({"query":")" + std::string(1025, ' ') + R"("})", "tool_search query must not be empty"},
      {R"({"query":")" + std::string(1025, 'a') + R"("})", "tool_search query must not exceed 1024 bytes"},
      {R"({"query":"x","limit":"3"})", "tool_search limit must be an integer"},
      {R"({"query":"x","limit":null})", "tool_search limit must be an integer"},
      {R"({"query":"x","limit":0})", "tool_search limit must be between 1 and 10"},
      {R"({"query":"x","limit":11})", "tool_search limit must be between 1 and 10"},
      {R"({"query":"x","limit":-1})", "tool_search limit must be between 1 and 10"},
      {R"({"query":"x","limit":2.5})", "tool_search limit must be between 1 and 10"},
      // Floats beyond every integer are refused before they are converted.
      {R"({"query":"x","limit":1e300})", "tool_search limit must be between 1 and 10"},
      {R"({"query":"x","limit":-1e300})", "tool_search limit must be between 1 and 10"},
      {R"({"query":"x","limit":18446744073709551616})", "tool_search limit must be between 1 and 10"},
  };
  for (const auto& c : cases) {
    auto out = run_query(sample(), parse(c.args));
    EXPECT_TRUE(out.is_error) << c.args;
    EXPECT_EQ(out.text(), c.error) << c.args;
  }
}

TEST(ToolSearch, ExactNamesFirstThenRankedWords) {
  auto out = run_query(sample(), parse(R"({"query":"memory_add","limit":2})"));
  ASSERT_FALSE(out.is_error) << out.text();
  EXPECT_EQ(names_in(out.text()), (std::vector<std::string>{"memory_add", "memory_search"}));

  EXPECT_EQ(names_in(run_query(sample(), parse(R"({"query":"lookup"})")).text()),
            (std::vector<std::string>{"mcp__docs__lookup"}));
  EXPECT_EQ(
      run_query(sample(), parse(R"({"query":"edit images"})")).text(),
      R"({"next_step":"Call tool_call with the selected exact name and arguments matching its parameters schema.",)"
      R"("omitted":0,"tools":[{"description":"Generate and edit images","name":"image_gen","parameters":)"
      R"({"properties":{"prompt":{"type":"string"}}},"server":"native","source":{"kind":"native"}}]})");
  const std::string no_match =
      R"({"next_step":"No matching tool was found. Do not call tool_call.","omitted":0,"tools":[]})";
  EXPECT_EQ(run_query(sample(), parse(R"({"query":"mcp__docs__search"})")).text(), no_match);
  EXPECT_EQ(run_query(ToolCatalog{}, parse(R"({"query":"anything"})")).text(), no_match);
  // Punctuation only: no words, the fuzzy match decides (and finds nothing here).
  EXPECT_EQ(run_query(sample(), parse(R"({"query":"?!"})")).text(), no_match);
  EXPECT_EQ(names_in(run_query(sample(), parse(R"({"query":"cnvs"})")).text()), (std::vector<std::string>{"canvas"}));
}

// The fuzzy fallback ignores case beyond ASCII, and accents unless the query word has some.
TEST(ToolSearch, FuzzyWordsIgnoreCaseAndUnaccentedOnesAccents) {
  auto c = catalog_with(
      {{"moods", "Ärgerlich Crème", json::Object{}, true}, {"plain", "Plain words", json::Object{}, true}},
      {{"docs", true, configured_mcp_source(), {{"mcp__docs__zorn", "zorn", "Zornig Éclair", json::Object{}}}}});
  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"ärgerlich", {"moods"}},
      {"ÄRGERLICH", {"moods"}},
      {"argerlich", {"moods"}},
      {"creme", {"moods"}},
      {"CREME", {"moods"}},
      {"crème", {"moods"}},
      {"CRÈME", {"moods"}},
      {"crême", {}},
      {"ärg crm", {"moods"}},
      {"eclair", {"mcp__docs__zorn"}},
      {"éclair", {"mcp__docs__zorn"}},
      {"ecláir", {}},
  };
  for (const auto& k : cases) {
    auto out = run_query(c, parse(R"({"query":")" + k.query + R"("})"));
    ASSERT_FALSE(out.is_error) << k.query << ": " << out.text();
    EXPECT_EQ(names_in(out.text()), k.names) << k.query;
  }
}

TEST(ToolSearch, EqualScoresInNameOrderAndOversizedSchemasOmitted) {
  json::Object big_props;
  for (int i = 0; i < 400; ++i) big_props["field" + std::to_string(i)] = json::Object{{"type", "string"}};
  json::Value big = json::Object{{"properties", big_props}};
  auto c = catalog_with({{"b_tool", "widget", json::Object{}, true},
                         {"a_tool", "widget", json::Object{}, true},
                         {"c_tool", "widget widget", big, true}});
  EXPECT_EQ(names_in(run_query(c, parse(R"({"query":"widget","limit":3})")).text()),
            (std::vector<std::string>{"a_tool", "b_tool"}));
  EXPECT_NE(run_query(c, parse(R"({"query":"widget","limit":3})")).text().find(R"("omitted":1)"), std::string::npos);
  auto only_big = run_query(c, parse(R"({"query":"c_tool"})"));
  EXPECT_TRUE(only_big.is_error);
  EXPECT_EQ(only_big.text(),
            "Matching tool schemas exceed the 8192-byte discovery limit; no callable schema was returned.");
}

TEST(ToolCall, ChecksItsArgumentsInOrder) {
  EXPECT_FALSE(parse_tool_call_request("other", parse("1")));
  struct Case {
    std::string args, error;
  };
  const Case cases[] = {
      {R"({"arguments":{}})", "tool_call requires a string 'name'"},
      {R"({"name":"tool_search","arguments":{}})",
       "tool_call requires a concrete tool name from tool_search; nested discovery calls are not allowed"},
      {R"({"name":"","arguments":{}})",
       "tool_call requires a concrete tool name from tool_search; nested discovery calls are not allowed"},
      {R"({"name":"mcp__docs","arguments":{}})",
       "tool_call requires an exact MCP name shaped as 'mcp__<server>__<tool>'"},
      {R"({"name":"mcp____x","arguments":{}})",
       "tool_call requires an exact MCP name shaped as 'mcp__<server>__<tool>'"},
      {R"({"name":"image_gen"})", "tool_call requires an 'arguments' object"},
      {R"({"name":"image_gen","arguments":[]})", "tool_call 'arguments' must be an object"},
  };
  for (const auto& c : cases) {
    auto args = parse(c.args);
    auto r = parse_tool_call_request("tool_call", args);
    ASSERT_TRUE(r && !*r) << c.args;
    EXPECT_EQ(r->error(), c.error);
  }
  auto args = parse(R"({"name":"mcp__docs__lookup","arguments":{"q":"x"}})");
  auto ok = parse_tool_call_request("tool_call", args);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->name, "mcp__docs__lookup");
  EXPECT_EQ((*ok)->arguments->dump(), R"({"q":"x"})");
}

TEST(ToolSearch, DefinitionsCarryTheDirectory) {
  auto def = tool_search_definition(sample());
  EXPECT_TRUE(
      def.description.ends_with("did not fit.\nAvailable capabilities and sources:\n- Image generation and "
                                "editing; canvas creation and updates\n- Search, recall, save, and delete "
                                "memories and preferences\n- docs"));
  EXPECT_EQ(tool_call_definition().parameters.dump(),
            R"({"additionalProperties":false,"properties":{"arguments":{"description":"Arguments matching that tool's )"
            R"(schema","type":"object"},"name":{"description":"Exact tool name copied from a current tool_search )"
            R"(result","type":"string"}},"required":["name","arguments"],"type":"object"})");
}

}  // namespace
}  // namespace dovek_runtime::tool_search
