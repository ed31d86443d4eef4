/*
 * Carries out an accepted plan decision in a fixed order: leave plan mode, clear the context if
 * asked, then send the turn. A step that fails or is refused ends the sequence, so no turn starts
 * in the wrong mode or context.
 */
#include "dovek-chat/app/plan_decision/plan_decision_host.h"

#include "async/awaitable.h"
#include "dovek-chat/app/clear/clear.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/session/settings.h"

namespace dovek_chat::app::plan_decision {

using dovek_tui::commit::BlockKind;

dovek_async::Async<commands::Outcome> implement_plan(std::string body, bool clear_context, commands::Context& ctx) {
  namespace outcome = dovek_chat::app::commands::outcome;
  // The session is dereferenced unchecked, so the caller must have one.
  auto mode_op = dovek_chat::session::settings::plan_mode(*ctx.session.session);
  auto in_plan = co_await std::move(mode_op);
  if (!in_plan) {
    ctx.out.notice(in_plan.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (*in_plan) {
    auto set_op = settings::settings_host::set_mode(ctx.interface.loop(), ctx.terminal, ctx.session,
                                                    dovek_protocol::v1::SessionMode::Default);
    auto failed = co_await std::move(set_op);
    // The outer error ends the command as Failed; a text inside a successful result is a refusal,
    // which is shown and lets the chat continue.
    if (!failed) co_return outcome::Failed{failed.error()};
    if (*failed) {
      ctx.out.notice(**failed, /*error=*/true);
      co_return outcome::Continue{};
    }
    if (auto r = ctx.out.commit(BlockKind::Reply, {Line::raw(settings::settings_host::plan_line(false))}, ctx.terminal);
        !r)
      co_return outcome::Failed{r.error().message()};
  }
  if (clear_context) {
    // The id is noted beforehand because clear also reports success when it was refused; only a
    // changed id proves that the context is new.
    const auto before = ctx.session.session->session_id();
    auto clear_op = clear::clear(ctx.out, ctx.interface.loop(), ctx.terminal, ctx.session);
    if (auto r = co_await std::move(clear_op); !r) co_return outcome::Failed{r.error()};
    // A refused clear was shown; nothing is sent into the old context.
    if (ctx.session.session->session_id() == before) co_return outcome::Continue{};
  }
  // Sent as it is: the plan's text names no skills of the turn.
  auto op = ctx.send_turn(implement_submit_text(clear_context, body));
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::plan_decision
