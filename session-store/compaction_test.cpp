#include "session-store/compaction.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::compaction {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;

TEST(CompactionRecord, EmptyEvidenceKeepsItsTwoListsAndDropsAttachments) {
  CompactionItem c;
  c.trigger = CompactionTrigger::Auto;
  c.summary = "summary";
  c.handoff = "continue";
  c.original_messages = 10;
  c.kept_recent_messages = 2;
  EXPECT_EQ(dovek_formats::to_json(c),
            R"({"trigger":"auto","summary":"summary","handoff":"continue","evidence":{"user_messages":[],)"
            R"("tool_receipts":[]},"original_messages":10,"kept_recent_messages":2})");
}

TEST(CompactionRecord, RoundTripToTheSameBytes) {
  const std::string sha(64, 'e');
  expect_data_round_trip<CompactionItem>(
      R"({"trigger":"manual","summary":"s","handoff":"h","evidence":{"attachments":[{"mime":"image/png","path":")" +
      sha + R"(.png","byte_size":3,"sha256":")" + sha +
      R"("}],"user_messages":["fix it","and test"],"tool_receipts":[{"name":"shell","arguments":"{\"cmd\":\"make\"}",)"
      R"("outcome":"ok","is_error":false,"shell_state":{"exited":{"code":0}},"source_command":"make",)"
      R"("committed_changes":["a.c"]},{"name":"read","arguments":"","outcome":"denied","is_error":true,)"
      R"("committed_changes":[]}]},"original_messages":18446744073709551615,"kept_recent_messages":0,)"
      R"("prompt_tokens_before":9000,"prompt_tokens_after":1200})");
}

TEST(CompactionRecord, AbsentAndNullOptionals) {
  auto r = read_data<CompactionItem>(
      R"({"trigger":{"auto":null},"summary":"s","handoff":"h","original_messages":1,"kept_recent_messages":1,)"
      R"("prompt_tokens_before":null,"unknown":[1]})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->trigger, CompactionTrigger::Auto);
  EXPECT_EQ(r->evidence, CompactionEvidence{});
  EXPECT_FALSE(r->prompt_tokens_before.has_value());

  auto receipt = read_data<CompactionToolReceipt>(
      R"({"name":"n","arguments":"a","outcome":"o","is_error":false,"shell_state":null,"source_command":null,)"
      R"("committed_changes":[]})");
  ASSERT_TRUE(receipt) << receipt.error().to_string();
  EXPECT_EQ(dovek_formats::to_json(*receipt),
            R"({"name":"n","arguments":"a","outcome":"o","is_error":false,"committed_changes":[]})");
  auto short_array = read_data<CompactionToolReceipt>(R"(["n","a","o",true,null,null,["x"]])");
  ASSERT_TRUE(short_array) << short_array.error().to_string();
  EXPECT_EQ(short_array->committed_changes, std::vector<std::string>{"x"});
}

TEST(CompactionRecord, Errors) {
  const std::string head =
      R"({"trigger":"manual","summary":"s","handoff":"h","original_messages":1,"kept_recent_messages":1,)";
  const ErrorCase cases[] = {
      {"[]", "invalid type: sequence, expected struct variant SessionItem::Compaction"},
      {R"({"trigger":"Auto"})", "unknown variant `Auto`, expected `manual` or `auto`"},
      {R"({"trigger":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"trigger":{"auto":[]}})", "invalid type: sequence, expected unit"},
      {R"({"trigger":{"auto":null,"manual":null}})", "invalid value: map, expected map with a single key"},
      {R"({"trigger":"auto","summary":"s","handoff":"h","original_messages":1})",
       "missing field `kept_recent_messages`"},
      {R"({"summary":"s","summary":"t"})", "duplicate field `summary`"},
      {head + R"("evidence":null})", "invalid type: null, expected struct CompactionEvidence"},
      {head + R"("evidence":[]})", "invalid length 1, expected struct CompactionEvidence with 3 elements"},
      {head + R"("evidence":[[],[]]})", "invalid length 2, expected struct CompactionEvidence with 3 elements"},
      {head + R"("evidence":{}})", "missing field `user_messages`"},
      {head + R"("evidence":{"attachments":null,"user_messages":[],"tool_receipts":[]}})",
       "invalid type: null, expected a sequence"},
      {head + R"("evidence":{"user_messages":null,"tool_receipts":[]}})", "invalid type: null, expected a sequence"},
      {head + R"("evidence":{"user_messages":[1],"tool_receipts":[]}})",
       "invalid type: integer `1`, expected a string"},
      {head + R"("evidence":{"user_messages":[],"tool_receipts":[5]}})",
       "invalid type: integer `5`, expected struct CompactionToolReceipt"},
      {head + R"("evidence":{"user_messages":[],"tool_receipts":[["n","a","o"]]}})",
       "invalid length 3, expected struct CompactionToolReceipt with 7 elements"},
      {head + R"("evidence":{"user_messages":[],"tool_receipts":[["n","a","o",false]]}})",
       "invalid length 6, expected struct CompactionToolReceipt with 7 elements"},
      {head +
           R"("evidence":{"user_messages":[],"tool_receipts":[{"name":"n","arguments":"a","outcome":"o","is_error":false}]}})",
       "missing field `committed_changes`"},
      {head + R"("evidence":{"user_messages":[],"tool_receipts":[{"is_error":"true"}]}})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"original_messages":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"prompt_tokens_after":0.5})", "invalid type: floating point `0.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<CompactionItem>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::compaction
