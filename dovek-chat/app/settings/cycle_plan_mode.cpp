/*
 * Asks the server for the current mode, requests the opposite one and maps the result to a command
 * outcome, so the toggle follows the server's state and not a local copy.
 */
#include "dovek-chat/app/settings/cycle_plan_mode.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/settings/settings_host.h"
#include "dovek-chat/session/settings.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::settings {

dovek_async::Async<commands::Outcome> cycle_plan_mode(commands::Context& ctx) {
  namespace outcome = commands::outcome;
  if (!ctx.session.session) co_return outcome::Failed{hosting::session_context::missing_service("server session")};
  auto now_op = dovek_chat::session::settings::fetch_settings(*ctx.session.session);
  auto now = co_await std::move(now_op);
  if (!now) {
    ctx.out.notice(now.error());
    co_return outcome::Continue{};
  }
  using dovek_protocol::v1::SessionMode;
  // A mode other than Plan, whichever it is, leads to Plan.
  const auto mode = now->mode == SessionMode::Plan ? SessionMode::Default : SessionMode::Plan;
  auto set_op = settings_host::set_mode(ctx.interface.loop(), ctx.terminal, ctx.session, mode);
  auto set = co_await std::move(set_op);
  if (!set) co_return outcome::Failed{set.error()};
  // A text here is the server's refusal; an empty optional means the mode changed, and nothing is
  // said.
  if (*set) ctx.out.notice(**set);
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::settings
