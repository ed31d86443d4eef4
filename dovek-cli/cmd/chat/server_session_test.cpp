/*
 * Checks the outcomes of the local lookup against real files in a temporary store: one match, no
 * match, and two refusals whose messages are compared word for word.
 */
#include "dovek-cli/cmd/chat/server_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "session-store/format/header.h"
#include "session-store/format/line.h"
#include "testing/temp_home.h"

namespace velmora::cmd::chat::server_session {
namespace {

namespace format = dovek_session_store::format;

// A saved session with only its header.
void save(const dovek_config::paths::Paths& paths, const std::string& id, const std::string& model) {
  // Each session gets its own model name, which later tells which file was loaded.
  format::SessionMeta meta;
  meta.id = id;
  meta.model_provider = "velmora";
  meta.model = model;
  meta.cli_version = "0.1.0";
  meta.cwd = "/w";
  auto line = format::encode_line({.turn_id = std::nullopt,
                                   .ts = dovek_formats::Timestamp::from_unix(1000),
                                   .item = format::SessionItem::make<format::ItemKind::Meta>(meta)});
  std::ofstream(paths.sessions_dir() / ("rollout-" + id + ".jsonl")) << *line;
}

TEST(LocalHistory, OpensBySixCharacterPrefixAndReportsTheStoresRefusals) {
  dovek_testing::TempDir dir;
  auto paths = *dovek_config::paths::Paths::from_root(dir.path());
  std::filesystem::create_directories(paths.sessions_dir());
  save(paths, "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-b");
  // This id shares its first six characters, `0192a3`, with the one above and differs at the
  // seventh, so that prefix matches both.
  save(paths, "0192a3c5-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-c");
  save(paths, "7f00aa11-c5d6-7e8f-9a0b-1c2d3e4f5a6b", "model-7");

  // Surrounding blanks and upper case must not matter: this still finds `7f00aa11`.
  auto unique = load_local_history(paths, " 7F00AA ");
  ASSERT_TRUE(unique.has_value());
  ASSERT_TRUE(unique->has_value());
  EXPECT_EQ((*unique)->meta.model, "model-7");

  auto none = load_local_history(paths, "abcdef");
  // The outer value says that the lookup worked, the empty inner one that no session matched.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto two = load_local_history(paths, "0192a3");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message(), "ambiguous session id (matched 2 sessions)");

  // Four characters are refused for their length, although they also begin two saved ids.
  auto short_id = load_local_history(paths, "0192");
  ASSERT_FALSE(short_id.has_value());
  EXPECT_EQ(short_id.error().message(), "prefix too short: need at least 6 hex chars, got 4");
}

}  // namespace
}  // namespace velmora::cmd::chat::server_session
