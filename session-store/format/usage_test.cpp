/*
 * Pins the exact JSON text and the exact error messages of the usage, stream failure and model
 * change records. Values are written with to_json and read through the shared record helpers, so a
 * change to a key, its order, its null handling or the wording of an error shows up here.
 */
#include "session-store/format/usage.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

// Three of the six optional counters are written as null when unset: context_tokens, cost_micros
// and auto_compact_threshold. The other three disappear from the object.
TEST(SessionUsageRecord, UnsetCountersAreNullOrLeftOutAsTheirKeysSay) {
  EXPECT_EQ(dovek_formats::to_json(SessionUsage{}),
            R"({"context_tokens":null,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
            R"("cache_write_tokens":0,"cost_micros":null,"revision":0,"auto_compact_threshold":null})");
  expect_data_round_trip<SessionUsage>(
      R"({"context_tokens":null,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
      R"("cache_write_tokens":0,"cost_micros":null,"revision":0,"auto_compact_threshold":null})");
  // Every optional is set here, so all eleven keys appear in their declared order. The revision is
  // the largest 64-bit value, which a path through a signed integer or a double would not
  // preserve.
  expect_data_round_trip<SessionUsage>(
      R"({"context_tokens":1,"last_prompt_tokens":2,"last_effective_speed":"ultra_fast","estimated_input_tokens":3,)"
      R"("input_tokens":4,"output_tokens":5,"cache_read_tokens":6,"cache_write_tokens":7,"cost_micros":8,)"
      R"("revision":18446744073709551615,"auto_compact_threshold":9})");
}

// Covers what a reader must tolerate: keys in another order, an unknown key, optionals that are
// null or absent, and the array form.
TEST(SessionUsageRecord, AbsentAndNullOptionalsReadAlike) {
  // The speed is given as a map with one key and a null value, which reads the same as the plain
  // string "fast". The key "other" is skipped.
  auto r = read_data<SessionUsage>(
      R"({"revision":3,"input_tokens":1,"output_tokens":2,"cache_read_tokens":0,"cache_write_tokens":0,)"
      R"("last_prompt_tokens":null,"last_effective_speed":{"fast":null},"other":true})");
  // ASSERT ends the test on a failed read, before the result is dereferenced below.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (SessionUsage{.context_tokens = std::nullopt,
                              .last_prompt_tokens = std::nullopt,
                              .last_effective_speed = Speed::Fast,
                              .estimated_input_tokens = std::nullopt,
                              .input_tokens = 1,
                              .output_tokens = 2,
                              .cache_read_tokens = 0,
                              .cache_write_tokens = 0,
                              .cost_micros = std::nullopt,
                              .revision = 3,
                              .auto_compact_threshold = std::nullopt}));
  // Nulls fill the places of unset optionals, since an array has no keys to tell which value was
  // left out. The 5 sits in the tenth place, that of revision.
  auto arr = read_data<SessionUsage>("[null,null,null,null,1,2,3,4,null,5,null]");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(arr->revision, 5u);
}

// Each input is expected to give one message, so the rows also fix which problem is reported
// first.
TEST(SessionUsageRecord, Errors) {
  // With only revision present, input_tokens is named because it is the first required key in
  // declared order; the optionals before it may be absent. Ten elements fail although the missing
  // last one is optional, and twelve fail with a different wording than too few. Speed names are
  // case-sensitive, so "Fast" is unknown. The repeated revision is reported ahead of the missing
  // required keys.
  const ErrorCase cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct SessionUsage"},
      {R"({"input_tokens":1,"output_tokens":2,"cache_read_tokens":0,"cache_write_tokens":0})",
       "missing field `revision`"},
      {R"({"revision":1})", "missing field `input_tokens`"},
      {"[null,null,null,null,1,2,3,4,null,5]", "invalid length 10, expected struct SessionUsage with 11 elements"},
      {"[null,null,null]", "invalid length 3, expected struct SessionUsage with 11 elements"},
      {"[null,null,null,null,1,2,3,4,null,5,null,6]", "invalid length 12, expected 11 elements in sequence"},
      {"[null,null,\"Fast\",null,1,2,3,4,null,5,null]",
       "unknown variant `Fast`, expected one of `standard`, `fast`, `ultra_fast`"},
      {"[null,null,1,null,1,2,3,4,null,5,null]", "invalid type: integer `1`, expected string or map"},
      {"[null,null,{},null,1,2,3,4,null,5,null]", "invalid value: map, expected map with a single key"},
      {"[null,null,{\"fast\":0},null,1,2,3,4,null,5,null]", "invalid type: integer `0`, expected unit"},
      {"[-1,null,null,null,1,2,3,4,null,5,null]", "invalid value: integer `-1`, expected u64"},
      {"[null,null,null,null,1,2,3,4,null,2.5,null]", "invalid type: floating point `2.5`, expected u64"},
      {R"({"revision":1,"revision":2})", "duplicate field `revision`"},
  };
  // The input is streamed into the failure output, since the loop would otherwise not show which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(data_error<SessionUsage>(c.input), c.message) << c.input;
}

// Writing and reading differ here: an unset turn_id is written as null, yet a record without the
// key is accepted and gives an equal value.
TEST(StreamFailureRecord, TurnIsWrittenAsNullAndMayBeAbsent) {
  // pending_bytes holds the largest 64-bit value, so this expects a usize of that width.
  StreamFailureItem f{.turn_id = std::nullopt,
                      .code = "provider_stream_idle",
                      .elapsed_ms = 1,
                      .idle_ms = 2,
                      .argument_fragments = 3,
                      .pending_calls = 4,
                      .pending_bytes = 18446744073709551615ull};
  EXPECT_EQ(dovek_formats::to_json(f),
            R"({"turn_id":null,"code":"provider_stream_idle","elapsed_ms":1,"idle_ms":2,"argument_fragments":3,)"
            R"("pending_calls":4,"pending_bytes":18446744073709551615})");
  auto r = read_data<StreamFailureItem>(
      R"({"code":"provider_stream_idle","elapsed_ms":1,"idle_ms":2,"argument_fragments":3,"pending_calls":4,)"
      R"("pending_bytes":18446744073709551615})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, f);
  // The code is free text on reading: "anything" is kept as it is, not checked against a list of
  // known codes.
  expect_data_round_trip<StreamFailureItem>(
      R"({"turn_id":"t1","code":"anything","elapsed_ms":0,"idle_ms":0,"argument_fragments":0,"pending_calls":0,)"
      R"("pending_bytes":0})");
}

// An array is refused even when empty, unlike for SessionUsage, because this record is read as a
// variant of SessionItem.
TEST(StreamFailureRecord, Errors) {
  // Values are checked as they are met, and missing keys after the whole object is read. So a
  // pending_calls of -1 is reported although elapsed_ms is missing as well, and a numeric turn_id
  // is reported ahead of the missing code.
  const ErrorCase cases[] = {
      {"[]", "invalid type: sequence, expected struct variant SessionItem::StreamFailure"},
      {R"({"turn_id":null})", "missing field `code`"},
      {R"({"code":"c","elapsed_ms":1,"idle_ms":1,"argument_fragments":1,"pending_bytes":1})",
       "missing field `pending_calls`"},
      {R"({"code":"c","pending_calls":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"code":"c","pending_bytes":"9"})", "invalid type: string \"9\", expected usize"},
      {R"({"code":"c","idle_ms":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"turn_id":7})", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<StreamFailureItem>(c.input), c.message) << c.input;
}

// An unknown key is dropped, not kept: "provider" is gone when the record is written again. It
// doesn't stand in for the required model either, and the array form is refused as for a stream
// failure.
TEST(ModelChangedRecord, UnknownKeysAreSkipped) {
  auto r = read_data<ModelChangedItem>(R"({"provider":"x","model":"m-2"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(dovek_formats::to_json(*r), R"({"model":"m-2"})");
  EXPECT_EQ(data_error<ModelChangedItem>(R"({"provider":"x"})"), "missing field `model`");
  EXPECT_EQ(data_error<ModelChangedItem>(R"(["m"])"),
            "invalid type: sequence, expected struct variant SessionItem::ModelChanged");
}

}  // namespace
}  // namespace dovek_session_store::format
