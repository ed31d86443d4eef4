#include "dovek-mcp/schema.h"

#include <gtest/gtest.h>

#include "formats/record.h"

namespace dovek_mcp::schema {
namespace {

namespace json = dovek_formats::json;

std::string normalize(std::string_view input) {
  auto v = json::parse(input);
  EXPECT_TRUE(v) << input;
  return normalize_input_schema(v->as_object()).dump();
}

TEST(SchemaTest, Cases) {
  struct Case {
    std::string_view input, output;
  };
  const Case cases[] = {
      {R"({})", R"({"properties":{},"type":"object"})"},
      // A top-level reference becomes a copy of its target, without $defs.
      {R"({"$ref":"#/$defs/args","$defs":{"args":{"type":"object","properties":{"a":{"type":"string"}}}}})",
       R"({"properties":{"a":{"type":"string"}},"type":"object"})"},
      // The reference replaces the whole property schema, description included.
      {R"({"properties":{"p":{"$ref":"#/$defs/s","description":"d"}},"$defs":{"s":{"type":"integer"}}})",
       R"({"properties":{"p":{"type":"integer"}},"type":"object"})"},
      // A cycle is inlined once; the inner reference becomes the empty schema.
      {R"({"properties":{"n":{"$ref":"#/$defs/node"}},"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}}}}})",
       R"({"properties":{"n":{"properties":{"next":{}},"type":"object"}},"type":"object"})"},
      {R"({"properties":{"a":{"$ref":"#"},"b":{"$ref":"other.json#/x"},"c":{"$ref":"#/nowhere"}}})",
       R"({"properties":{"a":{},"b":{},"c":{}},"type":"object"})"},
      // Pointer escapes: ~1 is "/", ~01 is "~1".
      {R"({"properties":{"a":{"$ref":"#/d/~1x"},"b":{"$ref":"#/d/~01"}},"d":{"/x":{"type":"string"},"~1":{"type":"number"}}})",
       R"({"d":{"/x":{"type":"string"},"~1":{"type":"number"}},"properties":{"a":{"type":"string"},"b":{"type":"number"}},"type":"object"})"},
      // Each escape is read once: ~00 is "~0", not "~".
      {R"({"properties":{"a":{"$ref":"#/d/~00"}},"d":{"~0":{"type":"string"},"~":{"type":"number"}}})",
       R"({"d":{"~":{"type":"number"},"~0":{"type":"string"}},"properties":{"a":{"type":"string"}},"type":"object"})"},
      {R"({"properties":{"a":{"$ref":"#/l/+1"}},"l":[{"type":"string"},{"type":"boolean"}]})",
       R"({"l":[{"type":"string"},{"type":"boolean"}],"properties":{"a":{"type":"boolean"}},"type":"object"})"},
      {R"({"properties":{"a":{"type":["string",null,3]}}})",
       R"({"properties":{"a":{"type":["string"]}},"type":"object"})"},
      {R"({"properties":{"a":{"type":"array"},"b":{"additionalProperties":true},"c":{"items":"x"},"d":{"items":true}}})",
       R"({"properties":{"a":{"items":{},"type":"array"},"b":{"additionalProperties":true,"properties":{}},"c":{},"d":{"items":true}},"type":"object"})"},
      {R"({"title":"t","properties":{"a":{"minimum":1,"format":"f","title":"x","default":2,"description":"kept","enum":[1]}},"anyOf":[{"maxLength":3}],"oneOf":3,"required":["a"],"type":"array"})",
       R"({"anyOf":[{}],"items":{},"properties":{"a":{"description":"kept","enum":[1]}},"required":["a"],"type":"object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.input), c.output) << c.input;
}

TEST(SchemaTest, BudgetOfReferences) {
  json::Object props;
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%04d", i);
    props.emplace(name, json::Value(json::Object{{"$ref", json::Value("#/$defs/s")}}));
  }
  json::Object input{
      {"properties", json::Value(std::move(props))},
      {"$defs", json::Value(json::Object{{"s", json::Value(json::Object{{"type", json::Value("string")}})}})}};
  auto out = normalize_input_schema(std::move(input));
  const auto& p = out.find("properties")->as_object();
  EXPECT_EQ(p.at("p0999").dump(), R"({"type":"string"})");
  EXPECT_EQ(p.at("p1000").dump(), "{}");

  // A target larger than the whole node budget is not inlined.
  json::Array big(20001, json::Value(1));
  json::Object huge{
      {"properties", json::Value(json::Object{{"a", json::Value(json::Object{{"$ref", json::Value("#/$defs/b")}})}})},
      {"$defs", json::Value(json::Object{{"b", json::Value(json::Object{{"enum", json::Value(std::move(big))}})}})}};
  EXPECT_EQ(normalize_input_schema(std::move(huge)).dump(), R"({"properties":{"a":{}},"type":"object"})");
}

// One target named again after it used up most of the budget: the second reference no longer
// fits, while a small target still does, and a target too large for the budget never fits.
TEST(SchemaTest, BudgetLeftDecidesEachReferenceToTheSameTarget) {
  auto refs = [](std::initializer_list<std::pair<const char*, const char*>> props) {
    json::Object o;
    for (auto [name, target] : props) o.emplace(name, json::Value(json::Object{{"$ref", json::Value(target)}}));
    return json::Value(std::move(o));
  };
  // "enum" with 14,997 members: 1 + 1 + 1 + 14,997 = 15,000 nodes.
  json::Array members(14997, json::Value(1));
  json::Object defs{{"big", json::Value(json::Object{{"enum", json::Value(std::move(members))}})},
                    {"huge", json::Value(json::Object{{"enum", json::Value(json::Array(20001, json::Value(1)))}})},
                    {"small", json::Value(json::Object{{"type", json::Value("string")}})}};
  json::Object input{{"properties", refs({{"a", "#/$defs/huge"},
                                          {"b", "#/$defs/big"},
                                          {"c", "#/$defs/huge"},
                                          {"d", "#/$defs/big"},
                                          {"e", "#/$defs/small"}})},
                     {"$defs", json::Value(std::move(defs))}};
  auto out = normalize_input_schema(std::move(input));
  const auto& p = out.find("properties")->as_object();
  EXPECT_EQ(p.at("a").dump(), "{}");
  EXPECT_EQ(p.at("b").find("enum")->as_array().size(), 14997u);
  EXPECT_EQ(p.at("c").dump(), "{}");
  EXPECT_EQ(p.at("d").dump(), "{}");
  EXPECT_EQ(p.at("e").dump(), R"({"type":"string"})");
}

}  // namespace
}  // namespace dovek_mcp::schema
