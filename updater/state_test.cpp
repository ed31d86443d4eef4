#include "updater/state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string_view>

#include "testing/temp_home.h"
#include "text/ascii.h"

namespace dovek_updater::state {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(UpdateState, WrittenPrettyWithTheMembersInTheirOrder) {
  dovek_testing::TempDir dir;
  persist_state(dir.path() / "update", {"1.4.0", "installed 1.4.0 -> 1.5.0", "1.5.0", OutcomeKind::Installed});
  std::string text = dovek_testing::read_file(dir.path() / "update/version.json");
  // Both times are the one count of seconds of the write.
  constexpr std::string_view kChecked = "\"last_checked_at\": ";
  auto from = text.find(kChecked);
  ASSERT_NE(from, std::string::npos) << text;
  from += kChecked.size();
  auto to = from;
  while (to < text.size() && dovek_text::is_ascii_digit(text[to])) ++to;
  const std::string checked = text.substr(from, to - from);
  ASSERT_FALSE(checked.empty()) << text;
  std::string expected =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"last_checked_at\": $T,\n"
      "  \"current_version\": \"1.4.0\",\n"
      "  \"latest_version\": \"1.5.0\",\n"
      "  \"last_status\": \"installed\",\n"
      "  \"message\": \"installed 1.4.0 -> 1.5.0\",\n"
      "  \"updated_at\": $T\n"
      "}";
  for (auto at = expected.find("$T"); at != std::string::npos; at = expected.find("$T"))
    expected.replace(at, 2, checked);
  EXPECT_EQ(text, expected);
  persist_state(dir.path() / "update", {"1.4.0", "nope", std::nullopt, OutcomeKind::Unsupported});
  text = dovek_testing::read_file(dir.path() / "update/version.json");
  EXPECT_NE(text.find("  \"latest_version\": null,\n  \"last_status\": \"unsupported\",\n"), std::string::npos);
  auto back = UpdateState::read(dir.path() / "update/version.json");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->last_status, UpdateStatus::Unsupported);
  EXPECT_EQ(back->last_checked_at, back->updated_at);
  EXPECT_EQ(back->message, "nope");
}

TEST(UpdateState, BusyLeavesTheFileAlone) {
  dovek_testing::TempDir dir;
  persist_state(dir.path(), {"1.4.0", "another update is already running", std::nullopt, OutcomeKind::Busy});
  EXPECT_FALSE(fs::exists(dir.path() / "version.json"));
  persist_state(dir.path(), {"1.4.0", "failed", std::nullopt, OutcomeKind::Failed});
  std::string before = dovek_testing::read_file(dir.path() / "version.json");
  persist_state(dir.path(), {"1.4.0", "busy", std::nullopt, OutcomeKind::Busy});
  EXPECT_EQ(dovek_testing::read_file(dir.path() / "version.json"), before);
}

TEST(UpdateState, ReadRules) {
  const std::string tail = R"("current_version":"1.0.0","message":"m","updated_at":5)";
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool reads;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"empty", "", false},
      {"not json", "{", false},
      {"every member",
       R"({"schema_version":1,"last_checked_at":5,"latest_version":"1.1.0","last_status":"failed",)" + tail + "}",
       true},
      {"optional members absent", R"({"schema_version":1,"last_status":"up_to_date",)" + tail + "}", true},
      {"optional members null",
       R"({"schema_version":1,"last_checked_at":null,"latest_version":null,"last_status":"installed",)" + tail + "}",
       true},
      {"unknown members ignored", R"({"schema_version":9,"extra":[1],"last_status":"no_permission",)" + tail + "}",
       true},
      {"unknown status", R"({"schema_version":1,"last_status":"busy",)" + tail + "}", false},
      {"no message", R"({"schema_version":1,"last_status":"failed","current_version":"1.0.0","updated_at":5})", false},
      {"no updated_at", R"({"schema_version":1,"last_status":"failed","current_version":"1.0.0","message":"m"})",
       false},
      {"no schema_version", R"({"last_status":"failed",)" + tail + "}", false},
      {"negative time", R"({"schema_version":1,"last_checked_at":-1,"last_status":"failed",)" + tail + "}", false},
      {"not utf-8",
       "{\"schema_version\":1,\"last_status\":\"failed\",\"current_version\":\"\xff\",\"message\":\"m\",\"updated_at\":"
       "5}",
       false},
  };
  for (const auto& c : cases) {
    dovek_testing::TempDir dir;
    if (c.text) write(dir.path() / "version.json", *c.text);
    auto state = UpdateState::read(dir.path() / "version.json");
    EXPECT_EQ(state.has_value(), c.reads) << c.name;
  }
  dovek_testing::TempDir dir;
  write(dir.path() / "version.json", R"({"schema_version":1,"last_status":"up_to_date",)" + tail + "}");
  auto state = UpdateState::read(dir.path() / "version.json");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->last_checked_at);
  EXPECT_FALSE(state->latest_version);
  EXPECT_EQ(state->updated_at, 5u);
  // A folder where the file goes reads as no state too.
  fs::create_directories(dir.path() / "dir.json");
  EXPECT_FALSE(UpdateState::read(dir.path() / "dir.json"));
}

TEST(UpdateState, AFolderThatCannotBeMadeIsOnlyLogged) {
  dovek_testing::TempDir dir;
  write(dir.path() / "update", "a file where the folder goes");
  persist_state(dir.path() / "update", {"1.4.0", "m", std::nullopt, OutcomeKind::Failed});
  EXPECT_EQ(dovek_testing::read_file(dir.path() / "update"), "a file where the folder goes");
}

}  // namespace
}  // namespace dovek_updater::state
