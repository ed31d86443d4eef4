/*
 * Checks how a session header is read and written: defaults for absent fields, the object and
 * array forms, the exact text of read errors, and a directory that cannot be written. Many cases
 * are built around one shared run of required fields.
 */
#include "session-store/format/header.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::format {
namespace {

// Has no braces, so that a case can add fields on either side. The keys stand in written order,
// which lets output without optional fields be compared with this same text. The negative time
// shows that moments before the epoch are read.
constexpr std::string_view kRequired =
    R"("id":"s1","model_provider":"p","model":"m","cli_version":"v","created_at":-5,"cwd":"/w")";

TEST(SessionMetaTest, ShortestHeaderGainsItsProfile) {
  auto meta = record_testing::read_data<SessionMeta>("{" + std::string(kRequired) +
                                                     R"(,"title":"x","forked_from":null,"subagent":null})");
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();
  EXPECT_EQ(meta->profile, SessionProfile::Dovek);
  EXPECT_FALSE(meta->forked_from || meta->owner_account_id || meta->subagent);
  // The unknown title and the null fields are gone, while the profile, absent from the input, is
  // written.
  EXPECT_EQ(dovek_formats::to_json(*meta), R"({"profile":"dovek",)" + std::string(kRequired) + "}");
}

TEST(SessionMetaTest, FullHeaderRoundTrips) {
  // created_at is the largest int64_t here; ReadErrors has the number one above it, which is
  // refused.
  record_testing::expect_data_round_trip<SessionMeta>(
      R"({"profile":"ask","forked_from":"s0","id":"s1","owner_account_id":"a","model_provider":"p","model":"m","cli_version":"v","created_at":9223372036854775807,"cwd":"/w é","subagent":{"root_session_id":"r","child_id":"c","task_name":"t"}})");
  // Nine values for ten fields: the trailing subagent may be left off, but forked_from and
  // owner_account_id need a null to hold their places.
  auto arr = record_testing::read_data<SessionMeta>(R"(["ask",null,"s1",null,"p","m","v",0,"/w"])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->profile, SessionProfile::Ask);
  EXPECT_FALSE(arr->subagent);
  auto object_profile =
      record_testing::read_data<SessionMeta>(R"({"profile":{"ask":null},)" + std::string(kRequired) + "}");
  ASSERT_TRUE(object_profile.has_value());
  EXPECT_EQ(object_profile->profile, SessionProfile::Ask);
  auto extra =
      record_testing::read_data<SubagentOrigin>(R"({"root_session_id":"r","child_id":"c","task_name":"t","extra":1})");
  ASSERT_TRUE(extra.has_value());
}

TEST(SessionMetaTest, ReadErrors) {
  const std::string req(kRequired);
  // Missing fields are reported in declared order, so the row without id and cwd names id.
  // `["ask"]` gives length 2, not 1: forked_from at position 1 may be absent, and the first value
  // that must be there is id at position 2.
  const std::vector<record_testing::ErrorCase> cases = {
      {R"({"profile":"chat",)" + req + "}", "unknown variant `chat`, expected `dovek` or `ask`"},
      {R"({"profile":null,)" + req + "}", "invalid type: null, expected string or map"},
      {R"({"model_provider":"p","model":"m","cli_version":"v","created_at":0})", "missing field `id`"},
      {R"({"id":"s","model_provider":"p","model":"m","cli_version":"v","created_at":0})", "missing field `cwd`"},
      {R"({"id":"s","id":"s"})", "duplicate field `id`"},
      {R"({"id":"s","model_provider":"p","model":"m","cli_version":"v","created_at":9223372036854775808,"cwd":"/"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"s","model_provider":"p","model":"m","cli_version":"v","created_at":1.0,"cwd":"/"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"s","model_provider":"p","model":"m","cli_version":"v","created_at":1,"cwd":7})",
       "invalid type: integer `7`, expected path string"},
      {"{" + req + R"(,"subagent":{}})", "missing field `root_session_id`"},
      {"{" + req + R"(,"subagent":["r","c"]})", "invalid length 2, expected struct SubagentOrigin with 3 elements"},
      {"{" + req + R"(,"subagent":"r"})", "invalid type: string \"r\", expected struct SubagentOrigin"},
      {R"(["ask"])", "invalid length 2, expected struct SessionMeta with 10 elements"},
      {R"(["ask",null,"s1",null,"p","m","v",0,"/w",null,1])", "invalid length 11, expected 10 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_testing::data_error<SessionMeta>(c.input), c.message) << c.input;
}

TEST(SessionMetaTest, WorkingDirectoryOutsideUtf8CannotBeWritten) {
  SessionMeta meta;
  // 0xC3 opens a two-byte UTF-8 sequence, and `(` is not a continuation byte, so the path is not
  // valid UTF-8.
  meta.cwd = std::string("/home/\xc3(");
  auto out = dovek_formats::try_to_json(meta);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace dovek_session_store::format
