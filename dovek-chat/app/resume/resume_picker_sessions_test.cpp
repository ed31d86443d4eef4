/*
 * Checks the picker rows at two levels. The first test feeds hand-built summaries to the
 * conversion and looks at order and fields. The second writes transcripts into a temporary state
 * root and lists them through the blocking pool, the way the host is meant to call it.
 */
#include "dovek-chat/app/resume/resume_picker_sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/runtime.h"
#include "async/task.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::resume::resume_picker {

using dovek_tui::resume_picker::Clock;
using dovek_tui::resume_picker::Entry;

namespace {

// `started` is in Unix seconds, the value the rows are sorted by.
dovek_session_store::index::SessionSummary summary(std::string id, int64_t started, std::optional<std::string> title) {
  dovek_session_store::index::SessionSummary s;
  s.id = std::move(id);
  s.cwd = "/work/a";
  s.title = std::move(title);
  s.started_at = dovek_formats::Timestamp::from_unix(started);
  return s;
}

TEST(ResumePickerSessions, NewestFirstWithTitlesAndFolders) {
  // The starts 100, 300 and 200 are given out of order, so rows left in input order would fail:
  // the result must be 300, 200, 100.
  auto entries = entries_from_summaries(
      {summary("old", 100, "first"), summary("new", 300, std::nullopt), summary("mid", 200, "second")});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "new");
  EXPECT_EQ(entries[0].title, std::nullopt);
  EXPECT_EQ(entries[1].id, "mid");
  EXPECT_EQ(entries[2].title, "first");
  EXPECT_EQ(entries[2].cwd, "/work/a");
  EXPECT_EQ(entries[2].updated_at, Clock::time_point(std::chrono::seconds(100)));
}

// A saved session of a header and one user message.
void save_session(const dovek_config::paths::Paths& paths, const std::string& id, int64_t created, const char* ts,
                  const char* cwd) {
  // The file name comes from the store's own writer with the same time and id as the header line,
  // so that the listing recognises the file as a transcript.
  std::filesystem::create_directories(paths.sessions_dir());
  std::ofstream out(paths.sessions_dir() / dovek_session_store::writer::transcript_file_name(
                                               dovek_formats::Timestamp::from_unix(created), id));
  out << R"({"ts":")" << ts << R"(","kind":"meta","data":{"id":")" << id
      << R"(","model_provider":"p","model":"m","cli_version":"1","created_at":)" << created << R"(,"cwd":")" << cwd
      << R"("}})"
         "\n"
      << R"({"turn_id":"t1","ts":"2025-01-01T12:00:01Z","kind":"user","data":{"text":"fix the parser","agent_messages":[]}})"
         "\n";
}

TEST(ResumePickerSessions, ListsAStateRootOnTheBlockingPool) {
  dovek_testing::TempDir root;
  auto paths = dovek_config::paths::Paths::from_root(root.path());
  ASSERT_TRUE(paths);
  // The older session is saved first: 1735732800 is 12:00:00 UTC, and the second start, 100
  // seconds later, is 12:01:40. The newer one must still come out on top.
  save_session(*paths, "00000001-0000-4000-8000-000000000000", 1735732800, "2025-01-01T12:00:00Z", "/work/a");
  save_session(*paths, "00000002-0000-4000-8000-000000000000", 1735732900, "2025-01-01T12:01:40Z", "/work/b");
  dovek_async::Runtime runtime(/*threads=*/1, /*blocking_threads=*/1);
  // The coroutine gets the pool and the paths as parameters, which its frame keeps, and not as
  // captures, which live in the closure. The wait at the end blocks this thread, so `paths`
  // outlives the pointer.
  auto listed = dovek_async::spawn(
                    runtime.executor(),
                    [](dovek_async::Executor pool,
                       const dovek_config::paths::Paths* p) -> dovek_async::Async<std::vector<Entry>> {
                      auto r = co_await dovek_async::run_blocking(pool, [p] { return list_entries(*p); });
                      // A storage error becomes a single row with the id "failed", which the size
                      // check of two then catches.
                      co_return r ? std::move(*r)
                                  : std::vector<Entry>{Entry{.id = "failed", .cwd = {}, .title = {}, .updated_at = {}}};
                    }(runtime.blocking_executor(), &*paths))
                    .wait();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "00000002-0000-4000-8000-000000000000");
  EXPECT_EQ(listed[0].cwd, "/work/b");
  EXPECT_EQ(listed[1].updated_at, Clock::time_point(std::chrono::seconds(1735732800)));
}

}  // namespace
}  // namespace dovek_chat::app::resume::resume_picker
