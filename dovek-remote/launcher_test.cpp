// A relay stream's local end on a real app-server: frames go in without a length prefix and
// come out without one, session starts and resumes are audited, and daemon updates are
// answered here.

#include "dovek-remote/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "async/runtime.h"
#include "dovek-app-server/server.h"
#include "dovek-auth/error.h"
#include "formats/protobuf.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_remote::launcher {
namespace {

namespace pv1 = dovek_protocol::v1;
namespace pb = dovek_formats::protobuf;
using dovek_runtime::credentials::AccessCredential;
using namespace std::chrono_literals;

class FixedCredentials final : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit FixedCredentials(bool works) : works_(works) {}
  dovek_async::Async<std::expected<AccessCredential, dovek_runtime::Error>> credential(
      std::optional<std::string>) const override {
    if (!works_) co_return std::unexpected(dovek_runtime::Error::auth(dovek_auth::error::AuthError::not_logged_in()));
    co_return AccessCredential{.token = "tok", .account = "issuer\nsub", .expires_at = std::nullopt};
  }
  dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>{};
  }
  std::optional<std::string> signed_in_account() const override { return "issuer\nsub"; }

 private:
  bool works_;
};

class Updates final : public maintenance::DaemonMaintenance {
 public:
  dovek_async::Async<std::expected<pv1::DaemonUpdateResponse, pv1::Error>> update(bool start) override {
    pv1::DaemonUpdateResponse r;
    r.running_version = start ? "started" : "idle";
    r.operation.emplace().id = "op-1";
    co_return r;
  }
};

std::string request_frame(uint64_t id, const std::function<void(pv1::Request&)>& fill) {
  pv1::ClientFrame f;
  f.set_request().id = id;
  fill(*f.request());
  return pb::encode(f);
}

class LauncherTest : public dovek_testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto made = dovek_app_server::server::Server::create(
        *dovek_config::paths::Paths::from_root(state_root()), dovek_config::Config{}, nullptr,
        dovek_app_server::server::Origin{.name = dovek_app_server::server::ServerName::from("box"),
                                         .hub = nullptr,
                                         .memory = nullptr,
                                         .remote = false},
        rt.blocking_executor());
    ASSERT_TRUE(made) << made.error().to_string();
    server = *made;
  }
  std::shared_ptr<AppServerLauncher> launcher(bool signed_in, bool updates) {
    return std::make_shared<AppServerLauncher>(
        rt.executor(), audit, server,
        std::make_shared<const credentials::HostCredentials>(std::make_shared<FixedCredentials>(signed_in)),
        updates ? std::make_shared<Updates>() : nullptr);
  }
  // Puts `frame` on the stream and takes the next event.
  std::optional<streams::StreamEvent> exchange(const std::string& frame) {
    auto body = [](streams::Input in, streams::Events events, std::string frame,
                   bool send) -> dovek_async::Async<std::optional<streams::StreamEvent>> {
      if (send) {
        auto op = in->send(std::move(frame));
        co_await std::move(op);
      }
      auto waiting = dovek_async::first_ready({events->readiness()}, std::chrono::steady_clock::now() + 5s);
      if (co_await std::move(waiting) != 0) co_return std::nullopt;
      auto receiving = events->receive();
      co_return co_await std::move(receiving);
    };
    return dovek_async::spawn(rt.executor(), body(input, events, frame, !frame.empty())).wait();
  }
  // The response in a frame event of stream s1.
  pv1::Response response_of(const std::optional<streams::StreamEvent>& event) {
    if (!event) return {};
    auto* f = std::get_if<streams::StreamEvent::Frame>(&event->value);
    if (!f || f->stream_id != "s1") return {};
    auto decoded = pb::decode<pv1::ServerFrame>(f->frame);
    if (!decoded || !decoded->response()) return {};
    return *decoded->response();
  }

  dovek_async::Runtime rt{2, 1};
  std::shared_ptr<dovek_app_server::server::Server> server;
  std::filesystem::path audit = state_root() / "app-server" / "remote-audit.jsonl";
  streams::Input input = std::make_shared<dovek_async::Queue<std::string>>(streams::STREAM_INPUT_CAPACITY);
  streams::Events events = std::make_shared<dovek_async::Queue<streams::StreamEvent>>(256);
};

TEST_F(LauncherTest, AnswersDaemonUpdatesItselfAndAuditsSessionStarts) {
  ASSERT_TRUE(launcher(true, true)->launch("s1", input, events));
  auto update =
      response_of(exchange(request_frame(7, [](pv1::Request& r) { r.set_daemon_update_request().start = true; })));
  EXPECT_EQ(update.id, 7u);
  ASSERT_TRUE(update.daemon_update_response());
  EXPECT_EQ(update.daemon_update_response()->running_version, "started");
  EXPECT_EQ(update.daemon_update_response()->operation->id, "op-1");

  // A resume without a folder, then a start in one: both audited, both answered by the
  // app-server itself (its frames come without their length prefix).
  auto resumed = response_of(
      exchange(request_frame(8, [](pv1::Request& r) { r.set_thread_resume_request().session_id = "abc"; })));
  EXPECT_EQ(resumed.id, 8u);
  auto started =
      response_of(exchange(request_frame(9, [](pv1::Request& r) { r.set_thread_start_request().cwd = "/nowhere"; })));
  EXPECT_EQ(started.id, 9u);
  const std::string lines = dovek_testing::read_file(audit);
  auto first = lines.substr(0, lines.find('\n'));
  auto second = lines.substr(first.size() + 1);
  EXPECT_TRUE(first.starts_with("{\"at\":")) << first;
  EXPECT_TRUE(
      first.ends_with(",\"cwd\":null,\"event\":\"session_resume\",\"session_id\":\"abc\",\"stream_id\":\"s1\"}"))
      << first;
  EXPECT_TRUE(second.ends_with(",\"cwd\":\"/nowhere\",\"event\":\"session_start\",\"stream_id\":\"s1\"}\n")) << second;

  // The end of the stream ends the connection, which is reported once.
  input->finish();
  auto end = exchange("");
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<streams::StreamEvent::End>(end->value));
}

// A FIFO in the audit log's place, nobody at its other end: the request is still answered, and
// the stream's loop is not held waiting for a reader.
TEST_F(LauncherTest, AFifoAtTheAuditLogHoldsNoStream) {
  std::filesystem::create_directories(audit.parent_path());
  ASSERT_EQ(::mkfifo(audit.c_str(), 0600), 0);
  ASSERT_TRUE(launcher(true, true)->launch("s1", input, events));
  auto started =
      response_of(exchange(request_frame(9, [](pv1::Request& r) { r.set_thread_start_request().cwd = "/nowhere"; })));
  if (started.id != 9u) {
    // Release a waiting open so that the runtime can end.
    int reader = ::open(audit.c_str(), O_RDONLY | O_NONBLOCK);
    (void)exchange("");
    ::close(reader);
    FAIL() << "no answer while the audit log is a FIFO";
  }
  input->finish();
  (void)exchange("");
}

TEST_F(LauncherTest, RefusesDaemonUpdatesWithoutASignInOrAnUpdater) {
  struct Case {
    bool signed_in;
    bool updates;
    std::string_view message;
  };
  for (const Case& c : {Case{false, true, kSignInChanged}, Case{true, false, kNoUpdates}}) {
    input = std::make_shared<dovek_async::Queue<std::string>>(streams::STREAM_INPUT_CAPACITY);
    ASSERT_TRUE(launcher(c.signed_in, c.updates)->launch("s1", input, events));
    auto answer = response_of(exchange(request_frame(3, [](pv1::Request& r) { r.set_daemon_update_request(); })));
    EXPECT_EQ(answer.id, 3u);
    ASSERT_TRUE(answer.error());
    EXPECT_EQ(answer.error()->code, pv1::ErrorCode::Forbidden);
    EXPECT_EQ(answer.error()->message, c.message);
    input->finish();
    (void)exchange("");
  }
}

// A daemon update that does not come back until it is cancelled.
class HangingUpdates final : public maintenance::DaemonMaintenance {
 public:
  dovek_async::Async<std::expected<pv1::DaemonUpdateResponse, pv1::Error>> update(bool) override {
    struct Ended {
      std::atomic<bool>& flag;
      ~Ended() { flag = true; }
    } ended{ended_};
    started_ = true;
    auto op = dovek_async::sleep_for(std::chrono::hours(1));
    co_await std::move(op);
    co_return pv1::DaemonUpdateResponse{};
  }
  std::atomic<bool> started_ = false;
  std::atomic<bool> ended_ = false;
};

// The serve loop's table and events queue are gone while a stream waits on a daemon update:
// ending the launcher's streams cancels the wait, ends the connection and waits for all of it,
// so that nothing of the stream still holds the app-server afterwards.
TEST_F(LauncherTest, EndingTheStreamsCancelsAndAwaitsWhatTheyStillRun) {
  auto updates = std::make_shared<HangingUpdates>();
  auto ends = std::make_shared<AppServerLauncher>(
      rt.executor(), audit, server,
      std::make_shared<const credentials::HostCredentials>(std::make_shared<FixedCredentials>(true)), updates);
  ASSERT_TRUE(ends->launch("s1", input, events));
  auto send = [](streams::Input in, std::string frame) -> dovek_async::Async<void> {
    auto op = in->send(std::move(frame));
    co_await std::move(op);
  };
  dovek_async::spawn(rt.executor(),
                     send(input, request_frame(4, [](pv1::Request& r) { r.set_daemon_update_request().start = true; })))
      .wait();
  ASSERT_TRUE(dovek_testing::wait_until([&] { return updates->started_.load(); }));

  // What the serve loop leaves behind when it ends.
  input->finish();
  events->close();
  input.reset();
  auto join = [](std::shared_ptr<AppServerLauncher> l) -> dovek_async::Async<size_t> {
    auto op = dovek_async::first_of(l->join_streams(), dovek_async::sleep_for(std::chrono::seconds(10)));
    co_return co_await std::move(op);
  };
  EXPECT_EQ(dovek_async::spawn(rt.executor(), join(ends)).wait(), 0u) << "the streams did not end";
  EXPECT_TRUE(updates->ended_);
  EXPECT_EQ(server.use_count(), 2) << "a stream still holds the app-server";  // the test's and the launcher's

  // The launcher serves a new stream afterwards.
  input = std::make_shared<dovek_async::Queue<std::string>>(streams::STREAM_INPUT_CAPACITY);
  events = std::make_shared<dovek_async::Queue<streams::StreamEvent>>(256);
  ASSERT_TRUE(ends->launch("s1", input, events));
  auto started =
      response_of(exchange(request_frame(9, [](pv1::Request& r) { r.set_thread_start_request().cwd = "/nowhere"; })));
  EXPECT_EQ(started.id, 9u);
  input->finish();
  (void)exchange("");
}

TEST(AuditLineTest, OnlySessionStartsAndResumesAreAudited) {
  pv1::ClientFrame other;
  other.set_request().set_initialize_request();
  EXPECT_FALSE(audit_line("s", pb::encode(other), 1));
  EXPECT_FALSE(audit_line("s", "\xff\xff", 1));
  pv1::ClientFrame start;
  start.set_request().set_thread_start_request();
  EXPECT_EQ(audit_line("s", pb::encode(start), 1700000000),
            R"({"at":1700000000,"cwd":null,"event":"session_start","stream_id":"s"})");
}

}  // namespace
}  // namespace dovek_remote::launcher
