#include "dovek-chat/app/plan_decision/plan_decision_host.h"

#include "dovek-chat/app/dispatch/idle_dispatch.h"
#include "dovek-chat/app/dispatch/server_dispatch.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/session/settings.h"

namespace dovek_chat::app::plan_decision {

dovek_async::Async<dispatch::idle_dispatch::Outcome> implement_plan(std::string body, bool clear_context,
                                                                    dispatch::idle_dispatch::Context& ctx) {
  namespace outcome = dovek_chat::app::dispatch::idle_dispatch::outcome;
  auto& parts = ctx.parts;
  auto mode_op = dovek_chat::session::settings::plan_mode(*ctx.session.session);
  auto in_plan = co_await std::move(mode_op);
  if (!in_plan) {
    parts.out.notice(in_plan.error(), /*error=*/true);
    co_return outcome::Continue{};
  }
  if (*in_plan) {
    auto set_op = settings::settings_host::set_mode(parts.loop, ctx.terminal, ctx.session,
                                                    dovek_protocol::v1::SessionMode::Default);
    auto failed = co_await std::move(set_op);
    if (!failed) co_return outcome::Failed{failed.error()};
    if (*failed) {
      parts.out.notice(**failed, /*error=*/true);
      co_return outcome::Continue{};
    }
    if (auto r =
            parts.out.commit(BlockKind::Reply, {Line::raw(settings::settings_host::plan_line(false))}, ctx.terminal);
        !r)
      co_return outcome::Failed{r.error().message()};
  }
  if (clear_context) {
    const auto before = ctx.session.session->session_id();
    auto clear_op = dispatch::controls::clear(parts.out, parts.conversation, parts.status, parts.switching,
                                              ctx.terminal, ctx.session);
    if (auto r = co_await std::move(clear_op); !r) co_return outcome::Failed{r.error()};
    // A refused clear was shown; nothing is sent into the old context.
    if (ctx.session.session->session_id() == before) co_return outcome::Continue{};
  }
  auto op = dispatch::idle_dispatch::submit(
      dovek_tui::composer::Submission{implement_submit_text(clear_context, body), {}}, ctx);
  co_return co_await std::move(op);
}

}  // namespace dovek_chat::app::plan_decision
