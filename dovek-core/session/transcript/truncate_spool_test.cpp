/*
 * Checks which spool files a cut may delete, using transcript lines written by hand that name
 * files inside and outside the session's folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/session_testing.h"
#include "testing/temp_home.h"

namespace dovek_core::session {
namespace {

class TruncateSpoolTest : public test_support::SessionTest {};

// The path goes into the JSON without escaping, so it must hold no quotes or backslashes.
std::string spooled_result(std::string_view call_id, const std::string& path) {
  return R"({"ts":"2026-01-01T00:00:00Z","kind":"tool_result","data":{"call_id":")" + std::string(call_id) +
         R"(","content":"x","spool":{"path":")" + path + R"(","head_bytes":0,"tail_bytes":0,"total_bytes":1}}})" + "\n";
}

void touch(const std::filesystem::path& p) {
  // Opening a stream creates no missing folders.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A transcript line may name any path as its spool file; cutting the conversation removes only
// files in the session's own spool folder.
TEST_F(TruncateSpoolTest, RemovesOnlyTheSessionsOwnSpoolFiles) {
  ChatSession s = session_with_writer();
  ASSERT_TRUE(s.append_user_message(UserInput::text_only("first")));
  const std::string sid = s.writer->session_id();
  const auto own = s.writer->spool_dir() / sid / "own.txt";
  const auto neighbour = s.writer->spool_dir() / "other-session" / "theirs.txt";
  const auto outside = home() / "victim.txt";
  for (const auto& p : {own, neighbour, outside}) touch(p);

  {
    // The enclosing block closes the stream, so the lines are on disk before the cut reads them.
    std::ofstream transcript(s.writer->path(), std::ios::app);
    transcript << spooled_result("c1", sid + "/own.txt") << spooled_result("c2", "other-session/theirs.txt")
               << spooled_result("c3", "../victim.txt") << spooled_result("c4", outside.string())
               << spooled_result("c5", sid + "/../../victim.txt");
  }
  // Five placeholders stand for the five appended results. Without them the history would have one
  // message, and truncate_to(1) would return at once.
  for (int i = 0; i < 5; ++i) s.history.push_back(Message::user_text("placeholder"));

  s.truncate_to(1);
  // All five lines are cut, but only c1 resolves to a file under the session's own id.
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_TRUE(std::filesystem::exists(neighbour));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(s.history.size(), 1u);
}

}  // namespace
}  // namespace dovek_core::session
