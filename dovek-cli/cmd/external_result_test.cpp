#include "dovek-cli/cmd/external_result.h"

#include <gtest/gtest.h>

namespace velmora::cmd::external_result {
namespace {

TEST(ExternalResult, ModelComesFromTheSettingsAtTheEndOfTheRun) {
  struct Case {
    std::optional<SessionSettings> settings;
    std::string line;
  } cases[] = {
      {SessionSettings{"sonnet-9"},
       R"({"session_id":"s-1","model":"sonnet-9","text":"hi \"you\"","stopped_early":false})"
       "\n"},
      {SessionSettings{std::nullopt}, R"({"session_id":"s-1","model":null,"text":"hi \"you\"","stopped_early":false})"
                                      "\n"},
      {std::nullopt, R"({"session_id":"s-1","model":null,"text":"hi \"you\"","stopped_early":false})"
                     "\n"},
  };
  for (const auto& c : cases) {
    JsonResult r{"s-1", reported_model(c.settings), "hi \"you\"", false};
    EXPECT_EQ(json_result_line(r), c.line);
  }
}

TEST(ExternalResult, TextThatIsNotUtf8StillGivesAValidLine) {
  JsonResult r{std::nullopt, std::nullopt, "a\xff", true};
  EXPECT_EQ(json_result_line(r),
            "{\"session_id\":null,\"model\":null,\"text\":\"a\xEF\xBF\xBD\",\"stopped_early\":true}\n");
}

}  // namespace
}  // namespace velmora::cmd::external_result
