/*
 * Pins how from_json reads a ModelsResponse: accepted shapes and default values in one test, exact
 * error text and position in the other. The first compares whole records, starting from named; the
 * second reduces each read to a string through error_of, so a message and its position are checked
 * together.
 */
#include "dovek-core/gateway/models.h"

#include <gtest/gtest.h>

#include "formats/record.h"

namespace dovek_core::gateway::models {
namespace {

using dovek_config::model_options::Speed;

// Only the id is set, so comparing with this model also checks that every other member kept its
// default.
Model named(std::string id) {
  Model m;
  m.id = std::move(id);
  return m;
}

// A body that reads gives "ok", so a case that should fail but does not shows up as a plain
// mismatch in the table.
std::string error_of(std::string_view body) {
  auto r = dovek_formats::from_json<ModelsResponse>(body);
  return r ? "ok" : r.error().to_string();
}

TEST(ModelsTest, ReadsListing) {
  // Besides the known fields, the body has unknown keys at both levels, a line break between
  // models and a CR LF at the end, none of which may disturb the read. The serving modes mix the
  // string form with the object form.
  auto r = dovek_formats::from_json<ModelsResponse>(
      "{\"object\":\"list\",\"data\":[{\"id\":\"m\"},\n"
      " {\"id\":\"big\",\"owned_by\":\"lab\",\"deprecated\":true,\"supports_attachments\":false,"
      "\"supports_tool_result_images\":true,\"supported_serving_modes\":[\"fast\",{\"standard\":null},\"ultra_fast\"],"
      "\"reasoning_levels\":[\"low\",\"high\",\"Whatever\"],\"default_reasoning_effort\":\"high\","
      "\"context_window\":18446744073709551615,\"default_max_tokens\":0,\"extra\":{\"a\":[1,null]}}]}\r\n");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->data.size(), 2u);
  EXPECT_EQ(r->data[0], named("m"));
  Model big = named("big");
  big.owned_by = "lab";
  big.deprecated = true;
  // An explicit false must stay distinct from an absent key, which leaves the optional empty.
  big.supports_attachments = false;
  big.supports_tool_result_images = true;
  big.supported_serving_modes = {Speed::Fast, Speed::Standard, Speed::UltraFast};
  big.reasoning_levels = {"low", "high", "Whatever"};
  big.default_reasoning_effort = "high";
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t; a detour through a double would lose
  // it.
  big.context_window = UINT64_MAX;
  big.default_max_tokens = 0;
  EXPECT_EQ(r->data[1], big);

  // Records may also come as arrays, read by position. In [[["m"]]] the outer array is the
  // response, the middle one its data and the inner one a model with only its id, the rest keeping
  // their defaults. A null for an optional field reads the same as a missing key.
  const std::pair<std::string, ModelsResponse> more[] = {
      {R"({"data":[]})", {}},
      {R"([[]])", {}},
      {R"([[["m"]]])", {{named("m")}}},
      {R"({"data":[{"id":"m","supports_attachments":null,"context_window":null,"default_reasoning_effort":null}]})",
       {{named("m")}}},
  };
  for (const auto& [body, want] : more) {
    auto m = dovek_formats::from_json<ModelsResponse>(body);
    ASSERT_TRUE(m) << body << ": " << m.error().to_string();
    EXPECT_EQ(*m, want) << body;
  }
}

// A field with a default may be left out but not given as null, unlike an optional one. Unknown
// keys are dropped only after their values parse, so bad JSON under "x" still fails the whole
// body.
TEST(ModelsTest, ErrorTable) {
  // Columns count the characters consumed on the current line. In {"data":null} the null ends at
  // column 12, where its error is reported, while a map in the same place is reported at column 8,
  // before its brace. A duplicate field is reported at the end of the repeated key: column 17 for
  // the second "data".
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `data` at line 1 column 2"},
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {"5", "invalid type: integer `5`, expected struct ModelsResponse at line 1 column 1"},
      {"[]", "invalid length 0, expected struct ModelsResponse with 1 element at line 1 column 2"},
      {"[[],1]", "trailing characters at line 1 column 5"},
      {R"({"data":[]} x)", "trailing characters at line 1 column 13"},
      {R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 17"},
      {R"({"data":[{}]})", "missing field `id` at line 1 column 11"},
      {R"({"data":[[]]})", "invalid length 0, expected struct Model with 10 elements at line 1 column 11"},
      {R"({"data":[{"id":"m","id":"n"}]})", "duplicate field `id` at line 1 column 23"},
      {R"({"data":[{"id":5}]})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"data":[{"id":null}]})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"data":[{"id":"m","owned_by":null}]})", "invalid type: null, expected a string at line 1 column 34"},
      {R"({"data":[{"id":"m","deprecated":null}]})", "invalid type: null, expected a boolean at line 1 column 36"},
      {R"({"data":[{"id":"m","supports_tool_result_images":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 50"},
      {R"({"data":[{"id":"m","context_window":-1}]})", "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {R"({"data":[{"id":"m","context_window":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 39"},
      {R"({"data":[{"id":"m","supported_serving_modes":null}]})",
       "invalid type: null, expected a sequence at line 1 column 49"},
      {R"({"data":[{"id":"m","supported_serving_modes":["Fast"]}]})",
       "unknown variant `Fast`, expected one of `standard`, `fast`, `ultra_fast` at line 1 column 52"},
      {R"({"data":[{"id":"m","supported_serving_modes":[{"fast":{}}]}]})",
       "invalid type: map, expected unit at line 1 column 54"},
      {R"({"data":[{"id":"m","supported_serving_modes":[1]}]})", "expected value at line 1 column 47"},
      {R"({"data":[{"id":"m","reasoning_levels":["low",2]}]})",
       "invalid type: integer `2`, expected a string at line 1 column 46"},
      {R"({"data":[],"x":[1,}]})", "expected value at line 1 column 19"},
      {R"({"data":[{"id":"m","x":tru}]})", "expected ident at line 1 column 27"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(error_of(body), want) << body;
}

}  // namespace
}  // namespace dovek_core::gateway::models
