/*
 * Pins the JSON form of external events in both directions: text that must survive a read and a
 * write unchanged, looser input that is read but written back in one canonical form, and input
 * that must fail with an exact message. Each test is a table walked by one loop, so a new case is
 * one more row.
 */
#include "session-store/format/external.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

TEST(ExternalRecord, EveryEventRoundTripsWithItsTagFirst) {
  // The rows are in the exact form the writer gives: tag first, fields in declared order,
  // `linked_images` left out when empty, `spool` and `error` kept as null. 18446744073709551615 is
  // the largest uint64_t, which neither int64_t nor a double can hold exactly, so it shows that
  // arguments keep such integers whole. The row with an image link needs the delimiter j because
  // its text contains `)"`, which would end a plain raw string.
  for (
      std::string_view text : {
          R"({"event":"opened","backend":"claude","native_id":"thr_1"})",
          R"({"event":"forked","native_id":"n2","source":"n1","target":"prompt_4","permission":"full_access"})",
          R"({"event":"native_turn","native_id":"turn_9"})",
          R"({"event":"permission_changed","mode":"whatever"})",
          R"({"event":"user","text":"hi\nthere"})",
          R"({"event":"text","item_id":"i","text":"t"})",
          R"j({"event":"text","item_id":"i","text":"see ![x](x.png)","linked_images":[{"href":"x.png","image":null}]})j",
          R"({"event":"tool_started","item_id":"i","name":"shell","arguments":null})",
          R"({"event":"tool_started","item_id":"i","name":"shell","arguments":{"a":[1.5,-2,18446744073709551615],"b":{}}})",
          R"({"event":"tool_completed","item_id":"i","name":"n","output":"o","success":true,"spool":null})",
          R"({"event":"tool_completed","item_id":"i","name":"n","output":"[spooled]","success":false,)"
          R"("spool":{"path":"s/1.txt","head_bytes":1,"tail_bytes":2,"total_bytes":3}})",
          R"({"event":"turn_ended","outcome":"interrupted","error":null})",
          R"({"event":"turn_ended","outcome":"failed","error":"boom"})",
      }) {
    expect_data_round_trip<Record>(text);
  }
}

TEST(ExternalRecord, AcceptedFormsAreWrittenBackCanonically) {
  // Each pair is an input and the text it becomes. Index 7 selects tool_completed, whose absent
  // spool is then written as null. In the native_turn row, `backend` and `text` belong to other
  // events and are ignored, even with a number for the text. A key repeated inside arguments keeps
  // its last value and the keys come out sorted, so z:1, a:2, z:3 gives a:2, z:3.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"native_id":"x","backend":{"pi":null},"event":"opened"})",
       R"({"event":"opened","backend":"pi","native_id":"x"})"},
      {R"({"event":7,"item_id":"i","name":"n","output":"o","success":true})",
       R"({"event":"tool_completed","item_id":"i","name":"n","output":"o","success":true,"spool":null})"},
      {R"({"event":"turn_ended","outcome":{"completed":{}}})",
       R"({"event":"turn_ended","outcome":"completed","error":null})"},
      {R"({"event":"native_turn","native_id":"t","backend":"codex","text":5})",
       R"({"event":"native_turn","native_id":"t"})"},
      {R"({"event":"tool_started","item_id":"i","name":"n","arguments":{"z":1,"a":2,"z":3}})",
       R"({"event":"tool_started","item_id":"i","name":"n","arguments":{"a":2,"z":3}})"},
      {R"(["opened","codex","x"])", R"({"event":"opened","backend":"codex","native_id":"x"})"},
      {R"([5,"i","t"])", R"({"event":"text","item_id":"i","text":"t"})"},
      {R"(["turn_ended","failed",null])", R"({"event":"turn_ended","outcome":"failed","error":null})"},
  };
  for (const auto& [in, out] : cases) {
    auto r = read_data<Record>(in);
    // A failed read must end the test here, since the next line dereferences the result.
    ASSERT_TRUE(r) << in << ": " << r.error().to_string();
    EXPECT_EQ(dovek_formats::to_json(*r), out);
  }
}

TEST(ExternalRecord, Errors) {
  // Follows the order of kEventNames; a new event changes this text and also the `i < 9` bound in
  // the table.
  const std::string all =
      "expected one of `opened`, `forked`, `native_turn`, `permission_changed`, `user`, `text`, `tool_started`, "
      "`tool_completed`, `turn_ended`";
  // Some rows hold more than one error, to fix which one is reported. An unknown tag wins over an
  // earlier `success` of the wrong type, and a repeated spool is reported although item_id is
  // missing too. Lengths in array errors do not count the tag: `["opened","codex","x",1,2]` has
  // four values after it where two are expected. Index 9 is refused as a value out of range, but
  // -1 as a wrong type.
  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected internally tagged enum Record"},
      {R"("opened")", "invalid type: string \"opened\", expected internally tagged enum Record"},
      {"{}", "missing field `event`"},
      {"[]", "missing field `event`"},
      {R"({"event":"user","text":"a","event":"user"})", "duplicate field `event`"},
      {R"({"event":"Opened"})", "unknown variant `Opened`, " + all},
      {R"({"success":"x","event":"nope"})", "unknown variant `nope`, " + all},
      {R"({"event":9})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"event":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"event":null})", "invalid type: null, expected variant identifier"},
      {R"({"event":{"user":null}})", "invalid type: map, expected variant identifier"},
      {R"({"event":"forked","native_id":"n","target":"t"})", "missing field `source`"},
      {R"({"event":"text","item_id":"i","text":"t","linked_images":null})", "invalid type: null, expected a sequence"},
      {R"({"event":"tool_completed","item_id":"i","name":"n","output":"o","success":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"event":"tool_started","item_id":"i","name":"n"})", "missing field `arguments`"},
      {R"({"event":"opened","backend":"gemini","native_id":"x"})",
       "unknown variant `gemini`, expected one of `codex`, `pi`, `claude`"},
      {R"({"event":"opened","backend":1,"native_id":"x"})", "invalid type: integer `1`, expected string or map"},
      {R"({"event":"opened","backend":{},"native_id":"x"})", "invalid value: map, expected map with a single key"},
      {R"({"event":"opened","backend":{"pi":true},"native_id":"x"})", "invalid type: boolean `true`, expected unit"},
      {R"({"event":"turn_ended","outcome":"done"})",
       "unknown variant `done`, expected one of `completed`, `interrupted`, `failed`"},
      {R"({"event":"turn_ended","outcome":"failed","error":5})", "invalid type: integer `5`, expected a string"},
      {R"({"event":"user","text":null})", "invalid type: null, expected a string"},
      {R"({"event":"user","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"event":"tool_completed","spool":null,"spool":null})", "duplicate field `spool`"},
      {R"(["tool_completed","i","n","o",true])",
       "invalid length 4, expected struct variant Record::ToolCompleted with 5 elements"},
      {R"(["turn_ended","failed"])", "invalid length 1, expected struct variant Record::TurnEnded with 2 elements"},
      {R"(["native_turn"])", "invalid length 0, expected struct variant Record::NativeTurn with 1 element"},
      {R"(["opened","codex","x",1,2])", "invalid length 4, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<Record>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::format
