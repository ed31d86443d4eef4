/*
 * Checks two decisions of the server dispatch: which idle outcomes are refused in an external
 * agent's session, and whether a tick keeps a suggestion that is still awaited. The second uses a
 * stub host whose setting the test picks, and a cancellation token whose state it reads after the
 * tick.
 */
#include "dovek-tui/app/server_dispatch.h"

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-tui/app/host_dispatcher.h"

namespace dovek_tui::app::server_dispatch {
namespace {

TEST(ServerDispatch, WhatAnExternalAgentSessionRefuses) {
  using K = slash::SlashCommand::Kind;
  auto slash = [](K k) { return IdleOutcome{idle::Slash{slash::SlashCommand{k}, "/x"}}; };
  // Slash commands are judged by their kind: Model and Fork are refused, while Status, Quit and
  // Resume pass, as does a plain submission.
  const std::pair<IdleOutcome, bool> cases[] = {
      {idle::Shell{"ls", "!ls"}, true},
      {idle::CyclePlanMode{}, true},
      {idle::PlanDecision{0, "plan"}, true},
      {slash(K::Model), true},
      {slash(K::Fork), true},
      {slash(K::Status), false},
      {slash(K::Quit), false},
      {slash(K::Resume), false},
      {idle::Submit{composer::Submission{"hi", {}}}, false},
      {idle::Quit{}, false},
  };
  for (const auto& [action, refused] : cases) EXPECT_EQ(refused_in_external_session(action), refused);
}

// A host with fixed answers except for enabled, which the test sets before the tick.
struct Suggestions final : host_dispatcher::HostDispatcher {
  std::optional<bool> enabled;
  dovek_async::Async<std::expected<bool, std::string>> run_command(slash::SlashCommand,
                                                                   host_dispatcher::LineSink) const override {
    co_return false;
  }
  helpers::SkillMentions resolve_skill_mentions(std::string_view) const override { return {}; }
  void set_foreground_model(const dovek_client::settings::SessionSettings&) const override {}
  std::optional<bool> prompt_suggestions_enabled() const override { return enabled; }
};

TEST(ServerDispatch, AnAwaitedSuggestionGoesWhenTheConfigurationNoLongerAsksForIt) {
  struct Case {
    const char* name;
    std::optional<bool> enabled;  // none: the configuration cannot be read
    bool kept;
  };
  const Case cases[] = {{"on", true, true}, {"off", false, false}, {"unreadable", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All is built anew for each case, the runtime before the App that uses its executor, so the
    // App is destroyed first.
    dovek_async::Runtime rt{1, 1};
    auto [tx, rx] = event::channel();
    App app(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
    dovek_client::cancel::Cancellation token;
    // The text is none because the suggestion has not arrived yet, which is the state the tick has
    // to judge.
    app.composer.set_pending_suggestion(
        {.session_id = "s", .turn_id = "t", .request_id = 1, .text = std::nullopt, .token = token});
    Suggestions host;
    host.enabled = c.enabled;
    suggestion_tick(app, &host);
    EXPECT_EQ(app.composer.pending_suggestion().has_value(), c.kept);
    // Dropping the suggestion must also cancel its token, so that the two checks go together.
    EXPECT_EQ(token.is_cancelled(), !c.kept);
  }
}

}  // namespace
}  // namespace dovek_tui::app::server_dispatch
