#include "dovek-runtime/memory_worker/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>

#include "async/race.h"
#include "async/runtime.h"
#include "dovek-runtime/credentials_testing.h"
#include "formats/digest.h"
#include "formats/json_value.h"
#include "formats/time.h"
#include "log/log.h"
#include "memory/files.h"
#include "memory/lock.h"
#include "memory/raw.h"
#include "memory/runtime.h"
#include "memory/state.h"
#include "memory/store/cursor.h"
#include "memory/store/raw_files.h"
#include "memory/store/status.h"
#include "session-store/writer.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/ascii.h"

namespace dovek_runtime::memory_worker {

namespace {

namespace mw = dovek_runtime::memory_worker;
using dovek_memory::MemoryScope;
using dovek_memory::store::MemoryStore;

constexpr int64_t kDay = 24 * 3600;

// A saved session: its header (started at `started`, owned by `owner`) and `turns` exchanges.
std::filesystem::path write_session(const std::filesystem::path& root, const std::string& id, int64_t started,
                                    const std::optional<std::string>& owner, const std::filesystem::path& cwd,
                                    int turns = 1) {
  const auto sessions = root / "sessions";
  std::filesystem::create_directories(sessions);
  const auto at = dovek_formats::Timestamp::from_unix(started);
  const auto path = sessions / dovek_session_store::writer::transcript_file_name(at, id);
  const std::string ts = dovek_formats::format_rfc3339(at).value();
  std::ofstream out(path, std::ios::binary);
  out << R"({"ts":")" << ts << R"(","kind":"meta","data":{"profile":"dovek","id":")" << id
      << R"(","model_provider":"local","model":"kimi-k3","cli_version":"0.1.0","created_at":)" << started;
  if (owner) out << R"(,"owner_account_id":")" << *owner << '"';
  out << R"(,"cwd":")" << cwd.string() << "\"}}\n";
  for (int i = 0; i < turns; ++i) {
    out << R"({"ts":")" << ts << R"(","kind":"user","data":{"text":"question )" << i << R"(","agent_messages":[]}})"
        << "\n";
    out << R"({"ts":")" << ts << R"(","kind":"assistant","data":{"text":"answer )" << i << R"(","tool_calls":[]}})"
        << "\n";
  }
  return path;
}

// One finished exchange in which the user states `words`.
void append_exchange(const std::filesystem::path& transcript, std::string_view words) {
  std::ofstream out(transcript, std::ios::binary | std::ios::app);
  out << R"({"ts":"2026-03-01T10:00:00Z","kind":"user","data":{"text":")" << words << R"(","agent_messages":[]}})"
      << "\n"
      << R"({"ts":"2026-03-01T10:00:01Z","kind":"assistant","data":{"text":"Noted.","tool_calls":[]}})"
      << "\n"
      << R"({"ts":"2026-03-01T10:00:02Z","kind":"turn_complete"})"
      << "\n";
}

// A streamed answer of `text`.
dovek_testing::GatewayReply answer_text(const std::string& text) {
  namespace json = dovek_formats::json;
  json::Object choice{{"delta", json::Object{{"content", text}}}};
  json::Object finish{{"delta", json::Object{}}, {"finish_reason", "stop"}};
  return dovek_testing::GatewayReply::sse({json::Value(json::Object{{"choices", json::Array{choice}}}).dump(),
                                           json::Value(json::Object{{"choices", json::Array{finish}}}).dump()});
}

// The extraction answer that keeps `words` of the first episode as the user's preference.
dovek_testing::GatewayReply preference(std::string_view words) {
  return answer_text(R"({"tasks":[{"outcome":"not_applicable","candidates":[{"scope":"global",)"
                     R"("category":"preference","evidence_ref":"episode_1_user","text":")" +
                     std::string(words) + R"("}]}]})");
}

class MemoryTaskTest : public dovek_testing::TempHomeTest {
 protected:
  MemoryTaskTest() {
    std::filesystem::create_directories(project_dir_);
    context_ = std::make_shared<mw::MemoryWorkerContext>(mw::MemoryWorkerContext{
        .config = dovek_config::Config{},
        .paths = paths_,
        .credentials = credentials_,
        .runtime = runtime_,
        .worker = worker_,
        .blocking = rt_.blocking_executor(),
    });
  }

  void run(dovek_async::Async<void> op) { dovek_async::block_on(rt_.executor(), std::move(op)); }
  MemoryStore store() const { return mw::store_for_job(*context_, project_dir_); }
  uint64_t cursor_of(const std::string& id) const {
    auto state = dovek_memory::state::read_state(store());
    if (!state || !*state) return 0;
    auto it = (*state)->sessions.find(id);
    return it == (*state)->sessions.end() ? 0 : it->second.processed_byte;
  }
  // Moves the session's cursor over its first `len` bytes, as a finished extraction would.
  void consume(const std::filesystem::path& transcript, const std::string& id, uint64_t len) const {
    const std::string bytes = dovek_testing::read_file(transcript).substr(0, len);
    dovek_memory::raw::MemorySource source{.session_id = id,
                                           .byte_start = 0,
                                           .byte_end = len,
                                           .generated_at = 1,
                                           .content_hash = dovek_formats::sha256_hex(bytes)};
    dovek_memory::state::LearningCounts counts;
    ASSERT_TRUE(dovek_memory::store::cursor::commit_extraction_batch(store(), source, {}, counts));
  }
  mw::MemoryJob job_for(const std::filesystem::path& transcript, const std::string& id, uint64_t len) const {
    return mw::MemoryJob{.session_id = id,
                         .transcript_path = transcript,
                         .cwd = project_dir_,
                         .model = "kimi-k3",
                         .owner_account_id = std::nullopt,
                         .observed_len = len};
  }
  std::optional<dovek_memory::state::MemoryFailure> extraction_failure(MemoryScope scope) const {
    auto snapshot = dovek_memory::store::status::status_snapshot(store());
    if (!snapshot) return std::nullopt;
    if (scope == MemoryScope::Global) return snapshot->global.last_extraction_error;
    return snapshot->project ? snapshot->project->last_extraction_error : std::nullopt;
  }
  static std::vector<std::string> messages(const dovek_log::Capture& capture, std::string_view message) {
    std::vector<std::string> found;
    for (const auto& e : capture.events())
      if (e.message == message)
        for (const auto& [k, v] : e.fields)
          if (k == "error_category" || k == "scope") found.push_back(k + "=" + v);
    return found;
  }

  dovek_async::Runtime rt_{1, 2};
  dovek_config::paths::Paths paths_ = dovek_config::paths::Paths::from_root(state_root()).value();
  std::filesystem::path project_dir_ = home() / "project";
  std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime_ =
      dovek_memory::runtime::MemoryRuntime::new_with_policy(
          {.use_memories = true, .generate_memories = true, .explicit_writes = true}, paths_, std::nullopt);
  std::shared_ptr<mw::MemoryWorker> worker_ = std::make_shared<mw::MemoryWorker>("kimi-k3");
  std::shared_ptr<dovek_runtime::test_support::ScriptedCredentials> credentials_ =
      std::make_shared<dovek_runtime::test_support::ScriptedCredentials>("acct-a");
  std::shared_ptr<mw::MemoryWorkerContext> context_;
};

// The catch-up takes the two newest sessions of the last 10 days that still have unread bytes,
// of the signed-in account or of no owner: one read to its end, one of another account and one
// older than 10 days do not count.
TEST_F(MemoryTaskTest, CatchUpTakesTheTwoNewestUnreadSessions) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  const auto read = write_session(state_root(), "s-read", now - 10, std::nullopt, project_dir_);
  consume(read, "s-read", std::filesystem::file_size(read));
  write_session(state_root(), "s-other", now - 20, "acct-b", project_dir_);
  const auto mine = write_session(state_root(), "s-mine", now - 30, "acct-a", project_dir_);
  const auto nobody = write_session(state_root(), "s-nobody", now - kDay, std::nullopt, project_dir_);
  write_session(state_root(), "s-third", now - 2 * kDay, std::nullopt, project_dir_);
  write_session(state_root(), "s-old", now - 10 * kDay - 1, std::nullopt, project_dir_);

  auto jobs = mw::catch_up_jobs(*context_, std::string("acct-a"));
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].session_id, "s-mine");
  EXPECT_EQ(jobs[0].owner_account_id, std::optional<std::string>("acct-a"));
  EXPECT_EQ(jobs[0].observed_len, std::filesystem::file_size(mine));
  EXPECT_EQ(jobs[1].session_id, "s-nobody");
  EXPECT_EQ(jobs[1].transcript_path, nobody);
  EXPECT_EQ(jobs[1].cwd, project_dir_);
  EXPECT_EQ(jobs[1].model, "kimi-k3");

  // Without an account only sessions without owner count; the old one stays out however few.
  jobs = mw::catch_up_jobs(*context_, std::nullopt);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].session_id, "s-nobody");
  EXPECT_EQ(jobs[1].session_id, "s-third");
}

// Sessions read to their ends are passed over however many share a folder, and the sessions
// behind them are judged in their own folders.
TEST_F(MemoryTaskTest, CatchUpWalksPastSessionsReadToTheirEnds) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  const auto other = home() / "other";
  std::filesystem::create_directories(other);
  write_session(state_root(), "s-old-here", now - 60, std::nullopt, project_dir_);
  write_session(state_root(), "s-there", now - 50, std::nullopt, other);
  for (int i = 0; i < 5; ++i) {
    const std::string id = "s-read-" + std::to_string(i);
    const auto read = write_session(state_root(), id, now - 40 + i, std::nullopt, project_dir_);
    consume(read, id, std::filesystem::file_size(read));
  }
  auto jobs = mw::catch_up_jobs(*context_, std::nullopt);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].session_id, "s-there");
  EXPECT_EQ(jobs[0].cwd, other);
  EXPECT_EQ(jobs[1].session_id, "s-old-here");
  EXPECT_EQ(jobs[1].cwd, project_dir_);
}

TEST_F(MemoryTaskTest, RecentProjectsAreTheTwoNewestDistinctOnes) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  const auto other = home() / "other";
  const auto third = home() / "third";
  std::filesystem::create_directories(other);
  std::filesystem::create_directories(third);
  write_session(state_root(), "a", now - 1, std::nullopt, project_dir_);
  write_session(state_root(), "b", now - 2, std::nullopt, project_dir_);
  write_session(state_root(), "c", now - 3, std::nullopt, home() / "gone");
  // Folders met again: the one already kept and the one that resolves to no project.
  write_session(state_root(), "c2", now - 4, std::nullopt, project_dir_);
  write_session(state_root(), "c3", now - 5, std::nullopt, home() / "gone");
  write_session(state_root(), "d", now - 6, std::nullopt, other);
  write_session(state_root(), "e", now - 7, std::nullopt, third);
  EXPECT_EQ(mw::recent_project_cwds(*context_), (std::vector<std::filesystem::path>{project_dir_, other}));
}

// A job made when the transcript was shorter than what another run has since read (a catch-up's
// snapshot, or a coalesced enqueue that lowered the length) finds nothing to do: the session's
// cursor stays where it is and nothing it learned is rolled back.
TEST_F(MemoryTaskTest, StaleJobLeavesTheSessionAsItWas) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  const auto transcript = write_session(state_root(), "s1", now, std::nullopt, project_dir_, 3);
  const uint64_t len = std::filesystem::file_size(transcript);
  consume(transcript, "s1", len);
  const auto state_before = dovek_testing::read_file(store().state_file());
  worker_->add_in_flight(1);
  run(mw::process_job(*context_, job_for(transcript, "s1", len / 2)));
  EXPECT_EQ(cursor_of("s1"), len);
  EXPECT_EQ(dovek_testing::read_file(store().state_file()), state_before);
  EXPECT_EQ(worker_->pending_count(), 0u);
  EXPECT_EQ(credentials_->requests().size(), 0u);
}

// A deletion another process left pending is finished by the worker's stores before they read,
// also in a process whose own runtime may not delete: the worker's reads never stall on it.
TEST_F(MemoryTaskTest, WorkerStoresFinishAPendingDeletionBeforeTheyRead) {
  auto context = *context_;
  context.runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(
      {.use_memories = true, .generate_memories = true, .explicit_writes = false}, paths_, std::nullopt);
  const auto memories = state_root() / "memories";
  std::filesystem::create_directories(memories);
  dovek_testing::write_file(memories / "MEMORY.md", "# Memory\n\n## Pinned\n\nUse tabs.\n\n## Learned\n");
  dovek_testing::write_file(memories / "pending-forget.json",
                            R"({"text":"Use tabs.","sources":[],"files":[],"remove_literal":true})");

  const MemoryStore store = mw::store_for_job(context, project_dir_);
  auto listed = dovek_memory::store::raw_files::raw_memory_paths(store, MemoryScope::Global);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_FALSE(std::filesystem::exists(memories / "pending-forget.json"));
  EXPECT_EQ(dovek_testing::read_file(memories / "MEMORY.md"), "# Memory\n\n## Pinned\n\n\n## Learned\n");
}

// A job of another account than the signed-in one ends without reading; learning off ends a job
// at once. Neither leaves a failure behind.
TEST_F(MemoryTaskTest, ForeignOwnerAndLearningOffEndWithoutReading) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  const auto transcript = write_session(state_root(), "s1", now, "acct-b", project_dir_);
  auto job = job_for(transcript, "s1", std::filesystem::file_size(transcript));
  job.owner_account_id = "acct-b";
  worker_->add_in_flight(1);
  run(mw::process_job(*context_, job));
  EXPECT_EQ(cursor_of("s1"), 0u);
  EXPECT_EQ(extraction_failure(MemoryScope::Global), std::nullopt);
  runtime_->set_generate_memories(false);
  job.owner_account_id.reset();
  worker_->add_in_flight(1);
  run(mw::process_job(*context_, job));
  EXPECT_EQ(cursor_of("s1"), 0u);
  EXPECT_EQ(worker_->pending_count(), 0u);
}

// Failures become categories in both scopes' status and a warning per attempt; a held lock and an
// unparsable answer are tried once more after a pause, other failures are not.
TEST_F(MemoryTaskTest, FailuresAreRecordedAsCategories) {
  const int64_t now = dovek_formats::Timestamp::now().seconds;
  {
    // The transcript is gone: "unknown", for both scopes, once.
    dovek_log::Capture capture;
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job_for(state_root() / "sessions" / "gone.jsonl", "gone", 10)));
    EXPECT_EQ(messages(capture, "background memory extraction failed"),
              std::vector<std::string>{"error_category=unknown"});
    ASSERT_TRUE(extraction_failure(MemoryScope::Global));
    EXPECT_EQ(extraction_failure(MemoryScope::Global)->category, "unknown");
    ASSERT_TRUE(extraction_failure(MemoryScope::Project));
    EXPECT_EQ(extraction_failure(MemoryScope::Project)->category, "unknown");
  }
  {
    // The transcript can no longer be read where its cursor stands: "memory", not retried.
    const auto transcript = write_session(state_root(), "s2", now, std::nullopt, project_dir_);
    consume(transcript, "s2", 10);
    std::filesystem::remove(transcript);
    std::filesystem::create_directory(transcript);
    dovek_log::Capture capture;
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job_for(transcript, "s2", 100)));
    EXPECT_EQ(messages(capture, "background memory extraction failed"),
              std::vector<std::string>{"error_category=memory"});
    EXPECT_EQ(extraction_failure(MemoryScope::Project)->category, "memory");
  }
  {
    // Another process holds the state lock: "lock_busy", tried twice; the category cannot be
    // stored either, which is logged per scope.
    const auto transcript = write_session(state_root(), "s3", now, std::nullopt, project_dir_);
    auto held = dovek_memory::lock::MemoryLock::acquire(store(), dovek_memory::lock::kStateLock, 0);
    ASSERT_TRUE(held);
    dovek_log::Capture capture;
    worker_->add_in_flight(1);
    const auto start = std::chrono::steady_clock::now();
    run(mw::process_job(*context_, job_for(transcript, "s3", 100)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(messages(capture, "background memory extraction failed"),
              (std::vector<std::string>{"error_category=lock_busy", "error_category=lock_busy"}));
    EXPECT_EQ(
        messages(capture, "could not persist sanitized memory error category"),
        (std::vector<std::string>{"scope=global", "error_category=memory", "scope=project", "error_category=memory",
                                  "scope=global", "error_category=memory", "scope=project", "error_category=memory"}));
  }
  EXPECT_EQ(worker_->pending_count(), 0u);
}

// A state file with no room for one more cursor makes room by dropping the cursors that neither a
// transcript nor a raw note names any more. When the room would have to come from a session that
// is still there, the job fails as "memory", once: the file stays as it was, and the category
// cannot be stored either.
TEST_F(MemoryTaskTest, AFullStateDropsOnlyTheCursorsNothingNamesAnyMore) {
  struct Case {
    const char* name;
    bool transcript_kept;
  };
  for (const Case c : {Case{"deleted", false}, Case{"kept", true}}) {
    SCOPED_TRACE(c.name);
    const int64_t now = dovek_formats::Timestamp::now().seconds;
    const std::string big = std::string("session-") + c.name;
    if (c.transcript_kept) write_session(state_root(), big, now - 60, std::nullopt, project_dir_, 0);
    const std::string id = std::string("s1-") + c.name;
    const auto transcript = write_session(state_root(), id, now, std::nullopt, project_dir_, 0);
    dovek_memory::state::MemoryState full;
    full.advance_session(big, 0, 1, "");
    const size_t bare = full.to_json()->size();
    full.sessions[big].last_content_hash = std::string(dovek_memory::files::kStateLimit - 64 - bare, 'h');
    ASSERT_TRUE(dovek_memory::state::write_state(store(), full));
    const std::string before = dovek_testing::read_file(paths_.memories_dir() / "state.json");

    dovek_log::Capture capture;
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job_for(transcript, id, std::filesystem::file_size(transcript))));
    if (!c.transcript_kept) {
      EXPECT_EQ(messages(capture, "background memory extraction failed"), std::vector<std::string>{});
      EXPECT_EQ(cursor_of(id), std::filesystem::file_size(transcript));
      EXPECT_EQ(cursor_of(big), 0u);
    } else {
      EXPECT_EQ(messages(capture, "background memory extraction failed"),
                std::vector<std::string>{"error_category=memory"});
      EXPECT_EQ(messages(capture, "could not persist sanitized memory error category"),
                (std::vector<std::string>{"scope=global", "error_category=memory", "scope=project",
                                          "error_category=memory"}));
      EXPECT_EQ(dovek_testing::read_file(paths_.memories_dir() / "state.json"), before);
      EXPECT_EQ(cursor_of(id), 0u);
    }
    EXPECT_EQ(worker_->pending_count(), 0u);
  }
}

// The running worker learns from two finished turns of a session in the background, each read
// once; a worker started later over the same state root catches up on what the session gained
// meanwhile without being told.
TEST_F(MemoryTaskTest, WorkerLearnsFromFinishedTurnsAndCatchesUpAfterARestart) {
  dovek_testing::FakeGateway gateway;
  dovek_config::Config config;
  config.development.api_url = gateway.base_url();
  const auto transcript =
      write_session(state_root(), "s1", dovek_formats::Timestamp::now().seconds, std::nullopt, project_dir_, 0);
  auto learned = [&](size_t notes) {
    return dovek_testing::wait_until([&] {
      auto paths = store().scope_paths(MemoryScope::Global);
      if (!paths || !std::filesystem::exists(paths->raw_dir)) return false;
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(paths->raw_dir)) n += e.path().extension() == ".md";
      return n == notes && cursor_of("s1") == std::filesystem::file_size(transcript);
    });
  };
  auto job = [&] { return job_for(transcript, "s1", std::filesystem::file_size(transcript)); };
  {
    auto worker = mw::spawn(rt_.executor(), rt_.blocking_executor(), paths_, config, credentials_, runtime_, "kimi-k3");
    gateway.push_chat(preference("I prefer tabs over spaces."));
    append_exchange(transcript, "I prefer tabs over spaces.");
    worker->enqueue(job());
    ASSERT_TRUE(learned(1));
    gateway.push_chat(preference("I always run the linter first."));
    append_exchange(transcript, "I always run the linter first.");
    worker->enqueue(job());
    ASSERT_TRUE(learned(2));
    EXPECT_TRUE(dovek_testing::wait_until([&] { return worker->pending_count() == 0; }));
  }
  gateway.push_chat(preference("I like short commit messages."));
  append_exchange(transcript, "I like short commit messages.");
  auto restarted =
      mw::spawn(rt_.executor(), rt_.blocking_executor(), paths_, config, credentials_, runtime_, "kimi-k3");
  restarted->catch_up();
  ASSERT_TRUE(learned(3));
  EXPECT_TRUE(dovek_testing::wait_until([&] { return restarted->pending_count() == 0; }));

  const auto calls = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_NE(call.body.find("deepseek-v4.1-flash-1017"), std::string::npos);
    EXPECT_EQ(call.header("authorization").value_or("").rfind("Bearer tok-", 0), 0u);
  }
  EXPECT_NE(calls[1].body.find("I always run the linter first."), std::string::npos);
  EXPECT_EQ(calls[1].body.find("I prefer tabs over spaces."), std::string::npos) << "read once";
  EXPECT_EQ(extraction_failure(MemoryScope::Global), std::nullopt);
}

// A refused token is refreshed once and the call made again; a model call that fails otherwise is
// "api" and is not tried again; an answer that does not parse is "helper_response", tried once
// more after a pause. Neither failure reads the chunk, and the next good answer clears both
// scopes' failure.
TEST_F(MemoryTaskTest, ModelFailuresAndUnusableAnswers) {
  dovek_testing::FakeGateway gateway;
  context_->config.development.api_url = gateway.base_url();
  const auto transcript =
      write_session(state_root(), "s1", dovek_formats::Timestamp::now().seconds, std::nullopt, project_dir_, 0);
  append_exchange(transcript, "I prefer tabs over spaces.");
  const auto job = job_for(transcript, "s1", std::filesystem::file_size(transcript));
  auto process = [&] {
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job));
  };
  {
    dovek_log::Capture capture;
    gateway.push_chat(dovek_testing::GatewayReply::error(400, R"({"error":{"message":"bad request"}})"));
    process();
    EXPECT_EQ(messages(capture, "background memory extraction failed"), std::vector<std::string>{"error_category=api"});
    EXPECT_EQ(extraction_failure(MemoryScope::Global)->category, "api");
    EXPECT_EQ(cursor_of("s1"), 0u);
  }
  {
    dovek_log::Capture capture;
    gateway.push_chat(answer_text("not an answer"));
    gateway.push_chat(answer_text("not an answer"));
    process();
    EXPECT_EQ(messages(capture, "background memory extraction failed"),
              (std::vector<std::string>{"error_category=helper_response", "error_category=helper_response"}));
    EXPECT_EQ(extraction_failure(MemoryScope::Project)->category, "helper_response");
    EXPECT_EQ(cursor_of("s1"), 0u);
  }
  {
    dovek_log::Capture capture;
    gateway.push_chat(dovek_testing::GatewayReply::error(401, R"({"error":{"message":"expired"}})"));
    gateway.push_chat(preference("I prefer tabs over spaces."));
    process();
    EXPECT_TRUE(messages(capture, "background memory extraction failed").empty());
    EXPECT_EQ(cursor_of("s1"), std::filesystem::file_size(transcript));
    EXPECT_EQ(extraction_failure(MemoryScope::Global), std::nullopt);
    EXPECT_EQ(extraction_failure(MemoryScope::Project), std::nullopt);
    const auto asked = credentials_->requests();
    ASSERT_GE(asked.size(), 2u);
    EXPECT_TRUE(asked.back().has_value()) << "the refused token is handed back";
  }
}

// The debug or warning events of `message`, each as its "key=value" fields.
std::vector<std::vector<std::string>> events_of(const dovek_log::Capture& capture, std::string_view message) {
  std::vector<std::vector<std::string>> found;
  for (const auto& e : capture.events()) {
    if (e.message != message) continue;
    found.emplace_back();
    for (const auto& [k, v] : e.fields) found.back().push_back(k + "=" + v);
  }
  return found;
}

// Each chunk's extraction logs its figures: an abstention is "empty", a kept preference "success".
TEST_F(MemoryTaskTest, EachChunkLogsItsFigures) {
  dovek_testing::FakeGateway gateway;
  context_->config.development.api_url = gateway.base_url();
  const auto transcript =
      write_session(state_root(), "s1", dovek_formats::Timestamp::now().seconds, std::nullopt, project_dir_, 0);
  const std::string rendered =
      "Episode 1:\nUser request [episode_1_user]:\nI prefer tabs.\n"
      "Assistant outcome (context only): [episode_1_assistant]\nNoted.\n";
  for (bool abstain : {true, false}) {
    append_exchange(transcript, "I prefer tabs.");
    gateway.push_chat(abstain ? answer_text("NO_REPLY") : preference("I prefer tabs."));
    dovek_log::Capture capture;
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job_for(transcript, "s1", std::filesystem::file_size(transcript))));
    const auto events = events_of(capture, "background memory extraction completed");
    ASSERT_EQ(events.size(), 1u) << abstain;
    const auto& fields = events[0];
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[0], "operation=memory_extract");
    EXPECT_EQ(fields[1], "session_id=s1");
    EXPECT_EQ(fields[2], "input_bytes=" + std::to_string(rendered.size()));
    EXPECT_EQ(fields[3], abstain ? "result_count=0" : "result_count=1");
    if (abstain) {
      EXPECT_EQ(fields[4], "output_bytes=8");
    }
    EXPECT_EQ(fields[5], "redaction_count=0");
    EXPECT_TRUE(fields[6].starts_with("duration_ms="));
    EXPECT_EQ(fields[7], abstain ? "result_category=empty" : "result_category=success");
  }
  EXPECT_EQ(cursor_of("s1"), std::filesystem::file_size(transcript));
}

// Five notes learned job after job make the global scope due. The fifth job's consolidation
// hands the model the five candidates; an answer that does not parse is the scope's "memory"
// failure and moves nothing, and the next job, with nothing left to read, consolidates again:
// the answer's topic becomes the Learned section of MEMORY.md, the candidates are consumed,
// their notes stamped and the failure cleared. Four notes ask for no consolidation.
TEST_F(MemoryTaskTest, FiveNotesAreConsolidatedIntoLearnedTopics) {
  dovek_testing::FakeGateway gateway;
  context_->config.development.api_url = gateway.base_url();
  std::mutex mu;
  std::vector<std::string> supplied;
  int asked = 0;
  gateway.on_chat([&](const dovek_testing::HttpRequest& req) {
    if (req.body.find(dovek_testing::FakeGateway::kMemoryConsolidationMarker) == std::string::npos) return;
    // The user message travels as a JSON string inside the request, its quotes escaped.
    // An id is 32 lowercase hexadecimal digits.
    constexpr std::string_view kId = R"(\"id\":\")", kQuote = R"(\")";
    auto hex = [](char c) { return dovek_text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); };
    std::vector<std::string> ids;
    for (auto at = req.body.find(kId); at != std::string::npos; at = req.body.find(kId, at + 1)) {
      auto id = std::string_view(req.body).substr(at + kId.size(), 32 + kQuote.size());
      if (id.size() == 32 + kQuote.size() && id.ends_with(kQuote) && std::all_of(id.begin(), id.begin() + 32, hex)) {
        ids.emplace_back(id.substr(0, 32));
      }
    }
    namespace json = dovek_formats::json;
    json::Array cited;
    for (const auto& id : ids) cited.push_back(id);
    std::lock_guard lock(mu);
    if (++asked == 1) {
      gateway.push_chat(answer_text(R"({"topics":[],"consumed_source_ids":[]})"));
    } else {
      gateway.push_chat(
          answer_text(json::Value(json::Object{{"topics", json::Array{json::Object{{"title", "Working habits"},
                                                                                   {"body", "Tabs, the linter first."},
                                                                                   {"source_ids", cited}}}},
                                               {"consumed_source_ids", cited}})
                          .dump()));
    }
    supplied = std::move(ids);
  });
  const auto transcript =
      write_session(state_root(), "s1", dovek_formats::Timestamp::now().seconds, std::nullopt, project_dir_, 0);
  const std::vector<std::string> said = {"I prefer tabs.", "I run the linter first.", "I like short commits.",
                                         "I write tests first.", "I rebase, never merge."};
  const auto memory_file = store().scope_paths(MemoryScope::Global)->memory_file;
  auto process = [&] {
    worker_->add_in_flight(1);
    run(mw::process_job(*context_, job_for(transcript, "s1", std::filesystem::file_size(transcript))));
  };
  for (size_t i = 0; i < said.size(); ++i) {
    if (i == 4) {
      EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 4u) << "four notes are not yet due";
      EXPECT_FALSE(std::filesystem::exists(memory_file));
    }
    append_exchange(transcript, said[i]);
    gateway.push_chat(preference(said[i]));
    if (i < 4) process();
  }
  auto status = [&] { return dovek_memory::store::status::status_snapshot(store()).value().global; };
  {
    dovek_log::Capture capture;
    process();
    const auto failed = events_of(capture, "background memory consolidation failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0][1], "scope=global");
    EXPECT_EQ(failed[0][2], "error_category=memory");
    ASSERT_TRUE(status().last_consolidation_error);
    EXPECT_EQ(status().last_consolidation_error->category, "memory");
    EXPECT_EQ(status().last_consolidated_at, std::nullopt);
    EXPECT_EQ(status().pending_candidates, 5u);
    EXPECT_FALSE(std::filesystem::exists(memory_file));
  }
  {
    dovek_log::Capture capture;
    process();
    const auto done = events_of(capture, "background memory consolidation completed");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0][1], "scope=global");
    EXPECT_EQ(done[0][3], "result_count=1");
    EXPECT_EQ(done[0][4], "pruned_raw_notes=0");
    EXPECT_EQ(done[0][6], "result_category=success");
  }

  const auto calls = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_NE(calls[6].body.find(dovek_testing::FakeGateway::kMemoryConsolidationMarker), std::string::npos);
  EXPECT_NE(calls[6].body.find("deepseek-v4.1-flash-1017"), std::string::npos);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    ids = supplied;
  }
  ASSERT_EQ(ids.size(), 5u);
  std::sort(ids.begin(), ids.end());
  std::string sources;
  for (const auto& id : ids) sources += (sources.empty() ? "" : ", ") + id;
  EXPECT_NE(dovek_testing::read_file(memory_file)
                .find("### Working habits\n\nTabs, the linter first.\n\nSources: " + sources + "\n"),
            std::string::npos);
  auto state = dovek_memory::state::read_state(store());
  ASSERT_TRUE(state && *state);
  const auto& global = (*state)->scopes.at("global");
  EXPECT_EQ(global.consumed_raw_ids, std::set<std::string>(ids.begin(), ids.end()));
  EXPECT_TRUE(global.last_consolidated_at);
  EXPECT_EQ(global.last_consolidation_error, std::nullopt);
  EXPECT_EQ(status().pending_candidates, 0u);
  size_t stamped = 0;
  for (const auto& e : std::filesystem::directory_iterator(store().scope_paths(MemoryScope::Global)->raw_dir))
    stamped += dovek_testing::read_file(e.path()).find("consolidated_at") != std::string::npos;
  EXPECT_EQ(stamped, 5u);
}

// Another process holding the scope's lock when the worker would prune skips the worker's
// consolidation step quietly, and so does one holding the scope's consolidation lock: one
// contention event naming the phase, no model call, and the scope's failure status as it was.
TEST_F(MemoryTaskTest, HeldLocksSkipTheConsolidationQuietly) {
  dovek_testing::FakeGateway gateway;
  context_->config.development.api_url = gateway.base_url();
  std::filesystem::create_directories(store().scope_paths(MemoryScope::Global)->raw_dir);
  // A failure an earlier run recorded stays as it was.
  namespace status = dovek_memory::store::status;
  ASSERT_TRUE(status::record_operation_error(store(), MemoryScope::Global, status::MemoryOperation::Consolidation,
                                             "api", 1767225600));
  const auto recorded = status::status_snapshot(store()).value().global.last_consolidation_error;
  ASSERT_TRUE(recorded);
  for (auto [lock_name, phase] : std::vector<std::pair<std::string, std::string>>{
           {"global", "retention"}, {"consolidation-global", "consolidation"}}) {
    auto held = dovek_memory::lock::MemoryLock::acquire(store(), lock_name, 0);
    ASSERT_TRUE(held) << lock_name;
    dovek_log::Capture capture;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::expected<mw::ConsolidationOutcome, mw::MemoryJobError>> outcome;
    run([](auto& context, auto store, auto& outcome, auto start) -> dovek_async::Async<void> {
      outcome = co_await mw::maybe_consolidate(context, store, MemoryScope::Global, "chat-model-fast");
      mw::log_consolidation_result(store, MemoryScope::Global, start, *outcome);
    }(*context_, store(), outcome, start));
    ASSERT_TRUE(outcome && *outcome) << lock_name;
    EXPECT_EQ(**outcome, mw::ConsolidationOutcome::Skipped) << lock_name;
    std::vector<std::string> phases;
    for (const auto& e : capture.events())
      if (e.message == "background memory work skipped because another process owns the lock")
        for (const auto& [k, v] : e.fields)
          if (k == "phase" || k == "scope") phases.push_back(k + "=" + v);
    EXPECT_EQ(phases, (std::vector<std::string>{"scope=global", "phase=" + phase})) << lock_name;
    auto snapshot = status::status_snapshot(store());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->global.last_consolidation_error, recorded) << lock_name;
  }
  EXPECT_EQ(gateway.request_count(), 0u);
}

TEST(MemoryJobError, CategoriesOfEveryKind) {
  using E = mw::MemoryJobError;
  using dovek_memory::MemoryError;
  EXPECT_EQ((E{E::Api{dovek_core::error::DovekError(dovek_core::error::DovekError::TokenExpired{})}}.category()),
            "api");
  EXPECT_EQ((E{E::Memory{MemoryError(MemoryError::LockContended{"state"})}}.category()), "lock_busy");
  EXPECT_EQ((E{E::Memory{MemoryError(MemoryError::EmptyEntry{})}}.category()), "memory");
  EXPECT_EQ((E{E::HelperResponse{MemoryError(MemoryError::LockContended{"state"})}}.category()), "helper_response");
  EXPECT_EQ((E{E::Credential{dovek_runtime::Error::credential_provider("none")}}.category()), "unknown");
  EXPECT_EQ((E{E::Io{dovek_fs::io::IoError::from_errno(ENOENT)}}.category()), "unknown");
}

TEST(MemoryJobError, TokenBelongsToTheOwnerOrElseTheCredentialsAccount) {
  auto credential = [](std::string account) {
    return dovek_runtime::credentials::AccessCredential{.token = "tok", .account = std::move(account)};
  };
  EXPECT_EQ(mw::token_for(credential("a"), std::nullopt).value(), "tok");
  EXPECT_EQ(mw::token_for(credential("a"), std::string("a")).value(), "tok");
  auto refused = mw::token_for(credential("b"), std::string("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category(), "unknown");
  const auto* credential_error = std::get_if<mw::MemoryJobError::Credential>(&refused.error().v);
  ASSERT_NE(credential_error, nullptr);
  EXPECT_EQ(credential_error->error.to_string(), "stored login changed accounts; start a new session");
}

}  // namespace

}  // namespace dovek_runtime::memory_worker
