/*
 * Checks how a ChatChunk is read from JSON text, with two tables run through the one helper
 * `read`. The helper goes from text to a parsed value, then to a chunk, and back to compact JSON,
 * so accepted input shows up in normalized form and refused input as a prefixed message. The first
 * table compares that output as it is. The second strips the prefix and compares the error
 * sentences word for word, which pins their wording.
 */
#include "dovek-core/gateway/wire.h"

#include <gtest/gtest.h>

#include "formats/record.h"

namespace dovek_core::gateway::wire {
namespace {

// The event data parsed into a value first, as the stream reader does; then the chunk, written
// back compactly (absent optional fields left out), or the error.
std::string read(std::string_view data) {
  // Repeated keys are settled in this step, before any field has a type. That is why
  // "prompt_tokens":null followed by "prompt_tokens":5 reads as 5 in the first table, while a lone
  // null fails in the second.
  auto value = dovek_formats::json::parse(data);
  // The prefixes keep the two kinds of failure apart: ErrorTable strips only "error: ", so text
  // that is not JSON cannot pass for a chunk error.
  if (!value) return "parse: " + value.error().to_string();
  auto chunk = dovek_formats::from_value<ChatChunk>(*value);
  if (!chunk) return "error: " + chunk.error().to_string();
  return dovek_formats::to_json(*chunk);
}

// `data` is also printed when a row fails, so it names the row. `result` is the whole output of
// `read` in the first test, and in ErrorTable the message without its prefix, or "ok".
struct Case {
  std::string data;
  std::string result;
};

// Results show the chunk and do not echo the input. Members come out in the chunk's own order, so
// "serving_mode" stands ahead of "choices", and {"ultra_fast":null} becomes the plain string. An
// empty "content" stays, since empty differs from absent.
TEST(ChatChunkTest, ReadsChunks) {
  // Array forms fill members by position. In [[null,"hi"],"stop"] the inner array is the delta,
  // with no role and the content "hi", and "stop" is the finish reason. Trailing members that have
  // a default may be missing: usage [1,2] sets the prompt and completion counts and leaves the
  // total at 0. The numbers 4294967295 and 18446744073709551615 are the largest u32 and u64; the
  // second would not survive a trip through a double.
  const Case cases[] = {
      {R"({"choices":[]})", R"({"choices":[]})"},
      {R"({"id":"c1","model":"m","choices":[{"delta":{"content":"Hel"}}]})",
       R"({"id":"c1","model":"m","choices":[{"delta":{"content":"Hel"}}]})"},
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
      {R"({"choices":[{"delta":{"role":"Robot","content":""},"finish_reason":"weird"}]})",
       R"({"choices":[{"delta":{"role":"Robot","content":""},"finish_reason":"weird"}]})"},
      // Tool-call fragments: empty arguments stay empty; unfinished JSON text is kept as given.
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read_file","arguments":""}}]}}]})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"pa"}}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"pa"}}]}}]})"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967295,"type":"custom","function":null}]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":4294967295,"type":"custom"}]}}]})"},
      {R"({"choices":[{"delta":{"tool_calls":null,"content":null,"reasoning_meta":null}}]})",
       R"({"choices":[{"delta":{}}]})"},
      {R"({"choices":[{"delta":{"reasoning_content":"hm","reasoning_meta":{"id":"r1","content":[{"type":"summary","text":"s"}]}}}]})",
       R"({"choices":[{"delta":{"reasoning_content":"hm","reasoning_meta":{"id":"r1","content":[{"type":"summary","text":"s"}]}}}]})"},
      // Usage: plain counts default to 0, the others to none.
      {R"({"choices":[],"usage":{"prompt_tokens":12}})",
       R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":0,"total_tokens":0}})"},
      {R"({"choices":[],"usage":{"cost_micros":null,"cache_read_input_tokens":7,"total_tokens":18446744073709551615}})",
       R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":18446744073709551615,"cache_read_input_tokens":7}})"},
      {R"({"choices":[],"usage":null,"id":null,"model":null,"serving_mode":null})", R"({"choices":[]})"},
      // Serving modes.
      {R"({"choices":[],"serving_mode":"fast"})", R"({"serving_mode":"fast","choices":[]})"},
      {R"({"choices":[],"serving_mode":{"ultra_fast":null}})", R"({"serving_mode":"ultra_fast","choices":[]})"},
      // A repeated key keeps its last value, also inside reasoning parts; no duplicate error.
      {R"({"model":"a","model":"b","choices":[]})", R"({"model":"b","choices":[]})"},
      {R"({"choices":[{"delta":{"content":"A","content":"B"}}]})", R"({"choices":[{"delta":{"content":"B"}}]})"},
      {R"({"choices":[],"usage":{"prompt_tokens":null,"prompt_tokens":5}})",
       R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":0,"total_tokens":0}})"},
      {R"({"choices":[{"delta":{"reasoning_meta":{"content":[{"type":"text","type":"summary","text":"t"}]}}}]})",
       R"({"choices":[{"delta":{"reasoning_meta":{"content":[{"type":"summary","text":"t"}]}}}]})"},
      // Unknown keys with any value, at every level.
      {R"({"x":{"deep":[1,{"y":null}]},"choices":[{"z":1,"delta":{"w":[],"content":"c"},"logprobs":null}],"usage":{"extra":true}})",
       R"({"choices":[{"delta":{"content":"c"}}],"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      // Array forms.
      {R"(["i","m",null,[],null])", R"({"id":"i","model":"m","choices":[]})"},
      {R"({"choices":[[{}]]})", R"({"choices":[{"delta":{}}]})"},
      {R"({"choices":[[[null,"hi"],"stop"]]})", R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"},
      {R"({"choices":[{"delta":{"tool_calls":[[3,null,null,["f"]]]}}]})",
       R"({"choices":[{"delta":{"tool_calls":[{"index":3,"function":{"name":"f"}}]}}]})"},
      {R"({"choices":[],"usage":[1,2]})",
       R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.data), c.result) << c.data;
}

// Messages tell a wrong kind from a wrong size. For "index", -1 and 4294967296 are integers
// outside u32 and give "invalid value"; 2.0 and 1e2 give "invalid type", since a number written
// with a point or an exponent counts as floating point even when it is whole.
TEST(ChatChunkTest, ErrorTable) {
  // Shared by the string and the map form of a serving mode. Variant names are matched by case, so
  // `Fast` is not `fast`.
  const std::string sf = "unknown variant `Fast`, expected one of `standard`, `fast`, `ultra_fast`";
  // For an array that is too short, the reported length is the place of the first required member
  // that is absent, not the size of the input. Both [] and ["i","m",null] give 3, because the
  // first three members may be absent and "choices" comes fourth; an empty choice gives 0, because
  // "delta" comes first. For an array that is too long it is the input's real size, as with the
  // six nulls for a delta.
  const Case cases[] = {
      {R"({"usage":{}})", "missing field `choices`"},
      {R"({"choices":null})", "invalid type: null, expected a sequence"},
      {R"({"choices":{}})", "invalid type: map, expected a sequence"},
      {R"({"choices":[{"finish_reason":"stop"}]})", "missing field `delta`"},
      {R"({"choices":[{"delta":null}]})", "invalid type: null, expected struct Delta"},
      {R"({"choices":[{"delta":"x"}]})", "invalid type: string \"x\", expected struct Delta"},
      {R"({"choices":[{"delta":{},"finish_reason":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"choices":[7]})", "invalid type: integer `7`, expected struct ChunkChoice"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", "missing field `index`"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":2.0}]}}]})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":1e2}]}}]})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":null}]}}]})", "invalid type: null, expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":"0"}]}}]})", "invalid type: string \"0\", expected u32"},
      {R"({"choices":[{"delta":{"tool_calls":{}}}]})", "invalid type: map, expected a sequence"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":1}}]}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":[]}]}}]})", "ok"},
      {R"({"choices":[],"usage":{"prompt_tokens":null}})", "invalid type: null, expected u64"},
      {R"({"choices":[],"usage":{"completion_tokens":-3}})", "invalid value: integer `-3`, expected u64"},
      {R"({"choices":[],"usage":{"total_tokens":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"choices":[],"usage":{"cost_micros":"1"}})", "invalid type: string \"1\", expected u64"},
      {R"({"choices":[],"usage":7})", "invalid type: integer `7`, expected struct UsageWire"},
      {R"({"choices":[],"serving_mode":"Fast"})", sf},
      {R"({"choices":[],"serving_mode":{"Fast":null}})", sf},
      {R"({"choices":[],"serving_mode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"choices":[],"serving_mode":{"fast":{}}})", "invalid type: map, expected unit"},
      {R"({"choices":[],"serving_mode":{"fast":true}})", "invalid type: boolean `true`, expected unit"},
      {R"({"choices":[],"serving_mode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"choices":[],"serving_mode":{"fast":null,"standard":null}})",
       "invalid value: map, expected map with a single key"},
      // A failing reasoning item fails the chunk.
      {R"({"choices":[{"delta":{"reasoning_meta":{"id":"r1"}}}]})", "missing field `content`"},
      {R"({"choices":[{"delta":{"reasoning_meta":{"content":[{"type":"Text","text":"a"}]}}}]})",
       "unknown variant `Text`, expected one of `text_signature`, `tool_signature`, `text`, `encrypted`, `summary`, "
       "`redacted`"},
      // Entries are seen in key order: "choices" fails before "usage".
      {R"({"usage":5,"choices":null})", "invalid type: null, expected a sequence"},
      // Top level and array forms.
      {"null", "invalid type: null, expected struct ChatChunk"},
      {"true", "invalid type: boolean `true`, expected struct ChatChunk"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatChunk"},
      {"[]", "invalid length 3, expected struct ChatChunk with 5 elements"},
      {R"(["i","m",null])", "invalid length 3, expected struct ChatChunk with 5 elements"},
      {R"(["i","m",null,[],null,1])", "invalid length 6, expected fewer elements in array"},
      {R"({"choices":[[]]})", "invalid length 0, expected struct ChunkChoice with 2 elements"},
      {R"({"choices":[[{},null,1]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"choices":[{"delta":{"tool_calls":[[]]}}]})",
       "invalid length 0, expected struct ToolCallChunkWire with 4 elements"},
      {R"({"choices":[{"delta":[null,null,null,null,null,null]}]})",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    std::string got = read(c.data);
    // substr(7) drops "error: ", which is seven characters long. An accepted chunk starts with "{"
    // and is reduced to "ok", which the row with an empty array for "function" expects. Other
    // output, such as a "parse: " message, is compared whole.
    EXPECT_EQ(got.starts_with("error: ") ? got.substr(7) : (got.starts_with("{") ? "ok" : got), c.result) << c.data;
  }
}

}  // namespace
}  // namespace dovek_core::gateway::wire
