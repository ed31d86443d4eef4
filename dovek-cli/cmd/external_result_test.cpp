/*
 * Compares whole lines from json_result_line, so key order, null keys, escaping and the final
 * newline are all pinned.
 */
#include "dovek-cli/cmd/external_result.h"

#include <gtest/gtest.h>

namespace velmora::cmd::external_result {
namespace {

TEST(ExternalResult, ModelComesFromTheSettingsAtTheEndOfTheRun) {
  // Two ways lead to a null model: settings that name no model, and no settings at all.
  struct Case {
    std::optional<SessionSettings> settings;
    std::string line;
  } cases[] = {
      {SessionSettings{"sonnet-9"},
       R"({"backend":"pi","model":"sonnet-9","session_id":"s-1","stopped_early":false,"text":"hi \"you\""})"
       "\n"},
      {SessionSettings{std::nullopt},
       R"({"backend":"pi","model":null,"session_id":"s-1","stopped_early":false,"text":"hi \"you\""})"
       "\n"},
      {std::nullopt, R"({"backend":"pi","model":null,"session_id":"s-1","stopped_early":false,"text":"hi \"you\""})"
                     "\n"},
  };
  for (const auto& c : cases) {
    JsonResult r{.backend = "pi", .model = reported_model(c.settings), .session_id = "s-1", .text = "hi \"you\""};
    EXPECT_EQ(json_result_line(r), c.line);
  }
}

TEST(ExternalResult, TextThatIsNotUtf8StillGivesAValidLine) {
  // No model or session id is given, so both must appear as null, and the lone 0xFF byte must come
  // out as the three bytes of U+FFFD.
  JsonResult r{.backend = "codex", .stopped_early = true, .text = "a\xff"};
  EXPECT_EQ(
      json_result_line(r),
      "{\"backend\":\"codex\",\"model\":null,\"session_id\":null,\"stopped_early\":true,\"text\":\"a\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace velmora::cmd::external_result
