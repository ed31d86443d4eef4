#include "dovek-app-server/live/shell_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/subscribe_testing.h"
#include "dovek-app-server/user_shell/run.h"
#include "dovek-core/session/chat_session.h"
#include "session-store/writer.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::live {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;
using dovek_app_server::server_testing::TestClient;

constexpr const char* kFirst = "11111111-0000-4000-8000-000000000001";
constexpr const char* kSecond = "11111111-0000-4000-8000-000000000002";
constexpr const char* kThird = "11111111-0000-4000-8000-000000000003";

class UserShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = AppServer::from_origin({.paths = dovek_config::paths::Paths::from_root("/nonexistent/state").value(),
                                  .config = std::make_shared<const dovek_config::Config>(),
                                  .credentials = std::make_shared<FakeCredentials>(),
                                  .outbound = client.outbound(),
                                  .origin = {.name = dovek_app_server::server::ServerName::from("Test server"),
                                             .hub = dovek_app_server::hub::SessionHub::exclusive(),
                                             .memory = nullptr,
                                             .remote = false,
                                             .host_kind = 0,
                                             .runtime = &rt},
                                  .installation = {.installation_id = "install-1", .created_at = {}},
                                  .blocking = rt.blocking_executor()});
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(std::move(init)).error());
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    chat.writer = dovek_session_store::writer::SessionWriter::create_for_model_target(
                      dovek_config::paths::Paths::from_root(state.path()).value(), chat.provider_name, chat.model,
                      std::filesystem::temp_directory_path())
                      .value();
    transcript = chat.writer->path();
    live = std::make_shared<const LiveSession>(
        std::move(chat),
        Identity{
            .thread_id = "t1", .session_id = "s1", .account_id = "acct", .cwd = std::filesystem::temp_directory_path()},
        /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
        dovek_app_server::backend::SessionLoop::next_of(&rt));
    ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *live, app->subscriber_id(),
                                                                    client.outbound(), app->watcher()));
    app->install_session(live);
    (void)client.take();
  }
  void TearDown() override { dovek_async::spawn(rt.executor(), live->shut_down()).wait(); }

  v1::Response handle(v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  v1::Response run(std::string id, std::string command, std::string thread = "t1") {
    v1::Request r;
    r.id = 5;
    r.set_shell_run_request() =
        v1::ShellRunRequest{.thread_id = std::move(thread), .id = std::move(id), .command = std::move(command)};
    return handle(std::move(r));
  }
  v1::Response stop() {
    v1::Request r;
    r.id = 6;
    r.set_shell_stop_request().thread_id = "t1";
    return handle(std::move(r));
  }
  v1::Response list() {
    v1::Request r;
    r.id = 7;
    r.set_shell_list_request().thread_id = "t1";
    return handle(std::move(r));
  }
  // Takes notifications in order until one satisfies `until`; that one is returned.
  v1::Notification wait_for(const std::function<bool(const v1::Notification&)>& until) {
    std::optional<v1::Notification> found;
    const bool came = dovek_testing::wait_until(
        [&] {
          for (auto& f : client.take()) {
            if (const auto* n = f.notification()) unread.push_back(*n);
          }
          while (!unread.empty() && !found) {
            v1::Notification n = std::move(unread.front());
            unread.pop_front();
            if (until(n)) found = std::move(n);
          }
          return found.has_value();
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(came) << "the notification never came";
    return found.value_or(v1::Notification{});
  }
  static std::function<bool(const v1::Notification&)> finished(std::string turn) {
    return [turn](const v1::Notification& n) {
      const auto* e = n.turn_event_notification();
      return e && e->turn_id == turn && e->event && e->event->user_shell_finished();
    };
  }
  static std::function<bool(const v1::Notification&)> completed(std::string turn) {
    return [turn](const v1::Notification& n) { return n.turn_completed() && n.turn_completed()->turn_id == turn; };
  }

  dovek_testing::TempDir state;
  std::filesystem::path transcript;
  dovek_async::Runtime rt{2, 2};
  TestClient client{rt.executor()};
  std::shared_ptr<AppServer> app;
  std::shared_ptr<const LiveSession> live;
  std::deque<v1::Notification> unread;
};

// A command runs as a turn; a stop ends it, and the next command runs normally.
TEST_F(UserShellTest, CommandThenStopThenANewCommandRuns) {
  auto started = run(kFirst, "echo started; sleep 60");
  ASSERT_TRUE(started.turn_start_response()) << started.error()->message;
  auto begun = wait_for([](const v1::Notification& n) { return n.turn_started() != nullptr; });
  ASSERT_TRUE(begun.turn_started()->user_shell_command());
  EXPECT_EQ(begun.turn_started()->user_shell_command()->command, "echo started; sleep 60");
  // Running once the session lists it.
  v1::Response listed;
  EXPECT_TRUE(dovek_testing::wait_until(
      [&] {
        listed = list();
        return !listed.shell_processes() || !listed.shell_processes()->processes.empty();
      },
      std::chrono::seconds(60)));
  ASSERT_TRUE(listed.shell_processes());
  ASSERT_EQ(listed.shell_processes()->processes.size(), 1u);
  EXPECT_EQ(listed.shell_processes()->processes[0].command, "echo started; sleep 60");
  auto refused = run(kSecond, "echo queued?");
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused.error()->message, "a turn is already running");

  auto stopped = stop();
  ASSERT_TRUE(stopped.shell_stopped());
  EXPECT_EQ(stopped.shell_stopped()->count, 1u);
  auto first = wait_for(finished(kFirst));
  const auto& cut = *first.turn_event_notification()->event->user_shell_finished()->execution;
  EXPECT_NE(cut.status, v1::UserShellStatus::Completed);
  wait_for(completed(kFirst));

  // Leading spaces are the user's and are kept; the stop does not reach this one.
  auto again = run(kSecond, "  echo hi");
  ASSERT_TRUE(again.turn_start_response()) << again.error()->message;
  auto second = wait_for(finished(kSecond));
  const auto& ran = *second.turn_event_notification()->event->user_shell_finished()->execution;
  EXPECT_EQ(ran.command, "  echo hi");
  EXPECT_EQ(ran.status, v1::UserShellStatus::Completed);
  EXPECT_EQ(ran.exit_code, 0);
  EXPECT_NE(ran.output.find("hi"), std::string::npos);
  EXPECT_FALSE(ran.truncated);
  wait_for(completed(kSecond));

  // Each command left its placeholder, then its outcome, in the transcript.
  std::vector<std::string> records;
  std::ifstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"kind\":\"user_shell\"") != std::string::npos) records.push_back(line);
  }
  ASSERT_EQ(records.size(), 4u);
  EXPECT_NE(records[0].find("Command interrupted before completion was recorded."), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"incomplete\""), std::string::npos) << records[0];
  EXPECT_NE(records[3].find("\"completed\""), std::string::npos) << records[3];
  // Each command's records belong to its own turn.
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_NE(records[i].find(std::string("\"turn_id\":\"") + (i < 2 ? kFirst : kSecond) + "\""), std::string::npos)
        << records[i];

  auto twice = stop();
  ASSERT_TRUE(twice.shell_stopped());
  EXPECT_EQ(twice.shell_stopped()->count, 0u);
  auto none = list();
  ASSERT_TRUE(none.shell_processes());
  EXPECT_TRUE(none.shell_processes()->processes.empty());
}

// A command still running when the session shuts down is stopped with it.
TEST_F(UserShellTest, ShutDownStopsTheRunningCommand) {
  ASSERT_TRUE(run(kThird, "sleep 60").turn_start_response());
  ASSERT_TRUE(dovek_testing::wait_until(
      [&] {
        auto listed = list();
        return listed.shell_processes() && !listed.shell_processes()->processes.empty();
      },
      std::chrono::seconds(60)));
  dovek_async::spawn(rt.executor(), live->shut_down()).wait();
  auto after = list();
  ASSERT_TRUE(after.shell_processes());
  EXPECT_TRUE(after.shell_processes()->processes.empty());
}

// A command whose start cannot be recorded is not run at all.
TEST_F(UserShellTest, UnsavableCommandDoesNotRun) {
  dovek_testing::TempDir broken;
  std::ofstream(broken.path() / "sessions") << "not a folder";
  auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
  chat.writer =
      dovek_session_store::writer::SessionWriter::create_for_model_target(
          dovek_config::paths::Paths::from_root(broken.path()).value(), chat.provider_name, chat.model, broken.path())
          .value();
  auto unsaved = std::make_shared<const LiveSession>(
      std::move(chat), Identity{.thread_id = "t1", .session_id = "s2", .account_id = "acct", .cwd = broken.path()},
      /*side=*/false, /*unattended=*/false, /*used_ids=*/std::set<std::string>{},
      dovek_app_server::backend::SessionLoop::next_of(&rt));
  ASSERT_TRUE(dovek_app_server::server_testing::subscribe_on_loop(rt.executor(), *unsaved, app->subscriber_id(),
                                                                  client.outbound(), app->watcher()));
  app->install_session(unsaved);
  const auto marker = broken.path() / "ran";
  ASSERT_TRUE(run(kThird, "touch " + marker.string()).turn_start_response());
  auto done = wait_for(finished(kThird));
  const auto& execution = *done.turn_event_notification()->event->user_shell_finished()->execution;
  EXPECT_EQ(execution.output, "Could not save this command; nothing was executed.");
  EXPECT_EQ(execution.status, v1::UserShellStatus::Failed);
  wait_for(completed(kThird));
  EXPECT_FALSE(std::filesystem::exists(marker));
  dovek_async::spawn(rt.executor(), unsaved->shut_down()).wait();
}

TEST_F(UserShellTest, Refusals) {
  struct Row {
    const char* name;
    std::string id, command, thread;
    v1::ErrorCode code;
    const char* text;
  };
  using enum v1::ErrorCode;
  const Row rows[] = {
      {"another thread", kThird, "echo", "t2", InvalidParams, "unknown thread_id"},
      {"spaces and a tab", kThird, "  \t ", "t1", InvalidParams, "Type a command to run"},
      {"upper-case id", "11111111-0000-4000-8000-00000000000A", "echo", "t1", InvalidParams,
       "input id must be a canonical UUID"},
  };
  for (const Row& row : rows) {
    auto reply = run(row.id, row.command, row.thread);
    ASSERT_TRUE(reply.error()) << row.name;
    EXPECT_EQ(reply.error()->code, row.code) << row.name;
    EXPECT_EQ(reply.error()->message, row.text) << row.name;
  }
  // None of them used the id.
  ASSERT_TRUE(run(kThird, "true").turn_start_response());
  wait_for(completed(kThird));
  auto reused = run(kThird, "true");
  ASSERT_TRUE(reused.error());
  EXPECT_EQ(reused.error()->code, Conflict);
  EXPECT_EQ(reused.error()->message, "input id has already been used in this session");
}

TEST(UserShellWire, OutputCutInTheMiddleOnlyPastTheLimit) {
  using dovek_session_store::format::UserShellExecution;
  using dovek_session_store::format::UserShellStatus;
  auto whole = dovek_app_server::user_shell::to_wire(UserShellExecution{
      .command = "c", .output = std::string(16384, 'x'), .status = UserShellStatus::Completed, .exit_code = 0});
  EXPECT_EQ(whole.output.size(), 16384u);
  EXPECT_FALSE(whole.truncated);
  EXPECT_EQ(whole.status, v1::UserShellStatus::Completed);
  auto cut = dovek_app_server::user_shell::to_wire(UserShellExecution{
      .command = "c", .output = std::string(16385, 'x'), .status = UserShellStatus::Incomplete, .exit_code = {}});
  EXPECT_TRUE(cut.truncated);
  EXPECT_NE(cut.output.find("\n... truncated ...\n"), std::string::npos);
  EXPECT_EQ(cut.status, v1::UserShellStatus::Failed);  // a command the server never saw end counts as failed
  EXPECT_FALSE(cut.exit_code);
}

}  // namespace

}  // namespace dovek_app_server::live
