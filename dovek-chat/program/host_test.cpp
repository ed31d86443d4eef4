#include "dovek-chat/program/host.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "daemon-link/fake_daemon_testing.h"
#include "daemon-link/link.h"
#include "daemon-link/paths.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-runtime/credentials.h"
#include "fs/path.h"
#include "testing/block_on.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::host {
namespace {

namespace fs = std::filesystem;
namespace v1 = dovek_protocol::v1;

TEST(HubTerminalServerTest, EndingTheServerShutsItsSessionsDown) {
  dovek_async::Runtime rt(1, 1);
  auto hub = dovek_app_server::hub::SessionHub::with_idle_timeout(dovek_app_server::hub::kIdleTimeout);
  auto session = std::make_shared<dovek_app_server::server_testing::FakeSession>("t1", "s1", "acct");
  hub->install(session);
  ChatHost chat(dovek_config::paths::Paths::from_root("/state").value());
  chat.server = std::make_unique<HubTerminalServer>(hub);
  // Taking the server moves it out of the host, so from here the test owns it and must keep it
  // until its shutdown ends.
  auto server = chat.take_server();
  // The shutdown runs on the runtime while this thread waits for it, so the checks below see the
  // final state.
  dovek_async::spawn(rt.executor(), server->shutdown_hub()).wait();
  EXPECT_EQ(session->shut_downs, 1);
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// The host's folder is a default and its approval choice is not: the start names no folder and
// gets "/work/here", the resume keeps "/elsewhere", and both become unattended.
TEST(CompleteRequestTest, StartAndResumeGetTheFolderAndApprovalChoice) {
  ChatHost chat(dovek_config::paths::Paths::from_root("/state").value());
  chat.cwd = "/work/here";
  chat.skip_approvals = true;
  v1::Request start;
  start.set_thread_start_request();
  auto done = complete_request(start, chat);
  EXPECT_EQ(done.thread_start_request()->cwd, "/work/here");
  EXPECT_TRUE(done.thread_start_request()->unattended);

  v1::Request resume;
  resume.set_thread_resume_request().cwd = "/elsewhere";
  done = complete_request(resume, chat);
  EXPECT_EQ(done.thread_resume_request()->cwd, "/elsewhere");
  EXPECT_TRUE(done.thread_resume_request()->unattended);
  EXPECT_TRUE(resumes_saved_session(done));

  v1::Request other;
  // A request that is neither a start nor a resume passes through completion too, and must not
  // count as resuming a session.
  other.set_prompt_suggestion_cancel_request();
  EXPECT_FALSE(resumes_saved_session(complete_request(other, chat)));
}

class ChatHostTest : public dovek_testing::TempHomeTest {
 protected:
  ChatHostTest() {
    // Comes before any call of chat_host, which loads its configuration from this same state root.
    dovek_app_server::server_testing::write_local_config(state_root());
    // Only the home is made canonical, because canonical() needs a path that exists and "project"
    // is created on the next line. The tests compare this path as text with the folder a session
    // reports, so a symbolic link left in it would break them.
    work_ = fs::canonical(home()) / "project";
    fs::create_directories(work_);
  }

  // Blocks the test thread until the operation has finished on the runtime, so a test can check
  // its effects on the next line.
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt_.executor(), std::move(op));
  }

  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }

  // A host whose terminal server admits `folder`; `made` counts the servers it makes.
  std::shared_ptr<ChatHost> chat_host(fs::path folder) {
    auto host = std::make_shared<ChatHost>(paths());
    host->cwd = folder;
    auto config = dovek_config::Config::load(paths());
    EXPECT_TRUE(config);
    // The factory below reads the configuration from the host when it runs, so this must be set
    // before the first open.
    host->config = std::make_shared<const dovek_config::Config>(*config);
    auto events = app::event::channel();
    host->attach_events(std::move(events.first));
    // The test keeps the receiving end for notices(). A second call of chat_host replaces it, so
    // notices() then reads the newer host's events only.
    events_ = std::make_unique<app::event::AppEventReceiver>(std::move(events.second));
    // The host owns its factory: a weak handle keeps the two from holding each other alive.
    host->server_factory = [this, weak = std::weak_ptr<ChatHost>(host), folder]() {
      // Counted before the start is tried, so a server that fails to start counts as well;
      // TerminalPathFailuresAreReturned expects 1 although no server came of it.
      ++made_;
      // The settings hold a plain pointer to the fixture's runtime, which therefore has to outlive
      // the server.
      TerminalServerSettings settings{
          .paths = paths(),
          .config = weak.lock()->config,
          .credentials = credentials(),
          .memory = {},
          .runtime = &rt_,
          .current_dir = [folder]() -> std::expected<fs::path, std::string> { return folder; }};
      return start_terminal_server(std::move(settings), rt_.blocking_executor());
    };
    return host;
  }

  // Nobody is signed in.
  std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> credentials() {
    // The login is looked up in a file under the test's own state root, so the result does not
    // depend on an account of the user who runs the tests.
    auto refresher = dovek_auth::refresh::AuthRefresher::create(
        dovek_auth::oauth::OAuthConfig::for_main_account("http://127.0.0.1:9", "velmora-api"),
        std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(state_root())),
        rt_.blocking_executor());
    EXPECT_TRUE(refresher);
    return std::make_shared<dovek_runtime::credentials::RefresherProvider>(
        std::make_shared<const dovek_auth::refresh::AuthRefresher>(std::move(*refresher)));
  }

  // Empties the channel: events that are not notices are dropped, and a second call returns only
  // what was sent after the first.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // Does not wait for events, so call it after run() has returned from the open that sends them.
    while (auto e = events_->try_recv())
      if (auto* n = std::get_if<app::event::NoticeText>(&*e)) out.push_back(n->text);
    return out;
  }

  // Names no folder, so the host's own one is filled in.
  static v1::Request start() {
    v1::Request r;
    r.set_thread_start_request();
    return r;
  }

  // Does nothing when the host has no server. Tests that opened on the terminal call it last,
  // while the runtime can still run the shutdown.
  void shut_down(ChatHost& host) {
    if (auto server = host.take_server()) dovek_async::block_on(rt_.executor(), server->shutdown_hub());
  }

  // Declared before the other members, so it is destroyed after them.
  dovek_async::Runtime rt_{2, 1};
  fs::path work_;
  int made_ = 0;
  std::unique_ptr<app::event::AppEventReceiver> events_;
};

TEST_F(ChatHostTest, NoDaemonOpensOnTheTerminalServerWithoutANotice) {
  auto host = chat_host(work_);
  // With a reason set beforehand the open goes straight to the terminal; this host has no daemon
  // link at all.
  host->terminal_only = TerminalOnlyReason::of(TerminalOnlyReason::Kind::NoDaemon);
  auto first = run(open_session(host, start()));
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->reply.thread_info());
  EXPECT_EQ(first->reply.thread_info()->cwd, work_.string());
  EXPECT_EQ(first->initialized.protocol_version, 52);
  auto target = host->current_target();
  // The open itself records the target, and the text of its reason comes from the NoDaemon kind.
  ASSERT_TRUE(target && std::holds_alternative<TerminalTarget>(*target));
  EXPECT_EQ(std::get<TerminalTarget>(*target).reason, "--no-daemon");

  // A second session, and a reattachment to the remembered target, share the one server.
  auto second = run(open_session(host, start()));
  ASSERT_TRUE(second) << second.error().display();
  // Reattaching to a terminal target needs a server that already runs, here the one made by the
  // first open.
  auto again = run(open_on_target(host, *target, start()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(made_, 1);
  // Sharing the server does not mean sharing a thread: each start gets its own.
  EXPECT_NE(first->reply.thread_info()->thread_id, second->reply.thread_info()->thread_id);
  EXPECT_TRUE(notices().empty());
  shut_down(*host);
}

// The thread a new session opened on, or why it did not open.
dovek_async::Async<std::string> opened_thread(std::shared_ptr<ChatHost> host) {
  // The host is taken by value, so the coroutine keeps it alive while it is suspended.
  v1::Request request;
  request.set_thread_start_request();
  auto op = open_session(std::move(host), std::move(request));
  auto opened = co_await std::move(op);
  // A failure is turned into text, so that the caller can look for "not opened" and print the
  // cause.
  if (!opened) co_return "not opened: " + opened.error().display();
  co_return opened->reply.thread_info()->thread_id;
}

// Sessions opened at once take turns at making the terminal's server: one is made for both.
TEST_F(ChatHostTest, SessionsOpenedAtOnceShareTheOneTerminalServer) {
  auto host = chat_host(work_);
  host->terminal_only = TerminalOnlyReason::of(TerminalOnlyReason::Kind::NoDaemon);
  // Both tasks go on one loop, so they interleave where one of them suspends, and the second can
  // arrive while the first is still making the server.
  const auto loop = rt_.loop(0).executor();
  auto first = dovek_async::spawn(loop, opened_thread(host));
  auto second = dovek_async::spawn(loop, opened_thread(host));
  const std::string a = first.wait();
  const std::string b = second.wait();
  EXPECT_EQ(a.find("not opened"), std::string::npos) << a;
  EXPECT_EQ(b.find("not opened"), std::string::npos) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(made_, 1);
  shut_down(*host);
}

TEST_F(ChatHostTest, AStoppedDaemonFallsBackToTheTerminalWithItsReason) {
  auto host = chat_host(work_);
  auto daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  // The folder has to exist first, because an output stream creates a file but not its parent
  // folders.
  fs::create_directories(daemon.dir);
  // The marker is an empty file: its presence is what counts. The stream is a temporary, so the
  // file is closed before the link is used.
  std::ofstream(daemon.stop_marker) << "";
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(daemon, std::nullopt, dovek_daemon_link::Launch{});
  auto opened = run(open_session(host, start()));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(notices(), std::vector<std::string>{"This session runs in this terminal only: the Dovek daemon was "
                                                "stopped (velmora app-server start runs it again)."});
  shut_down(*host);
}

TEST_F(ChatHostTest, ADaemonThatCannotStartNamesItsLog) {
  auto host = chat_host(work_);
  auto daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  // The daemon's start fails at once: its program does not exist.
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(
      daemon, std::nullopt, dovek_daemon_link::Launch{.executable = home() / "no-such-program", .env = env()});
  // The failed start costs only a notice; the session still opens, on the terminal's server.
  auto opened = run(open_session(host, start()));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(notices(), std::vector<std::string>{"This session runs in this terminal only: the Dovek daemon could not "
                                                "start (see " +
                                                daemon.log.string() + ")."});
  shut_down(*host);
}

// A state folder whose name is not UTF-8: the notice names the log in its display form.
TEST_F(ChatHostTest, TheLogOfADaemonThatCannotStartIsNamedAsText) {
  auto host = chat_host(work_);
  // The byte 0xFF never occurs in valid UTF-8, so the text form shows U+FFFD in its place. Only
  // the daemon's paths use this folder; the host keeps the normal state root.
  auto daemon = dovek_daemon_link::DaemonPaths::create(home() / "state-\xff");
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(
      daemon, std::nullopt, dovek_daemon_link::Launch{.executable = home() / "no-such-program", .env = env()});
  auto opened = run(open_session(host, start()));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(notices(),
            std::vector<std::string>{"This session runs in this terminal only: the Dovek daemon could not "
                                     "start (see " +
                                     dovek_fs::path::path_to_text(home()) + "/state-\uFFFD/app-server/daemon.log)."});
  shut_down(*host);
}

TEST_F(ChatHostTest, ACurrentDaemonOpensTheSessionAndIsRemembered) {
  auto host = chat_host(work_);
  auto daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  fs::create_directories(daemon.dir);
  // Set up before the open, so that the link finds a running daemon and has nothing to launch.
  dovek_daemon_link::fake::FakeDaemon fake(daemon, {.version = "0.1.116"});
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(daemon, std::nullopt, dovek_daemon_link::Launch{});
  v1::Request resume;
  resume.set_thread_resume_request().session_id = "s1";
  {
    // The fake serves one client at a time: this one goes before the next open.
    auto opened = run(open_session(host, resume));
    ASSERT_TRUE(opened) << opened.error().display();
  }
  auto target = host->current_target();
  ASSERT_TRUE(target && std::holds_alternative<DaemonTarget>(*target));
  EXPECT_EQ(std::get<DaemonTarget>(*target).version, "0.1.116");
  // The factory never ran: a session on the daemon makes no server in this process.
  EXPECT_EQ(made_, 0);
  // This also leaves the channel empty, so the check after the next open sees that open's notice
  // alone.
  EXPECT_TRUE(notices().empty());

  // A request the daemon does not open goes to the terminal.
  auto started = run(open_session(host, start()));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(notices(), std::vector<std::string>{"This session runs in this terminal only: the Dovek daemon could "
                                                "not open this session."});
  shut_down(*host);
}

TEST_F(ChatHostTest, ANewerDaemonNamesItsVersion) {
  auto host = chat_host(work_);
  auto daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  fs::create_directories(daemon.dir);
  // Protocol 53 is one above the 52 that a session on the terminal reports, which makes this
  // daemon the newer one. The notice shows its version, not its protocol number.
  dovek_daemon_link::fake::FakeDaemon fake(daemon, {.version = "0.1.117", .protocol = 53});
  host->link = std::make_shared<dovek_daemon_link::DaemonLink>(daemon, std::nullopt, dovek_daemon_link::Launch{});
  auto opened = run(open_session(host, start()));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(notices(), std::vector<std::string>{"This session runs in this terminal only: the Dovek daemon runs a "
                                                "newer Velmora (0.1.117); restart velmora."});
  shut_down(*host);
}

TEST_F(ChatHostTest, FoldersOutsideTheDaemonsGoToTheTerminalWithTheirReason) {
  auto daemon = dovek_daemon_link::DaemonPaths::create(state_root());
  fs::create_directories(daemon.dir);
  // One fake serves both cases and refuses folders in each, so only the kind of request can change
  // the reason.
  dovek_daemon_link::fake::FakeDaemon fake(daemon, {.version = "0.1.116", .refuses_folders = true});
  struct Case {
    // The same refusal is reported as SessionOutside for a resume and as FolderOutside for a
    // start.
    bool resume;
    TerminalOnlyReason::Kind kind;
  } cases[] = {{true, TerminalOnlyReason::Kind::SessionOutside}, {false, TerminalOnlyReason::Kind::FolderOutside}};
  for (const auto& c : cases) {
    // A new host for each case, so that no target is remembered from the one before.
    auto host = chat_host(work_);
    host->link = std::make_shared<dovek_daemon_link::DaemonLink>(daemon, std::nullopt, dovek_daemon_link::Launch{});
    v1::Request request;
    if (c.resume) request.set_thread_resume_request().session_id = "s1";
    else request.set_thread_start_request();
    // Calls the daemon step directly, because open_session would turn the reason into a notice and
    // go on to the terminal. The request is completed here for the same reason.
    auto reason = run(open_on_daemon(host, complete_request(request, *host)));
    ASSERT_FALSE(reason);
    EXPECT_EQ(reason.error(), TerminalOnlyReason::of(c.kind)) << reason.error().text();
    // A refused open must leave no target behind, or a later reattachment would go to a daemon
    // that does not hold the session.
    EXPECT_FALSE(host->current_target());
  }
}

TEST_F(ChatHostTest, TerminalPathFailuresAreReturned) {
  // A folder that is gone cannot be made canonical.
  auto host = chat_host(work_ / "gone");
  host->terminal_only = TerminalOnlyReason::of(TerminalOnlyReason::Kind::NoDaemon);
  auto opened = run(open_session(host, start()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "This folder cannot be opened");
  // The one cause carries the underlying error beneath the general message.
  EXPECT_EQ(opened.error().causes.size(), 1u);
  EXPECT_FALSE(host->terminal_server());

  // No server was made, so a terminal target cannot be reattached.
  auto again = run(open_on_target(host, TerminalTarget{"--no-daemon"}, start()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "The terminal's server is unavailable");
  // Still 1, from the first open: reattaching reports the absent server and does not try to make
  // one.
  EXPECT_EQ(made_, 1);
}

// The chat's start-up asks only a terminal, and only when nothing saved decides; an accepted
// question saves the folder as trusted.
class ChatWorkspaceTrustTest : public dovek_testing::TempHomeTest {
 protected:
  // workspace_trust is given no folder, so the test moves the whole process into "work". The base
  // set-up runs first because the path is built from its home.
  void SetUp() override {
    TempHomeTest::SetUp();
    old_ = fs::current_path();
    fs::create_directories(home() / "work");
    fs::current_path(home() / "work");
  }
  // The working folder belongs to the process, so later tests would inherit it if it were not put
  // back.
  void TearDown() override { fs::current_path(old_); }
  fs::path old_;
};

TEST_F(ChatWorkspaceTrustTest, TheDialogDecidesWhatNothingElseDoes) {
  const auto paths = dovek_config::paths::Paths::from_root(state_root()).value();
  // Canonical, since the decision is compared with this exact text and the "saved" case stores its
  // trust under it.
  const std::string work = fs::canonical(home() / "work").string();
  const dovek_env::Environment& environment = env();
  struct Case {
    const char* name;
    bool tty;
    bool saved;
    std::optional<bool> answer;  // none: the dialog fails
    std::optional<std::string> error;
    bool asked;
  } cases[] = {
      {"piped", false, false, true, "stdout is not a TTY; use 'velmora exec' for non-interactive use", false},
      {"declined", true, false, false, "workspace was not trusted", true},
      {"terminal failed", true, false, std::nullopt, "terminal went away", true},
      {"accepted", true, false, true, std::nullopt, true},
      {"saved", true, true, true, std::nullopt, false},
  };
  // The order of the cases matters because they share one state root: those that end in an error
  // check that config.toml does not exist, so they run before "accepted", which saves it.
  for (const auto& c : cases) {
    // Starts empty and is not loaded from disk, so what "accepted" saves cannot answer for a later
    // case; "saved" puts its own trust in.
    dovek_config::Config config;
    if (c.saved) {
      ASSERT_TRUE(config.persist_trust(work, dovek_config::trust::TrustLevel::Trusted));
    }
    bool asked = false;
    // Stands in for the dialog. It records that it was asked, then fails, declines or accepts as
    // the case says.
    velmora_program::run_trust::AskTrust ask =
        [&](const dovek_config::trust::TrustTarget&, bool can_persist,
            const std::function<std::expected<void, velmora_program::CliError>()>& save)
        -> std::expected<bool, velmora_program::CliError> {
      asked = true;
      EXPECT_TRUE(can_persist);
      if (!c.answer) return std::unexpected(velmora_program::CliError("terminal went away"));
      // Saving happens only on a yes, and a failed save is returned as the dialog's error instead
      // of the answer.
      if (*c.answer)
        if (auto ok = save(); !ok) return std::unexpected(ok.error());
      return *c.answer;
    };
    // The case decides whether there is a terminal, so the result does not depend on how the tests
    // are run.
    auto decided = workspace_trust(paths, config, /*trust_flag=*/false, environment, c.tty, ask);
    EXPECT_EQ(asked, c.asked) << c.name;
    if (c.error) {
      ASSERT_FALSE(decided) << c.name;
      EXPECT_EQ(decided.error().display(), *c.error) << c.name;
      // A refusal or a failure must write nothing, or the folder could count as trusted at the
      // next start.
      EXPECT_FALSE(fs::exists(state_root() / "config.toml")) << c.name;
      continue;
    }
    ASSERT_TRUE(decided) << c.name << ": " << decided.error().display();
    EXPECT_EQ(*decided, velmora_program::run_trust::Decision{velmora_program::run_trust::Trusted{work}}) << c.name;
  }
  // Loaded afresh from disk, which shows that the accepted answer reached the file and not just
  // the object in memory.
  auto saved = dovek_config::Config::load(paths);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->trust_source(velmora_program::run_trust::trust_target(std::nullopt, environment).value())->level,
            dovek_config::trust::TrustLevel::Trusted);
}

}  // namespace
}  // namespace dovek_chat::program::host
