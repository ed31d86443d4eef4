/*
 * Tests the idle loop of a server session and the helpers around it: the refusals in an external
 * agent's session, the suggestion tick, leaving for a pending switch, and `/status`. The first two
 * tests build what they need themselves. The `HostTest` ones use the fixture's app, terminal and
 * host `h`, and change the session's state through `h.on_loop`. The `/status` tests then compare
 * the lines committed to the transcript, and some also check whether the base record or the server
 * was asked.
 */
#include "dovek-chat/app/dispatch/server_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_testing.h"
#include "dovek-chat/app/settings/saved_settings.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::dispatch::server_dispatch {
namespace {

TEST(ServerDispatch, WhatAnExternalAgentSessionRefuses) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  // Each kind gets the same text, "/x", so a differing verdict can come only from the kind.
  auto slash = [](K k) { return IdleOutcome{idle::Slash{dovek_tui::slash::SlashCommand{k}, "/x"}}; };
  // `Model` and `Fork` stand for the refused commands, `Status`, `Quit` and `Resume` for those
  // that only read or leave. An ordinary message and the quit action pass too.
  const std::pair<IdleOutcome, bool> cases[] = {
      {idle::Shell{"ls", "!ls"}, true},
      {idle::CyclePlanMode{}, true},
      {idle::PlanDecision{0, "plan"}, true},
      {slash(K::Model), true},
      {slash(K::Fork), true},
      {slash(K::Status), false},
      {slash(K::Quit), false},
      {slash(K::Resume), false},
      {idle::Submit{dovek_tui::composer::Submission{"hi", {}}}, false},
      {idle::Quit{}, false},
  };
  for (const auto& [action, refused] : cases) EXPECT_EQ(refused_in_external_session(action), refused);
}

TEST(ServerDispatch, AnAwaitedSuggestionGoesWhenTheConfigurationNoLongerAsksForIt) {
  struct Case {
    const char* name;
    const char* config;  // config.toml's text
    bool kept;
  };
  // The third text opens an array and never closes it, so it is not valid TOML: the tick has to
  // treat a failed read like a setting switched off.
  const Case cases[] = {{"on", "prompt_suggestions = true\n", true},
                        {"off", "prompt_suggestions = false\n", false},
                        {"unreadable", "prompt_suggestions = [\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_testing::TempHome home;
    std::ofstream(home.state_root() / "config.toml") << c.config;
    dovek_async::Runtime rt{1, 1};
    auto [tx, rx] = event::channel();
    App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
    dovek_client::cancel::Cancellation token;
    // No text yet means the suggestion is still awaited. The hooks hold copies of `token`, and the
    // test's own copy shows whether the tick cancelled it.
    app.input_area().composer().set_pending_suggestion(
        {.session_id = "s",
         .turn_id = "t",
         .request_id = 1,
         .text = std::nullopt,
         .token = {.cancel = [token] { token.cancel(); }, .is_cancelled = [token] { return token.is_cancelled(); }}});
    // The closure owns its `paths` and reads the setting when called, so the tick sees what the
    // file says at that moment.
    app.input_area().set_prompt_suggestions([paths = *dovek_config::paths::Paths::from_root(home.state_root())] {
      return settings::saved_settings::prompt_suggestions(paths);
    });
    suggestion_tick(app.input_area(), app.input_area().prompt_suggestions());
    // Dropping and cancelling go together: a suggestion dropped without a cancel, or cancelled but
    // still pending, fails the case.
    EXPECT_EQ(app.input_area().composer().pending_suggestion().has_value(), c.kept);
    EXPECT_EQ(token.is_cancelled(), !c.kept);
  }
}

using hosting::testing_host::HostTest;
namespace v1 = dovek_protocol::v1;
TEST_F(HostTest, APendingSwitchLeavesTheSession) {
  // Nothing is written to the pipe, so no key press can end the loop; the pending switch has to.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Lives in an inner scope so that it is destroyed before its descriptor is closed below.
    composer::terminal_input::TerminalInput in(h.rt.executor(), fds[0]);
    turn::turn_host::SessionContext session{
        .session = h.session, .cancel = {}, .blocking = h.rt.executor(), .sign_in_again = {}, .status = {}};
    idle_dispatch::Context ctx{.parts = app->turn_parts(), .terminal = term, .input = in, .session = session};
    // The switch is in place before `run` is called, so the loop must find it already waiting.
    h.on_loop([&] {
      h.session->set_pending_switch(dovek_chat::session::OpenedSession{
          .session_id = "s2", .thread_id = "t2", .cwd = "/w2", .settings = nullptr, .ids = {}});
    });
    auto exit = dovek_chat::session::session_testing::wait_for(h, run(ctx));
    auto* leave = std::get_if<exit::Leave>(&exit);
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->open_session, "s2");
    ASSERT_TRUE(leave->opened);
    EXPECT_EQ(leave->opened->thread_id, "t2");
    // The loop took the switch out of the session, so a second take finds none and the same switch
    // cannot be followed twice.
    EXPECT_FALSE(h.on_loop([&] { return h.session->take_pending_switch(); }));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
TEST_F(HostTest, StatusFillsTheSessionRows) {
  dovek_tui::status::StatusSnapshot base;
  // Of these three base values only the working directory reaches the block; the connection and
  // title give way to live ones.
  base.working_dir = "/w";
  base.connection = "base connection";
  base.title = "base title";
  BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    co_return base;
  };
  // Spawned, not awaited, because this thread has to play the server and answer the requests that
  // the operation waits for.
  auto op = dovek_async::spawn(h.rt.executor(), show_status(*app, app->status(), term, *h.session, record));
  // One round for each request: tools, shells and the session list. Choosing the reply by the
  // request's type leaves their order open.
  for (int answered = 0; answered < 3; ++answered) {
    auto r = h.request();
    ASSERT_TRUE(r);
    v1::Response reply;
    if (r->thread_tools_read_request()) {
      reply.set_thread_tools().tool_count = 12;
    } else if (r->shell_list_request()) {
      // Three processes give the row "3 running", as the tool count of 12 gives "Registered tools:
      // 12".
      reply.set_shell_processes().processes = {{1, "a", {}}, {2, "b", {}}, {3, "c", {}}};
    } else {
      ASSERT_TRUE(r->session_list_request());
      // An empty list: the session is not among the saved ones, hence the title "not saved yet"
      // and not the base title.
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
  // With readiness failed there is no session to ask, so the reason given here fills the tools and
  // shells rows.
  h.on_loop([&] { h.session->ready().set(dovek_chat::session::readiness::Failed{"The session ended."}); });
  BaseRecord record =
      []() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    dovek_tui::status::StatusSnapshot base;
    base.model = "not open yet";
    co_return base;
  };
  ASSERT_TRUE(
      dovek_chat::session::session_testing::wait_for(h, show_status(*app, app->status(), term, *h.session, record)));
  // The model row shows the base record's value, since no live one replaces it.
  for (const char* row : {"  Session: not open yet", "  Title: unavailable", "  Registered tools: The session ended.",
                          "  Background shells: The session ended.", "  Model: not open yet"})
    EXPECT_TRUE(has_line(row)) << row;
  // No request reached the server.
  EXPECT_FALSE(h.server->take_ready());
}
TEST_F(HostTest, StatusOfAnExternalAgentIsItsCard) {
  dovek_tui::display::settings::SessionSettings s;
  s.provider = "claude";
  s.model = "opus";
  s.backend = v1::Backend::Codex;
  s.execution_policy = "asks before edits";
  app->status().set_settings(s);
  // Records whether the base record was consulted; the card is made from the session's settings
  // alone.
  bool asked = false;
  BaseRecord record =
      [&]() -> dovek_async::Async<std::expected<std::optional<dovek_tui::status::StatusSnapshot>, std::string>> {
    asked = true;
    co_return std::nullopt;
  };
  ASSERT_TRUE(
      dovek_chat::session::session_testing::wait_for(h, show_status(*app, app->status(), term, *h.session, record)));
  // Only the last three lines are compared, so lines committed earlier do not matter.
  auto all = lines();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{"claude \u00b7 opus", "asks before edits",
                                      "Native login, tools and inference history; Dovek owns this transcript and "
                                      "viewer."}));
  EXPECT_FALSE(asked);
  EXPECT_FALSE(h.server->take_ready());
}
TEST_F(HostTest, StatusOfABackendThisProgramDoesNotKnowIsNoAgentCard) {
  dovek_tui::display::settings::SessionSettings s;
  s.provider = "velmora";
  s.model = "m";
  // A value outside the backends this program knows must take the native path, whatever provider
  // name comes with it.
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
  // Consulting the base record marks the native path. It returns none here, and `show_status`
  // still has to succeed.
  EXPECT_TRUE(asked);
  // Searches for a fragment of the card's last line, so the check does not depend on the whole
  // sentence.
  for (const auto& line : lines()) EXPECT_EQ(line.find("Dovek owns this transcript"), std::string::npos) << line;
}

}  // namespace
}  // namespace dovek_chat::app::dispatch::server_dispatch
