/*
 * Exercises folder preparation, the worktree offer, the live-source checks and the live fork
 * against real git, with the session itself faked. The fixture builds a temporary state root and a
 * one-commit repository, then hands `prepare_fork_folder`, `offer_worktree` and
 * `fork_live_session` a `WorktreeHost` whose admission callback records the folders it gets.
 * `FakeSource` stands in for the loaded session: a test sets one of its fields to make a step
 * fail, then compares the returned error and the fake's log of locks, writes and opens. The text
 * and settings helpers are tested first, without the fixture.
 */
#include "dovek-app-server/api/fork.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "config/paths.h"
#include "config/trust.h"
#include "dovek-app-server/api/fork_worktree.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/workspace/error.h"
#include "env/environment.h"
#include "testing/temp_home.h"

namespace dovek_app_server::api {

namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;
namespace fork = dovek_app_server::api::fork;
using dovek_app_server::api::identity::test_support::AcceptingRules;
using dovek_app_server::api::identity::test_support::FakeConnection;
using dovek_app_server::workspace::WorkspaceError;
using Effort = dovek_config::model_options::ReasoningEffort;

// Names the checkout folder in the tests that request a worktree, so that the expected paths and
// log entries can be written out in full.
constexpr const char* kUuid = "6f1d2c3b-4a59-4e8d-9c7b-0a1b2c3d4e5f";

// Covers the four combinations of saved fork and retained checkout. The fork adds text before the
// message and the checkout adds text after it, joined by one space, so "boom" with both gives the
// prefix, "boom", then the checkout sentence. The code stays NotFound throughout.
TEST(ForkTexts, RetainedForkAndCheckout) {
  const v1::Error boom{v1::ErrorCode::NotFound, "boom"};
  const struct {
    std::optional<std::string> saved;
    std::optional<std::string> root;
    std::string want;
  } cases[] = {
      {{}, {}, "boom"},
      {"f-1", {}, "Fork f-1 was saved but could not be opened: boom"},
      {{}, "/s/worktrees/u", "boom Checkout retained at /s/worktrees/u; remove it with git worktree remove if unused."},
      {"f-1", "/s/worktrees/u",
       "Fork f-1 was saved but could not be opened: boom Checkout retained at /s/worktrees/u; remove it with git "
       "worktree remove if unused."},
  };
  for (const auto& c : cases) {
    auto e = fork::retained_fork_error(boom, c.saved, c.root);
    EXPECT_EQ(e.code, v1::ErrorCode::NotFound) << c.want;
    EXPECT_EQ(e.message, c.want);
  }
}

// A pin wins over a carried effort and also applies when nothing was carried. For another model an
// empty result must stay empty: `open_fork` without carried settings sets an effort only when this
// function returns one, and otherwise leaves the configured one alone.
TEST(ForkTexts, ChatModelsPinTheirEffort) {
  EXPECT_EQ(fork::pinned_effort("chat-model-fast", Effort::High), std::optional<Effort>(Effort::None));
  EXPECT_EQ(fork::pinned_effort("chat-model-smart", std::nullopt), std::optional<Effort>(Effort::Low));
  EXPECT_EQ(fork::pinned_effort("other", Effort::High), std::optional<Effort>(Effort::High));
  EXPECT_EQ(fork::pinned_effort("other", std::nullopt), std::nullopt);
}

TEST(ForkTexts, SettingsCarriedIntoTheStartChoice) {
  v1::ThreadSettings s;
  s.model = "m";
  s.provider = "velmora";
  // Raw wire numbers are used here, and the assertions below tie them to names: speed 2 must come
  // out as `Fast`, and effort 5 further down as `High`.
  s.speed = v1::Speed{2};
  s.backend = v1::Backend{1};
  s.mode = v1::SessionMode{2};
  auto start = fork::start_from_settings(s);
  auto choice = dovek_app_server::api::identity::StartChoice::from_wire(start);
  ASSERT_TRUE(choice) << choice.error().message;
  EXPECT_EQ(choice->model, "m");
  EXPECT_EQ(choice->provider, "velmora");
  // Two levels of optional are checked: the outer one holds a value because the start does name an
  // effort choice, and the inner one is empty because that choice is no effort. An empty outer
  // optional would instead mean that the start said nothing about effort.
  ASSERT_TRUE(choice->effort) << "a session without an effort forks without one";
  EXPECT_FALSE(*choice->effort);
  EXPECT_EQ(choice->serving_mode, dovek_config::model_options::Speed(dovek_config::model_options::Speed::Fast));
  EXPECT_TRUE(choice->settings_carried_over);
  s.effort = v1::Effort{5};
  EXPECT_EQ(*fork::start_from_settings(s).effort->effort, v1::Effort::High);
  // Settings that name no serving mode carry none, and the choice is still made.
  s.speed = v1::Speed::Unspecified;
  EXPECT_FALSE(fork::start_from_settings(s).speed);
  EXPECT_TRUE(dovek_app_server::api::identity::StartChoice::from_wire(fork::start_from_settings(s)));
}

// A state root, a Git repository with one commit, real git and the fork's collaborators.
class ForkTest : public ::testing::Test {
 protected:
  ForkTest()
      : rt_(1, 1),
        blocking_(rt_.blocking_executor()),
        paths_(*dovek_config::paths::Paths::from_root(top() / "state")),
        connection_(paths_) {
    // The connection shares the executor that `host` passes on, so blocking work from either side
    // runs on this fixture's runtime.
    connection_.blocking_ = blocking_;
    fs::create_directories(top() / "home");
    fs::create_directories(repo() / "sub");
    auto captured = dovek_env::Environment::capture();
    // Git gets a closed environment: system and global configuration are switched off, so that
    // settings of the machine running the tests cannot change the result. Author and committer are
    // named because `git commit` needs an identity, and PATH comes from the real environment so
    // that git can be found.
    env_ = dovek_env::Environment(
        {
            {"PATH", std::string(captured.get("PATH").value_or("/usr/bin:/bin"))},
            {"HOME", (top() / "home").native()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_AUTHOR_NAME", "t"},
            {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
            {"GIT_COMMITTER_NAME", "t"},
            {"GIT_COMMITTER_EMAIL", "t@example.invalid"},
        },
        top() / "home");
    // Git does not track empty folders, so this file is what makes `sub` appear in a new checkout;
    // later tests look for it there. The temporary stream closes at the end of the statement,
    // which puts the content on disk before `git add` runs.
    std::ofstream(repo() / "sub" / "f.txt") << "x";
    // The order matters: the file must be staged before the commit, and the commit gives a new
    // worktree something to check out.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"}, {"add", "."}, {"commit", "-q", "-m", "1"}}) {
      // EXPECT is used because fatal assertions cannot be used in a constructor. A failed setup
      // therefore does not stop here, and the test body still runs.
      auto r = dovek_app_server::api::fork_worktree::run_git(repo(), args, env_);
      EXPECT_TRUE(r && r->status.success());
    }
    // The same value as `FakeSource::account_`, so the account check passes unless a case changes
    // the source's account.
    connection_.credentials_.account = "iss\nowner";
  }

  // Canonical, so that expected paths still compare equal to resolved ones when the temporary
  // directory is reached through a symbolic link.
  fs::path top() const { return fs::canonical(dir_.path()); }
  fs::path repo() const { return top() / "repo"; }
  // Only computes the path. The folder exists once a fork has made its checkout there.
  fs::path destination() const { return fork::worktree_pool(paths_) / kUuid; }

  // The result refers to fixture members and its callback captures `this`, so it must not outlive
  // the test. The callback notes the folder before it decides, so `admitted` lists refused folders
  // too, and it reads `refuse_admission` when called, so a test can flip that flag on a host it
  // already has.
  fork::WorktreeHost host(bool may_create = true) {
    return fork::WorktreeHost{
        .may_create_worktrees = may_create,
        .blocking = blocking_,
        .paths = paths_,
        .env = env_,
        .admit = [this](const fs::path& p) -> std::expected<void, WorkspaceError> {
          admitted.push_back(p);
          if (refuse_admission) return std::unexpected(WorkspaceError{WorkspaceError::Kind::Outside, ""});
          return {};
        },
    };
  }
  static v1::ThreadForkRequest request(std::optional<std::string> root, bool trust = true) {
    v1::ThreadForkRequest r;
    r.worktree_root = std::move(root);
    r.trust_new_worktree = trust;
    return r;
  }
  // Blocks the test thread until the task has finished. Callers build the task inside the call,
  // which keeps temporaries such as `request(...)` alive for the coroutine's reference parameters;
  // a task stored in a variable first could outlive them.
  template <class T>
  T run(dovek_async::Async<T> task) {
    return dovek_async::spawn(rt_.executor(), std::move(task)).wait();
  }

  // Declaration order is initialisation order here: `paths_` is derived from `dir_` through
  // `top()`, `blocking_` from `rt_`, and `connection_` from `paths_`. Being first also means that
  // the directory is destroyed last, after the runtime.
  dovek_testing::TempDir dir_;
  dovek_async::Runtime rt_;
  dovek_async::Executor blocking_;
  dovek_config::paths::Paths paths_;
  dovek_env::Environment env_;
  FakeConnection connection_;
  AcceptingRules rules_;
  std::vector<fs::path> admitted;
  bool refuse_admission = false;
};

// Staying in the source folder needs no permission to make worktrees, hence the host that forbids
// them, but the folder still has to pass admission.
TEST_F(ForkTest, FolderWithoutAWorktreeIsTheSourceAdmitted) {
  auto h = host(/*may_create=*/false);
  auto r = run(fork::prepare_fork_folder(h, repo(), request(std::nullopt)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, repo());
  EXPECT_EQ(admitted, std::vector<fs::path>{repo()});
  // Takes effect on the existing `h`, and turns the same request into a Forbidden error with the
  // workspace's own text.
  refuse_admission = true;
  r = run(fork::prepare_fork_folder(h, repo(), request(std::nullopt)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::Forbidden);
  EXPECT_EQ(r.error().message, "That folder is outside the folders this machine allows");
}

TEST_F(ForkTest, WorktreeNeedsConsentWhereWorktreesAreAllowed) {
  for (bool may_create : {false, true}) {
    auto h = host(may_create);
    // Trust is the opposite of `may_create`, so each round lacks exactly one condition: first
    // permission with consent given, then consent with permission given. Both must give the same
    // refusal.
    auto r = run(fork::prepare_fork_folder(h, repo(), request(destination().native(), /*trust=*/!may_create)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, v1::ErrorCode::Forbidden);
    EXPECT_EQ(r.error().message, "Creating a worktree requires local workspace trust consent");
  }
  // The refusal has to come before any side effect: no pool folder was made and no folder was
  // offered for admission.
  EXPECT_FALSE(fs::exists(fork::worktree_pool(paths_)));
  EXPECT_TRUE(admitted.empty());
}

TEST_F(ForkTest, WorktreeIsCreatedTrustedAndAdmitted) {
  auto h = host();
  // Starting from `sub` shows that the fork keeps its place within the repository: the result is
  // `sub` inside the checkout, not the checkout's top.
  auto r = run(fork::prepare_fork_folder(h, repo() / "sub", request(destination().native())));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, destination() / "sub");
  EXPECT_EQ(admitted, std::vector<fs::path>{*r});
  // Loaded afresh from the state root, so this proves that the trust decision was saved and not
  // merely held in memory.
  auto config = dovek_config::Config::load(paths_);
  ASSERT_TRUE(config);
  auto target = dovek_config::trust::resolve_trust_target(*r, env_);
  ASSERT_TRUE(target);
  EXPECT_EQ(config->trust_decision(*target), dovek_config::trust::TrustLevel::Trusted);
}

TEST_F(ForkTest, WorktreeFailuresAreInternal) {
  auto h = host();
  // A sibling of `repo`, not a folder within it, so git's upward search does not meet the test
  // repository.
  fs::create_directories(top() / "plain");
  auto r = run(fork::prepare_fork_folder(h, top() / "plain", request(destination().native())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "This folder is not in a Git repository");

  // Trust cannot be saved: the checkout stays and the text says where.
  fs::create_directories(paths_.config_lock_file());
  // A directory now stands at the lock file's path, which makes saving the trust fail after git
  // has already made the checkout. The same destination can be used again because the first
  // attempt left nothing there.
  r = run(fork::prepare_fork_folder(h, repo(), request(destination().native())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "Could not save workspace trust; checkout retained at " + destination().native());
  EXPECT_TRUE(fs::exists(destination() / "sub" / "f.txt"));
  // Admission comes after the trust is saved, so neither failure reached it.
  EXPECT_TRUE(admitted.empty());
}

// A loaded session whose steps are scripted; `log` names each lock taken and released.
class FakeSource : public fork::LiveSource {
 public:
  // The folder resolves to itself by default. Together with the other defaults this gives a source
  // that forks successfully, so a test changes only what it wants to fail.
  explicit FakeSource(fs::path folder) : folder_(std::move(folder)), resolved(folder_) {}
  [[nodiscard]] dovek_async::Async<std::expected<fs::path, WorkspaceError>> resolve_folder() override {
    co_return resolved;
  }
  const fs::path& folder() const override { return folder_; }
  const std::string& account() const override { return account_; }
  dovek_async::Async<bool> has_pending_work() const override { co_return pending; }
  dovek_async::Async<bool> lock_work() override {
    // Logged whatever the answer is: the work lock is held even when a turn is running, so the
    // caller has to release it on that path too.
    log.push_back("work");
    co_return running;
  }
  void unlock_work() override { log.push_back("-work"); }
  dovek_async::Async<bool> try_lock_engine() override {
    // A failed try takes nothing, so "engine busy" must not be followed by "-engine".
    log.push_back(engine_busy ? "engine busy" : "engine");
    co_return !engine_busy;
  }
  void unlock_engine() override { log.push_back("-engine"); }
  v1::ThreadStartRequest current_start() const override { return start; }
  bool has_writer() const override { return writer; }
  [[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> write_fork(
      fs::path folder, std::optional<std::string>) override {
    // Only the last path component is logged: "repo" for a fork in place, the checkout's name for
    // one in a worktree.
    log.push_back("write " + folder.filename().native());
    if (!write_error.empty()) co_return std::unexpected(write_error);
    co_return std::string("f-1");
  }
  [[nodiscard]] dovek_async::Async<std::expected<v1::ThreadInfo, v1::Error>> open_fork(
      std::string id, fs::path folder, fork::CarriedSettings carried) override {
    log.push_back("open " + id);
    // Kept before the scripted failure, so the settings can be inspected whether or not the
    // opening succeeds.
    this->carried = carried;
    if (open_error) co_return std::unexpected(*open_error);
    co_return v1::ThreadInfo{
        .thread_id = "t-2", .session_id = id, .cwd = folder.native(), .settings = {}, .viewer_token = {}};
  }

  fs::path folder_;
  std::expected<fs::path, WorkspaceError> resolved;
  std::string account_ = "iss\nowner";
  bool pending = false;
  bool running = false;
  bool engine_busy = false;
  bool writer = true;
  v1::ThreadStartRequest start;
  std::string write_error;
  std::optional<v1::Error> open_error;
  std::optional<fork::CarriedSettings> carried;
  std::vector<std::string> log;
};

// The cases follow the order in which the fork checks things, and the log shows how far each got.
// An empty log means a refusal before any lock; later ones release the engine before the work
// lock. The folder and pending-work checks repeat those of `check_live_source`, which
// `fork_thread` runs beforehand for the viewed thread, and answer with a text of their own.
TEST_F(ForkTest, LiveForkRefusalsAndTheLocksTheyLeave) {
  using Log = std::vector<std::string>;
  const struct {
    const char* name;
    std::function<void(FakeSource&)> set;
    int code;
    const char* message;
    Log log;
  } cases[] = {
      {"folder changed",
       [&](FakeSource& s) { s.resolved = top(); },
       4,
       "The source folder changed or the session is busy",
       {}},
      {"folder no longer admitted",
       [](FakeSource& s) {
         // A resolution error keeps its own code and text, and is not folded into the "folder
         // changed" answer of the case above.
         s.resolved = std::unexpected(WorkspaceError{WorkspaceError::Kind::Missing, ""});
       },
       5,
       "That path does not exist",
       {}},
      {"pending work",
       [](FakeSource& s) { s.pending = true; },
       4,
       "The source folder changed or the session is busy",
       {}},
      {"running turn",
       [](FakeSource& s) { s.running = true; },
       4,
       "Fork the session once its running turn ends",
       {"work", "-work"}},
      {"engine busy",
       [](FakeSource& s) { s.engine_busy = true; },
       4,
       "The session is busy; try /fork again",
       {"work", "engine busy", "-work"}},
      {"settings that are no start choice",
       [](FakeSource& s) { s.start.backend = v1::Backend{2}; },
       3,
       "This is not a Velmora backend selection",
       {"work", "engine", "-engine", "-work"}},
      {"another account",
       [](FakeSource& s) { s.account_ = "iss\nother"; },
       7,
       "Sign in as the source session's account before forking",
       {"work", "engine", "-engine", "-work"}},
      {"never saved",
       [](FakeSource& s) { s.writer = false; },
       4,
       "This session has no saved history to fork",
       {"work", "engine", "-engine", "-work"}},
      {"transcript not written",
       [](FakeSource& s) { s.write_error = "No space left on device (os error 28)"; },
       6,
       "No space left on device (os error 28)",
       {"work", "engine", "write repo", "-engine", "-work"}},
      {"saved but not opened",
       [](FakeSource& s) {
         // NotFound comes back as 5: the opening error's code is kept and only its text gains the
         // name of the saved fork.
         s.open_error = v1::Error{v1::ErrorCode::NotFound, "gone"};
       },
       5,
       "Fork f-1 was saved but could not be opened: gone",
       {"work", "engine", "write repo", "open f-1", "-engine", "-work"}},
  };
  auto h = host();
  for (const auto& c : cases) {
    // A new source for each case keeps one case's settings and log out of the next.
    FakeSource source(repo());
    c.set(source);
    auto r = run(fork::fork_live_session(connection_, rules_, h, source, request(std::nullopt)));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(static_cast<int>(r.error().code), c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(source.log, c.log) << c.name;
  }
}

TEST_F(ForkTest, LiveForkOpensTheForkInItsFolder) {
  FakeSource source(repo());
  auto h = host();
  auto r = run(fork::fork_live_session(connection_, rules_, h, source, request(std::nullopt)));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->session_id, "f-1");
  EXPECT_EQ(r->cwd, repo().native());
  // The fork is opened while both locks are still held, so the source cannot move on between the
  // writing of its transcript and the opening of the copy.
  EXPECT_EQ(source.log, (std::vector<std::string>{"work", "engine", "write repo", "open f-1", "-engine", "-work"}));
}

// The fork opens with the effort and serving mode the source's settings resolve to.
TEST_F(ForkTest, LiveForkOpensWithTheSourcesSettings) {
  FakeSource source(repo());
  v1::ThreadSettings settings;
  settings.effort = v1::Effort::High;
  settings.speed = v1::Speed::Fast;
  source.start = fork::start_from_settings(settings);
  source.start.provider.reset();  // the configured provider and model
  source.start.model.reset();
  auto h = host();
  auto r = run(fork::fork_live_session(connection_, rules_, h, source, request(std::nullopt)));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(source.carried);
  // The fake records what it is handed, so this is the effort before the pinning by model that the
  // real `open_fork` applies.
  EXPECT_EQ(source.carried->effort, std::optional<Effort>(Effort::High));
  EXPECT_EQ(source.carried->serving_mode, dovek_config::model_options::Speed(dovek_config::model_options::Speed::Fast));
}

// The missing history is noticed only after the folder has been prepared, so a checkout already
// exists when the fork is refused. Nothing was saved, so the text names the checkout but no fork.
TEST_F(ForkTest, UnsavedSessionForkedIntoAWorktreeNamesTheRetainedCheckout) {
  FakeSource source(repo());
  source.writer = false;
  auto h = host();
  auto r = run(fork::fork_live_session(connection_, rules_, h, source, request(destination().native())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::Conflict);
  EXPECT_EQ(r.error().message, "This session has no saved history to fork Checkout retained at " +
                                   destination().native() + "; remove it with git worktree remove if unused.");
  EXPECT_TRUE(fs::exists(destination() / "sub" / "f.txt")) << "the checkout is kept";
}

TEST_F(ForkTest, ForkOpenedFailingInAWorktreeNamesBoth) {
  FakeSource source(repo());
  source.open_error = v1::Error{v1::ErrorCode::Internal, "no model"};
  auto h = host();
  auto r = run(fork::fork_live_session(connection_, rules_, h, source, request(destination().native())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, v1::ErrorCode::Internal);
  EXPECT_EQ(r.error().message, "Fork f-1 was saved but could not be opened: no model Checkout retained at " +
                                   destination().native() + "; remove it with git worktree remove if unused.");
  // Entries 0 and 1 are the two locks. The name is the checkout's own because the source is the
  // repository's top folder; from `sub` it would be "sub".
  EXPECT_EQ(source.log[2], std::string("write ") + kUuid) << "the transcript is written into the new checkout";
}

TEST_F(ForkTest, WorktreeOffer) {
  auto allowed = host();
  auto offered = run(fork::offer_worktree(allowed, repo() / "sub"));
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(*offered);
  // Only the pool prefix is compared, since the offer picks the last component itself.
  EXPECT_TRUE(offered->value().starts_with(fork::worktree_pool(paths_).native() + "/"));
  fs::create_directories(top() / "plain");
  // `value()` would throw on an error, so this also shows that a folder outside a repository is a
  // successful answer with no offer.
  EXPECT_EQ(run(fork::offer_worktree(allowed, top() / "plain")).value(), std::nullopt);
  auto refused = host(/*may_create=*/false);
  EXPECT_EQ(run(fork::offer_worktree(refused, repo())).value(), std::nullopt);
  // An offer is only a path: even the allowed one above created nothing on disk.
  EXPECT_FALSE(fs::exists(fork::worktree_pool(paths_)));
}

// The first two cases carry several faults at once, which is what proves the order: a side
// conversation is reported although the thread differs and work is pending, and a different thread
// is reported although work is pending.
TEST_F(ForkTest, LiveSourceChecksInOrder) {
  const struct {
    const char* name;
    bool side;
    const char* requested;
    std::function<void(FakeSource&)> set;
    int code;  // 0: passes
    const char* message;
  } cases[] = {
      {"side conversation first", true, "other", [](FakeSource& s) { s.pending = true; }, 4,
       "Side conversations cannot create persistent forks"},
      {"another thread", false, "other", [](FakeSource& s) { s.pending = true; }, 3,
       "The source session changed; run /fork again"},
      {"folder refused", false, "t-1",
       [](FakeSource& s) {
         s.resolved = std::unexpected(WorkspaceError{WorkspaceError::Kind::Outside, ""});
       },
       7, "That folder is outside the folders this machine allows"},
      {"folder moved", false, "t-1", [&](FakeSource& s) { s.resolved = top(); }, 4,
       "The source folder changed; reopen the session before forking"},
      {"pending work", false, "t-1", [](FakeSource& s) { s.pending = true; }, 4,
       "Fork the session once its running work ends"},
      {"quiet and unchanged", false, "t-1", [](FakeSource&) {}, 0, ""},
  };
  for (const auto& c : cases) {
    FakeSource source(repo());
    c.set(source);
    auto r = run(fork::check_live_source(source, c.side, "t-1", c.requested));
    if (c.code == 0) {
      // Success hands back the resolved folder, which the caller can use without resolving it
      // again.
      EXPECT_EQ(r.value(), repo()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(static_cast<int>(r.error().code), c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    // These checks run without reserving the session, so its state may change afterwards;
    // `fork_live_session` therefore checks again for itself.
    EXPECT_TRUE(source.log.empty()) << c.name << ": no lock is taken";
  }
}

}  // namespace

}  // namespace dovek_app_server::api
