#include "dovek-app-server/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "async/runtime.h"
#include "async/task.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/threads_testing.h"
#include "dovek-protocol/v1/codec.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::hub::SessionHub;
using dovek_app_server::transport::TransportError;

constexpr const char* kSaved = "0a1b2c3d-0000-4000-8000-000000000005";

std::string body(const v1::Request& request) {
  v1::ClientFrame frame;
  frame.set_request() = request;
  return v1::encode_frame(frame).value().substr(4);
}

dovek_app_server::connection::Client local_client(
    const std::filesystem::path& root, std::shared_ptr<SessionHub> hub,
    std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> credentials,
    dovek_async::Runtime& rt) {
  return {.paths = dovek_config::paths::Paths::from_root(root).value(),
          .config = std::make_shared<const dovek_config::Config>(dovek_app_server::server_testing::local_config()),
          .origin = {.name = dovek_app_server::server::ServerName::from("t"),
                     .hub = std::move(hub),
                     .memory = nullptr,
                     .remote = false,
                     .host_kind = 0},
          .credentials = std::move(credentials),
          .installation = {.installation_id = "i", .created_at = {}},
          .blocking = rt.blocking_executor()};
}

// The hub's lifecycle lock, held until the returned value is reset.
std::shared_ptr<std::optional<SessionHub::LifecycleHold>> hold_lifecycle(const std::shared_ptr<SessionHub>& hub,
                                                                         dovek_async::Runtime& rt) {
  auto held = std::make_shared<std::optional<SessionHub::LifecycleHold>>();
  dovek_async::spawn(rt.executor(),
                     [](std::shared_ptr<SessionHub> hub, auto held) -> dovek_async::Async<void> {
                       auto op = hub->lock_lifecycle();
                       held->emplace(co_await std::move(op));
                     }(hub, held))
      .wait();
  return held;
}

// A local state root holding the saved session `kSaved`, a runtime, a hub, the signed-in account
// "acct" and the two ends of a connection: where every test here starts.
struct Served {
  dovek_testing::TempDir dir;
  std::filesystem::path root = saved_state(dir);
  dovek_async::Runtime rt{2, 2};
  std::shared_ptr<SessionHub> hub = SessionHub::with_idle_timeout(std::chrono::hours(1));
  std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> credentials = signed_in();
  dovek_app_server::transport::Channel channel = dovek_app_server::transport::channel(rt.executor());
  dovek_app_server::transport::Inbound inbound = dovek_app_server::transport::inbound(rt.executor(), 64);

  static std::filesystem::path saved_state(const dovek_testing::TempDir& dir) {
    auto root = dir.path() / "state";
    dovek_app_server::server_testing::write_local_config(root);
    dovek_app_server::server_testing::write_transcript(root, kSaved, dir.path(), 4);
    return root;
  }
  static std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> signed_in() {
    auto credentials = std::make_shared<dovek_app_server::api::identity::test_support::FakeCredentials>();
    credentials->account = credentials->signed_in = "acct";
    return credentials;
  }

  // A client of the state root whose configuration admits the temporary folder's sessions.
  dovek_app_server::connection::Client admitting_client() {
    auto client = local_client(root, hub, credentials, rt);
    auto config = dovek_app_server::server_testing::local_config();
    config.app_server = dovek_config::AppServerConfig{.allowed_roots = {dir.path()}};
    client.config = std::make_shared<const dovek_config::Config>(std::move(config));
    return client;
  }

  // The connection served on the runtime, its input the inbound queue's receiving end.
  auto serve(dovek_app_server::connection::Client client) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::connection::serve(std::move(client), channel.outbound,
                                                                                 std::move(inbound.receiver)));
  }
  void send(const v1::Request& r) { ASSERT_TRUE(inbound.sender.send_blocking(body(r))); }
  // The next response the connection sends, other frames passed over; none within ten seconds.
  std::optional<v1::Response> next_reply() {
    std::optional<v1::Response> reply;
    (void)dovek_testing::wait_until(
        [&] {
          while (auto encoded = channel.receiver.try_next()) {
            auto frame = v1::decode_server_frame(std::string_view(*encoded).substr(4));
            if (frame && frame->response()) reply = *frame->response();
            if (reply) return true;
          }
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    return reply;
  }
};

v1::Request initialize_request() {
  v1::Request init;
  init.id = 1;
  init.set_initialize_request().interactive = true;
  return init;
}

v1::Request resume_request() {
  v1::Request resume;
  resume.id = 2;
  resume.set_thread_resume_request().session_id = kSaved;
  return resume;
}

// Requests beside the queue overtake a request the queue is still handling, and a full queue
// ends the connection.
TEST(ConnectionTest, SideLaneOvertakesAndAFullQueueEndsTheConnection) {
  Served t;
  auto client = local_client(t.root, t.hub, t.credentials, t.rt);

  // The resume waits behind the hub's lifecycle lock for as long as the test holds it.
  auto held = hold_lifecycle(t.hub, t.rt);

  auto served = t.serve(std::move(client));

  t.send(initialize_request());
  ASSERT_EQ(t.next_reply()->id, 1u);
  t.send(resume_request());
  v1::Request answer;
  answer.id = 3;
  answer.set_approval_respond_request().decision = v1::ApprovalDecision::Unspecified;
  t.send(answer);
  auto overtaking = t.next_reply();
  ASSERT_TRUE(overtaking);
  EXPECT_EQ(overtaking->id, 3u);

  // Sixteen requests wait in the queue behind the resume; one more is more than it holds.
  for (uint64_t id = 10; id < 30; ++id) {
    v1::Request list;
    list.id = id;
    list.set_session_list_request();
    if (!t.inbound.sender.send_blocking(body(list))) break;
  }
  auto result = served.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), TransportError(TransportError::Kind::RequestQueueFull));
  EXPECT_EQ(result.error().to_string(), "app-server request queue exhausted");
  held->reset();
}

// Input that ends because the connection failed ends the connection with that failure, also
// while a request still waits: the client did not just leave.
TEST(ConnectionTest, InputEndedByAFailureEndsWithThatFailure) {
  Served t;
  auto client = local_client(t.root, t.hub, t.credentials, t.rt);
  // The resume waits behind the hub's lifecycle lock while the connection fails.
  auto held = hold_lifecycle(t.hub, t.rt);
  auto failure = t.channel.outbound.failure();
  auto served = t.serve(std::move(client));
  ASSERT_TRUE(t.inbound.sender.send_blocking(body(initialize_request())));
  ASSERT_TRUE(t.inbound.sender.send_blocking(body(resume_request())));
  failure.fail(TransportError::Kind::UnexpectedCredentialReply);
  { auto ended = std::move(t.inbound.sender); }
  auto result = served.wait();
  held->reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "app-server received an unexpected credential response");
}

// A request still in hand when the connection fails is stopped with it, unanswered: the resume
// that waited for the hub's lifecycle lock does not go on once the client's input has failed.
TEST(ConnectionTest, ARequestInHandWhenTheConnectionFailsIsStoppedUnanswered) {
  Served t;
  auto client = t.admitting_client();
  auto held = hold_lifecycle(t.hub, t.rt);
  auto served = t.serve(std::move(client));
  t.send(initialize_request());
  ASSERT_EQ(t.next_reply()->id, 1u);
  t.send(resume_request());
  // Time for the queue to take the resume up to its wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(t.inbound.sender.send_blocking(std::unexpected(TransportError(dovek_rpc::FrameError::Empty))));
  auto result = served.wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "app-server frame is empty");
  held->reset();
  // The lock is taken in turn: a resume still waiting for it would have it first.
  held = hold_lifecycle(t.hub, t.rt);
  held->reset();
  bool answered = dovek_testing::wait_until([&] { return t.channel.receiver.try_next().has_value(); },
                                            std::chrono::seconds(1), std::chrono::milliseconds(1));
  EXPECT_FALSE(answered);
}

// Prompt suggestions run beside the queue once it reaches them, at most sixteen at a time: while
// sixteen wait, one more is refused at once and the connection goes on.
TEST(ConnectionTest, TheSeventeenthPendingSuggestionIsRefused) {
  Served t;
  auto client = t.admitting_client();
  auto served = t.serve(std::move(client));

  t.send(initialize_request());
  ASSERT_EQ(t.next_reply()->id, 1u);
  t.send(resume_request());
  auto resumed = t.next_reply();
  ASSERT_TRUE(resumed && resumed->thread_info()) << (resumed && resumed->error() ? resumed->error()->message : "");
  const std::string thread = resumed->thread_info()->thread_id;
  auto sessions = t.hub->snapshot_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // Every suggestion waits for the session while the test keeps it busy.
  auto busy =
      dovek_async::spawn(
          t.rt.executor(),
          [](auto session)
              -> dovek_async::Async<std::shared_ptr<std::optional<dovek_app_server::backend::Session::Retirement>>> {
            auto op = session->try_retire();
            co_return std::make_shared<std::optional<dovek_app_server::backend::Session::Retirement>>(
                co_await std::move(op));
          }(sessions[0]))
          .wait();
  ASSERT_TRUE(*busy);

  auto suggest = [&](uint64_t id) {
    v1::Request r;
    r.id = id;
    r.set_prompt_suggestion_request() = {
        .thread_id = thread, .session_id = kSaved, .turn_id = "t", .request_id = static_cast<int64_t>(id)};
    t.send(r);
  };
  // Suggestions wait in the queue for their turn like other requests, so they are sent in two
  // halves that the queue holds: once a list sent after a half is answered, that half has left
  // the queue and waits in tasks of its own.
  for (uint64_t half : {100, 108}) {
    for (uint64_t id = half; id < half + 8; ++id) suggest(id);
    v1::Request list;
    list.id = half - 10;
    list.set_session_list_request();
    t.send(list);
    auto listed = t.next_reply();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->id, half - 10);
  }
  suggest(116);
  auto refused = t.next_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->id, 116u);
  ASSERT_TRUE(refused->error());
  EXPECT_EQ(refused->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(refused->error()->message, "Too many suggestions pending");

  busy->reset();
  size_t answered = 0;
  for (; answered < 16; ++answered) {
    auto reply = t.next_reply();
    if (!reply) break;
    EXPECT_GE(reply->id, 100u);
    EXPECT_LT(reply->id, 116u);
  }
  EXPECT_EQ(answered, 16u);
  // The end of the input ends the connection.
  { auto ended = std::move(t.inbound.sender); }
  (void)served.wait();
}

// A suggestion request waits in the queue for the requests before it, and a cancel sent after
// it overtakes it: the suggestion then finds its id already cancelled.
TEST(ConnectionTest, ASuggestionWaitsItsTurnAndACancelOvertakesIt) {
  Served t;
  auto client = t.admitting_client();
  // The resume waits behind the hub's lifecycle lock for as long as the test holds it.
  auto held = hold_lifecycle(t.hub, t.rt);
  auto served = t.serve(std::move(client));

  t.send(initialize_request());
  ASSERT_EQ(t.next_reply()->id, 1u);
  t.send(resume_request());
  v1::Request suggest;
  suggest.id = 3;
  suggest.set_prompt_suggestion_request() = {.thread_id = "t", .session_id = kSaved, .turn_id = "t", .request_id = 5};
  t.send(suggest);
  v1::Request cancel;
  cancel.id = 4;
  cancel.set_prompt_suggestion_cancel_request().request_id = 5;
  t.send(cancel);
  auto cancelled = t.next_reply();
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->id, 4u);
  ASSERT_TRUE(cancelled->accepted());
  EXPECT_TRUE(cancelled->accepted()->accepted);

  held->reset();
  auto resumed = t.next_reply();
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id, 2u);
  EXPECT_TRUE(resumed->thread_info()) << (resumed->error() ? resumed->error()->message : "");
  auto suggested = t.next_reply();
  ASSERT_TRUE(suggested);
  EXPECT_EQ(suggested->id, 3u);
  ASSERT_TRUE(suggested->error());
  EXPECT_EQ(suggested->error()->code, v1::ErrorCode::Conflict);
  EXPECT_EQ(suggested->error()->message, "Suggestion already cancelled or requested");
  { auto ended = std::move(t.inbound.sender); }
  (void)served.wait();
}

}  // namespace

}  // namespace dovek_app_server
