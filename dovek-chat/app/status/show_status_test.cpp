/*
 * Runs show_status against the host fixture's scripted server and checks the lines that reach the
 * transcript. The cases cover a live session, a session that failed to open, an external agent and
 * an unknown backend. Where requests are expected, the operation is spawned so that the test can
 * answer as the server; elsewhere it is simply waited for, and two of the cases check that the
 * server was asked nothing.
 */
#include "dovek-chat/app/status/show_status.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/hosting/host_testing.h"

namespace dovek_chat::app::status {
namespace {

using hosting::testing_host::HostTest;
namespace v1 = dovek_protocol::v1;
TEST_F(HostTest, StatusFillsTheSessionRows) {
  dovek_tui::status::StatusSnapshot base;
  base.working_dir = "/w";
  // The connection and title are set here to prove that live values replace them; the working
  // folder has no live source and must survive.
  base.connection = "base connection";
  base.title = "base title";
  // The coroutine reads `base` through the lambda's capture, so the lambda is kept in a named
  // variable that outlives the operation.
  BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    co_return base;
  };
  auto op = dovek_async::spawn(h.rt.executor(), show_status(*app, app->status(), term, *h.session, record));
  // Tools, processes and the session list make three requests. Each is answered by its kind, so
  // the test does not fix their order.
  for (int answered = 0; answered < 3; ++answered) {
    auto r = h.request();
    ASSERT_TRUE(r);
    v1::Response reply;
    if (r->thread_tools_read_request()) {
      reply.set_thread_tools().tool_count = 12;
    } else if (r->shell_list_request()) {
      reply.set_shell_processes().processes = {{1, "a", {}}, {2, "b", {}}, {3, "c", {}}};
    } else {
      ASSERT_TRUE(r->session_list_request());
      // An empty list holds no row for this session, hence the title "not saved yet".
      reply.set_session_list_response();
    }
    h.reply(r->id, std::move(reply));
  }
  ASSERT_TRUE(op.wait());
  for (const char* row : {"  Session: s1", "  Title: not saved yet", "  Connection: Dovek daemon v0.1.116",
                          "  Working dir: /w", "  Registered tools: 12", "  Background shells: 3 running", "  Model: "})
    EXPECT_TRUE(has_line(row)) << row;
}
TEST_F(HostTest, StatusWithoutAnOpenSession) {
  // Readiness is changed on the loop, before the command starts, so that its waits end at once
  // with this message.
  h.on_loop([&] { h.session->ready().set(dovek_chat::session::readiness::Failed{"The session ended."}); });
  BaseRecord record =
      []() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    dovek_tui::status::StatusSnapshot base;
    base.model = "not open yet";
    co_return base;
  };
  ASSERT_TRUE(
      dovek_chat::session::session_testing::wait_for(h, show_status(*app, app->status(), term, *h.session, record)));
  // The failure's message fills the tools and shells rows, the title has its own word, and the
  // model stays as the base gave it.
  for (const char* row : {"  Session: not open yet", "  Title: unavailable", "  Registered tools: The session ended.",
                          "  Background shells: The session ended.", "  Model: not open yet"})
    EXPECT_TRUE(has_line(row)) << row;
  EXPECT_FALSE(h.server->take_ready());
}
TEST_F(HostTest, StatusOfAnExternalAgentIsItsCard) {
  dovek_tui::display::settings::SessionSettings s;
  s.provider = "claude";
  s.model = "opus";
  s.backend = v1::Backend::Codex;
  s.execution_policy = "asks before edits";
  app->status().set_settings(s);
  bool asked = false;
  BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    asked = true;
    co_return std::nullopt;
  };
  ASSERT_TRUE(
      dovek_chat::session::session_testing::wait_for(h, show_status(*app, app->status(), term, *h.session, record)));
  auto all = lines();
  ASSERT_GE(all.size(), 3u);
  // Only the last three lines are compared, so earlier transcript output does not matter.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"claude \u00b7 opus", "asks before edits",
                                      "Native login, tools and inference history; Dovek owns this transcript and "
                                      "viewer."}));
  // The card is committed before the base is reached.
  EXPECT_FALSE(asked);
  EXPECT_FALSE(h.server->take_ready());
}
TEST_F(HostTest, StatusOfABackendThisProgramDoesNotKnowIsNoAgentCard) {
  dovek_tui::display::settings::SessionSettings s;
  s.provider = "velmora";
  s.model = "m";
  // A backend value outside the known ones must not be taken for an external agent.
  s.backend = v1::Backend{9};
  app->status().set_settings(s);
  // No session open: the native rows ask the server nothing.
  h.on_loop([&] { h.session->ready().set(dovek_chat::session::readiness::Failed{"The session ended."}); });
  bool asked = false;
  BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    asked = true;
    co_return std::nullopt;
  };
  ASSERT_TRUE(
      dovek_chat::session::session_testing::wait_for(h, show_status(*app, app->status(), term, *h.session, record)));
  // The base was asked, which shows that the native path ran. It gave no record, so no block
  // follows either.
  EXPECT_TRUE(asked);
  for (const auto& line : lines()) EXPECT_EQ(line.find("Dovek owns this transcript"), std::string::npos) << line;
}

}  // namespace
}  // namespace dovek_chat::app::status
