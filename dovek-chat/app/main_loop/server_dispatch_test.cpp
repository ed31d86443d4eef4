/*
 * Checks the idle loop's decisions at three levels: the refusal rule as a table, the suggestion
 * tick against real config files, and the whole loop with a switch already waiting. The first two
 * call the functions directly, with no terminal and no one-second wait. The last drives run()
 * through the host fixture and reads the exit it returns.
 */
#include "dovek-chat/app/main_loop/server_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/host_testing.h"
#include "dovek-chat/app/settings/saved_settings.h"
#include "dovek-chat/app/turn/turn_host.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::main_loop::server_dispatch {
namespace {

TEST(ServerDispatch, WhatAnExternalAgentSessionRefuses) {
  using K = dovek_tui::slash::SlashCommand::Kind;
  // The typed text is the same for each command because the refusal looks at the command alone.
  auto slash = [](K k) { return IdleOutcome{idle::Slash{dovek_tui::slash::SlashCommand{k}, "/x"}}; };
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
  const Case cases[] = {{"on", "prompt_suggestions = true\n", true},
                        {"off", "prompt_suggestions = false\n", false},
                        {"unreadable", "prompt_suggestions = [\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovek_testing::TempHome home;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the tick reads it.
    std::ofstream(home.state_root() / "config.toml") << c.config;
    dovek_async::Runtime rt{1, 1};
    auto [tx, rx] = event::channel();
    App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
    dovek_client::cancel::Cancellation token;
    // The closures hold copies of the token that share its state, so a cancel made through the
    // composer shows in the local token below.
    app.input_area().composer().set_pending_suggestion(
        {.session_id = "s",
         .turn_id = "t",
         .request_id = 1,
         .text = std::nullopt,
         .token = {.cancel = [token] { token.cancel(); }, .is_cancelled = [token] { return token.is_cancelled(); }}});
    app.input_area().set_prompt_suggestions([paths = *dovek_config::paths::Paths::from_root(home.state_root())] {
      return settings::saved_settings::prompt_suggestions(paths);
    });
    suggestion_tick(app.input_area(), app.input_area().prompt_suggestions());
    EXPECT_EQ(app.input_area().composer().pending_suggestion().has_value(), c.kept);
    EXPECT_EQ(token.is_cancelled(), !c.kept);
  }
}

using hosting::testing_host::HostTest;
namespace v1 = dovek_protocol::v1;
TEST_F(HostTest, APendingSwitchLeavesTheSession) {
  // Nothing is written to the pipe and its write end stays open during the run. An input that
  // ended would also make run() leave, but without a session to open.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner block destroys the input reader before the descriptors it reads from are closed.
    composer::terminal_input::TerminalInput in(h.rt.executor(), fds[0]);
    turn::turn_host::SessionContext session{
        .session = h.session, .cancel = {}, .blocking = h.rt.executor(), .sign_in_again = {}, .status = {}};
    idle_dispatch::Context ctx{.parts = app->turn_parts(), .terminal = term, .input = in, .session = session};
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
    // Taking the switch empties it, so a second take finds nothing.
    EXPECT_FALSE(h.on_loop([&] { return h.session->take_pending_switch(); }));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
}  // namespace
}  // namespace dovek_chat::app::main_loop::server_dispatch
