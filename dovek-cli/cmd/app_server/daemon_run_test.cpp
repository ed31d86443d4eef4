// The daemon's run in this process, with its hub within reach: what a stop, an upgrade stop and a
// retirement of its hub do to the run, its sessions and the next start on the same state root.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "daemon-link/lock.h"
#include "dovek-app-server/backend/session.h"
#include "dovek-app-server/canvas_recovery.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/hub/stop.h"
#include "dovek-app-server/recovery.h"
#include "dovek-app-server/session_testing.h"
#include "dovek-app-server/subscribers.h"
#include "dovek-cli/cmd/app_server/serve.h"
#include "fs/unix_socket.h"
#include "log/log.h"
#include "process/child.h"
#include "testing/block_on.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace velmora::cmd::app_server {
namespace {

namespace hub = dovek_app_server::hub;
using dovek_app_server::canvas_recovery::OpenCanvas;
using dovek_app_server::server::Server;
using namespace std::chrono_literals;

// A loaded session of the program's own engine with one canvas preview, a child process.
class PreviewSession final : public dovek_app_server::backend::Session {
 public:
  explicit PreviewSession(std::shared_ptr<hub::SessionHub> owner) : owner_(std::move(owner)) {}
  dovek_app_server::backend::Kind kind() const override { return dovek_app_server::backend::Kind::Live; }
  const std::string& thread_id() const override { return thread_; }
  const std::string& session_id() const override { return saved_; }
  const std::string& account_id() const override { return account_; }
  bool is_side() const override { return false; }
  const dovek_app_server::subscribers::Subscribers& subscribers() const override { return subscribers_; }
  void unsubscribe(uint64_t client) const override { subscribers_.remove(client); }
  bool is_working() const override { return false; }
  dovek_async::Async<std::optional<Instant>> idle_since() const override { co_return std::nullopt; }
  bool turn_running() const override { return false; }
  dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> keeps_loaded() const override {
    co_return std::nullopt;
  }
  dovek_async::Async<void> shut_down() const override {
    ++shut_downs;
    shut_down_after_retiring = !preview_running();
    co_return;
  }
  bool goal_is_active() const override { return false; }
  void resume_work() const override {}
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<OpenCanvas>, dovek_app_server::error::Error>>
  canvases_to_hand_over() const override {
    co_return std::vector<OpenCanvas>{{"c1", "/work/c1"}};
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, std::string>> retire_previews() const override {
    // Still listed while its previews go.
    listed_while_retiring = owner_->snapshot_sessions().size() == 1;
    preview->kill();
    preview->wait();
    co_return std::expected<void, std::string>{};
  }
  dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> work_besides_previews() const override {
    co_return std::nullopt;
  }
  bool preview_running() const { return ::kill(preview->pid(), 0) == 0; }

  std::unique_ptr<dovek_process::Child> preview;
  mutable std::atomic<int> shut_downs{0};
  mutable std::atomic<bool> shut_down_after_retiring{false};
  mutable std::atomic<bool> listed_while_retiring{false};

 private:
  std::shared_ptr<hub::SessionHub> owner_;
  std::string thread_ = "thread-1", saved_ = "saved-1", account_ = "acct";
  dovek_app_server::subscribers::Subscribers subscribers_;
};

// One run of the daemon on a thread of its own; the server it serves once it accepts clients.
class DaemonRun {
 public:
  // `on_serving` runs the moment the daemon begins to take clients.
  DaemonRun(dovek_async::Runtime& rt, const dovek_config::paths::Paths& paths,
            std::function<void()> on_serving = nullptr) {
    DaemonInputs in{.paths = paths, .config = {}, .credentials = nullptr, .name = "box"};
    in.serving = [this, on_serving = std::move(on_serving)](const std::shared_ptr<Server>& s) {
      if (on_serving) on_serving();
      serving_.set_value(s);
    };
    shutdown_ = in.shutdown;
    thread_ = std::thread([this, &rt, in = std::move(in)]() mutable { result_ = run_daemon(rt, std::move(in)); });
    auto ready = serving_.get_future();
    if (ready.wait_for(30s) == std::future_status::ready) server_ = ready.get();
  }
  ~DaemonRun() {
    shutdown_.set();
    if (thread_.joinable()) thread_.join();
  }
  const std::shared_ptr<Server>& server() const { return server_; }
  std::shared_ptr<hub::SessionHub> hub() const { return server_->origin().hub; }
  // Waits for the run to end and returns its outcome.
  [[nodiscard]] std::expected<void, velmora_program::CliError> ended() {
    thread_.join();
    return result_;
  }

 private:
  std::promise<std::shared_ptr<Server>> serving_;
  std::shared_ptr<Server> server_;
  dovek_app_server::daemon::ShutdownFlag shutdown_;
  std::expected<void, velmora_program::CliError> result_;
  std::thread thread_;
};

class DaemonRunTest : public dovek_testing::TempHomeTest {
 protected:
  dovek_config::paths::Paths paths() const { return *dovek_config::paths::Paths::from_root(state_root()); }
  template <class T>
  T run(dovek_async::Async<T> op) {
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  dovek_async::Runtime rt{2, 2};
};

// The daemon's hub is shared, stoppable and the daemon's own; a plain stop of it ends the run,
// shuts its sessions down and releases the lock.
TEST_F(DaemonRunTest, PlainStopEndsTheRunAndReleasesTheLock) {
  auto session = std::make_shared<dovek_app_server::server_testing::FakeSession>("thread-1", "saved-1", "acct");
  {
    DaemonRun daemon(rt, paths());
    ASSERT_TRUE(daemon.server());
    ASSERT_TRUE(daemon.hub()->stoppable());
    EXPECT_FALSE(daemon.hub()->is_exclusive());
    EXPECT_TRUE(daemon.hub()->handoff());
    EXPECT_FALSE(dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state_root())));
    daemon.hub()->install(session);
    auto answer =
        run(hub::stop_server(hub::stop_view(daemon.hub(), daemon.server()->blocking()), /*remote=*/false, paths(), {}));
    ASSERT_TRUE(answer) << answer.error().message;
    auto ended = daemon.ended();
    EXPECT_TRUE(ended) << ended.error().message;
    EXPECT_TRUE(daemon.hub()->snapshot_sessions().empty());
  }
  EXPECT_EQ(session->shut_downs, 1);
  EXPECT_TRUE(dovek_daemon_link::acquire_lock(dovek_daemon_link::DaemonPaths::create(state_root())));
}

// The sessions that did not carry over an update, as logged.
int unrecovered(const dovek_log::Capture& log) {
  int n = 0;
  for (const auto& e : log.events()) n += e.message == "a session did not carry over the update";
  return n;
}

// An upgrade stop while a turn runs: the run ends once the update's recovery file names the
// saved session, and the next start takes the file once.
TEST_F(DaemonRunTest, UpgradeStopMidTurnWritesRecoveryAndTheNextStartTakesIt) {
  const auto recovery_file = state_root() / "app-server" / "recovery.json";
  auto session = std::make_shared<dovek_app_server::server_testing::FakeSession>("thread-1", "saved-1", "acct");
  session->working = true;
  session->running = true;
  {
    DaemonRun daemon(rt, paths());
    ASSERT_TRUE(daemon.server());
    daemon.hub()->install(session);
    dovek_protocol::v1::ServerShutdownRequest upgrade;
    upgrade.upgrade = true;
    auto answer = run(hub::stop_server(hub::stop_view(daemon.hub(), daemon.server()->blocking()), /*remote=*/false,
                                       paths(), upgrade));
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->working.size(), 1u);
    // The run goes on while the turn does; the turn's model stream ends, its work is still listed.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(std::filesystem::exists(recovery_file));
    session->running = false;
    auto ended = daemon.ended();
    EXPECT_TRUE(ended) << ended.error().message;
  }
  EXPECT_EQ(session->shut_downs, 1);
  EXPECT_EQ(dovek_testing::read_file(recovery_file),
            R"({"sessions":[{"sessionId":"saved-1","interrupted":true,"goal":false,"stoppedProcesses":[]}]})");

  dovek_log::Capture log;
  DaemonRun next(rt, paths());
  ASSERT_TRUE(next.server());
  // The reopening goes on beside the clients.
  ASSERT_TRUE(dovek_testing::wait_until([&] { return unrecovered(log) > 0; }, 30s));
  EXPECT_FALSE(std::filesystem::exists(recovery_file));
  for (const auto& e : log.events()) {
    if (e.message != "a session did not carry over the update") continue;
    bool named = false;
    for (const auto& f : e.fields) named |= f.first == "session_id" && f.second == "saved-1";
    EXPECT_TRUE(named);
  }
  // Nobody is signed in and nothing was saved: the one reopening is refused and logged.
  EXPECT_EQ(unrecovered(log), 1);
}

// A daemon takes clients while it reopens what an update's stop left: a chat that comes meanwhile
// is answered, and the reopening still tries every session.
TEST_F(DaemonRunTest, ClientsAreServedWhileTheUpdatesSessionsAreReopened) {
  constexpr int kSessions = 300;
  std::string record = R"({"sessions":[)";
  for (int i = 0; i < kSessions; ++i)
    record += std::string(i ? "," : "") + R"({"sessionId":"gone-)" + std::to_string(i) +
              R"(","interrupted":true,"goal":false,"stoppedProcesses":[]})";
  record += "]}";
  std::filesystem::create_directories(state_root() / "app-server");
  std::ofstream(state_root() / "app-server" / "recovery.json") << record;

  dovek_log::Capture log;
  std::optional<int> tried_when_serving;
  DaemonRun daemon(rt, paths(), [&] { tried_when_serving = unrecovered(log); });
  ASSERT_TRUE(daemon.server());
  ASSERT_TRUE(tried_when_serving);
  EXPECT_LT(*tried_when_serving, kSessions);
  EXPECT_TRUE(dovek_testing::wait_until([&] { return unrecovered(log) == kSessions; }, 60s)) << unrecovered(log);
}

// A retirement stops the previews with every session still loaded; the sessions go only with the
// daemon's end, and the next server finds the handed-over canvas.
TEST_F(DaemonRunTest, RetireLeavesSessionsLoadedAndPreviewsGone) {
  std::shared_ptr<PreviewSession> session;
  {
    DaemonRun daemon(rt, paths());
    ASSERT_TRUE(daemon.server());
    session = std::make_shared<PreviewSession>(daemon.hub());
    dovek_process::Spec spec;
    spec.program = "/bin/sleep";
    spec.args = {"600"};
    spec.out = dovek_process::Stream::Null;
    spec.err = dovek_process::Stream::Null;
    auto child = dovek_process::spawn(spec);
    ASSERT_TRUE(child);
    session->preview = std::move(*child);
    daemon.hub()->install(session);
    auto answer =
        run(hub::retire_server(hub::stop_view(daemon.hub(), daemon.server()->blocking()), /*remote=*/false, paths()));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->retiring);
    EXPECT_TRUE(session->listed_while_retiring);
    EXPECT_FALSE(session->preview_running());
    auto ended = daemon.ended();
    EXPECT_TRUE(ended) << ended.error().message;
  }
  EXPECT_EQ(session->shut_downs, 1);
  EXPECT_TRUE(session->shut_down_after_retiring);
  dovek_app_server::canvas_recovery::Handoff next{rt.blocking_executor()};
  EXPECT_EQ(run(next.pending(paths(), "saved-1", "acct", "c1")), true);
}

}  // namespace
}  // namespace velmora::cmd::app_server
