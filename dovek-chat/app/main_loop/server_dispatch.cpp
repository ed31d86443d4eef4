#include "dovek-chat/app/main_loop/server_dispatch.h"

#include <algorithm>
#include <chrono>

#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/commands/table.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/shell.h"
#include "dovek-chat/session/tools.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::main_loop::server_dispatch {

namespace {

// A queued action as the idle action it stands for.
IdleOutcome from_queued(turn::queue::QueuedAction action) {
  if (auto* p = std::get_if<turn::queue::queued::Prompt>(&action)) return idle::Submit{std::move(p->submission)};
  if (auto* s = std::get_if<turn::queue::queued::Shell>(&action))
    return idle::Shell{std::move(s->command), std::move(s->typed)};
  if (auto* s = std::get_if<turn::queue::queued::Slash>(&action))
    return idle::Slash{std::move(s->command), std::move(s->typed)};
  if (auto* p = std::get_if<turn::queue::queued::PlanDecision>(&action))
    return idle::PlanDecision{static_cast<uint8_t>(p->clear_context ? 2 : 0), std::move(p->body)};
  if (auto* d = std::get_if<turn::queue::queued::Dialog>(&action)) {
    if (d->action) return idle::Dialog{*d->action};
    return idle::Continue{};
  }
  auto& v = std::get<turn::queue::queued::Voice>(action);
  return idle::VoiceRequest{v.call, std::move(v.text), std::move(v.task_id)};
}

dovek_async::Async<void> never_ready() {
  dovek_async::Wakeup w(co_await dovek_async::current_executor());
  auto op = w.wait();
  co_await std::move(op);
}

// An open MCP dialog follows the server's tools as they change.
void refresh_mcp_dialog(turn::Surroundings& around, const hosting::session_context::SessionContext& session) {
  if (!session.session) return;
  const auto* mcp = around.state().overlays.dialog_as<dovek_tui::mcp_dialog::McpDialogState>();
  if (mcp && mcp->snapshot().version != session.session->mcp_dialog_version())
    (void)around.send(ui::ev::McpDialogRefreshed{session.session->mcp_dialog_snapshot()});
}

}  // namespace

bool refused_in_external_session(const IdleOutcome& action) {
  if (std::holds_alternative<idle::Shell>(action) || std::holds_alternative<idle::CyclePlanMode>(action) ||
      std::holds_alternative<idle::PlanDecision>(action))
    return true;
  const auto* s = std::get_if<idle::Slash>(&action);
  if (!s) return false;
  const auto* command = commands::find(s->command);
  return !command || !command->in_external_session;
}

void suggestion_tick(composer::InputArea& input, const std::function<bool()>& prompt_suggestions) {
  input.tick_suggestion(prompt_suggestions);
}

dovek_async::Async<DispatchExit> run(Context& ctx) {
  auto& host = ctx.parts;
  auto& around = host.around();
  const auto& state = around.state();
  auto next_tick = std::chrono::steady_clock::now();
  // While keys keep coming (a paste the terminal sends as typed keys), frames are drawn at most
  // once per frame time, or per twice the last frame's cost when that is longer: a draw lays out
  // the whole draft, and one per key would cost a long paste the square of its length. The frame
  // after the last key is drawn at once.
  constexpr auto kFrame = std::chrono::milliseconds(16);
  std::chrono::steady_clock::time_point drawn_at{};
  std::chrono::steady_clock::duration draw_cost{};
  while (true) {
    if (auto r = around.send(ui::ev::SideRequestTaken{}).side) co_return exit::Side{std::move(*r)};
    if (auto r = around.send(ui::ev::LeaveRequestTaken{}).leave) co_return exit::Leave{std::move(r->open_session)};
    // The memory worker learns the model of the view now shown.
    if (around.send(ui::ev::ViewRestoredTaken{}).taken && state.status.settings() && ctx.session.memory)
      ctx.session.memory->set_foreground_model(*state.status.settings());
    refresh_mcp_dialog(around, ctx.session);
    if (auto opened = ctx.session.session->take_pending_switch())
      co_return exit::Leave{opened->session_id, std::move(opened)};
    if (auto pending = around.send(ui::ev::SignInTaken{}).sign_in) {
      auto success = std::move(*pending);
      auto op = account::account_auth_host::complete(
          std::move(success), account::account_auth_host::Parts{host.out(), host.loop(), state.live}, ctx.terminal,
          ctx.session);
      if (auto r = co_await std::move(op); !r) co_return exit::Failed{r.error()};
    }
    if (const auto now = std::chrono::steady_clock::now();
        now - drawn_at >= std::max<std::chrono::steady_clock::duration>(kFrame, 2 * draw_cost) ||
        !ctx.input.more_waiting()) {
      if (auto r = host.loop().draw(ctx.terminal); !r) co_return exit::Failed{r.error().message()};
      drawn_at = std::chrono::steady_clock::now();
      draw_cost = drawn_at - now;
    }

    std::optional<IdleOutcome> action;
    const bool dialog_open = state.live.approval() || state.overlays.plan_decision() || state.overlays.dialog() ||
                             state.live.request_user_input();
    if (auto watched = around.send(ui::ev::WatchChanged{.kind = ui::ev::WatchChanged::Kind::NextTaken}).watched)
      action = idle::WatchedTurn{std::move(*watched)};
    if (!action && !dialog_open && !state.input_area.queue().paused && !state.input_area.queue().empty())
      action = from_queued(*around.send(ui::ev::QueueFrontTaken{}).queued);
    if (!action) {
      std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
      std::optional<std::optional<event::AppEvent>> appev;
      // The tick is live while a suggestion is awaited and in a side conversation, each of which
      // redraws once a second.
      const auto& pending = state.input_area.composer().pending_suggestion();
      const bool ticking = (pending && !pending->token.is_cancelled()) || state.switching.is_side();
      bool ticked = false;
      // A key already read is taken at once: a race of the three waits for every key of a burst
      // would cost each the cancelling of the two that lost.
      if (auto ready = ctx.input.try_next()) term.emplace(std::move(ready));
      else {
        auto tick = [&]() -> dovek_async::Async<void> {
          if (!ticking) {
            auto op = never_ready();
            co_await std::move(op);
          }
          auto op = dovek_async::sleep_until(next_tick);
          co_await std::move(op);
          ticked = true;
        };
        // The events' wait takes nothing: an event that comes as a key or the tick wins stays queued.
        auto op = dovek_async::first_of(dovek_async::into(ctx.input.next(), term),
                                        dovek_async::until_ready(host.loop().app_events().readiness()), tick());
        if (co_await std::move(op) == 1) appev.emplace(host.loop().app_events().try_recv());
      }
      if (ticked) {
        next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        (void)around.send(ui::ev::SuggestionTick{});
      }
      if (appev && *appev) {
        // A sign-in request runs the dialog here; the rest is the App's.
        auto op = account::account_auth_host::route_wait_event(
            account::account_auth_host::Parts{host.out(), host.loop(), state.live}, ctx.terminal, ctx.input,
            ctx.session, std::move(**appev));
        if (auto r = co_await std::move(op); !r) co_return exit::Failed{r.error()};
      }
      if (term) {
        if (!*term) co_return exit::Leave{};  // the terminal's input ended
        refresh_mcp_dialog(around, ctx.session);
        action = around.handle_idle_terminal_event(**term);
      }
      if (!action) continue;
    }
    if (state.status.settings() && dovek_protocol::v1::external_agent(state.status.settings()->backend) &&
        refused_in_external_session(*action)) {
      if (auto r = host.out().commit(BlockKind::Reply, {Line::raw(std::string(kNotInExternalSession))}, ctx.terminal);
          !r)
        co_return exit::Failed{r.error().message()};
      continue;
    }
    if (state.switching.is_side()) {
      if (auto* s = std::get_if<idle::Slash>(&*action); s && commands::main_conversation_only(s->command)) {
        host.out().notice("This command belongs to the main conversation; press Ctrl+/ to switch", /*error=*/true);
        continue;
      }
    }
    auto op = idle_dispatch::dispatch_idle_step(std::move(*action), ctx);
    std::optional<idle_dispatch::Outcome> out = co_await std::move(op);
    if (std::holds_alternative<idle_dispatch::outcome::Quit>(*out)) co_return exit::Leave{};
    if (auto* o = std::get_if<idle_dispatch::outcome::Open>(&*out)) co_return exit::Leave{o->session_id};
    if (auto* f = std::get_if<idle_dispatch::outcome::Failed>(&*out)) co_return exit::Failed{f->error};
  }
}

}  // namespace dovek_chat::app::main_loop::server_dispatch
