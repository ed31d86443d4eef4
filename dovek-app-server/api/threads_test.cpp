#include "dovek-app-server/api/threads.h"

#include "dovek-core/session/chat_session.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async/loop.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/connection_testing.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/fork_worktree.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/cloud_tasks.h"
#include "dovek-app-server/live/loop_hold_testing.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/prompts_testing.h"
#include "dovek-app-server/protocol/conversions.h"
#include "dovek-app-server/session_list_testing.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-app-server/workspace/workspace.h"
#include "dovek-auth/error.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "env/environment.h"
#include "formats/digest.h"
#include "session-store/index.h"
#include "session-store/overlay.h"
#include "session-store/root_agents.h"
#include "testing/fake_gateway.h"
#include "testing/gate.h"
#include "testing/held_pool.h"
#include "testing/http_server.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"
#include "text/ascii.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::hub::SessionHub;
using dovek_app_server::server_testing::TestClient;

constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-000000000001";
// The input of the tests' first turns, and of the one steered into such a turn.
constexpr const char* kFirst = "7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kSteered = "8d1f3a5b-2c4e-4f6a-9b0c-1d2e3f4a5b6c";

// The request (id 5) of a turn of `thread` on "hi", the input `kFirst`.
v1::Request hi_turn(const std::string& thread) {
  v1::Request r;
  r.id = 5;
  r.set_turn_start_request() = {.thread_id = thread, .input = v1::TurnInput{.id = kFirst, .text = "hi"}};
  return r;
}
// The request (id 6) that steers "and this", the input `kSteered`, into the turn of `thread`.
v1::Request steer_in(const std::string& thread) {
  v1::Request r;
  r.id = 6;
  r.set_turn_steer_request() = {
      .thread_id = thread, .turn_id = std::nullopt, .input = v1::TurnInput{.id = kSteered, .text = "and this"}};
  return r;
}
// `model` lists llama3 with its context window.
void list_llama3(dovek_testing::HttpServer& model) {
  model.on("GET", "/v1/models", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(
        200, R"({"object":"list","data":[{"id":"llama3","context_window":200000}]})", "application/json");
  });
}
// The request (id `id`) of a new thread in `cwd`.
v1::Request start_in(const std::filesystem::path& cwd, uint64_t id = 3) {
  v1::Request r;
  r.id = id;
  r.set_thread_start_request().cwd = cwd.string();
  return r;
}
// A streamed answer of `text` that stops.
dovek_testing::GatewayReply said(const std::string& text) {
  return dovek_testing::GatewayReply::sse({R"({"choices":[{"delta":{"content":")" + text + R"("}}]})",
                                           R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
}

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() {
    dovek_app_server::server_testing::write_local_config(root());
    dovek_app_server::server_testing::write_transcript(root(), kSaved, dir.path(), 20);
  }
  std::filesystem::path root() const { return dir.path() / "state"; }

  struct Conn {
    std::unique_ptr<TestClient> client;
    std::shared_ptr<AppServer> app;
  };
  // `external`: 0 no external agent sessions, 1 sessions, 2 sessions whose native approvals the
  // client answers.
  // `cloud`: what makes each loaded session's cloud tasks; its sessions' own work runs on `rt`.
  // `workspace`: the server's own in place of the machine's roots from the configuration.
  Conn connect(const std::string& account = "acct-x", bool remote = false, int external = 0,
               std::shared_ptr<const dovek_app_server::live::cloud_tasks::RuntimeMaker> cloud = nullptr,
               std::optional<dovek_app_server::workspace::Workspace> workspace = std::nullopt) {
    auto credentials = next_credentials ? std::move(next_credentials) : std::make_shared<FakeCredentials>();
    credentials->account = account;
    credentials->signed_in = account;
    Conn c{std::make_unique<TestClient>(rt.executor()), nullptr};
    auto config = dovek_app_server::server_testing::local_config();
    config.app_server = dovek_config::AppServerConfig{.allowed_roots = {allowed_root.value_or(dir.path())}};
    c.app = AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root(root()).value(),
                                    .config = std::make_shared<const dovek_config::Config>(std::move(config)),
                                    .credentials = without_provider ? nullptr : credentials,
                                    .outbound = c.client->outbound(),
                                    .origin = {.name = dovek_app_server::server::ServerName::from("Test"),
                                               .hub = hub,
                                               .memory = nullptr,
                                               .remote = remote,
                                               .host_kind = 0,
                                               .runtime = cloud ? &rt : nullptr,
                                               .workspace = std::move(workspace),
                                               .visuals = visuals,
                                               .toolchain = nullptr,
                                               .cloud_tasks = std::move(cloud)},
                                    .installation = {.installation_id = "i", .created_at = {}},
                                    .blocking = rt.blocking_executor()});
    if (uninitialized) return c;
    v1::Request init;
    init.id = 1;
    auto& terms = init.set_initialize_request();
    terms.interactive = !remote;
    terms.external_sessions = external > 0;
    terms.native_approvals = terms.answers_user_input = external > 1;
    EXPECT_TRUE(call(c.app, std::move(init)).initialize_response());
    return c;
  }
  v1::Response call(const std::shared_ptr<AppServer>& app, v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  static v1::Request resume(std::string id, int32_t mode = 0) {
    v1::Request r;
    r.id = 7;
    auto& resume = r.set_thread_resume_request();
    resume.session_id = std::move(id);
    resume.mode = v1::SessionMode{mode};
    return r;
  }
  // What a process that has `session` open, idle, publishes of it.
  dovek_session_store::root_agents::RootAgentPresence idle_presence(const std::string& session) const {
    return {.schema_version = 1,
            .session_id = session,
            .cwd = dir.path(),
            .model = "llama3",
            .title = std::nullopt,
            .state = dovek_session_store::root_agents::RootAgentState::Idle,
            .process_id = 1,
            .started_at = dovek_formats::Timestamp::now()};
  }
  // "ok", or the error's code and text.
  static std::string failure(const v1::Response& r) {
    return r.error() ? std::to_string(static_cast<int>(r.error()->code)) + " " + r.error()->message : "ok";
  }
  struct HeldCall {
    bool answered_while_held;
    v1::Response reply;
  };
  // `request` run on the first loop while both threads of the blocking pool are taken; whether it
  // was answered by the time that loop had turned a thousand more times, and then, the pool let
  // go, its answer.
  HeldCall call_with_pool_held(const std::shared_ptr<AppServer>& app, v1::Request request) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto asking = [](std::shared_ptr<AppServer> app, v1::Request r,
                     std::shared_ptr<std::atomic<bool>> done) -> dovek_async::Async<v1::Response> {
      auto handling = dovek_app_server::api::handle_request(std::move(app), std::move(r));
      auto reply = co_await std::move(handling);
      *done = true;
      co_return reply;
    };
    dovek_testing::HeldPool first(rt), second(rt);
    const auto loop = rt.loop(0);
    auto task = dovek_async::spawn(loop.executor(), asking(app, std::move(request), answered));
    const bool early = dovek_testing::done_after_turns(loop, *answered);
    first.release();
    second.release();
    return {early, task.wait()};
  }
  // The thread and the live session of `kSaved` that `a` resumed; none, the failure reported,
  // when it did not.
  struct Resumed {
    std::string thread;
    std::shared_ptr<const dovek_app_server::live::LiveSession> session;
  };
  std::optional<Resumed> resume_saved(const Conn& a) {
    auto resumed = call(a.app, resume(kSaved));
    auto session = a.app->native_session();
    if (!resumed.thread_info() || !session) {
      ADD_FAILURE() << failure(resumed);
      return std::nullopt;
    }
    return Resumed{resumed.thread_info()->thread_id, *session};
  }
  // Launches "sleep 30" in the test's folder among `shells`' background processes.
  void launch_sleep(dovek_tools::shell_process::ShellProcessManager& shells) {
    auto launched =
        dovek_async::spawn(
            rt.executor(),
            shells.launch(
                {.command = "sleep 30", .timeout_secs = std::nullopt, .cwd = dir.path(), .cancel = {}, .yield_ms = 50}))
            .wait();
    ASSERT_TRUE(launched);
  }
  // Notes in `canvas`' previews that background process `process` serves "canvas-1".
  void serve_preview(const dovek_tools::canvas::CanvasManager& canvas, uint64_t process) {
    dovek_async::block_on(rt.executor(), [](auto previews, uint64_t process) -> dovek_async::Async<void> {
      auto locking = dovek_tools::canvas::PreviewTable::lock(previews);
      auto held = co_await std::move(locking);
      held.insert("canvas-1", process);
    }(canvas.previews(), process));
  }
  // The request (id `id`) that has thread `thread` ask before its changes.
  static v1::Request ask_before_changes(uint64_t id, const std::string& thread) {
    v1::Request r;
    r.id = id;
    r.set_thread_settings_update_request() = {.thread_id = thread,
                                              .model = std::nullopt,
                                              .effort = std::nullopt,
                                              .speed = std::nullopt,
                                              .mode = std::nullopt,
                                              .permission_mode = v1::PermissionMode{1}};
    return r;
  }
  static v1::Request turn_start() {
    v1::Request r;
    r.id = 8;
    r.set_turn_start_request();
    return r;
  }

  dovek_async::Runtime rt{2, 2};
  dovek_testing::TempDir dir;
  std::shared_ptr<SessionHub> hub = SessionHub::with_idle_timeout(std::chrono::hours(1));
  bool without_provider = false;                                // connections made with no credential provider at all
  std::shared_ptr<FakeCredentials> next_credentials;            // the next connection's provider, when set
  std::optional<std::filesystem::path> allowed_root;            // the connections' one root, in place of `dir`
  bool uninitialized = false;                                   // connections left for the test to initialize
  decltype(dovek_app_server::server::Origin::visuals) visuals;  // the connections' visual libraries
};

TEST_F(ThreadsTest, StartGivesAFreshThreadInTheFolderAsked) {
  auto a = connect();
  auto reply = call(a.app, start_in(dir.path()));
  ASSERT_TRUE(reply.thread_info()) << (reply.error() ? reply.error()->message : "");
  const auto& info = *reply.thread_info();
  EXPECT_EQ(info.thread_id.size(), 36u);
  EXPECT_NE(info.session_id, info.thread_id);  // a saved session has an id of its own
  EXPECT_EQ(info.cwd, std::filesystem::canonical(dir.path()).string());
  EXPECT_TRUE(info.viewer_token.has_value());
  ASSERT_NE(a.app->installed_session(), nullptr);
  EXPECT_EQ(a.app->installed_session()->thread_id(), info.thread_id);
  EXPECT_EQ(a.client->take_kinds().front(), "ThreadStarted");
}

TEST_F(ThreadsTest, StartRefusesUnknownProfileAndMode) {
  auto a = connect();
  struct Case {
    int32_t profile, mode;
    const char* text;
  };
  for (const Case& c : {Case{3, 0, "Unknown session profile"}, Case{0, 3, "unknown session mode"}}) {
    v1::Request r;
    r.id = 3;
    auto& start = r.set_thread_start_request();
    start.profile = v1::SessionProfile{c.profile};
    start.mode = v1::SessionMode{c.mode};
    auto reply = call(a.app, std::move(r));
    ASSERT_TRUE(reply.error()) << c.text;
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::InvalidParams);
    EXPECT_EQ(reply.error()->message, c.text);
  }
  EXPECT_EQ(hub->snapshot_sessions().size(), 0u);
}

// A folder the machine does not allow, or one that is not there, is told as the workspace tells it.
TEST_F(ThreadsTest, StartRefusesAFolderOutOfReachWithItsWorkspaceError) {
  auto a = connect();
  struct Case {
    std::string cwd;
    v1::ErrorCode code;
    const char* text;
  };
  for (const Case& c : {Case{"/", v1::ErrorCode::Forbidden, "That folder is outside the folders this machine allows"},
                        Case{(dir.path() / "nope").string(), v1::ErrorCode::NotFound, "That path does not exist"}}) {
    v1::Request r;
    r.id = 3;
    r.set_thread_start_request().cwd = c.cwd;
    auto reply = call(a.app, std::move(r));
    ASSERT_TRUE(reply.error()) << c.cwd;
    EXPECT_EQ(reply.error()->code, c.code) << c.cwd;
    EXPECT_EQ(reply.error()->message, c.text);
  }
  EXPECT_EQ(hub->snapshot_sessions().size(), 0u);
}

// A saved session is forked only under its id in canonical form, as it is resumed.
TEST_F(ThreadsTest, ForkOfASavedSessionNamesItByItsCanonicalId) {
  auto a = connect();
  const std::string id = kSaved;
  for (const std::string& asked : {id.substr(0, 8), dovek_text::to_ascii_upper(id), "{" + id + "}"}) {
    v1::Request r;
    r.id = 5;
    r.set_thread_fork_request().source_session_id = asked;
    auto reply = call(a.app, std::move(r));
    ASSERT_TRUE(reply.error()) << asked;
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::Internal) << asked;
    EXPECT_EQ(reply.error()->message, "session filename does not match its transcript identity") << asked;
  }
  EXPECT_EQ(hub->snapshot_sessions().size(), 0u);
}

// A loaded session with work of its own going (here a goal) is not forked, neither through the
// viewed thread nor by its saved id; once the work is over it is.
TEST_F(ThreadsTest, ALoadedSessionWithWorkOfItsOwnIsNotForked) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info()) << resumed.error()->message;
  auto live = a.app->installed_session()->own_engine().value();
  auto publish_goal = [&](std::optional<v1::GoalStatus> status) {
    auto settings = live->settings();
    settings.goal.reset();
    if (status) {
      settings.goal = v1::Goal{};
      settings.goal->objective = "Keep going";
      settings.goal->status = *status;
    }
    live->publish_settings(std::move(settings));
    (void)dovek_async::spawn(rt.executor(), live->published_settings()).wait();
  };
  auto forks = [&] {
    std::vector<v1::Response> out;
    for (int by_id = 0; by_id < 2; ++by_id) {
      v1::Request r;
      r.id = 5;
      if (by_id) r.set_thread_fork_request().source_session_id = kSaved;
      else r.set_thread_fork_request().thread_id = resumed.thread_info()->thread_id;
      out.push_back(call(a.app, std::move(r)));
    }
    return out;
  };
  publish_goal(v1::GoalStatus::Active);
  const auto refused = forks();
  const char* texts[] = {"Fork the session once its running work ends",
                         "The source folder changed or the session is busy"};
  for (size_t i = 0; i < refused.size(); ++i) {
    ASSERT_TRUE(refused[i].error()) << texts[i];
    EXPECT_EQ(refused[i].error()->code, v1::ErrorCode::Conflict);
    EXPECT_EQ(refused[i].error()->message, texts[i]);
  }
  publish_goal(std::nullopt);
  for (const auto& forked : forks()) EXPECT_TRUE(forked.thread_info()) << forked.error()->message;
}

// A fork of a loaded session runs with the effort the session has now, through the viewed thread
// as by its saved id, not with the configured one.
TEST_F(ThreadsTest, AForkOfALoadedSessionKeepsItsSettings) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info()) << resumed.error()->message;
  const std::string thread = resumed.thread_info()->thread_id;
  v1::Request change;
  change.id = 30;
  change.set_thread_settings_update_request() = {.thread_id = thread,
                                                 .model = std::nullopt,
                                                 .effort = v1::EffortSetting{.effort = v1::Effort::High},
                                                 .speed = std::nullopt,
                                                 .mode = std::nullopt,
                                                 .permission_mode = std::nullopt};
  auto changed = call(a.app, std::move(change));
  ASSERT_TRUE(changed.thread_settings()) << (changed.error() ? changed.error()->message : "");
  for (int by_id = 0; by_id < 2; ++by_id) {
    v1::Request r;
    r.id = 31;
    if (by_id) r.set_thread_fork_request().source_session_id = kSaved;
    else r.set_thread_fork_request().thread_id = thread;
    auto forked = call(a.app, std::move(r));
    ASSERT_TRUE(forked.thread_info()) << by_id << ": " << forked.error()->message;
    ASSERT_TRUE(forked.thread_info()->settings);
    EXPECT_EQ(forked.thread_info()->settings->effort, v1::Effort::High) << by_id;
    EXPECT_EQ(forked.thread_info()->settings->speed, resumed.thread_info()->settings->speed) << by_id;
    EXPECT_EQ(forked.thread_info()->settings->model, resumed.thread_info()->settings->model) << by_id;
  }
}

// The terminal's own server works in the one folder it was started in; a fork there may still
// take a new worktree, offered and made as on the machine's roots, and the new checkout is then
// a folder that server admits.
TEST_F(ThreadsTest, AFixedWorkspaceOffersAndMakesForkWorktrees) {
  const auto repo = std::filesystem::canonical(dir.path()) / "repo";
  std::filesystem::create_directories(repo);
  std::ofstream(repo / "f.txt") << "x";
  const dovek_env::Environment git_env({{"PATH", "/usr/bin:/bin"},
                                        {"HOME", dir.path().native()},
                                        {"GIT_CONFIG_NOSYSTEM", "1"},
                                        {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                        {"GIT_AUTHOR_NAME", "t"},
                                        {"GIT_AUTHOR_EMAIL", "t@example.invalid"},
                                        {"GIT_COMMITTER_NAME", "t"},
                                        {"GIT_COMMITTER_EMAIL", "t@example.invalid"}},
                                       dir.path());
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q"}, {"add", "."}, {"commit", "-q", "-m", "1"}}) {
    auto r = dovek_app_server::api::fork_worktree::run_git(repo, args, git_env);
    ASSERT_TRUE(r && r->status.success());
  }
  constexpr const char* kInRepo = "0a1b2c3d-0000-4000-8000-0000000000f1";
  dovek_app_server::server_testing::write_transcript(root(), kInRepo, repo, 4);
  auto fixed = dovek_app_server::workspace::Workspace::fixed(repo);
  ASSERT_TRUE(fixed);
  auto a = connect("acct-x", /*remote=*/false, /*external=*/0, /*cloud=*/nullptr, std::move(*fixed));
  auto resumed = call(a.app, resume(kInRepo));
  ASSERT_TRUE(resumed.thread_info()) << resumed.error()->message;

  v1::Request options;
  options.id = 5;
  options.set_thread_fork_options_request().thread_id = resumed.thread_info()->thread_id;
  auto offered = call(a.app, std::move(options));
  ASSERT_TRUE(offered.thread_fork_options()) << offered.error()->message;
  ASSERT_TRUE(offered.thread_fork_options()->worktree_root);
  const std::filesystem::path checkout = *offered.thread_fork_options()->worktree_root;
  EXPECT_EQ(checkout.parent_path(), root() / "worktrees");

  v1::Request fork;
  fork.id = 6;
  auto& body = fork.set_thread_fork_request();
  body.thread_id = resumed.thread_info()->thread_id;
  body.worktree_root = checkout.string();
  body.trust_new_worktree = true;
  auto forked = call(a.app, std::move(fork));
  ASSERT_TRUE(forked.thread_info()) << forked.error()->message;
  EXPECT_EQ(forked.thread_info()->cwd, checkout.string());
  EXPECT_TRUE(std::filesystem::is_regular_file(checkout / "f.txt"));
}

// Each request that names a saved session, thread, turn, tool call, input, canvas, project or path
// with a client's text answers a bad name with the first check of its own that fails: empty,
// path-like, with a NUL inside, too long, in upper case, or well formed and unknown. The session
// the connection views stays usable.
TEST_F(ThreadsTest, RequestsNamingSomethingAnswerABadNameWithTheirFirstFailingCheck) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  const std::string thread = resumed.thread_info()->thread_id;
  constexpr const char* kUnknown = "0a1b2c3d-0000-4000-8000-0000000000ff";
  constexpr const char* kInput = "0a1b2c3d-0000-4000-8000-0000000000aa";
  enum Kind : std::size_t { Empty, Parent, Slash, Nul, Long, Upper, Unknown, kKinds };
  const std::array<std::string, kKinds> names = {
      "", "../x", "a/b", std::string("a\0b", 3), std::string(300, 'a'), dovek_text::to_ascii_upper(kSaved), kUnknown};
  using Answers = std::array<std::string, kKinds>;
  auto all = [](const std::string& answer) {
    Answers out;
    out.fill(answer);
    return out;
  };
  auto but = [](Answers out, std::initializer_list<std::pair<Kind, std::string>> changed) {
    for (const auto& [kind, answer] : changed) out[kind] = answer;
    return out;
  };
  const Answers saved = but(all("6 session filename does not match its transcript identity"),
                            {{Unknown, "5 That session isn't on this machine"}});
  const Answers unknown_thread = all("3 unknown thread_id");
  const Answers path =
      but(all("3 path must be absolute"), {{Empty, "3 path is required"}, {Nul, "3 path contains a NUL byte"}});
  const Answers input_id = but(all("3 input id must be a canonical UUID"), {{Unknown, ""}});
  const Answers import_id = but(all("3 Attachment and message IDs must be canonical UUIDs"), {{Unknown, ""}});
  struct Row {
    const char* request;
    std::function<void(v1::Request&, const std::string&)> name;
    Answers answers;  // an empty answer is not checked
  };
  const std::vector<Row> rows = {
      {"resume", [](auto& r, auto& n) { r.set_thread_resume_request().session_id = n; }, saved},
      {"fork of a saved session", [](auto& r, auto& n) { r.set_thread_fork_request().source_session_id = n; }, saved},
      {"session change",
       [](auto& r, auto& n) {
         auto& change = r.set_session_change_request();
         change.session_id = n;
         change.set_archive();
       },
       but(all("3 That session or title is not valid"), {{Unknown, std::string("6 session not found: ") + kUnknown}})},
      {"fork of a live thread", [](auto& r, auto& n) { r.set_thread_fork_request().thread_id = n; },
       all("3 The source session changed; run /fork again")},
      {"side open", [](auto& r, auto& n) { r.set_thread_side_open_request().thread_id = n; },
       all("3 The parent session changed")},
      {"history read", [](auto& r, auto& n) { r.set_history_read_request().thread_id = n; },
       all("3 thread is not installed")},
      {"tool result of a thread",
       [](auto& r, auto& n) {
         auto& read = r.set_tool_result_read_request();
         read.thread_id = n;
         read.call_id = "call";
       },
       all("3 thread is not installed")},
      {"clear", [](auto& r, auto& n) { r.set_thread_clear_request().thread_id = n; }, all("3 thread is not installed")},
      {"interrupt", [](auto& r, auto& n) { r.set_turn_interrupt_request().thread_id = n; }, all("accepted false")},
      {"rewind", [](auto& r, auto& n) { r.set_thread_rewind_request().thread_id = n; }, unknown_thread},
      {"compact", [](auto& r, auto& n) { r.set_thread_compact_request().thread_id = n; }, unknown_thread},
      {"shell list", [](auto& r, auto& n) { r.set_shell_list_request().thread_id = n; }, unknown_thread},
      {"MCP reload", [](auto& r, auto& n) { r.set_thread_mcp_reload_request().thread_id = n; }, unknown_thread},
      {"settings", [](auto& r, auto& n) { r.set_thread_settings_update_request().thread_id = n; }, unknown_thread},
      {"canvas list", [](auto& r, auto& n) { r.set_canvas_list_request().thread_id = n; }, unknown_thread},
      {"goal",
       [](auto& r, auto& n) {
         auto& goal = r.set_thread_goal_request();
         goal.thread_id = n;
         goal.set_pause();
       },
       unknown_thread},
      {"tool result call",
       [&](auto& r, auto& n) {
         auto& read = r.set_tool_result_read_request();
         read.thread_id = thread;
         read.call_id = n;
       },
       but(all("5 persisted result not found"),
           {{Empty, "6 call_id must not be empty"},
            {Parent, "6 call_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
            {Slash, "6 call_id contains disallowed character '/'; allowed: [A-Za-z0-9_-]"},
            {Nul, "6 call_id contains disallowed character '\\0'; allowed: [A-Za-z0-9_-]"},
            {Long, "6 call_id too long (300 > 256 bytes)"}})},
      {"interrupt of a turn",
       [&](auto& r, auto& n) {
         auto& stop = r.set_turn_interrupt_request();
         stop.thread_id = thread;
         stop.turn_id = n;
       },
       all("accepted false")},
      {"turn input",
       [&](auto& r, auto& n) {
         auto& start = r.set_turn_start_request();
         start.thread_id = thread;
         start.input = v1::TurnInput{};
         start.input->id = n;
         start.input->text = "hi";
       },
       input_id},
      {"shell command input",
       [&](auto& r, auto& n) {
         auto& run = r.set_shell_run_request();
         run.thread_id = thread;
         run.id = n;
         run.command = "true";
       },
       input_id},
      {"login fill input",
       [&](auto& r, auto& n) {
         auto& fill = r.set_browser_credential_fill_request();
         fill.thread_id = thread;
         fill.id = n;
         fill.credential_id = kInput;
         fill.revision = 1;
       },
       input_id},
      {"attachment import",
       [](auto& r, auto& n) {
         auto& begin = r.set_attachment_import_begin_request();
         begin.input_id = kInput;
         begin.import_id = n;
       },
       import_id},
      {"attachment import input", [](auto& r, auto& n) { r.set_attachment_import_cancel_request().input_id = n; },
       import_id},
      {"canvas",
       [&](auto& r, auto& n) {
         auto& open = r.set_canvas_open();
         open.thread_id = thread;
         open.canvas_id = n;
       },
       all("5 This Canvas is not registered in this chat.")},
      {"saved attachment",
       [&](auto& r, auto& n) {
         auto& read = r.set_session_attachment_read_request();
         read.session_id = n;
         read.cwd = dir.path().string();
         read.source = v1::SessionAttachmentRef{.record = 1, .index = 0, .sha256 = std::string(64, 'a')};
       },
       but(all("6 invalid persisted session data: invalid session identity"),
           {{Unknown, std::string("6 session not found: ") + kUnknown}})},
      {"approval",
       [](auto& r, auto& n) {
         auto& answer = r.set_approval_respond_request();
         answer.approval_id = n;
         answer.decision = v1::ApprovalDecision::Deny;
       },
       all("accepted false")},
      {"user input", [](auto& r, auto& n) { r.set_user_input_respond_request().request_id = n; },
       all("accepted false")},
      {"project update", [](auto& r, auto& n) { r.set_project_update_request().project_id = n; },
       all("5 That project no longer exists")},
      {"project delete", [](auto& r, auto& n) { r.set_project_delete_request().project_id = n; },
       all("5 That project no longer exists")},
      {"file", [](auto& r, auto& n) { r.set_file_read_request().path = n; }, path},
      {"folder listing", [](auto& r, auto& n) { r.set_directory_list_request().path = n; }, path},
      {"workspace changes", [](auto& r, auto& n) { r.set_workspace_changes_request().cwd = n; }, path},
      {"new folder",
       [&](auto& r, auto& n) {
         auto& create = r.set_directory_create_request();
         create.parent = dir.path().string();
         create.name = n;
       },
       but(all("3 folder name must be one path component"), {{Upper, ""}, {Unknown, ""}})},
  };
  auto answer = [](const v1::Response& reply) -> std::string {
    if (reply.error()) return std::to_string(static_cast<int>(reply.error()->code)) + " " + reply.error()->message;
    if (reply.accepted()) return reply.accepted()->accepted ? "accepted true" : "accepted false";
    return "answered";
  };
  for (const Row& row : rows) {
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      if (row.answers[kind].empty()) continue;
      v1::Request r;
      r.id = 9;
      row.name(r, names[kind]);
      EXPECT_EQ(answer(call(a.app, std::move(r))), row.answers[kind]) << row.request << " named " << kind;
    }
  }
  // The connection still views its thread, which still takes requests.
  ASSERT_NE(a.app->installed_session(), nullptr);
  EXPECT_EQ(a.app->installed_session()->thread_id(), thread);
  v1::Request list;
  list.id = 10;
  list.set_shell_list_request().thread_id = thread;
  EXPECT_TRUE(call(a.app, std::move(list)).shell_processes());
}

// Two connections resuming one saved session share its one load; under another account the hub
// has nothing for it.
TEST_F(ThreadsTest, TwoConnectionsShareOneLoadOfASavedSession) {
  auto a = connect();
  auto b = connect();
  auto first = call(a.app, resume(kSaved));
  ASSERT_TRUE(first.thread_info()) << (first.error() ? first.error()->message : "");
  auto second = call(b.app, resume(kSaved));
  ASSERT_TRUE(second.thread_info());
  EXPECT_EQ(first.thread_info()->thread_id, second.thread_info()->thread_id);
  EXPECT_EQ(first.thread_info()->session_id, kSaved);
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
  EXPECT_NE(hub->find_loaded(kSaved, "acct-x"), nullptr);
  EXPECT_EQ(hub->find_loaded(kSaved, "acct-y"), nullptr);
  // The first viewer was replaced: its next turn request is refused.
  auto refused = call(a.app, turn_start());
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "This session is open in another viewer; select it again to take control");
}

// Only the latest viewer's token lets a client come back to a loaded session.
TEST_F(ThreadsTest, OldViewerTokenIsRefused) {
  auto a = connect();
  auto b = connect();
  auto first = call(a.app, resume(kSaved));
  ASSERT_TRUE(first.thread_info() && first.thread_info()->viewer_token);
  auto second = call(b.app, resume(kSaved));
  ASSERT_TRUE(second.thread_info() && second.thread_info()->viewer_token);
  auto with_old = resume(kSaved);
  with_old.thread_resume_request()->viewer_token = *first.thread_info()->viewer_token;
  auto refused = call(a.app, std::move(with_old));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error()->message, "Session opened in another viewer");
  auto with_latest = resume(kSaved);
  with_latest.thread_resume_request()->viewer_token = *second.thread_info()->viewer_token;
  EXPECT_TRUE(call(b.app, std::move(with_latest)).thread_info());
}

// Continuing in another folder is for an interactive client only.
TEST_F(ThreadsTest, OnlyAnInteractiveClientContinuesElsewhere) {
  auto a = connect();
  auto elsewhere = resume(kSaved);
  elsewhere.thread_resume_request()->cwd = dir.path().string();
  EXPECT_TRUE(call(a.app, elsewhere).thread_info());
  auto remote = connect("acct-r", /*remote=*/true);
  auto refused = call(remote.app, elsewhere);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error()->message, "Only an interactive client may continue a session in another folder");
}

// Twenty connections resuming one unloaded session at once load it once.
TEST_F(ThreadsTest, ConcurrentResumesLoadTheSessionOnce) {
  std::vector<Conn> conns;
  for (int i = 0; i < 20; ++i) conns.push_back(connect());
  std::vector<dovek_async::TaskHandle<v1::Response>> running;
  for (auto& c : conns)
    running.push_back(dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(c.app, resume(kSaved))));
  std::set<std::string> threads;
  for (auto& task : running) {
    auto reply = task.wait();
    ASSERT_TRUE(reply.thread_info()) << (reply.error() ? reply.error()->message : "");
    threads.insert(reply.thread_info()->thread_id);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
}

// A server whose workspace cannot be made still answers a fork of a side conversation, and the
// worktree offer for one, with the checks that need no workspace.
TEST_F(ThreadsTest, ForkChecksThatNeedNoWorkspaceComeBeforeIt) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  v1::Request open;
  open.id = 31;
  open.set_thread_side_open_request().thread_id = resumed.thread_info()->thread_id;
  auto opened = call(a.app, std::move(open));
  ASSERT_TRUE(opened.thread_info()) << opened.error()->message;
  const std::string side = opened.thread_info()->thread_id;
  allowed_root = dir.path() / "gone";
  auto b = connect();
  auto joined = call(b.app, resume(side));
  ASSERT_TRUE(joined.thread_info()) << joined.error()->message;
  v1::Request options;
  options.id = 32;
  options.set_thread_fork_options_request().thread_id = side;
  v1::Request fork;
  fork.id = 33;
  fork.set_thread_fork_request().thread_id = "another";
  for (const auto* request : {&options, &fork}) {
    auto reply = call(b.app, *request);
    ASSERT_TRUE(reply.error()) << request->id;
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::Conflict) << request->id;
    EXPECT_EQ(reply.error()->message, "Side conversations cannot create persistent forks") << request->id;
  }
}

// A resume refused for its mode leaves the connection on the thread it had.
TEST_F(ThreadsTest, RefusedResumeKeepsTheOldThread) {
  auto a = connect();
  v1::Request r;
  r.id = 3;
  r.set_thread_start_request();
  auto started = call(a.app, std::move(r));
  ASSERT_TRUE(started.thread_info());
  auto refused = call(a.app, resume(kSaved, /*mode=*/9));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error()->message, "unknown session mode");
  ASSERT_NE(a.app->installed_session(), nullptr);
  EXPECT_EQ(a.app->installed_session()->thread_id(), started.thread_info()->thread_id);
  EXPECT_TRUE(a.app->installed_session()->subscribers().contains(a.app->subscriber_id()));
}

// A resume of the session the connection already views drops what it staged for its next
// message, as a resume of another session does.
TEST_F(ThreadsTest, AResumeOfTheViewedSessionDropsTheStagedUploads) {
  constexpr const char* kMessage = "44444444-0000-4000-8000-000000000001";
  constexpr const char* kImport = "55555555-0000-4000-8000-000000000001";
  auto a = connect();
  auto first = call(a.app, resume(kSaved));
  ASSERT_TRUE(first.thread_info()) << first.error()->message;
  v1::Request begin;
  begin.id = 9;
  begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
      .input_id = kMessage,
      .import_id = kImport,
      .metadata = v1::AttachmentImportMetadata{
          .name = "a.txt", .media_type = "text/plain", .size = 6, .sha256 = dovek_formats::sha256_hex("NOTES\n")}};
  auto begun = call(a.app, std::move(begin));
  ASSERT_TRUE(begun.attachment_import_progress()) << begun.error()->message;
  ASSERT_FALSE(a.app->imports().is_idle());
  auto again = call(a.app, resume(kSaved));
  ASSERT_TRUE(again.thread_info()) << again.error()->message;
  EXPECT_EQ(again.thread_info()->thread_id, first.thread_info()->thread_id);
  EXPECT_TRUE(a.app->imports().is_idle());
  EXPECT_EQ(hub->host_imports().budget->imports.load(), 0u);
}

// A session another process has open is not loaded here.
TEST_F(ThreadsTest, SessionOpenInAnotherProcessIsNotLoaded) {
  namespace ra = dovek_session_store::root_agents;
  ra::RootAgentStore store(dovek_config::paths::Paths::from_root(root()).value());
  auto active = store.bind(kSaved);
  ASSERT_TRUE(active) << active.error().message();
  ASSERT_TRUE(active->publish_presence(idle_presence(kSaved)));
  auto a = connect();
  auto reply = call(a.app, resume(kSaved));
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(reply.error()->message,
            "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it "
            "there, or quit that one first");
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// When whether another process has the session open cannot be read, the session is not loaded:
// its entry is no folder, or the process that holds it left a presence that does not parse.
TEST_F(ThreadsTest, SessionWhosePresenceCannotBeReadIsNotLoaded) {
  namespace ra = dovek_session_store::root_agents;
  const auto entry = root() / "root-agents" / kSaved;
  ra::RootAgentStore store(dovek_config::paths::Paths::from_root(root()).value());
  std::optional<ra::ActiveRoot> active;
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"an entry that is a file",
       [&] {
         std::filesystem::create_directories(entry.parent_path());
         std::ofstream(entry) << "x";
       }},
      {"a held entry with a broken presence",
       [&] {
         std::filesystem::remove(entry);
         auto bound = store.bind(kSaved);
         ASSERT_TRUE(bound) << bound.error().message();
         active.emplace(std::move(*bound));
         std::ofstream(entry / "presence.json", std::ios::trunc) << "{";
       }},
  };
  for (const auto& [name, damage] : rows) {
    damage();
    auto a = connect();
    auto reply = call(a.app, resume(kSaved));
    ASSERT_TRUE(reply.error()) << name;
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::Internal) << name;
    EXPECT_EQ(reply.error()->message, "Whether another Velmora process has that session open could not be read")
        << name;
    EXPECT_TRUE(hub->snapshot_sessions().empty()) << name;
  }
}

// A server made without a credential provider has nobody signed in: a session on a model
// provider that needs no sign-in opens for an interactive client, and on one that needs a sign-in
// the start and the session list are refused with the sign-in text.
TEST_F(ThreadsTest, AServerWithoutACredentialProviderIsSignedOut) {
  without_provider = true;
  auto a = connect();
  v1::Request start;
  start.id = 3;
  start.set_thread_start_request();
  auto keyless = call(a.app, start);
  ASSERT_TRUE(keyless.thread_info()) << keyless.error()->message;

  std::string builtin = dovek_app_server::server_testing::kLocalConfigToml;
  builtin.erase(0, builtin.find("[model_providers"));
  std::ofstream(root() / "config.toml", std::ios::trunc) << builtin;
  const std::string signed_out = dovek_auth::error::AuthError::not_logged_in().to_string();
  auto b = connect();
  v1::Request list;
  list.id = 4;
  list.set_session_list_request();
  for (auto* request : {&start, &list}) {
    auto reply = call(b.app, *request);
    ASSERT_TRUE(reply.error()) << request->id;
    EXPECT_EQ(reply.error()->code, v1::ErrorCode::Internal) << request->id;
    EXPECT_EQ(reply.error()->message, signed_out) << request->id;
  }
}

// A resume of a session the hub does not hold answers the first of these that fails: the
// configuration, then the transcript that could not be opened, then another process holding it.
TEST_F(ThreadsTest, ResumeAnswersConfigurationThenOpenFailureThenOtherProcess) {
  namespace ra = dovek_session_store::root_agents;
  constexpr const char* kMissing = "0a1b2c3d-0000-4000-8000-0000000000e1";
  constexpr const char* kDamaged = "0a1b2c3d-0000-4000-8000-0000000000e2";
  std::ofstream(dovek_app_server::server_testing::write_transcript(root(), kDamaged, dir.path(), 2), std::ios::trunc)
      << "{not a header\n";
  const std::string local = dovek_app_server::server_testing::kLocalConfigToml;
  const std::string broken = local + "[model_providers.other]\nkind = \"ollama\"\nbase_url = \"http://127.0.0.1:1\"\n";
  auto two = dovek_app_server::server_testing::local_config();
  two.model_providers["other"] = two.model_providers["local"];
  const std::string config_error = two.resolve_model_provider("local").error().to_string();
  auto answer = [](const v1::Response& r) {
    return r.error() ? std::to_string(static_cast<int>(r.error()->code)) + " " + r.error()->message : "ok";
  };
  auto a = connect();
  const std::string open_failure = answer(call(a.app, resume(kDamaged)));
  ASSERT_NE(open_failure, "ok");
  ASSERT_NE(open_failure, "5 That session isn't on this machine");
  const std::string other_process =
      "4 That session is open in another Velmora process (the Dovek daemon or another terminal); continue it there, "
      "or quit that one first";
  struct Row {
    const char* name;
    bool config_broken;
    const char* session;
    bool held;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"configuration and not on this machine", true, kMissing, false, "6 " + config_error},
      {"configuration and damaged transcript", true, kDamaged, false, "6 " + config_error},
      {"configuration and other process", true, kSaved, true, "6 " + config_error},
      {"not on this machine and other process", false, kMissing, true, "5 That session isn't on this machine"},
      {"damaged transcript and other process", false, kDamaged, true, open_failure},
      {"other process", false, kSaved, true, other_process},
  };
  ra::RootAgentStore store(dovek_config::paths::Paths::from_root(root()).value());
  for (const auto& row : rows) {
    std::ofstream(root() / "config.toml", std::ios::trunc) << (row.config_broken ? broken : local);
    std::optional<ra::ActiveRoot> active;
    if (row.held) {
      auto bound = store.bind(row.session);
      ASSERT_TRUE(bound) << row.name << ": " << bound.error().message();
      active.emplace(std::move(*bound));
      ASSERT_TRUE(active->publish_presence(idle_presence(row.session)));
    }
    auto b = connect();
    EXPECT_EQ(answer(call(b.app, resume(row.session))), row.answer) << row.name;
    EXPECT_TRUE(hub->snapshot_sessions().empty()) << row.name;
  }
}

TEST_F(ThreadsTest, ResumeOfAnUnknownSessionIsNotFound) {
  auto a = connect();
  auto reply = call(a.app, resume("0a1b2c3d-0000-4000-8000-0000000000ff"));
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->code, v1::ErrorCode::NotFound);
  EXPECT_EQ(reply.error()->message, "That session isn't on this machine");
}

// A server fixed to one folder resumes a saved session recorded elsewhere in that folder; one
// recorded inside it keeps its own folder, or is told that folder is gone.
TEST_F(ThreadsTest, AFixedWorkspaceResumesASessionFromElsewhereInItsOwnFolder) {
  const auto here = std::filesystem::canonical(dir.path()) / "here";
  std::filesystem::create_directories(here / "sub");
  constexpr const char* kInside = "0a1b2c3d-0000-4000-8000-0000000000f2";
  dovek_app_server::server_testing::write_transcript(root(), kInside, here / "sub", 4);
  constexpr const char* kGone = "0a1b2c3d-0000-4000-8000-0000000000f3";
  dovek_app_server::server_testing::write_transcript(root(), kGone, here / "gone", 4);
  auto fixed = dovek_app_server::workspace::Workspace::fixed(here);
  ASSERT_TRUE(fixed);
  auto a = connect("acct-x", /*remote=*/false, /*external=*/0, /*cloud=*/nullptr, std::move(*fixed));
  const struct {
    const char* id;
    std::filesystem::path cwd;
  } rows[] = {{kSaved, here}, {kInside, here / "sub"}};
  for (const auto& row : rows) {
    auto resumed = call(a.app, resume(row.id));
    ASSERT_TRUE(resumed.thread_info()) << row.id << ": " << resumed.error()->message;
    EXPECT_EQ(resumed.thread_info()->cwd, row.cwd.string()) << row.id;
  }
  auto gone = call(a.app, resume(kGone));
  ASSERT_TRUE(gone.error());
  EXPECT_EQ(gone.error()->message, "That session's folder no longer exists");
}

TEST_F(ThreadsTest, ResumeWithAnotherBackendIsRefused) {
  auto a = connect();
  auto r = resume(kSaved);
  r.thread_resume_request()->backend = v1::Backend{2};
  auto reply = call(a.app, std::move(r));
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->message, "The requested backend does not match this saved Velmora session");
}

// Clearing gives a fresh session in the same folder and unloads the old one nobody watches; a
// thread id other than the viewed one is refused.
TEST_F(ThreadsTest, ClearReplacesTheThread) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  const auto old_thread = resumed.thread_info()->thread_id;
  v1::Request wrong;
  wrong.id = 20;
  wrong.set_thread_clear_request().thread_id = "not-this-one";
  auto refused = call(a.app, std::move(wrong));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error()->message, "thread is not installed");

  v1::Request clear;
  clear.id = 21;
  clear.set_thread_clear_request().thread_id = old_thread;
  auto cleared = call(a.app, std::move(clear));
  ASSERT_TRUE(cleared.thread_info()) << (cleared.error() ? cleared.error()->message : "");
  EXPECT_NE(cleared.thread_info()->thread_id, old_thread);
  EXPECT_NE(cleared.thread_info()->session_id, kSaved);
  EXPECT_EQ(cleared.thread_info()->cwd, resumed.thread_info()->cwd);
  EXPECT_TRUE(cleared.thread_info()->viewer_token.has_value());
  EXPECT_EQ(a.app->installed_session()->thread_id(), cleared.thread_info()->thread_id);
  EXPECT_EQ(hub->find_loaded(kSaved, "acct-x"), nullptr);
}

// A clear stops the old session's canvases and hands its other background processes, still
// running under their ids, to the session that replaces it.
TEST_F(ThreadsTest, ClearMovesBackgroundProcessesAndStopsCanvases) {
  auto a = connect();
  auto saved = resume_saved(a);
  ASSERT_TRUE(saved);
  const auto& services = saved->session->parts().services;
  ASSERT_TRUE(services.shells && services.canvas);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(launch_sleep(*services.shells));
  // The second process serves a canvas preview.
  serve_preview(*services.canvas, 2);

  v1::Request clear;
  clear.id = 21;
  clear.set_thread_clear_request().thread_id = saved->thread;
  auto cleared = call(a.app, std::move(clear));
  ASSERT_TRUE(cleared.thread_info()) << (cleared.error() ? cleared.error()->message : "");
  const std::string thread = cleared.thread_info()->thread_id;

  v1::Request list;
  list.id = 22;
  list.set_shell_list_request().thread_id = thread;
  auto listed = call(a.app, std::move(list));
  ASSERT_TRUE(listed.shell_processes()) << (listed.error() ? listed.error()->message : "");
  ASSERT_EQ(listed.shell_processes()->processes.size(), 1u);
  EXPECT_EQ(listed.shell_processes()->processes[0].process_id, 1u);
  EXPECT_EQ(listed.shell_processes()->processes[0].command, "sleep 30");
  EXPECT_EQ(services.shells->size(), 0u);
  auto previews_left = [](auto previews) -> dovek_async::Async<size_t> {
    auto locking = dovek_tools::canvas::PreviewTable::lock(previews);
    auto held = co_await std::move(locking);
    co_return held.size();
  };
  EXPECT_EQ(dovek_async::spawn(rt.executor(), previews_left(services.canvas->previews())).wait(), 0u);
  EXPECT_EQ(hub->find_loaded(kSaved, "acct-x"), nullptr);

  // The moved process is the new session's to stop.
  v1::Request stop;
  stop.id = 23;
  stop.set_shell_stop_request().thread_id = thread;
  auto stopped = call(a.app, std::move(stop));
  ASSERT_TRUE(stopped.shell_stopped()) << (stopped.error() ? stopped.error()->message : "");
  EXPECT_EQ(stopped.shell_stopped()->count, 1u);
}

// A canvas whose recovery cannot be given up stops the clear there: the new session stays
// attached, and the old one keeps its preview and its processes.
TEST_F(ThreadsTest, ClearStopsAtACanvasThatCannotBeRetired) {
  class Refusing final : public dovek_tools::canvas::RecoveryCancellation {
   public:
    dovek_async::Async<std::expected<void, std::string>> cancel(std::optional<std::string>) override {
      co_return std::unexpected(std::string("still saving"));
    }
  };
  auto a = connect();
  auto saved = resume_saved(a);
  ASSERT_TRUE(saved);
  const auto& services = saved->session->parts().services;
  ASSERT_NO_FATAL_FAILURE(launch_sleep(*services.shells));
  services.canvas->set_recovery_cancellation(std::make_shared<Refusing>());
  serve_preview(*services.canvas, 1);

  v1::Request clear;
  clear.id = 21;
  clear.set_thread_clear_request().thread_id = saved->thread;
  auto refused = call(a.app, std::move(clear));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Internal);
  EXPECT_EQ(refused.error()->message,
            "Canvas could not finish saving for the update. Retry, or explicitly stop the preview.");
  EXPECT_NE(a.app->installed_session()->thread_id(), saved->thread);
  EXPECT_EQ(services.shells->size(), 1u);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), services.shells->stop_all()).wait(), 1u);
}

// A session of an external agent passes the checks that need no agent before the agent is
// launched; with no agent installed the launch names the install. Nothing is loaded and the
// connection keeps its thread.
TEST_F(ThreadsTest, ExternalAgentSessionsAreCheckedBeforeTheLaunch) {
  constexpr const char* kExternal = "0a1b2c3d-0000-4000-8000-0000000000e1";
  dovek_app_server::server_testing::write_saved(
      root(), {.id = kExternal, .cwd = dir.path().string(), .owner = "acct-x", .provider = "external"});
  auto plain = connect();
  auto external = connect("acct-x", false, 2);
  auto remote = connect("acct-x", true, 1);
  auto stranger = connect("acct-y");
  auto resumed = call(external.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  auto start = [](auto fill) {
    v1::Request r;
    r.id = 30;
    auto& s = r.set_thread_start_request();
    s.backend = v1::Backend{2};
    fill(s);
    return r;
  };
  struct Row {
    const char* name;
    const Conn* conn;
    v1::Request request;
    v1::ErrorCode code;
    const char* text;
  };
  const Row rows[] = {
      {"ask profile, before the client is asked", &plain, start([](auto& s) { s.profile = v1::SessionProfile{2}; }),
       v1::ErrorCode::InvalidParams, "Ask uses the Velmora runtime; choose a Velmora model provider"},
      {"client without external sessions", &plain, start([](auto& s) { s.backend = v1::Backend{3}; }),
       v1::ErrorCode::InvalidParams,
       "Update this client to support external agent sessions and capability restrictions"},
      {"remote client without native approvals", &remote, start([](auto&) {}), v1::ErrorCode::InvalidParams,
       "Update this client to display native approvals and questions before opening an external session"},
      {"unattended", &external, start([](auto& s) { s.unattended = true; }), v1::ErrorCode::InvalidParams,
       "Unattended approval mode requires the Velmora agent"},
      {"plan mode", &external, start([](auto& s) { s.mode = v1::SessionMode{2}; }), v1::ErrorCode::InvalidParams,
       "Plan mode is not supported for external agent sessions"},
      {"a serving mode", &external, start([](auto& s) { s.speed = v1::Speed{2}; }), v1::ErrorCode::InvalidParams,
       "External agent uses its native configuration; Velmora provider and speed settings do not apply"},
      {"an effort beyond max", &external, start([](auto& s) { s.effort = v1::EffortSetting{.effort = v1::Effort{8}}; }),
       v1::ErrorCode::InvalidParams, "Unknown reasoning effort"},
      // The permission mode is mapped before the effort.
      {"an unknown permission mode and effort", &external, start([](auto& s) {
         s.permission_mode = v1::PermissionMode{9};
         s.effort = v1::EffortSetting{.effort = v1::Effort{8}};
       }),
       v1::ErrorCode::InvalidParams, "Unknown permission mode"},
      {"a valid start", &external, start([](auto& s) { s.backend = v1::Backend{4}; }), v1::ErrorCode::Internal,
       "Install Claude Code and make claude available on PATH"},
      {"reopening a saved external session without its agent's identity", &external, resume(kExternal),
       v1::ErrorCode::InvalidParams, "The saved external agent identity is missing; the transcript is still readable"},
      {"reopening for a client without external sessions", &plain, resume(kExternal), v1::ErrorCode::InvalidParams,
       "Update this client to support external agent sessions and capability restrictions"},
      {"reopening another account's session, before the client is asked", &stranger, resume(kExternal),
       v1::ErrorCode::InvalidParams, "This session belongs to another account"},
  };
  const size_t loaded = hub->snapshot_sessions().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = call(row.conn->app, row.request);
    ASSERT_TRUE(reply.error());
    EXPECT_EQ(reply.error()->code, row.code);
    EXPECT_EQ(reply.error()->message, row.text);
  }
  EXPECT_EQ(hub->snapshot_sessions().size(), loaded);
  EXPECT_EQ(external.app->installed_session()->thread_id(), resumed.thread_info()->thread_id);
}

// Reopening a saved external session that another process holds says so; a registry that fails
// otherwise, here an entry that is a file, answers with its own storage text, not as held.
TEST_F(ThreadsTest, ReopeningAnExternalSessionTellsAHeldSessionFromABrokenRegistry) {
  namespace ra = dovek_session_store::root_agents;
  constexpr const char* kExternal = "0a1b2c3d-0000-4000-8000-0000000000e1";
  dovek_app_server::server_testing::write_saved(
      root(), {.id = kExternal, .cwd = dir.path().string(), .owner = "acct-x", .provider = "external"});
  const ra::RootAgentStore store(dovek_config::paths::Paths::from_root(root()).value());
  const auto entry = root() / "root-agents" / kExternal;
  std::optional<ra::ActiveRoot> other;
  std::string broken;
  const std::tuple<const char*, std::function<void()>, v1::ErrorCode, std::function<std::string()>> rows[] = {
      {"held by another process", [&] { other.emplace(std::move(store.bind(kExternal).value())); },
       v1::ErrorCode::Conflict,
       [] {
         return std::string(
             "That session is open in another Velmora process (the Dovek daemon or another terminal); continue it "
             "there, or quit that one first");
       }},
      {"an entry that is a file",
       [&] {
         other.reset();
         std::filesystem::remove_all(entry);
         std::ofstream(entry) << "x";
         auto failed = store.bind(kExternal);
         ASSERT_FALSE(failed);
         broken = failed.error().message();
       },
       v1::ErrorCode::Internal, [&] { return broken; }},
  };
  auto a = connect("acct-x", false, 2);
  for (const auto& [name, arrange, code, text] : rows) {
    SCOPED_TRACE(name);
    arrange();
    auto reply = call(a.app, resume(kExternal));
    ASSERT_TRUE(reply.error());
    EXPECT_EQ(reply.error()->code, code);
    EXPECT_EQ(reply.error()->message, text());
    EXPECT_TRUE(hub->snapshot_sessions().empty());
  }
}

// A provider that, asked for the credential while armed, first takes every thread of the
// blocking pool, and lets them go once its loop has run a long while with the request on it.
class PoolHoldingCredentials final : public FakeCredentials {
 public:
  PoolHoldingCredentials(dovek_async::Executor pool, int threads) : pool_(std::move(pool)), threads_(threads) {}
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string> stale) const override {
    if (armed.exchange(false)) {
      auto ex = co_await dovek_async::current_executor();
      for (int i = 0; i < threads_; ++i)
        holds.push_back(dovek_async::spawn(ex, dovek_async::run_blocking(pool_, [this] {
                                             ++holding;
                                             // Bounded only so that a test that fails still ends.
                                             (void)dovek_testing::wait_until([&] { return looked.load(); });
                                           })));
      while (holding.load() < threads_) {
        auto pause = dovek_async::sleep_for(std::chrono::milliseconds(1));
        co_await std::move(pause);
      }
      look(*dovek_async::current_loop(), 1000);
    }
    auto asking = FakeCredentials::credential(std::move(stale));
    co_return co_await std::move(asking);
  }
  // Runs on the loop after `rounds` more turns of it, and notes what the request had done by then.
  void look(const dovek_async::Loop& loop, int rounds) const {
    dovek_async::post(loop, [this, loop, rounds] {
      if (rounds > 0 && !answered.load()) return look(loop, rounds - 1);
      answered_while_held = answered.load();
      looked = true;
    });
  }

  mutable std::atomic<bool> armed = false;
  mutable std::atomic<bool> answered = false;  // set by the test once the request has its answer
  mutable std::atomic<bool> answered_while_held = false;
  mutable std::atomic<bool> looked = false;
  mutable std::atomic<int> holding = 0;
  mutable std::vector<dovek_async::TaskHandle<void>> holds;

 private:
  dovek_async::Executor pool_;
  int threads_;
};

// `app`'s answer to `request`, which `credentials` is told of as it comes, once the pool that
// `credentials` held is back.
v1::Response answer_noted(dovek_async::Runtime& rt, std::shared_ptr<AppServer> app, v1::Request request,
                          std::shared_ptr<PoolHoldingCredentials> credentials) {
  auto asking = [](std::shared_ptr<AppServer> app, v1::Request r,
                   std::shared_ptr<PoolHoldingCredentials> seen) -> dovek_async::Async<v1::Response> {
    auto handling = dovek_app_server::api::handle_request(std::move(app), std::move(r));
    auto reply = co_await std::move(handling);
    seen->answered = true;
    co_return reply;
  };
  auto reply = dovek_async::spawn(rt.executor(), asking(std::move(app), std::move(request), credentials)).wait();
  for (auto& hold : credentials->holds) hold.wait();
  return reply;
}

// Reopening a saved external session binds it in the root-agent registry and reads its
// transcript on the blocking pool: with every thread of the pool taken, the request waits, its
// loop free, and answers once the pool is back.
TEST_F(ThreadsTest, ReopeningAnExternalSessionDoesItsFileWorkOnTheBlockingPool) {
  constexpr const char* kExternal = "0a1b2c3d-0000-4000-8000-0000000000e1";
  dovek_app_server::server_testing::write_saved(
      root(), {.id = kExternal, .cwd = dir.path().string(), .owner = "acct-x", .provider = "external"});
  auto credentials = std::make_shared<PoolHoldingCredentials>(rt.blocking_executor(), 2);
  next_credentials = credentials;
  auto a = connect("acct-x", false, 2);
  credentials->armed = true;
  auto reply = answer_noted(rt, a.app, resume(kExternal), credentials);
  ASSERT_TRUE(credentials->looked.load()) << "the pool was held";
  EXPECT_FALSE(credentials->answered_while_held.load());
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->message, "The saved external agent identity is missing; the transcript is still readable");
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// An upload for the viewed session's next message is owned by the account of the session's
// provider, which config.toml, read again on the blocking pool, must still name: with the provider
// gone from it, each step of an upload is refused only once the pool is back.
TEST_F(ThreadsTest, AnUploadsOwnerIsFoundOnTheBlockingPool) {
  auto a = connect();
  ASSERT_TRUE(call(a.app, start_in(dir.path())).thread_info());
  std::string toml = dovek_app_server::server_testing::kLocalConfigToml;
  for (std::string_view name : {"\"local\"", "providers.local]"}) {
    auto at = toml.find(name);
    toml.replace(at, name.size(), std::string(name).replace(name.find("local"), 5, "other"));
  }
  std::ofstream(root() / "config.toml", std::ios::trunc) << toml;
  constexpr const char* kImport = "0a1b2c3d-0000-4000-8000-0000000000a1";
  constexpr const char* kInput = "0a1b2c3d-0000-4000-8000-0000000000a2";
  const std::function<void(v1::Request&)> steps[] = {
      [&](v1::Request& r) {
        auto& begin = r.set_attachment_import_begin_request();
        begin.import_id = kImport;
        begin.input_id = kInput;
      },
      [&](v1::Request& r) {
        auto& write = r.set_attachment_import_write_request();
        write.import_id = kImport;
        write.input_id = kInput;
      },
      [&](v1::Request& r) {
        auto& finish = r.set_attachment_import_finish_request();
        finish.import_id = kImport;
        finish.input_id = kInput;
      },
  };
  for (const auto& step : steps) {
    v1::Request r;
    r.id = 9;
    step(r);
    auto held = call_with_pool_held(a.app, std::move(r));
    EXPECT_FALSE(held.answered_while_held) << "answered on the loop";
    EXPECT_EQ(failure(held.reply), "6 The model provider is unavailable");
  }
}

// A saved session is forked for its own account only, which the fork looks up on the blocking pool
// (it may be recorded beside the transcript): with every thread of the pool taken once the
// account is known, the fork waits, its loop free, and refuses another account's session after.
TEST_F(ThreadsTest, ForkOfASavedSessionLooksAtItsOwnerOnTheBlockingPool) {
  constexpr const char* kOthers = "0a1b2c3d-0000-4000-8000-0000000000f1";
  dovek_app_server::server_testing::write_saved(
      root(), {.id = kOthers, .cwd = dir.path().string(), .owner = "acct-y", .provider = "velmora"});
  auto credentials = std::make_shared<PoolHoldingCredentials>(rt.blocking_executor(), 2);
  next_credentials = credentials;
  auto a = connect("acct-x");
  credentials->armed = true;
  v1::Request r;
  r.id = 5;
  r.set_thread_fork_request().source_session_id = kOthers;
  auto reply = answer_noted(rt, a.app, std::move(r), credentials);
  ASSERT_TRUE(credentials->looked.load()) << "the pool was held";
  EXPECT_FALSE(credentials->answered_while_held.load());
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->code, v1::ErrorCode::NotFound);
  EXPECT_EQ(reply.error()->message, "That session isn't on this machine");
}

// The folders a request names are resolved on the blocking pool, the configured roots listed and
// config.toml read again there too: with every thread of the pool taken, each request below waits
// while its loop goes on with other work, and once the pool is back it is answered as before.
TEST_F(ThreadsTest, FoldersAreResolvedOnTheBlockingPool) {
  const std::string outside = "7 That folder is outside the folders this machine allows";
  struct Case {
    const char* name;
    std::function<v1::Request()> request;
    std::string expected;
  };
  const Case cases[] = {
      {"initialize",
       [] {
         v1::Request r;
         r.id = 1;
         r.set_initialize_request().interactive = true;
         return r;
       },
       "ok"},
      {"start",
       [] {
         v1::Request r;
         r.id = 3;
         r.set_thread_start_request().cwd = "/";
         return r;
       },
       outside},
      // The provider is looked up in config.toml as read again.
      {"start on a provider this machine lacks",
       [] {
         v1::Request r;
         r.id = 3;
         auto& start = r.set_thread_start_request();
         start.provider = "gone";
         start.model = "llama3";
         return r;
       },
       "3 This machine has no model provider by that name"},
      {"resume in another folder",
       [] {
         auto r = resume(kSaved);
         r.thread_resume_request()->cwd = "/";
         return r;
       },
       outside},
      {"history of a held saved session",
       [] {
         v1::Request r;
         r.id = 4;
         r.set_history_read_request().thread_id = kSaved;
         return r;
       },
       outside},
  };
  uninitialized = true;
  for (const auto& c : cases) {
    auto a = connect();
    if (std::string_view(c.name) != "initialize") {
      v1::Request init;
      init.id = 1;
      init.set_initialize_request().interactive = true;
      ASSERT_TRUE(call(a.app, std::move(init)).initialize_response());
    }
    a.app->readonly_conflicts().record({.session_id = kSaved,
                                        .owner_key = "acct-x",
                                        .recorded_workspace = "/",
                                        .transcript = {},
                                        .transcript_size = 0,
                                        .folder_missing = false});
    auto held = call_with_pool_held(a.app, c.request());
    EXPECT_FALSE(held.answered_while_held) << c.name << ": answered on the loop";
    EXPECT_EQ(failure(held.reply), c.expected) << c.name;
  }
  EXPECT_TRUE(hub->snapshot_sessions().empty());
}

// A held saved session of this machine's local account is read only while nobody is signed in,
// which the stored login tells, read on the blocking pool: signed in, the read is refused once the
// pool is back.
TEST_F(ThreadsTest, AHeldLocalSessionLooksAtTheStoredLoginOnTheBlockingPool) {
  auto a = connect();
  a.app->readonly_conflicts().record({.session_id = kSaved,
                                      .owner_key = "local:local",
                                      .recorded_workspace = dir.path().string(),
                                      .transcript = {},
                                      .transcript_size = 0,
                                      .folder_missing = false});
  v1::Request r;
  r.id = 4;
  r.set_history_read_request().thread_id = kSaved;
  auto held = call_with_pool_held(a.app, std::move(r));
  EXPECT_FALSE(held.answered_while_held) << "answered on the loop";
  EXPECT_EQ(failure(held.reply), "3 This session belongs to another account");
}

// The model listing takes its default and its providers from config.toml, read again on the
// blocking pool: here it names only the built-in provider, which a connection without credentials
// lists as unavailable at once, so the listing is answered only once the pool is back.
TEST_F(ThreadsTest, TheModelListingReadsTheConfigurationOnTheBlockingPool) {
  std::string toml = dovek_app_server::server_testing::kLocalConfigToml;
  toml.erase(toml.find("[model_providers.local]"), toml.find("[development]") - toml.find("[model_providers.local]"));
  toml.replace(toml.find("\"local\""), std::string_view("\"local\"").size(), "\"velmora\"");
  toml.replace(toml.find("\"llama3\""), std::string_view("\"llama3\"").size(), "\"fresh\"");
  std::ofstream(root() / "config.toml", std::ios::trunc) << toml;
  without_provider = true;
  auto a = connect();
  v1::Request r;
  r.id = 6;
  r.set_model_catalog_request();
  auto held = call_with_pool_held(a.app, std::move(r));
  EXPECT_FALSE(held.answered_while_held) << "answered on the loop";
  const auto* listing = held.reply.model_catalog_response();
  ASSERT_NE(listing, nullptr) << failure(held.reply);
  ASSERT_TRUE(listing->default_model);
  EXPECT_EQ(listing->default_model->provider, "velmora");
  EXPECT_EQ(listing->default_model->model, "fresh");
  ASSERT_EQ(listing->providers.size(), 1u);
  EXPECT_EQ(listing->providers[0].provider, "velmora");
}

// A session of a signed-in account is loaded with the account's visual library, whose making looks
// for its folders and its toolchain on the blocking pool; a library that cannot be made leaves
// the session without one.
TEST_F(ThreadsTest, ALoadedSessionsVisualLibraryIsMadeOnTheBlockingPool) {
  auto made = std::make_shared<std::atomic<int>>(0);
  auto made_on_loop = std::make_shared<std::atomic<int>>(0);
  visuals = [made, made_on_loop](const std::string&, const std::string&, const dovek_config::paths::Paths&)
      -> std::expected<std::shared_ptr<dovek_app_server::visuals::Library>, std::string> {
    ++*made;
    if (dovek_async::current_loop()) ++*made_on_loop;
    return std::unexpected(std::string("Visuals are not kept here."));
  };
  auto a = connect();
  auto reply = call(a.app, start_in(dir.path()));
  ASSERT_TRUE(reply.thread_info()) << failure(reply);
  EXPECT_EQ(made->load(), 1);
  EXPECT_EQ(made_on_loop->load(), 0) << "made on a loop";
}

// Who lists and opens saved sessions is found on the blocking pool: with nobody signed in, it
// takes the stored login and config.toml, whose provider here is none this machine has, and each
// request below is refused only once the pool is back.
TEST_F(ThreadsTest, TheListingAccountIsFoundOnTheBlockingPool) {
  struct Case {
    const char* name;
    std::function<void(v1::Request&)> set;
  };
  const Case cases[] = {
      {"session list", [](v1::Request& r) { r.set_session_list_request(); }},
      {"session change", [](v1::Request& r) { r.set_session_change_request().session_id = kSaved; }},
      {"live sessions", [](v1::Request& r) { r.set_live_sessions_request(); }},
      {"attachment read", [](v1::Request& r) { r.set_session_attachment_read_request().session_id = kSaved; }},
      {"fork of a saved session", [](v1::Request& r) { r.set_thread_fork_request().source_session_id = kSaved; }},
  };
  std::string toml = dovek_app_server::server_testing::kLocalConfigToml;
  toml.replace(toml.find("\"local\""), std::string_view("\"local\"").size(), "\"gone\"");
  std::ofstream(root() / "config.toml", std::ios::trunc) << toml;
  for (const auto& c : cases) {
    auto credentials = std::make_shared<FakeCredentials>();
    next_credentials = credentials;
    auto a = connect();
    credentials->signed_in = std::nullopt;
    v1::Request r;
    r.id = 9;
    c.set(r);
    auto held = call_with_pool_held(a.app, std::move(r));
    EXPECT_FALSE(held.answered_while_held) << c.name << ": answered on the loop";
    EXPECT_EQ(failure(held.reply), "6 invalid config value for `default_model_provider`: unknown model provider 'gone'")
        << c.name;
  }
}

// A model named by a client that came through remote control must be one this device still lists;
// a client on this machine is not checked.
TEST_F(ThreadsTest, RemoteStartChecksTheNamedModelAgainstThisDevice) {
  dovek_testing::FakeGateway gateway;
  gateway.set_models_body(R"({"object":"list","data":[{"id":"llama3","owned_by":"me"}]})");
  struct Case {
    bool remote;
    bool reachable;
    const char* model;
    const char* refusal;  // none: the thread starts
  } cases[] = {
      {true, true, "llama3", nullptr},
      {true, true, "mistral", "That model is no longer available on this device. Choose another model."},
      {true, false, "llama3", "Models are unavailable on this device. Check its connection and sign-in, then retry."},
      {false, false, "mistral", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string url = c.reachable ? gateway.base_url() : "http://127.0.0.1:1";
    std::ofstream(root() / "config.toml")
        << "default_model_provider = \"local\"\ndefault_model = \"llama3\"\n"
        << "[model_providers.local]\nkind = \"ollama\"\nbase_url = \"" << url << "\"\n";
    auto conn = connect("acct-m" + std::to_string(++n), c.remote);
    v1::Request r;
    r.id = 3;
    auto& start = r.set_thread_start_request();
    start.cwd = dir.path().string();
    start.model = c.model;
    auto reply = call(conn.app, std::move(r));
    if (c.refusal) {
      ASSERT_TRUE(reply.error()) << c.model;
      EXPECT_EQ(reply.error()->code, v1::ErrorCode::InvalidParams);
      EXPECT_EQ(reply.error()->message, c.refusal);
    } else {
      EXPECT_TRUE(reply.thread_info()) << c.model << ": " << (reply.error() ? reply.error()->message : "");
    }
    dovek_async::spawn(rt.executor(), conn.app->detach_session(rt.executor())).wait();
  }
}

// Nobody at this machine approves for a peer that came through remote control: its sessions
// never run unattended, while a local client's do when it asks.
TEST_F(ThreadsTest, RemoteSessionsAreNeverUnattended) {
  for (bool remote : {false, true}) {
    // Accounts of their own, so that the second does not find the first one's load.
    auto c = connect(remote ? "acct-r" : "acct-l", remote);
    // A remote client only resumes a session its account already owns, in the session's folder.
    const std::string saved = remote ? dovek_app_server::server_testing::numbered_id(77) : kSaved;
    if (remote)
      dovek_app_server::server_testing::write_saved(
          root(),
          {.id = saved, .cwd = std::filesystem::canonical(dir.path()).string(), .owner = "acct-r", .records = {}});
    v1::Request r;
    r.id = 3;
    r.set_thread_start_request().unattended = true;
    auto started = call(c.app, std::move(r));
    ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
    auto resumed = call(c.app, [&] {
      auto q = resume(saved);
      q.thread_resume_request()->unattended = true;
      return q;
    }());
    ASSERT_TRUE(resumed.thread_info()) << (resumed.error() ? resumed.error()->message : "");
    auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(c.app->installed_session());
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->unattended(), !remote);
    dovek_async::spawn(rt.executor(), c.app->detach_session(rt.executor())).wait();
  }
}

v1::Request approval_answer(std::string id, int32_t decision) {
  v1::Request r;
  r.id = 11;
  auto& a = r.set_approval_respond_request();
  a.approval_id = std::move(id);
  a.decision = v1::ApprovalDecision{decision};
  return r;
}

// An approval is answered once by its viewer; a bad decision is refused before anything else,
// and a connection without a thread reaches no prompt.
TEST_F(ThreadsTest, ApprovalAnswers) {
  auto a = connect();
  auto bad = call(a.app, approval_answer("x", 0));
  ASSERT_TRUE(bad.error());
  EXPECT_EQ(bad.error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(bad.error()->message, "approval decision must be approve or deny");
  auto none = call(a.app, approval_answer("x", 1));
  ASSERT_TRUE(none.accepted());
  EXPECT_FALSE(none.accepted()->accepted);

  ASSERT_TRUE(call(a.app, resume(kSaved)).thread_info());
  a.client->take();
  auto session = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(a.app->installed_session());
  ASSERT_NE(session, nullptr);
  using dovek_app_server::approval::ApprovalRequest;
  auto waiting = dovek_async::spawn(
      rt.executor(), session->approvals().approve({ApprovalRequest::SourceSnapshot{"upload", "3 files"}}, {}));
  auto frames = dovek_app_server::server_testing::take_frames_but_tool_reports(*a.client, 1);
  ASSERT_EQ(frames.size(), 1u);
  const std::string id = frames[0].notification()->approval_requested()->approval_id;
  auto first = call(a.app, approval_answer(id, 1));
  ASSERT_TRUE(first.accepted());
  EXPECT_TRUE(first.accepted()->accepted);
  EXPECT_EQ(waiting.wait(), dovek_app_server::approval::ApprovalDecision::Approve);
  auto second = call(a.app, approval_answer(id, 2));
  ASSERT_TRUE(second.accepted());
  EXPECT_FALSE(second.accepted()->accepted);
}

TEST_F(ThreadsTest, UserInputAnswerWithoutAThreadIsNotAccepted) {
  auto a = connect();
  v1::Request r;
  r.id = 12;
  r.set_user_input_respond_request().request_id = "q1";
  auto reply = call(a.app, std::move(r));
  ASSERT_TRUE(reply.accepted());
  EXPECT_FALSE(reply.accepted()->accepted);
}

}  // namespace

namespace {

// A loaded session whose folder has gone is not joined: the client is told it may only read it,
// and the connection keeps that conflict until it next attaches to a thread, by a start as by a
// resume.
TEST_F(ThreadsTest, ResumeOfALoadedSessionWhoseFolderVanished) {
  const auto folder = dir.path() / "project";
  std::filesystem::create_directories(folder);
  const std::string id = dovek_app_server::server_testing::numbered_id(41);
  dovek_app_server::server_testing::write_saved(
      root(), {.id = id, .cwd = std::filesystem::canonical(folder).string(), .owner = "acct-x", .records = {}});
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(call(a.app, resume(id)).thread_info());
  std::filesystem::remove_all(folder);
  auto refused = call(b.app, resume(id));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error()->message,
            "This conversation\u2019s folder no longer exists. Restore the folder to send another message.");
  ASSERT_TRUE(b.app->readonly_conflicts().current());
  EXPECT_EQ(b.app->readonly_conflicts().current()->session_id, id);
  EXPECT_EQ(b.app->installed_session(), nullptr);
  ASSERT_TRUE(call(b.app, resume(kSaved)).thread_info());
  EXPECT_FALSE(b.app->readonly_conflicts().current());

  auto c = connect();
  ASSERT_TRUE(call(c.app, resume(id)).error());
  ASSERT_TRUE(c.app->readonly_conflicts().current());
  auto started = call(c.app, start_in(dir.path(), 4));
  ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
  EXPECT_FALSE(c.app->readonly_conflicts().current());
}

// An interactive client signed in to an account claims a session that records no owner.
TEST_F(ThreadsTest, ResumeClaimsASessionWithoutAnOwner) {
  auto a = connect("acct-claim");
  ASSERT_TRUE(call(a.app, resume(kSaved)).thread_info());
  auto path = dovek_session_store::index::resolve_prefix(dovek_config::paths::Paths::from_root(root()).value(), kSaved);
  ASSERT_TRUE(path);
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(*path).value().owner_account_id, "acct-claim");
  auto other = connect("acct-other");
  auto refused = call(other.app, resume(kSaved));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "That session isn't on this machine");
}

}  // namespace

namespace {

// Resuming a loaded session in Plan mode switches it only on a server this client has alone.
TEST_F(ThreadsTest, ModeOfALoadedSessionChangesOnlyUnderAnExclusiveHub) {
  for (bool exclusive : {false, true}) {
    hub = exclusive ? SessionHub::exclusive() : SessionHub::with_idle_timeout(std::chrono::hours(1));
    auto a = connect();
    ASSERT_TRUE(call(a.app, resume(kSaved)).thread_info());
    auto again = call(a.app, resume(kSaved, /*mode=*/2));
    ASSERT_TRUE(again.thread_info());
    // The answer tells the mode the session now has.
    ASSERT_TRUE(again.thread_info()->settings);
    EXPECT_EQ(again.thread_info()->settings->mode, exclusive ? v1::SessionMode::Plan : v1::SessionMode::Default);
    auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(a.app->installed_session());
    ASSERT_NE(live, nullptr);
    auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), live->conversation_hold());
    ASSERT_TRUE(held);
    EXPECT_EQ(live->chat(*held).plan_mode, exclusive);
    held->release();
    dovek_async::spawn(rt.executor(), a.app->detach_session(rt.executor())).wait();
  }
}

}  // namespace

namespace {

// The session a clear opens has the old one's model, effort, serving mode, Plan mode and profile.
TEST_F(ThreadsTest, ClearKeepsTheSettings) {
  auto a = connect();
  v1::Request r;
  r.id = 3;
  auto& start = r.set_thread_start_request();
  start.cwd = dir.path().string();
  start.mode = v1::SessionMode{2};
  start.profile = v1::SessionProfile{2};
  start.effort = v1::EffortSetting{.effort = v1::Effort{5}};
  // Fast mode is the gateway's alone: this local provider keeps the standard speed.
  auto started = call(a.app, std::move(r));
  ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
  auto settings_of = [&] {
    auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(a.app->installed_session());
    auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), live->conversation_hold());
    const auto& chat = live->chat(*held);
    return std::tuple(dovek_app_server::protocol::thread_settings(chat, false), chat.purpose);
  };
  const auto before = settings_of();
  EXPECT_EQ(std::get<0>(before).mode, v1::SessionMode::Plan);
  EXPECT_EQ(std::get<0>(before).effort, v1::Effort::High);
  // The session asks before its changes.
  auto changed = call(a.app, ask_before_changes(5, started.thread_info()->thread_id));
  ASSERT_TRUE(changed.thread_settings()) << (changed.error() ? changed.error()->message : "");
  EXPECT_EQ(changed.thread_settings()->permission_mode, v1::PermissionMode::Ask);
  v1::Request clear;
  clear.id = 4;
  clear.set_thread_clear_request().thread_id = started.thread_info()->thread_id;
  auto cleared = call(a.app, std::move(clear));
  ASSERT_TRUE(cleared.thread_info()) << (cleared.error() ? cleared.error()->message : "");
  const auto after = settings_of();
  EXPECT_EQ(std::get<0>(after).model, std::get<0>(before).model);
  EXPECT_EQ(std::get<0>(after).effort, std::get<0>(before).effort);
  EXPECT_EQ(std::get<0>(after).speed, std::get<0>(before).speed);
  EXPECT_EQ(std::get<0>(after).mode, v1::SessionMode::Plan);
  EXPECT_EQ(std::get<1>(after), dovek_core::session::SessionPurpose::Ask);
  EXPECT_EQ((*a.app->native_session())->settings().permission_mode, v1::PermissionMode::Ask);
  ASSERT_TRUE(cleared.thread_info()->settings);
  EXPECT_EQ(cleared.thread_info()->settings->permission_mode, v1::PermissionMode::Ask);
}

// The stage shows a loaded session as it is now: its folder and the settings published since it
// was loaded, not the bare ids it was loaded with.
TEST_F(ThreadsTest, TheStageListsALoadedSessionWithItsPublishedSettings) {
  auto a = connect();
  auto started = call(a.app, start_in(dir.path()));
  ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
  auto changed = call(a.app, ask_before_changes(4, started.thread_info()->thread_id));
  ASSERT_TRUE(changed.thread_settings()) << (changed.error() ? changed.error()->message : "");
  v1::Request list;
  list.id = 5;
  list.set_live_sessions_request();
  auto listed = call(a.app, std::move(list));
  ASSERT_TRUE(listed.live_sessions_response()) << (listed.error() ? listed.error()->message : "");
  ASSERT_EQ(listed.live_sessions_response()->sessions.size(), 1u);
  const auto& thread = listed.live_sessions_response()->sessions[0].thread;
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->thread_id, started.thread_info()->thread_id);
  EXPECT_EQ(thread->cwd, started.thread_info()->cwd);
  ASSERT_TRUE(thread->settings);
  EXPECT_EQ(thread->settings->model, changed.thread_settings()->model);
  EXPECT_EQ(thread->settings->permission_mode, v1::PermissionMode::Ask);
  EXPECT_EQ(thread->settings->revision, changed.thread_settings()->revision);
}

}  // namespace

namespace {

// A thread started without a folder works in a new folder of its own under the scratch folder;
// another connection joins it while it is loaded, before its transcript is first written.
TEST_F(ThreadsTest, StartWithoutAFolderWorksInAScratchFolder) {
  auto a = connect();
  v1::Request r;
  r.id = 3;
  r.set_thread_start_request();
  auto started = call(a.app, std::move(r));
  ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
  const std::filesystem::path cwd = started.thread_info()->cwd;
  EXPECT_EQ(cwd.parent_path(), std::filesystem::canonical(root() / "scratch"));
  EXPECT_TRUE(std::filesystem::is_directory(cwd));
  auto b = connect();
  auto resumed = call(b.app, resume(started.thread_info()->session_id));
  ASSERT_TRUE(resumed.thread_info()) << (resumed.error() ? resumed.error()->message : "");
  EXPECT_EQ(resumed.thread_info()->cwd, cwd.string());
}

}  // namespace

namespace {

// Cloud tasks that are busy until told otherwise; the maker keeps what each session's runtime
// was made from.
class SettableCloudTasks final : public dovek_runtime::cloud_tasks::CloudTasks {
 public:
  std::vector<dovek_runtime::cloud_tasks::CloudTaskChange> statuses() const override {
    std::lock_guard lock(mu);
    return current;
  }
  bool busy() const override { return running.load(); }
  void stop() override { stopped = true; }
  std::atomic<bool> running{true};
  std::atomic<bool> stopped{false};
  mutable std::mutex mu;
  std::vector<dovek_runtime::cloud_tasks::CloudTaskChange> current;
};
class RecordingMaker final : public dovek_app_server::live::cloud_tasks::RuntimeMaker {
 public:
  std::shared_ptr<dovek_runtime::cloud_tasks::CloudTasks> make(
      dovek_app_server::live::cloud_tasks::RuntimeSetup setup) const override {
    std::lock_guard lock(mu);
    setups.push_back(setup);
    runtimes.push_back(std::make_shared<SettableCloudTasks>());
    return runtimes.back();
  }
  mutable std::mutex mu;
  mutable std::vector<dovek_app_server::live::cloud_tasks::RuntimeSetup> setups;
  mutable std::vector<std::shared_ptr<SettableCloudTasks>> runtimes;
};

// A start whose permission mode cannot be saved fails, and the session it had loaded is shut
// down with it: its cloud tasks are stopped and nothing of it stays in the hub.
TEST_F(ThreadsTest, AStartThatCannotSaveItsPermissionsShutsDownWhatItLoaded) {
  auto maker = std::make_shared<RecordingMaker>();
  auto a = connect("acct-x", false, 0, maker);
  // The transcripts' folder leads nowhere: the new transcript cannot be written.
  std::filesystem::remove_all(root() / "sessions");
  std::filesystem::create_directory_symlink(root() / "gone" / "deeper", root() / "sessions");
  v1::Request r;
  r.id = 3;
  auto& start = r.set_thread_start_request();
  start.cwd = dir.path().string();
  start.permission_mode = v1::PermissionMode::Ask;
  auto reply = call(a.app, std::move(r));
  ASSERT_TRUE(reply.error());
  EXPECT_EQ(reply.error()->message, "Could not save session permissions");
  ASSERT_EQ(maker->runtimes.size(), 1u);
  EXPECT_TRUE(maker->runtimes[0]->stopped);
  EXPECT_TRUE(hub->snapshot_sessions().empty());
  EXPECT_EQ(a.app->installed_session(), nullptr);
}

// A session whose cloud task still runs is not cleared, and the refusal leaves everything as it
// was: the viewed thread, the loaded session with its background process, the cloud task. Once
// the task has ended the same clear goes through, and the new session gets cloud tasks of its own.
TEST_F(ThreadsTest, ClearWaitsForTheSessionsCloudTask) {
  auto maker = std::make_shared<RecordingMaker>();
  auto a = connect("acct-x", false, 0, maker);
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info()) << (resumed.error() ? resumed.error()->message : "");
  const std::string old_thread = resumed.thread_info()->thread_id;
  ASSERT_EQ(maker->setups.size(), 1u);
  const auto& setup = maker->setups[0];
  EXPECT_EQ(setup.endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(setup.cwd.string(), resumed.thread_info()->cwd);
  EXPECT_EQ(setup.artifacts, a.app->paths().root() / "cloud-tasks");
  EXPECT_EQ(setup.credentials, a.app->credential_provider());
  ASSERT_TRUE(setup.host && setup.fence);
  EXPECT_EQ(setup.host->origin(), kSaved);
  ASSERT_TRUE(setup.fence->current());
  EXPECT_EQ(setup.fence->current()->account, "acct-x");
  EXPECT_TRUE(setup.fence->is_current("acct-x", 0));
  EXPECT_FALSE(setup.fence->is_current("acct-x", 1));
  // A side conversation runs no cloud tasks of its own.
  v1::Request side;
  side.id = 20;
  side.set_thread_side_open_request().thread_id = old_thread;
  auto opened = call(a.app, std::move(side));
  ASSERT_TRUE(opened.thread_info()) << (opened.error() ? opened.error()->message : "");
  EXPECT_EQ(maker->setups.size(), 1u);
  v1::Request close;
  close.id = 20;
  close.set_thread_side_close_request().thread_id = old_thread;
  ASSERT_TRUE(call(a.app, std::move(close)).accepted());

  auto old = a.app->native_session();
  ASSERT_TRUE(old);
  const auto& shells = (*old)->parts().services.shells;
  ASSERT_TRUE(shells);
  ASSERT_NO_FATAL_FAILURE(launch_sleep(*shells));

  v1::Request clear;
  clear.id = 21;
  clear.set_thread_clear_request().thread_id = old_thread;
  auto refused = call(a.app, clear);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error()->message, "Clear the session once its cloud task ends");
  EXPECT_EQ(a.app->installed_session()->thread_id(), old_thread);
  EXPECT_EQ(hub->find_loaded(kSaved, "acct-x"), a.app->installed_session());
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
  EXPECT_EQ(shells->size(), 1u);
  EXPECT_EQ(maker->setups.size(), 1u);
  EXPECT_FALSE(maker->runtimes[0]->stopped);
  EXPECT_TRUE((*old)->subscribers().contains(a.app->subscriber_id()));

  maker->runtimes[0]->running = false;
  auto cleared = call(a.app, clear);
  ASSERT_TRUE(cleared.thread_info()) << (cleared.error() ? cleared.error()->message : "");
  EXPECT_NE(cleared.thread_info()->thread_id, old_thread);
  EXPECT_EQ(hub->find_loaded(kSaved, "acct-x"), nullptr);
  EXPECT_TRUE(maker->runtimes[0]->stopped);
  ASSERT_EQ(maker->setups.size(), 2u);
  EXPECT_EQ(maker->setups[1].host->origin(), cleared.thread_info()->session_id);
  EXPECT_EQ(shells->size(), 0u);
  auto next = a.app->native_session();
  ASSERT_TRUE(next);
  EXPECT_EQ(dovek_async::spawn(rt.executor(), (*next)->parts().services.shells->stop_all()).wait(), 1u);
}

// A client that attaches while a cloud task runs is told of it, once per task, and only it.
TEST_F(ThreadsTest, ALateViewerSeesTheRunningCloudTasks) {
  auto maker = std::make_shared<RecordingMaker>();
  auto a = connect("acct-x", false, 0, maker);
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info()) << (resumed.error() ? resumed.error()->message : "");
  ASSERT_EQ(maker->runtimes.size(), 1u);
  {
    std::lock_guard lock(maker->runtimes[0]->mu);
    maker->runtimes[0]->current = {{.task_id = "task-1",
                                    .account = "acct-x",
                                    .status = "Uploading sources",
                                    .detail = std::nullopt,
                                    .fence_token = 0,
                                    .kind = dovek_runtime::cloud_tasks::TaskKind::CloudTask}};
  }
  (void)a.client->take();
  auto b = connect("acct-x", false, 0, maker);
  (void)b.client->take();
  auto joined = call(b.app, resume(kSaved));
  ASSERT_TRUE(joined.thread_info()) << (joined.error() ? joined.error()->message : "");
  EXPECT_EQ(joined.thread_info()->thread_id, resumed.thread_info()->thread_id);
  std::vector<v1::CloudTaskChanged> told;
  for (const auto& frame : b.client->take())
    if (frame.notification() && frame.notification()->cloud_task_changed())
      told.push_back(*frame.notification()->cloud_task_changed());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].thread_id, resumed.thread_info()->thread_id);
  EXPECT_EQ(told[0].task_id, "task-1");
  EXPECT_EQ(told[0].kind, v1::CloudTaskKind::CloudTask);
  EXPECT_EQ(told[0].status, "Uploading sources");
  for (const auto& frame : a.client->take())
    EXPECT_FALSE(frame.notification() && frame.notification()->cloud_task_changed());
}

}  // namespace

namespace {

// A clear during a turn is refused and leaves the connection on its thread, the session loaded.
TEST(ClearDuringATurn, IsRefusedAndChangesNothing) {
  dovek_testing::HttpServer model;
  model.on("POST", "/v1/chat/completions", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::streamed({{.data = "data: [DONE]\n\n", .delay = std::chrono::seconds(3)}});
  });
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  const auto session = a.app->installed_session();
  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << dovek_app_server::api::api_testing::Connections::failure(started);

  v1::Request clear;
  clear.id = 6;
  clear.set_thread_clear_request().thread_id = thread;
  EXPECT_EQ(dovek_app_server::api::api_testing::Connections::failure(server.call(a.app, std::move(clear))),
            "4 Clear the session once the running turn ends");
  EXPECT_EQ(a.app->installed_session(), session);
  EXPECT_EQ(server.hub->find_loaded(kSaved, "acct-x"), session);
  EXPECT_EQ(server.hub->snapshot_sessions().size(), 1u);
  EXPECT_TRUE(session->subscribers().contains(a.app->subscriber_id()));

  server.interrupt(a, thread);
}

// A turn that a steered input finished is recorded as that input's completion: the saved
// session's unread marker names the steered input, not the turn's first message.
TEST(SteeredTurn, IsRecordedAsCompletedByTheSteeredInput) {
  dovek_testing::Gate gate;
  dovek_testing::FakeGateway gateway;
  gateway.set_models_body(R"({"object":"list","data":[{"id":"llama3","context_window":200000}]})");
  gateway.push_chat(gate.hold(said("Working.")));
  gateway.push_chat(said("Done."));
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), gateway.base_url()};
  const auto transcript =
      dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());

  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << dovek_app_server::api::api_testing::Connections::failure(started);
  auto steered = server.call(a.app, steer_in(thread));
  ASSERT_TRUE(steered.accepted()) << dovek_app_server::api::api_testing::Connections::failure(steered);
  gate.release();

  bool retained = false;
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        for (auto& f : a.client->take()) {
          const auto* n = f.notification();
          if (n && n->steer_finished()) retained = n->steer_finished()->retained;
          if (n && (n->turn_completed() || n->turn_failed())) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(retained);
  EXPECT_EQ(dovek_session_store::overlay::read_overlay(transcript).value().unread_completed_turn_id,
            std::optional<std::string>(kSteered));
}

// An input steered into a turn that is winding up, after the turn gave back what it never took
// but before it let go of its place, is still given back: it was accepted and then lost, with no
// word to the client that it never ran.
TEST(SteeredTurn, AnInputSteeredAsTheTurnEndsIsGivenBack) {
  dovek_testing::Gate gate;
  dovek_testing::FakeGateway gateway;
  gateway.set_models_body(R"({"object":"list","data":[{"id":"llama3","context_window":200000}]})");
  gateway.push_chat(gate.hold(said("Done.")));
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), gateway.base_url()};
  dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(a.app->installed_session());
  ASSERT_TRUE(live);

  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << dovek_app_server::api::api_testing::Connections::failure(started);
  // The engine holds the conversation while it waits for the model; a holder waiting behind it
  // gets the conversation as soon as the engine is done, ahead of the turn's wind-up.
  ASSERT_TRUE(dovek_testing::wait_until([&] {
    for (const auto& request : gateway.requests())
      if (request.path.find("/chat/completions") != std::string::npos) return true;
    return false;
  }));
  std::optional<dovek_app_server::live::LoopHold::Held> held;
  auto holding = dovek_async::spawn(server.rt.executor(),
                                    dovek_app_server::live::hold_testing::take(live->conversation_hold(), &held));
  gate.release();
  holding.wait();
  ASSERT_TRUE(held);

  auto steered = server.call(a.app, steer_in(thread));
  held->release();
  held.reset();

  std::vector<std::string> seen;
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        for (auto& f : a.client->take()) {
          const auto* n = f.notification();
          if (n && n->steer_finished() && n->steer_finished()->input_id == kSteered)
            seen.push_back(n->steer_finished()->retained ? "retained" : "given back");
          if (n && (n->turn_completed() || n->turn_failed())) {
            seen.push_back("ended");
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(steered.accepted()) << dovek_app_server::api::api_testing::Connections::failure(steered);
  EXPECT_EQ(seen, (std::vector<std::string>{"given back", "ended"}));
}

}  // namespace

namespace {

// During a turn the side conversation is rebuilt from the transcript: when that cannot be read,
// the open answers with the storage failure's text and leaves nothing behind.
TEST(SideDuringATurn, AnUnreadableTranscriptIsRefusedWithItsText) {
  dovek_testing::HttpServer model;
  model.on("POST", "/v1/chat/completions", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::streamed({{.data = "data: [DONE]\n\n", .delay = std::chrono::seconds(3)}});
  });
  // Without a context window the turn would fail before asking for a reply.
  list_llama3(model);
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  const auto transcript =
      dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(server.call(a.app, hi_turn(thread)).turn_start_response());
  // The model has been asked the turn's message: the turn runs its engine and has begun writing.
  auto asked = [&] {
    for (const auto& r : model.requests())
      if (r.body.find("\"hi\"") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(dovek_testing::wait_until(asked));
  std::filesystem::remove(transcript);

  v1::Request side;
  side.id = 6;
  side.set_thread_side_open_request().thread_id = thread;
  EXPECT_EQ(dovek_app_server::api::api_testing::Connections::failure(server.call(a.app, std::move(side))),
            "6 No such file or directory (os error 2)");
  EXPECT_EQ(server.hub->snapshot_sessions().size(), 1u);

  server.interrupt(a, thread);
}

}  // namespace

namespace {

// A side conversation opens once per main session with the main session's settings, beside it in
// the hub while the connection stays on the main thread, and closes (also when none is open).
TEST_F(ThreadsTest, SideConversationOpensOnceAndCloses) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  const std::string main_thread = resumed.thread_info()->thread_id;
  v1::Request effort;
  effort.id = 30;
  effort.set_thread_settings_update_request() = {.thread_id = main_thread,
                                                 .model = std::nullopt,
                                                 .effort = v1::EffortSetting{.effort = v1::Effort{5}},
                                                 .speed = std::nullopt,
                                                 .mode = std::nullopt,
                                                 .permission_mode = std::nullopt};
  auto changed = call(a.app, std::move(effort));
  ASSERT_TRUE(changed.thread_settings()) << (changed.error() ? changed.error()->message : "");
  auto side_request = [](uint32_t method, std::string thread) {
    v1::Request r;
    r.id = 31;
    if (method == v1::Request::kThreadSideOpenRequest) r.set_thread_side_open_request().thread_id = std::move(thread);
    else r.set_thread_side_close_request().thread_id = std::move(thread);
    return r;
  };
  auto failure = [](const v1::Response& r) {
    return r.error() ? std::to_string(static_cast<int>(r.error()->code)) + " " + r.error()->message : "ok";
  };
  EXPECT_EQ(failure(call(a.app, side_request(v1::Request::kThreadSideOpenRequest, "another"))),
            "3 The parent session changed");

  auto opened = call(a.app, side_request(v1::Request::kThreadSideOpenRequest, main_thread));
  ASSERT_TRUE(opened.thread_info()) << failure(opened);
  const std::string side_thread = opened.thread_info()->thread_id;
  EXPECT_NE(side_thread, main_thread);
  EXPECT_EQ(opened.thread_info()->session_id, side_thread);
  EXPECT_EQ(opened.thread_info()->cwd, resumed.thread_info()->cwd);
  ASSERT_TRUE(opened.thread_info()->settings);
  EXPECT_EQ(opened.thread_info()->settings->effort, v1::Effort::High);
  EXPECT_EQ(opened.thread_info()->settings->model, resumed.thread_info()->settings->model);
  auto again = call(a.app, side_request(v1::Request::kThreadSideOpenRequest, main_thread));
  ASSERT_TRUE(again.thread_info()) << failure(again);
  EXPECT_EQ(again.thread_info()->thread_id, side_thread);
  EXPECT_EQ(a.app->installed_session()->thread_id(), main_thread);
  EXPECT_EQ(hub->snapshot_sessions().size(), 2u);
  // Another client viewing the side conversation cannot branch it again.
  auto viewer = connect();
  auto joined = call(viewer.app, resume(side_thread));
  ASSERT_TRUE(joined.thread_info()) << failure(joined);
  EXPECT_EQ(failure(call(viewer.app, side_request(v1::Request::kThreadSideOpenRequest, side_thread))),
            "4 Nested side conversations are unavailable; switch to main first");

  auto closed = call(a.app, side_request(v1::Request::kThreadSideCloseRequest, main_thread));
  ASSERT_TRUE(closed.accepted()) << failure(closed);
  EXPECT_TRUE(closed.accepted()->accepted);
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
  auto none = call(a.app, side_request(v1::Request::kThreadSideCloseRequest, main_thread));
  ASSERT_TRUE(none.accepted()) << failure(none);
  auto reopened = call(a.app, side_request(v1::Request::kThreadSideOpenRequest, main_thread));
  ASSERT_TRUE(reopened.thread_info()) << failure(reopened);
  EXPECT_NE(reopened.thread_info()->thread_id, side_thread);
  // The account is checked before the open side conversation is given back.
  auto credentials = std::const_pointer_cast<dovek_app_server::api::identity::test_support::FakeCredentials>(
      std::static_pointer_cast<const dovek_app_server::api::identity::test_support::FakeCredentials>(
          a.app->credential_provider()));
  credentials->signed_in = credentials->account = "acct-y";
  EXPECT_EQ(failure(call(a.app, side_request(v1::Request::kThreadSideOpenRequest, main_thread))),
            "7 Sign in as the main session's account before opening a side conversation");

  // A saved session of its header alone has nothing to branch from.
  constexpr const char* kHeaderOnly = "0a1b2c3d-0000-4000-8000-000000000002";
  dovek_app_server::server_testing::write_transcript(root(), kHeaderOnly, dir.path(), 1);
  auto b = connect();
  auto bare = call(b.app, resume(kHeaderOnly));
  ASSERT_TRUE(bare.thread_info()) << failure(bare);
  EXPECT_EQ(failure(call(b.app, side_request(v1::Request::kThreadSideOpenRequest, bare.thread_info()->thread_id))),
            "4 Send a message before opening a side conversation");
}

}  // namespace

namespace {

// The open never waits for the main session's conversation: held by something that is no turn
// writing the transcript, there is nothing to branch from now; a closed session has none at all.
// Neither refusal leaves a side conversation behind.
TEST_F(ThreadsTest, SideConversationRefusedWhileTheHistoryIsOutOfReach) {
  auto a = connect();
  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info());
  auto main = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(a.app->installed_session());
  ASSERT_TRUE(main);
  auto open = [&] {
    v1::Request r;
    r.id = 40;
    r.set_thread_side_open_request().thread_id = resumed.thread_info()->thread_id;
    auto reply = call(a.app, std::move(r));
    return reply.error() ? std::to_string(static_cast<int>(reply.error()->code)) + " " + reply.error()->message : "ok";
  };
  {
    auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), main->conversation_hold());
    ASSERT_TRUE(held);
    EXPECT_EQ(open(), "4 history is unavailable while the session is busy");
  }
  EXPECT_EQ(dovek_async::spawn(rt.executor(), main->side()).wait(), nullptr);
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
  dovek_async::spawn(rt.executor(), main->shut_down()).wait();
  EXPECT_EQ(open(), "6 the session closed");
  EXPECT_EQ(dovek_async::spawn(rt.executor(), main->side()).wait(), nullptr);
  EXPECT_EQ(hub->snapshot_sessions().size(), 1u);
}

}  // namespace

namespace {

// Every session the server loads works with its folder's instructions and an environment block:
// a fresh thread, a resumed saved session and a side conversation of it.
TEST_F(ThreadsTest, LoadedSessionsCarryTheirFoldersInstructions) {
  std::ofstream(dir.path() / "AGENTS.md") << "Answer in French.\n";
  auto a = connect();
  auto context_of = [&](const std::shared_ptr<const dovek_app_server::backend::Session>& session) {
    auto live = std::dynamic_pointer_cast<const dovek_app_server::live::LiveSession>(session);
    auto held = dovek_app_server::live::hold_testing::try_now(rt.executor(), live->conversation_hold());
    const auto& chat = live->chat(*held);
    return std::pair(chat.context_blocks.value_or(""), chat.environment_context.value_or(""));
  };
  const std::string cwd_element = "<cwd>" + std::filesystem::canonical(dir.path()).string() + "</cwd>";

  auto started = call(a.app, start_in(dir.path()));
  ASSERT_TRUE(started.thread_info()) << (started.error() ? started.error()->message : "");
  auto fresh = context_of(a.app->installed_session());
  EXPECT_NE(fresh.first.find("Answer in French."), std::string::npos) << fresh.first;
  EXPECT_NE(fresh.second.find(cwd_element), std::string::npos) << fresh.second;

  auto resumed = call(a.app, resume(kSaved));
  ASSERT_TRUE(resumed.thread_info()) << (resumed.error() ? resumed.error()->message : "");
  auto saved = context_of(a.app->installed_session());
  EXPECT_NE(saved.first.find("Answer in French."), std::string::npos) << saved.first;
  EXPECT_NE(saved.second.find(cwd_element), std::string::npos) << saved.second;

  v1::Request side;
  side.id = 4;
  side.set_thread_side_open_request().thread_id = resumed.thread_info()->thread_id;
  auto opened = call(a.app, std::move(side));
  ASSERT_TRUE(opened.thread_info()) << (opened.error() ? opened.error()->message : "");
  auto aside = context_of(dovek_async::spawn(rt.executor(), (*a.app->native_session())->side()).wait());
  EXPECT_NE(aside.first.find("Answer in French."), std::string::npos) << aside.first;
  EXPECT_NE(aside.second.find(cwd_element), std::string::npos) << aside.second;
}

}  // namespace

namespace {

// The two catalog aliases stand for efforts, whatever effort the start asks for; the serving mode
// stays the one asked.
TEST_F(ThreadsTest, StartOnAnAliasTakesItsEffort) {
  struct Row {
    const char* model;
    int32_t effort;  // on the wire: the effort's index plus one
  };
  for (const Row& row : {Row{"chat-model-fast", 1}, Row{"chat-model-smart", 3}, Row{"llama3", 5}}) {
    auto a = connect();
    v1::Request r;
    r.id = 3;
    auto& start = r.set_thread_start_request();
    start.cwd = dir.path().string();
    start.model = row.model;
    start.effort = v1::EffortSetting{.effort = v1::Effort{5}};
    start.speed = v1::Speed{1};
    auto started = call(a.app, std::move(r));
    ASSERT_TRUE(started.thread_info() && started.thread_info()->settings)
        << row.model << ": " << (started.error() ? started.error()->message : "");
    EXPECT_EQ(started.thread_info()->settings->model, row.model);
    EXPECT_EQ(started.thread_info()->settings->effort, v1::Effort{row.effort}) << row.model;
    EXPECT_EQ(started.thread_info()->settings->speed, v1::Speed::Standard) << row.model;
  }
}

}  // namespace

namespace {

// A saved session whose goal is still active takes up the goal again once it is loaded: the next
// goal turn starts without any request of the client.
TEST(ResumeOfASessionWithAGoal, GoesOnWithTheGoal) {
  dovek_testing::HttpServer model;
  // The turn first learns the model's window: unlisted, the turn would end before it could be
  // seen running.
  model.on("GET", "/v1/models", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::text(200, R"({"object":"list","data":[{"id":"llama3","context_window":8192}]})",
                                             "application/json");
  });
  // The answer stays open until the test is over, so the turn runs for as long as it is looked at.
  const auto held = std::make_shared<dovek_testing::HttpFeed>();
  model.on("POST", "/v1/chat/completions", [held](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::fed(held, "text/event-stream");
  });
  // Without a context window the goal turn fails at once, and may end before it is seen running.
  list_llama3(model);
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  const auto transcript =
      dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  std::ofstream(transcript, std::ios::app)
      << R"({"ts":"2026-03-01T10:00:02Z","kind":"goal_set","data":{"goal":{"goal_id":"g1","objective":"ship it",)"
      << R"("status":"active","tokens_used":0,"time_used_seconds":0,"turns":0,"created_at":1,"updated_at":1}}})"
      << "\n";
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  const auto session = a.app->installed_session();
  const auto asked_goal = [&] {
    for (const auto& r : model.requests())
      if (r.path == "/v1/chat/completions" && r.body.find("ship it") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(dovek_testing::wait_until(asked_goal, std::chrono::seconds(20)));
  EXPECT_TRUE(session->turn_running());
  server.interrupt(a, thread);
  held->end();
}

}  // namespace

namespace {

// A started or resumed session runs with the configured effort only as far as its model takes it:
// an effort the model does not list gives way to the model's default.
TEST(EffortAtLoad, FollowsWhatTheModelTakes) {
  dovek_testing::FakeGateway gateway;
  gateway.set_models_body(R"({"object":"list","data":[{"id":"llama3","reasoning_levels":["low","medium"],)"
                          R"("default_reasoning_effort":"medium"}]})");
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), gateway.base_url()};
  dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  const auto toml = dir.path() / "state" / "config.toml";
  std::stringstream was;
  was << std::ifstream(toml).rdbuf();
  std::ofstream(toml, std::ios::trunc) << "reasoning_effort = \"high\"\n" << was.str();
  auto a = server.connect();

  auto started = server.call(a.app, start_in(dir.path()));
  ASSERT_TRUE(started.thread_info() && started.thread_info()->settings)
      << dovek_app_server::api::api_testing::Connections::failure(started);
  EXPECT_EQ(started.thread_info()->settings->effort, v1::Effort::Medium);  // medium

  v1::Request resume;
  resume.id = 4;
  resume.set_thread_resume_request().session_id = kSaved;
  auto resumed = server.call(a.app, std::move(resume));
  ASSERT_TRUE(resumed.thread_info() && resumed.thread_info()->settings)
      << dovek_app_server::api::api_testing::Connections::failure(resumed);
  EXPECT_EQ(resumed.thread_info()->settings->effort, v1::Effort::Medium);
}

}  // namespace

namespace {

v1::TurnInput with_upload(std::string id) {
  return v1::TurnInput{.id = std::move(id),
                       .text = "see the file",
                       .attachments = {v1::AttachmentImportRef{.import_id = "5b6c7d8e-0000-4000-8000-000000000001"}},
                       .selected_visual_id = std::nullopt};
}

// Input that carries uploads finds them held under the account it is sent from before any other
// check: after a sign-in to another account, a turn, a steer and a replacement are refused for
// that, and nothing is cut.
TEST(InputWithUploads, IsRefusedForAChangedSignInFirst) {
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path()};
  dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  const std::string saved_turn = "00000000-0000-4000-8000-000000000001";
  v1::Request start;
  start.id = 5;
  // Also an input id that is not canonical, which is checked later.
  start.set_turn_start_request() = {.thread_id = thread, .input = with_upload("7C0E2F4A-1B3D-4E5F-8A9B-0C1D2E3F4A5B")};
  v1::Request steer;
  steer.id = 6;
  // No turn runs to take it, which is checked later.
  steer.set_turn_steer_request() = {
      .thread_id = thread, .turn_id = std::nullopt, .input = with_upload("7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5c")};
  v1::Request rewind;
  rewind.id = 7;
  rewind.set_thread_rewind_request() = {
      .thread_id = thread, .turn_id = saved_turn, .replacement = with_upload("7c0e2f4a-1b3d-4e5f-8a9b-0c1d2e3f4a5d")};

  a.credentials->signed_in = "acct-y";
  for (auto& request : {start, steer, rewind})
    EXPECT_EQ(dovek_app_server::api::api_testing::Connections::failure(server.call(a.app, request)),
              "7 This host's sign-in changed; reopen the conversation")
        << request.method.number();
  a.credentials->signed_in = "acct-x";
  v1::Request back;
  back.id = 8;
  back.set_thread_rewind_request() = {.thread_id = thread, .turn_id = saved_turn, .replacement = std::nullopt};
  EXPECT_EQ(dovek_app_server::api::api_testing::Connections::failure(server.call(a.app, std::move(back))), "ok");
}

// A session is idle from the moment its last viewer leaves, not from its load: one watched for
// longer than the idle time and left during a turn stays loaded for the idle time after.
TEST(IdleTime, StartsWhenTheLastViewerLeaves) {
  using namespace std::chrono_literals;
  dovek_testing::HttpServer model;
  model.on("POST", "/v1/chat/completions", [](const dovek_testing::HttpRequest&) {
    return dovek_testing::HttpResponse::streamed({{.data = "data: [DONE]\n\n", .delay = 300ms}});
  });
  list_llama3(model);
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path(), model.base_url()};
  constexpr auto kIdle = 3s;
  server.hub = SessionHub::with_idle_timeout(kIdle);
  SessionHub::spawn_reaper(server.hub, server.rt.executor(), 20ms);
  dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  auto a = server.connect();
  const auto thread = server.resume(a, kSaved);
  ASSERT_FALSE(thread.empty());
  const auto session = a.app->installed_session();
  std::this_thread::sleep_for(kIdle + 300ms);

  auto started = server.call(a.app, hi_turn(thread));
  ASSERT_TRUE(started.turn_start_response()) << dovek_app_server::api::api_testing::Connections::failure(started);
  const auto left = std::chrono::steady_clock::now();
  dovek_async::spawn(server.rt.executor(), a.app->detach_session(server.rt.executor())).wait();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return !session->turn_running(); }, 20s));
  // A few reaper ticks after the turn's end, still well inside the idle time since the viewer left.
  std::this_thread::sleep_for(200ms);
  ASSERT_LT(std::chrono::steady_clock::now() - left, kIdle) << "the turn took too long to tell";
  EXPECT_EQ(server.hub->find_loaded(kSaved, "acct-x"), session);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return !server.hub->find_loaded(kSaved, "acct-x"); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - left, kIdle);
}

// The saved turns' ids are what keeps an input from reusing one: a transcript whose ids cannot
// be read is not loaded, with the read's text.
TEST(ResumeOfATranscriptWhoseTurnIdsCannotBeRead, FailsWithTheReadError) {
  dovek_testing::TempDir dir;
  dovek_app_server::api::api_testing::Connections server{dir.path() / "state", dir.path()};
  const auto transcript =
      dovek_app_server::server_testing::write_transcript(dir.path() / "state", kSaved, dir.path(), 3);
  // A blank line: the conversation itself reads past it, the scan of its turn ids does not.
  std::ofstream(transcript, std::ios::app) << "\n";
  auto a = server.connect();
  v1::Request r;
  r.id = 2;
  r.set_thread_resume_request().session_id = kSaved;
  EXPECT_EQ(dovek_app_server::api::api_testing::Connections::failure(server.call(a.app, std::move(r))),
            "6 malformed persisted JSON");
  EXPECT_TRUE(server.hub->snapshot_sessions().empty());
}

}  // namespace

}  // namespace dovek_app_server::api
