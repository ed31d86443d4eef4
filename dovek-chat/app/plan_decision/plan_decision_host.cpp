#include "dovek-chat/app/plan_decision/plan_decision_host.h"

#include "dovek-chat/app/server_dispatch.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/session/settings.h"
#include "log/log.h"

namespace dovek_chat::app::plan_decision {

namespace input = dovek_tui::custom_terminal::input;

namespace {

// The decisions of the offer, by its option's kind.
enum Decision : uint8_t { kDecideImplement = 0, kDecideRevise = 1, kDecideClearAndImplement = 2, kDecideStay = 3 };

bool blank_plan(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

void handle_key(Overlays& overlays, InputArea& input, const input::Key& key) {
  if (!overlays.plan_decision()) return;
  using K = dovek_tui::plan_decision::overlay::KeyOutcome::Kind;
  auto outcome = overlays.plan_decision()->handle_key(key);
  if (outcome.kind == K::Close) {
    overlays.close_plan_decision();
    return;
  }
  if (outcome.kind != K::Decide) return;
  auto body = overlays.take_plan_decision_body();
  switch (outcome.decision) {
    case kDecideImplement:
      // The offer made at a turn's end does not send the plan along: the model has it already.
      input.queue().push_back(queue::queued::PlanDecision{.body = {}, .clear_context = false});
      break;
    case kDecideRevise:
      if (input.composer().buffer().empty()) input.composer().set_buffer(std::string(kReviseStart));
      break;
    case kDecideClearAndImplement:
      if (blank_plan(body)) {
        const std::string bytes = std::to_string(body.size());
        dovek_log::warn("dovek_tui::app::plan_decision_host",
                        "ClearAndImplement dispatched with empty plan body \u2014 install gate should have blocked "
                        "this; submitting bare prefix",
                        {{"bytes", bytes}});
      }
      input.queue().push_back(queue::queued::PlanDecision{.body = std::move(body), .clear_context = true});
      break;
    default:
      break;
  }
}

dovek_async::Async<idle_dispatch::Outcome> implement_plan(std::string body, bool clear_context,
                                                          idle_dispatch::Context& ctx) {
  namespace outcome = dovek_chat::app::idle_dispatch::outcome;
  auto& app = ctx.app;
  auto mode_op = dovek_chat::session::settings::plan_mode(*ctx.session.session);
  auto in_plan = co_await std::move(mode_op);
  if (!in_plan) {
    app.notice(in_plan.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (*in_plan) {
    auto set_op =
        settings::settings_host::set_mode(app, ctx.terminal, ctx.session, dovek_protocol::v1::SessionMode::Default);
    auto failed = co_await std::move(set_op);
    if (!failed) co_return outcome::Failed{failed.error()};
    if (*failed) {
      app.notice(**failed, /*error=*/true);
      co_return outcome::Continue{};
    }
    if (auto r = app.commit(BlockKind::Reply, {Line::raw(settings::settings_host::plan_line(false))}, ctx.terminal); !r)
      co_return outcome::Failed{r.error().message()};
  }
  if (clear_context) {
    const auto before = ctx.session.session->session_id();
    auto clear_op = controls::clear(app, ctx.terminal, ctx.session);
    if (auto r = co_await std::move(clear_op); !r) co_return outcome::Failed{r.error()};
    // A refused clear was shown; nothing is sent into the old context.
    if (ctx.session.session->session_id() == before) co_return outcome::Continue{};
  }
  auto op = idle_dispatch::submit(dovek_tui::composer::Submission{implement_submit_text(clear_context, body), {}}, ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::plan_decision
