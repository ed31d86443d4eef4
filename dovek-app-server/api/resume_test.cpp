/*
 * Pins down the resume checks with fakes in place of the subscribers and the loaded session. The
 * field checks run through a table of requests against one external session at "/w/p", then
 * through one fake that records which viewer tokens it was asked about. The folder check runs on a
 * real runtime, with its coroutine spawned on the executor and waited for from the test thread.
 * The last test holds the blocking pool to show where the explaining is done.
 */
#include "dovek-app-server/api/resume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/readonly_conflict.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-app-server/workspace/error.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace resume = dovek_app_server::api::resume;

// Admits only the tokens it was built with and records each one asked about, in order. The record
// is mutable because can_reconnect is const.
class FakeSubscribers : public dovek_app_server::subscribers::Subscribers {
 public:
  explicit FakeSubscribers(std::set<std::string> allowed) : allowed_(std::move(allowed)) {}
  bool can_reconnect(std::string_view token) const override {
    asked.emplace_back(token);
    return allowed_.contains(std::string(token));
  }
  mutable std::vector<std::string> asked;

 private:
  std::set<std::string> allowed_;
};

constexpr v1::Backend kNative = v1::Backend::Velmora;
constexpr v1::Backend kExternal = v1::Backend::Codex;
// These sentences are spelled out instead of taken from resume::kBackendFixed, so a change of the
// reply's wording fails the test.
constexpr const char* kBackend = "This live session belongs to an external agent; its backend cannot be changed";
constexpr const char* kWorkspace = "Resume this external agent session in its original workspace";
constexpr const char* kViewer = "Session opened in another viewer";

TEST(ResumeChecks, OrderAndAbsentFields) {
  struct Case {
    const char* name;
    std::optional<v1::Backend> backend;
    std::optional<std::string> cwd;
    std::optional<std::string> viewer;
    // Compared with the number of the error code: the backend and workspace refusals,
    // InvalidParams, are 3 and the viewer refusal, Conflict, is 4.
    int code;  // 0: passes
    const char* message;
  };
  // Rows that break several rules show the order: kNative with "/w/other" and "v-bad" fails all
  // three checks, yet the backend sentence is the answer. The NUL row passes the length 5
  // explicitly; built from the bare literal, the string would stop at "/w/p" and match the
  // session.
  const Case cases[] = {
      {"nothing named", {}, {}, {}, 0, ""},
      {"current backend and workspace, no viewer", kExternal, "/w/p", {}, 0, ""},
      {"known viewer", kExternal, "/w/p", "v-ok", 0, ""},
      {"backend wins over workspace and viewer", kNative, "/w/other", "v-bad", 3, kBackend},
      {"workspace wins over viewer", kExternal, "/w/other", "v-bad", 3, kWorkspace},
      {"workspace differs by a trailing slash", {}, "/w/p/", {}, 3, kWorkspace},
      {"workspace differs in case", {}, "/W/p", {}, 3, kWorkspace},
      {"empty workspace is named", {}, "", {}, 3, kWorkspace},
      {"workspace with a NUL byte after it", {}, std::string("/w/p\0", 5), {}, 3, kWorkspace},
      {"viewer token that is not UTF-8 is asked as given", {}, {}, "v-ok\xff", 4, kViewer},
      {"viewer refused", {}, {}, "v-bad", 4, kViewer},
      {"empty viewer token is named", {}, {}, "", 4, kViewer},
  };
  for (const auto& c : cases) {
    FakeSubscribers subscribers({"v-ok"});
    v1::ThreadResumeRequest request;
    request.backend = c.backend;
    request.cwd = c.cwd;
    request.viewer_token = c.viewer;
    auto r = resume::check(request, {kExternal, "/w/p", subscribers});
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message);
      continue;
    }
    // Stops the whole test at a row that wrongly passes, since the lines below read an error that
    // would not be there.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(static_cast<int>(r.error().code), c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}

// No token is allowed here, so any request whose token reaches the subscribers is refused.
TEST(ResumeChecks, ViewerIsAskedOnlyWhenEarlierChecksPassAndATokenIsGiven) {
  FakeSubscribers subscribers({});
  v1::ThreadResumeRequest request;
  request.backend = kNative;
  request.viewer_token = "v1";
  // The backend already differs, so the token "v1" must not reach the subscribers.
  ASSERT_FALSE(resume::check(request, {kExternal, "/w", subscribers}));
  EXPECT_TRUE(subscribers.asked.empty());
  request.backend.reset();
  request.viewer_token.reset();
  ASSERT_TRUE(resume::check(request, {kExternal, "/w", subscribers}));
  EXPECT_TRUE(subscribers.asked.empty());
  request.viewer_token = "v1";
  ASSERT_FALSE(resume::check(request, {kExternal, "/w", subscribers}));
  // The same fake serves all three calls, so a single entry also confirms that the first two asked
  // nothing.
  EXPECT_EQ(subscribers.asked, std::vector<std::string>{"v1"});
}

using dovek_app_server::workspace::WorkspaceError;

// Plays back the folder result and saved session a test sets. Left unset, resolved holds an empty
// path and so counts as a folder that resolves.
class FakeFolder : public resume::FolderTarget {
 public:
  [[nodiscard]] dovek_async::Async<std::expected<std::filesystem::path, WorkspaceError>> resolve_folder() override {
    co_return resolved;
  }
  dovek_async::Async<void> detach_if_installed() override {
    ++detached;
    co_return;
  }
  [[nodiscard]] std::optional<resume::OpenedSaved> open_saved() override { return saved; }
  std::string owner_key() const override { return "acct"; }

  std::expected<std::filesystem::path, WorkspaceError> resolved;
  std::optional<resume::OpenedSaved> saved;
  // Counts calls, not whether a thread was really installed.
  int detached = 0;
};

TEST(ResumeFolder, VanishedFolderDetachesAndExplains) {
  dovek_async::Runtime rt(1, 1);
  // Waits for the spawned check before returning, so the folder and slot passed by reference
  // outlive the coroutine.
  auto run = [&](FakeFolder& f, dovek_app_server::api::ReadonlyConflictSlot& slot) {
    return dovek_async::spawn(rt.executor(), resume::check_resume_folder(f, slot, rt.blocking_executor())).wait();
  };
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "s.jsonl") << "{}\n";
  resume::OpenedSaved saved{.requested_id = "s", .transcript = dir.path() / "s.jsonl", .header = {}};
  saved.header.id = "s";
  // Equal to what FakeFolder::owner_key returns, which makes this a saved session of the resuming
  // account.
  saved.header.owner_account_id = "acct";

  // The detached column fixes the order of steps. The outside row has a saved session at hand but
  // expects 0, because that refusal returns early; the unreadable row expects 1, because detaching
  // comes before the saved session is opened.
  const struct {
    const char* name;
    std::expected<std::filesystem::path, WorkspaceError> resolved;
    std::optional<resume::OpenedSaved> saved;
    int code;  // 0: passes
    std::string message;
    int detached;
  } cases[] = {
      {"folder resolves", std::filesystem::path("/w"), saved, 0, "", 0},
      {"folder outside the allowed ones", std::unexpected(WorkspaceError{WorkspaceError::Kind::Outside, ""}), saved, 7,
       "That folder is outside the folders this machine allows", 0},
      {"vanished, saved session unreadable", std::unexpected(WorkspaceError{WorkspaceError::Kind::Missing, ""}),
       std::nullopt, 5, "That path does not exist", 1},
      {"vanished, saved session of the account", std::unexpected(WorkspaceError{WorkspaceError::Kind::Missing, ""}),
       saved, 4, "This conversation\u2019s folder no longer exists. Restore the folder to send another message.", 1},
  };
  for (const auto& c : cases) {
    // A new folder and slot for each row keep the detach count and a recorded conflict from
    // carrying over.
    FakeFolder f;
    f.resolved = c.resolved;
    f.saved = c.saved;
    dovek_app_server::api::ReadonlyConflictSlot slot;
    auto r = run(f, slot);
    if (c.code == 0) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(static_cast<int>(r.error().code), c.code) << c.name;
      EXPECT_EQ(r.error().message, c.message) << c.name;
    }
    EXPECT_EQ(f.detached, c.detached) << c.name;
    // Only the explained conflict fills the slot; the plain refusals, 7 and 5, leave it empty.
    EXPECT_EQ(slot.current().has_value(), c.code == 4) << c.name;
  }
}

// A vanished folder is explained from the transcript and the owner file beside it, looked at on
// the blocking pool: with the pool's one thread taken, the check is not settled however long the
// loop turns, and once the pool is back the conflict is recorded and answered.
TEST(ResumeFolder, AVanishedFolderIsExplainedOnTheBlockingPool) {
  // With a second blocking thread, the look-up could run beside the held one and settle early.
  dovek_async::Runtime rt(1, 1);
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "s.jsonl") << "{}\n";
  FakeFolder f;
  f.resolved = std::unexpected(WorkspaceError{WorkspaceError::Kind::Missing, ""});
  f.saved = resume::OpenedSaved{.requested_id = "s", .transcript = dir.path() / "s.jsonl", .header = {}};
  f.saved->header.id = "s";
  f.saved->header.owner_account_id = "acct";
  dovek_app_server::api::ReadonlyConflictSlot slot;
  std::atomic<bool> settled = false;
  // Captures nothing, because a coroutine lambda's captures live in the lambda object and not in
  // the coroutine frame; what it needs comes in as arguments. The flag is set only once the check
  // has its result.
  auto checking = [](FakeFolder& folder, dovek_app_server::api::ReadonlyConflictSlot& slot,
                     dovek_async::Executor blocking,
                     std::atomic<bool>* done) -> dovek_async::Async<std::expected<void, dovek_protocol::v1::Error>> {
    auto check = resume::check_resume_folder(folder, slot, std::move(blocking));
    auto checked = co_await std::move(check);
    *done = true;
    co_return checked;
  };
  // Taken before the spawn, or the look-up could run before the pool is held.
  dovek_testing::HeldPool held(rt);
  auto task = dovek_async::spawn(rt.executor(), checking(f, slot, rt.blocking_executor(), &settled));
  EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), settled)) << "explained on the loop";
  // Must come before the wait, which would otherwise block on work that cannot start.
  held.release();
  auto r = task.wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, dovek_protocol::v1::ErrorCode::Conflict);
  EXPECT_EQ(f.detached, 1);
  // An assertion, because the next line dereferences the conflict.
  ASSERT_TRUE(slot.current());
  EXPECT_EQ(slot.current()->session_id, "s");
}

}  // namespace

}  // namespace dovek_app_server::api
