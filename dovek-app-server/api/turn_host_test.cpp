// The project of a session's folder as its turns see it: read afresh before every turn, through
// the server's own dispatch against a fake gateway.

#include "dovek-app-server/api/turn_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/api/app_server.h"
#include "dovek-app-server/api/app_testing.h"
#include "dovek-app-server/api/dispatch.h"
#include "dovek-app-server/api/identity_testing.h"
#include "dovek-app-server/client_testing.h"
#include "dovek-app-server/hub.h"
#include "dovek-app-server/live/session.h"
#include "dovek-app-server/live/turn_sink.h"
#include "dovek-app-server/projects/catalog.h"
#include "dovek-core/session/budget/capacity.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-telemetry/export.h"
#include "dovek-telemetry/instruments.h"
#include "dovek-telemetry/turn_outcomes_testing.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"
#include "testing/fake_gateway.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_app_server::api {

namespace {

namespace v1 = dovek_protocol::v1;
namespace projects = dovek_app_server::projects;
using dovek_app_server::api::AppServer;
using dovek_app_server::live::Identity;
using dovek_app_server::live::LiveSession;
using dovek_testing::GatewayReply;

// The request bodies are searched as raw JSON text, never parsed. A newline inside a JSON string
// is written there as a backslash and an n, hence the doubled backslashes in this and the other
// patterns.
constexpr const char* kBlockStart = "<project_context>\\nThese are the current project's folders.";

// Holds one initialized connection, one session "t1" working in `work()` and a fake gateway that
// answers its model calls. Tests drive it through `turn`, which sends the start request and waits
// for the end.
class TurnProjectTest : public dovek_testing::TempHomeTest {
 public:
  void SetUp() override {
    // The same account id appears in the session's `Identity` and in `scope()`. All three must
    // agree, or the turns would look for projects in another account's catalog than the one the
    // tests write.
    credentials->account = credentials->signed_in = "acct";
    app = dovek_app_server::api::app_testing::local_app(state_root(), credentials, client.outbound(), rt);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request();
    ASSERT_FALSE(handle(std::move(init)).error());
    // Both folders have to exist before a test names them as project roots, since a missing root
    // fails the turn.
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(docs());
    auto chat = dovek_core::session::ChatSession::create(dovek_config::Config::default_config(), "jwt").value();
    chat.provider_base_url = gateway.base_url();
    // The key is computed from the chat as it stands here instead of being written out, so the
    // window is filed under whatever key this chat yields.
    chat.model_context_windows[dovek_core::session::capacity::capacity_key(chat)] = 2'000'000;
    // A recognizable text of the session's own, so that a test can check that the project block
    // comes after it and does not replace it.
    chat.system_supplement = "Base supplement.";
    live = std::make_shared<const LiveSession>(
        std::move(chat), Identity{.thread_id = "t1", .session_id = "s1", .account_id = "acct", .cwd = work()},
        /*side=*/false, /*unattended=*/false);
    // The subscription sends the session's notifications to `client`, and `turn` learns how a turn
    // ended only from them. Without it each turn would run into the timeout.
    ASSERT_TRUE(live->subscribe(app->subscriber_id(), client.outbound(), app->watcher()));
    app->install_session(live);
  }
  // Waits for the session to shut down while the runtime and the gateway still exist: the
  // fixture's members are destroyed only after this returns.
  void TearDown() override { dovek_async::spawn(rt.executor(), live->shut_down()).wait(); }

  std::filesystem::path work() const { return home() / "work"; }
  std::filesystem::path docs() const { return home() / "docs"; }
  // Names the app's own state folder and account, so a project written through this scope is the
  // one the session's next turn reads.
  projects::CatalogScope scope() const {
    return {.state_dir = state_root(), .account_id = "acct", .workspace = std::nullopt};
  }

  // Blocks the test thread until the response is there. For a turn start that response only says
  // whether the turn was accepted; its end comes later as a notification.
  v1::Response handle(v1::Request request) {
    return dovek_async::spawn(rt.executor(), dovek_app_server::api::handle_request(app, std::move(request))).wait();
  }
  // One turn with `id`; its end: "completed" or the failure's text.
  std::string turn(const char* id) {
    // Queued before the request is sent, because the turn may call the gateway as soon as it
    // starts. A turn that fails before its model call leaves this reply unused.
    gateway.push_chat(GatewayReply::sse(
        {R"({"choices":[{"delta":{"content":"ok"}}]})", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"}));
    v1::Request start;
    start.id = 5;
    start.set_turn_start_request() = v1::TurnStartRequest{
        .thread_id = "t1", .input = v1::TurnInput{.id = id, .text = "hello"}, .model = std::nullopt};
    auto started = handle(std::move(start));
    // The prefix keeps a request that was turned down apart from a turn that started and then
    // failed, whose text is returned bare.
    if (!started.turn_start_response()) return "refused: " + started.error()->message;
    std::optional<std::string> outcome;
    (void)dovek_testing::wait_until(
        [&] {
          // Frames that are not the end of a turn are passed over; the first completed or failed
          // notification settles the outcome.
          for (auto& f : client.take()) {
            const auto* n = f.notification();
            if (n && n->turn_completed()) outcome = "completed";
            if (n && n->turn_failed()) outcome = n->turn_failed()->error;
            if (outcome) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    return outcome.value_or("never ended");
  }
  static size_t count(const std::string& text, const std::string& part) {
    // The search resumes one character after each match, so overlapping matches count too: "aa" in
    // "aaa" is found at 0 and at 1, giving 2.
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Declared first because `client` is built from its executor, and so destroyed last, after
  // everything that runs on it.
  dovek_async::Runtime rt{2, 2};
  dovek_app_server::server_testing::TestClient client{rt.executor()};
  dovek_testing::FakeGateway gateway;
  std::shared_ptr<dovek_app_server::api::identity::test_support::FakeCredentials> credentials =
      std::make_shared<dovek_app_server::api::identity::test_support::FakeCredentials>();
  std::shared_ptr<AppServer> app;
  std::shared_ptr<const LiveSession> live;
};

// What a turn of this connection is given: the output limit is the server's way of hosting, the
// suggestion is for a client of full external-session support only.
TEST(TurnHostTest, OutputLimitFollowsTheServerAndSuggestionsTheClientsTerms) {
  struct Case {
    const char* name;
    uint8_t host_kind;
    v1::InitializeRequest terms;
    uint64_t output_limit;
    bool suggestion;
  };
  // The second and third cases differ only in `answers_user_input`, which alone turns the
  // suggestion on. The last sends no terms at all and still gets the interactive limit, so neither
  // value follows the other.
  const Case cases[] = {
      {"interactive only", 0, {.interactive = true}, live::kOutputLimit, false},
      {"external without answers",
       0,
       {.interactive = true, .external_sessions = true, .native_approvals = true},
       live::kOutputLimit,
       false},
      {"full external support",
       0,
       {.answers_user_input = true, .interactive = true, .external_sessions = true, .native_approvals = true},
       live::kOutputLimit,
       true},
      {"every client interactive", 2, {}, live::kInteractiveOutputLimit, false},
  };
  for (const auto& c : cases) {
    // Each case builds its own folder, runtime and app, so the terms of one connection cannot
    // carry over to the next.
    dovek_testing::TempDir dir;
    dovek_async::Runtime rt{1, 1};
    dovek_app_server::server_testing::TestClient client{rt.executor()};
    auto credentials = std::make_shared<dovek_app_server::api::identity::test_support::FakeCredentials>();
    auto app = app_testing::local_app(dir.path(), credentials, client.outbound(), rt, c.host_kind);
    v1::Request init;
    init.id = 1;
    init.set_initialize_request() = c.terms;
    // The terms reach the connection through this request, so it must be answered before
    // `turn_host` reads them.
    auto answered = dovek_async::spawn(rt.executor(), handle_request(app, std::move(init))).wait();
    ASSERT_FALSE(answered.error()) << c.name;
    const live::TurnHost host = turn_host(*app);
    EXPECT_EQ(host.output_limit, c.output_limit) << c.name;
    EXPECT_EQ(host.suggestion, c.suggestion) << c.name;
  }
}

// Each turn carries the block of the project holding the session's folder, once, after the
// session's own supplement; an edit shows at the next turn, and a project folder that vanished
// fails the turn with the project's sentence.
TEST_F(TurnProjectTest, EveryTurnReadsTheProjectAfresh) {
  // The baseline: no project exists yet, so a block found later can only come from the catalog.
  EXPECT_EQ(turn("00000000-0000-4000-8000-000000000001"), "completed");
  auto asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(count(asked[0].body, kBlockStart), 0u);

  // Written straight to the catalog and not through the app, so the running session is told
  // nothing and can pick the project up only by reading it.
  auto made = projects::create(
      scope(),
      v1::ProjectCreateRequest{.name = "Notes", .roots = v1::ProjectRoots{{work().string(), docs().string()}}});
  ASSERT_TRUE(made);
  EXPECT_EQ(turn("00000000-0000-4000-8000-000000000002"), "completed");
  asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(count(asked[1].body, kBlockStart), 1u);
  // Checks the order and the gap: the supplement, one blank line, then the block.
  EXPECT_NE(asked[1].body.find("Base supplement.\\n\\n<project_context>"), std::string::npos);
  // The block's JSON sits inside a JSON string of the body, so its quotes arrive with a backslash
  // before each; the raw literal spells them that way.
  EXPECT_NE(asked[1].body.find(R"(\"name\":\"Notes\")"), std::string::npos);

  auto renamed = projects::update(scope(), v1::ProjectUpdateRequest{.project_id = made->id, .name = "Release notes"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(turn("00000000-0000-4000-8000-000000000003"), "completed");
  asked = gateway.requests_to("/v1/chat/completions");
  ASSERT_EQ(asked.size(), 3u);
  // Still one block, not two: the new text takes the place of the previous turn's and is not added
  // to it.
  EXPECT_EQ(count(asked[2].body, kBlockStart), 1u);
  EXPECT_NE(asked[2].body.find(R"(\"name\":\"Release notes\")"), std::string::npos);

  // Removes the project's other root and leaves the session's own folder, so the failure can only
  // come from the project. This call deletes a directory only when it is empty, as this one is.
  std::filesystem::remove(docs());
  // No "refused: " in front: the turn was accepted and failed afterwards.
  EXPECT_EQ(turn("00000000-0000-4000-8000-000000000004"),
            "Project folder is unavailable: " + docs().string() + ". Edit the project to repair or remove it.");
  // The count stays at 3, so the turn failed before any model call.
  EXPECT_EQ(gateway.requests_to("/v1/chat/completions").size(), 3u);
}

using dovek_telemetry::exporting::TurnOutcomes;

// In a process of its own, with telemetry on: a live session's turn is one turn to telemetry,
// however many layers run it.
TEST_F(TurnProjectTest, EachTurnIsReportedOnce) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which matters because the fixture's runtime already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto reported = [this] {
    namespace t = dovek_telemetry;
    auto exporter = std::make_shared<TurnOutcomes>();
    auto pipelines = std::make_shared<t::Pipelines>(exporter);
    // Installed before the first turn so that both turns are seen.
    t::set_telemetry(std::make_shared<t::turn::Instruments>(t::turn::Instruments{pipelines}));
    bool ok = turn("00000000-0000-4000-8000-000000000001") == "completed";
    // `turn` would queue a successful reply ahead of this one, so the failing turn is started by
    // hand.
    gateway.push_chat(GatewayReply::error(400, "{}"));
    v1::Request start;
    start.id = 6;
    start.set_turn_start_request() = v1::TurnStartRequest{
        .thread_id = "t1", .input = v1::TurnInput{.id = "00000000-0000-4000-8000-000000000002", .text = "hi"}};
    ok = ok && handle(std::move(start)).turn_start_response() != nullptr;
    ok = ok && dovek_testing::wait_until(
                   [&] {
                     bool failed = false;
                     for (auto& f : client.take())
                       failed = failed || (f.notification() && f.notification()->turn_failed());
                     return failed;
                   },
                   std::chrono::seconds(60));
    // Outcomes may still be waiting in the pipelines, so they are flushed before the exporter is
    // read under its lock.
    pipelines->force_flush();
    std::lock_guard lock(exporter->mu);
    // The whole list is compared, so a turn reported twice, as in success, success, failed, does
    // not pass.
    return ok && exporter->outcomes == std::vector<std::string>{"success", "failed"};
  };
  EXPECT_EXIT(dovek_testing::exit_child(reported() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A turn that needs the canvas readies the session's canvas servers through the session's own
// canvas manager: its NORV toolchain is prepared, a fixed launcher needs nothing, and a manager
// whose tools have no toolchain refuses with the toolchain's text.
TEST_F(TurnProjectTest, ACanvasTurnReadiesTheSessionsToolchain) {
  namespace canvas = dovek_tools::canvas;
  namespace shell_process = dovek_tools::shell_process;
  auto host = dovek_app_server::api::turn_host(*app);
  ASSERT_TRUE(host.start_canvas);
  // Each call gets a new manager, so one start cannot lean on what an earlier one prepared. With
  // no launcher the toolchain has to come from `shells`.
  auto start = [&](std::optional<std::string> launcher, std::shared_ptr<shell_process::ShellProcessManager> shells) {
    auto manager = std::make_shared<canvas::CanvasManager>(std::move(launcher), std::move(shells));
    return dovek_async::spawn(rt.executor(), host.start_canvas(std::move(manager))).wait();
  };
  auto norv = std::make_shared<canvas::preview_testing::FakeNorvHost>(canvas::preview_testing::write_fake_norv(docs()));
  auto ready = shell_process::ShellProcessManager::without_session();
  ready->configure_norv(norv);
  EXPECT_TRUE(start(std::nullopt, ready));
  // Exactly one preparation for one start.
  EXPECT_EQ(norv->prepared.load(), 1);
  // These shells have no toolchain configured, so the start can succeed only through the launcher.
  EXPECT_TRUE(start("/opt/norv/bin/norv", shell_process::ShellProcessManager::without_session()));
  auto missing = start(std::nullopt, shell_process::ShellProcessManager::without_session());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
}

}  // namespace

}  // namespace dovek_app_server::api
