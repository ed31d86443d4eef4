#include "dovek-app-server/api/attachment_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/app_testing.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/attachment_imports/imports.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "formats/base64.h"
#include "formats/digest.h"
#include "testing/fake_gateway.h"
#include "testing/gate.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
using dovek_app_server::api::AppServer;
using dovek_app_server::api::identity::test_support::FakeCredentials;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;
using dovek_app_server::server_testing::TestClient;
using dovek_testing::FakeGateway;
using dovek_testing::GatewayReply;

constexpr const char* kMessage = "44444444-0000-4000-8000-000000000001";
constexpr size_t kChunk = 262144;
constexpr const char* kImport = "55555555-0000-4000-8000-000000000001";

class TurnInputTest : public dovek_testing::TempHomeTest {
 public:
  void SetUp() override {
    app = dovek_app_server::api::app_testing::local_app(state_root(), credentials, client.outbound(), rt);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(std::move(init)).error());
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    chat.provider_base_url = gateway.base_url();
    chat.model_context_windows[dovek_core::session::capacity::capacity_key(chat)] = 2'000'000;
    live = std::make_shared<const LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "acct", .cwd = state_root()},
        /*side=*/false, /*unattended=*/false);
    ASSERT_TRUE(live->subscribe(app->subscriber_id(), client.outbound(), app->watcher()));
    app->install_session(live);
  }
  void TearDown() override { dovek_async::spawn(rt.executor(), live->shut_down()).wait(); }

  v1::Response handle(v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  // Uploads `body` as `import` in 256 KiB chunks and finishes it.
  void upload(const std::string& import, const std::string& name, const std::string& body) {
    v1::Request begin;
    begin.id = 2;
    begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
        .input_id = kMessage,
        .import_id = import,
        .metadata = v1::AttachmentImportMetadata{.name = name,
                                                 .media_type = "text/plain",
                                                 .size = static_cast<int64_t>(body.size()),
                                                 .sha256 = dovek_formats::sha256_hex(body)}};
    auto begun = handle(std::move(begin));
    ASSERT_TRUE(begun.attachment_import_progress()) << begun.error()->message;
    for (size_t at = 0; at < body.size(); at += kChunk) {
      v1::Request write;
      write.id = 3;
      write.set_attachment_import_write_request() =
          v1::AttachmentImportWriteRequest{.input_id = kMessage,
                                           .import_id = import,
                                           .offset = static_cast<int64_t>(at),
                                           .content = body.substr(at, kChunk)};
      auto wrote = handle(std::move(write));
      ASSERT_TRUE(wrote.attachment_import_progress()) << wrote.error()->message;
      EXPECT_EQ(wrote.attachment_import_progress()->received_bytes,
                static_cast<int64_t>(std::min(body.size(), at + kChunk)));
    }
    v1::Request finish;
    finish.id = 4;
    finish.set_attachment_import_finish_request() =
        v1::AttachmentImportFinishRequest{.input_id = kMessage, .import_id = import};
    auto ready = handle(std::move(finish));
    ASSERT_TRUE(ready.attachment_import_ready()) << ready.error()->message;
    EXPECT_EQ(ready.attachment_import_ready()->metadata->name, name);
  }
  void wait_turn_end() {
    const bool ended = dovek_testing::wait_until(
        [&] {
          for (auto& f : client.take())
            if (const auto* n = f.notification(); n && (n->turn_completed() || n->turn_failed())) return true;
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the turn never ended";
  }

  dovek_async::Runtime rt{2, 2};
  TestClient client{rt.executor()};
  FakeGateway gateway;
  std::shared_ptr<FakeCredentials> credentials = [] {
    auto c = std::make_shared<FakeCredentials>();
    c->account = "acct";
    c->signed_in = "acct";
    return c;
  }();
  std::shared_ptr<AppServer> app;
  std::shared_ptr<const LiveSession> live;
};

// Three files uploaded in 256 KiB chunks travel with the turn's message, in the message's order,
// and nothing stays staged once the turn has them.
TEST_F(TurnInputTest, ChunkedUploadsAreClaimedByTheTurn) {
  const std::string first = std::string(300000, 'a') + "FIRST-END";
  const std::string second = "SECOND-FILE\n";
  const std::string third = std::string(kChunk, 'c') + "THIRD-END";
  upload("00000000-0000-4000-8000-0000000000a1", "first.txt", first);
  upload("00000000-0000-4000-8000-0000000000a2", "second.txt", second);
  upload("00000000-0000-4000-8000-0000000000a3", "third.txt", third);
  gateway.push_chat(GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"Read them."}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  v1::Request start;
  start.id = 5;
  auto& turn = start.set_turn_start_request();
  turn.thread_id = "t1";
  turn.input = v1::TurnInput{.id = kMessage,
                             .text = "Summarise these",
                             .attachments = {{"00000000-0000-4000-8000-0000000000a2"},
                                             {"00000000-0000-4000-8000-0000000000a1"},
                                             {"00000000-0000-4000-8000-0000000000a3"}},
                             .selected_visual_id = std::nullopt};
  auto started = handle(std::move(start));
  ASSERT_TRUE(started.turn_start_response()) << started.error()->message;
  EXPECT_TRUE(app->imports().is_idle());
  EXPECT_EQ(app->hub()->host_imports().budget->imports.load(), 0u);
  wait_turn_end();
  auto asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  const auto& body = asked[0].body;
  // Each file whole, in the message's order.
  size_t previous = 0;
  for (const auto& [name, content] : {std::pair{"second.txt", second}, {"first.txt", first}, {"third.txt", third}}) {
    const std::string part = std::string(R"({"filename":")") + name + R"(","file_data":"data:text/plain;base64,)" +
                             dovek_formats::base64::encode(content) + "\"";
    const size_t at = body.find(part);
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, previous) << name;
    previous = at;
  }
}

// Claimed files stay staged until their turn has begun: a start refused after the claim keeps
// them.
// A connection whose session another viewer took over is refused, and the uploads it staged for
// that session go: once it takes the session back, they are no longer there to continue.
TEST_F(TurnInputTest, LosingTheSessionToAnotherViewerEndsTheUploads) {
  const std::string body(1000, 'x');
  auto begin = [&] {
    v1::Request b;
    b.id = 2;
    b.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
        .input_id = kMessage,
        .import_id = kImport,
        .metadata = v1::AttachmentImportMetadata{.name = "a.txt",
                                                 .media_type = "text/plain",
                                                 .size = static_cast<int64_t>(body.size()),
                                                 .sha256 = dovek_formats::sha256_hex(body)}};
    return handle(std::move(b));
  };
  auto begun = begin();
  ASSERT_TRUE(begun.attachment_import_progress()) << begun.error()->message;
  auto write = [&] {
    v1::Request w;
    w.id = 3;
    w.set_attachment_import_write_request() =
        v1::AttachmentImportWriteRequest{.input_id = kMessage, .import_id = kImport, .offset = 0, .content = body};
    return handle(std::move(w));
  };
  for (uint32_t method : {v1::Request::kThreadToolsReadRequest, v1::Request::kAttachmentImportWriteRequest}) {
    live->unsubscribe(app->subscriber_id());
    v1::Request r;
    r.id = 9;
    if (method == v1::Request::kThreadToolsReadRequest) r.set_thread_tools_read_request();
    auto refused = method == v1::Request::kThreadToolsReadRequest ? handle(std::move(r)) : write();
    ASSERT_TRUE(refused.error()) << method;
    EXPECT_EQ(refused.error()->code, v1::ErrorCode::Conflict) << method;
    EXPECT_EQ(refused.error()->message, dovek_app_server::api::kOtherViewer) << method;
    ASSERT_TRUE(live->subscribe(app->subscriber_id(), client.outbound(), app->watcher()));
    auto after = write();
    EXPECT_FALSE(after.attachment_import_progress()) << method;
    ASSERT_TRUE(after.error()) << method;
    EXPECT_NE(after.error()->message, dovek_app_server::api::kOtherViewer) << method;
    // Staged again for the next round.
    if (method == v1::Request::kThreadToolsReadRequest) {
      auto restaged = begin();
      ASSERT_TRUE(restaged.attachment_import_progress()) << restaged.error()->message;
    }
  }
}

// A step refused because the host's sign-in changed has dropped what the connection staged by the
// time its reply comes: nothing is left behind that a later clean-up could still take.
TEST_F(TurnInputTest, ASignInChangeDropsTheUploadsBeforeTheReply) {
  v1::Request begin;
  begin.id = 2;
  begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
      .input_id = kMessage,
      .import_id = kImport,
      .metadata = v1::AttachmentImportMetadata{
          .name = "a.txt", .media_type = "text/plain", .size = 6, .sha256 = dovek_formats::sha256_hex("NOTES\n")}};
  ASSERT_TRUE(handle(std::move(begin)).attachment_import_progress());
  ASSERT_FALSE(app->imports().is_idle());
  credentials->account = "someone-else";
  v1::Request write;
  write.id = 3;
  write.set_attachment_import_write_request() =
      v1::AttachmentImportWriteRequest{.input_id = kMessage, .import_id = kImport, .offset = 0, .content = "NOTES\n"};
  auto refused = handle(std::move(write));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Forbidden);
  EXPECT_EQ(refused.error()->message, "This host's sign-in changed; reopen the conversation");
  EXPECT_TRUE(app->imports().is_idle());
  EXPECT_EQ(app->hub()->host_imports().budget->imports.load(), 0u);
}

TEST_F(TurnInputTest, ARefusedStartKeepsTheUploads) {
  upload("00000000-0000-4000-8000-0000000000a1", "notes.txt", "NOTES\n");
  v1::Request start;
  start.id = 5;
  auto& turn = start.set_turn_start_request();
  turn.thread_id = "t1";
  turn.input = v1::TurnInput{.id = kMessage,
                             .text = "Read this",
                             .attachments = {{"00000000-0000-4000-8000-0000000000a1"}},
                             .selected_visual_id = std::nullopt};
  turn.model = " ";
  auto refused = handle(std::move(start));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->message, "invalid model");
  EXPECT_FALSE(app->imports().is_idle());
  EXPECT_EQ(app->hub()->host_imports().budget->imports.load(), 1u);
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// The model a turn start names is switched to as it was sent, as a settings change would.
TEST_F(TurnInputTest, TheModelATurnNamesIsTakenUnchanged) {
  v1::Request start;
  start.id = 5;
  start.set_turn_start_request() = {
      .thread_id = "t1", .input = v1::TurnInput{.id = kMessage, .text = "Go"}, .model = " chat-model-other "};
  auto started = handle(std::move(start));
  ASSERT_TRUE(started.turn_start_response()) << started.error()->message;
  // The turn itself ends at once: the fixture knows no capacity for that model.
  wait_turn_end();
  EXPECT_EQ(live->model(), " chat-model-other ");
}

// Files steered into a running turn go with the steered input: nothing stays staged once the
// turn has taken them.
TEST_F(TurnInputTest, UploadsSteeredIntoATurnAreNoLongerStaged) {
  constexpr const char* kSteered = "44444444-0000-4000-8000-000000000002";
  // Holds the turn's reply after its first chunk until the test has steered.
  dovek_testing::Gate gate;
  gateway.push_chat(gate.hold(GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"Working."}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"})));
  gateway.push_chat(GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"Read it."}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  v1::Request start;
  start.id = 5;
  start.set_turn_start_request() = {.thread_id = "t1", .input = v1::TurnInput{.id = kMessage, .text = "Go"}};
  auto started = handle(std::move(start));
  ASSERT_TRUE(started.turn_start_response()) << started.error()->message;

  v1::Request begin;
  begin.id = 6;
  begin.set_attachment_import_begin_request() = v1::AttachmentImportBeginRequest{
      .input_id = kSteered,
      .import_id = "00000000-0000-4000-8000-0000000000a1",
      .metadata = v1::AttachmentImportMetadata{
          .name = "notes.txt", .media_type = "text/plain", .size = 6, .sha256 = dovek_formats::sha256_hex("NOTES\n")}};
  ASSERT_TRUE(handle(std::move(begin)).attachment_import_progress());
  v1::Request write;
  write.id = 7;
  write.set_attachment_import_write_request() = v1::AttachmentImportWriteRequest{
      .input_id = kSteered, .import_id = "00000000-0000-4000-8000-0000000000a1", .offset = 0, .content = "NOTES\n"};
  ASSERT_TRUE(handle(std::move(write)).attachment_import_progress());
  v1::Request finish;
  finish.id = 8;
  finish.set_attachment_import_finish_request() =
      v1::AttachmentImportFinishRequest{.input_id = kSteered, .import_id = "00000000-0000-4000-8000-0000000000a1"};
  ASSERT_TRUE(handle(std::move(finish)).attachment_import_ready());
  ASSERT_FALSE(app->imports().is_idle());

  v1::Request steer;
  steer.id = 9;
  steer.set_turn_steer_request() = {.thread_id = "t1",
                                    .turn_id = std::nullopt,
                                    .input = v1::TurnInput{.id = kSteered,
                                                           .text = "Also this",
                                                           .attachments = {{"00000000-0000-4000-8000-0000000000a1"}},
                                                           .selected_visual_id = std::nullopt}};
  auto steered = handle(std::move(steer));
  ASSERT_TRUE(steered.accepted()) << (steered.error() ? steered.error()->message : "");
  EXPECT_TRUE(app->imports().is_idle());
  EXPECT_EQ(app->hub()->host_imports().budget->imports.load(), 0u);
  gate.release();
  wait_turn_end();
}

TEST_F(TurnInputTest, AFileNeverUploadedRefusesTheTurn) {
  v1::Request start;
  start.id = 5;
  auto& turn = start.set_turn_start_request();
  turn.thread_id = "t1";
  turn.input = v1::TurnInput{.id = kMessage,
                             .text = "Look",
                             .attachments = {{"00000000-0000-4000-8000-0000000000a9"}},
                             .selected_visual_id = std::nullopt};
  auto refused = handle(std::move(start));
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::Attachment);
  EXPECT_EQ(refused.error()->message, "These attachments expired or are unavailable; attach the files again");
  EXPECT_TRUE(gateway.requests_to("/v1/chat/completions").empty());
}

// A client action is refused before anything is claimed or sent; a custom command of the
// machine travels with the message.
TEST_F(TurnInputTest, SlashCommandsBeforeTheTurn) {
  std::filesystem::create_directories(state_root() / "commands");
  std::ofstream(state_root() / "commands" / "deploy.md") << "DEPLOY-STEPS for $ARGUMENTS";
  auto start = [&](std::string id, std::string text) {
    v1::Request r;
    r.id = 5;
    auto& turn = r.set_turn_start_request();
    turn.thread_id = "t1";
    turn.input = v1::TurnInput{
        .id = std::move(id), .text = std::move(text), .attachments = {}, .selected_visual_id = std::nullopt};
    return handle(std::move(r));
  };
  auto refused = start(kMessage, "/model gpt-5");
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, v1::ErrorCode::InvalidParams);
  EXPECT_EQ(refused.error()->message, "/model is a client action, not a message. Use the session controls.");
  gateway.push_chat(GatewayReply::sse(
      {R"({"choices":[{"delta":{"content":"Deployed."}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
  auto started = start(kMessage, "/deploy staging");  // the refusal left the id unused
  ASSERT_TRUE(started.turn_start_response()) << started.error()->message;
  wait_turn_end();
  auto asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("DEPLOY-STEPS for staging"), std::string::npos);
}

}  // namespace

}  // namespace dovek_app_server::api
