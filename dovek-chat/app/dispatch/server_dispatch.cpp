/*
 * Runs the chat while it is idle: a pass settles pending requests, draws, obtains an action and
 * hands it to the idle dispatch, until an exit ends the loop. A watched turn comes first, then the
 * queue when no dialog is open, and only then does the loop wait for a key, an app event or the
 * tick. Two checks stand before the dispatch, one for external sessions and one for side
 * conversations. The loop dereferences the server session on its way, so it must be set before run
 * is called. show_status and clear work on that kind of session too, the one reading it, the other
 * moving it to a new thread.
 */
#include "dovek-chat/app/dispatch/server_dispatch.h"

#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "dovek-chat/app/account/account_auth_host.h"
#include "dovek-chat/app/account/account_dialog_host.h"
#include "dovek-chat/app/commands/table.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dispatch/idle_dispatch.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/shell.h"
#include "dovek-chat/session/tools.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::dispatch::server_dispatch {

namespace {

// A queued action as the idle action it stands for.
IdleOutcome from_queued(turn::queue::QueuedAction action) {
  if (auto* p = std::get_if<turn::queue::queued::Prompt>(&action)) return idle::Submit{std::move(p->submission)};
  if (auto* s = std::get_if<turn::queue::queued::Shell>(&action))
    return idle::Shell{std::move(s->command), std::move(s->typed)};
  if (auto* s = std::get_if<turn::queue::queued::Slash>(&action))
    return idle::Slash{std::move(s->command), std::move(s->typed)};
  // 2 and 0 are the codes dispatch_idle_step reads; it compares the decision with 2 to learn
  // whether the context is to be cleared.
  if (auto* p = std::get_if<turn::queue::queued::PlanDecision>(&action))
    return idle::PlanDecision{static_cast<uint8_t>(p->clear_context ? 2 : 0), std::move(p->body)};
  if (auto* d = std::get_if<turn::queue::queued::Dialog>(&action)) {
    // A queued dialog may carry no action; it then becomes Continue, which uses up its place in
    // the queue and does nothing.
    if (d->action) return idle::Dialog{*d->action};
    return idle::Continue{};
  }
  // What is left must be a voice request: std::get throws for an alternative that has no branch
  // above, so a new kind of queued action needs one.
  auto& v = std::get<turn::queue::queued::Voice>(action);
  return idle::VoiceRequest{v.call, std::move(v.text), std::move(v.task_id)};
}

// Waits on a wakeup that nothing outside this coroutine can reach, so it does not finish by
// itself. As an arm of a race it leaves the win to the others.
dovek_async::Async<void> never_ready() {
  dovek_async::Wakeup w(co_await dovek_async::current_executor());
  auto op = w.wait();
  co_await std::move(op);
}

// An open MCP dialog follows the server's tools as they change.
void refresh_mcp_dialog(dialogs::Overlays& overlays, const turn::turn_host::SessionContext& session) {
  if (!session.session) return;
  auto* mcp = overlays.dialog_as<dovek_tui::mcp_dialog::McpDialogState>();
  // run calls this on each pass and again before a key is handled; comparing versions first means
  // a snapshot is taken only when the tools have changed.
  if (mcp && mcp->snapshot().version != session.session->mcp_dialog_version())
    mcp->refresh(session.session->mcp_dialog_snapshot());
}

}  // namespace

// Tells whether an action must not run while an external agent owns the session. Shell commands,
// the plan-mode switch and plan decisions are refused outright, slash commands by their entry in
// the command table, and the rest is let through.
bool refused_in_external_session(const IdleOutcome& action) {
  if (std::holds_alternative<idle::Shell>(action) || std::holds_alternative<idle::CyclePlanMode>(action) ||
      std::holds_alternative<idle::PlanDecision>(action))
    return true;
  const auto* s = std::get_if<idle::Slash>(&action);
  if (!s) return false;
  const auto* command = commands::find(s->command.kind);
  // A kind missing from the table counts as refused, so a new command stays out of external
  // sessions until its entry allows it.
  return !command || !command->in_external_session;
}

// Gives up an awaited suggestion once suggestions are switched off. An empty function counts as
// off, just as one that returns false.
void suggestion_tick(composer::InputArea& input, const std::function<bool()>& prompt_suggestions) {
  const auto& pending = input.composer().pending_suggestion();
  if (!pending) return;
  if (prompt_suggestions && prompt_suggestions()) return;
  // Cancelled while the entry is still in the composer, since its token is reached through it;
  // taking it out comes second.
  pending->token.cancel();
  input.composer().take_suggestion();
}

dovek_async::Async<std::expected<void, std::string>> show_status(hosting::TranscriptWriter& out,
                                                                 const status_line::SessionStatus& status,
                                                                 Terminal& terminal,
                                                                 dovek_chat::session::ServerSession& session,
                                                                 const BaseRecord& base) {
  using Result = std::expected<void, std::string>;
  auto committed = [](IoResult r) -> Result {
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  // For an external agent three lines from the settings already at hand are the whole answer, and
  // the function returns before it asks the server anything.
  if (status.settings() && dovek_protocol::v1::external_agent(status.settings()->backend)) {
    const auto& s = *status.settings();
    co_return committed(out.commit(BlockKind::Reply,
                                   {Line::raw(s.provider + " \u00b7 " + s.model), Line::raw(s.execution_policy),
                                    Line::raw(std::string(kExternalOwnsTranscript))},
                                   terminal));
  }
  std::optional<dovek_tui::status::StatusSnapshot> record;
  if (base) {
    auto op = base();
    auto got = co_await std::move(op);
    if (!got) co_return Result(std::unexpected(std::move(got.error())));
    record = std::move(*got);
  }
  dovek_tui::status::StatusSnapshot rows = record.value_or(dovek_tui::status::StatusSnapshot{});
  {
    auto op = dovek_chat::session::settings::fetch_settings(session);
    // When the settings cannot be fetched, these rows keep the values they started with.
    if (auto settings = co_await std::move(op)) {
      rows.model = settings->display_model();
      rows.plan_mode = settings->mode == dovek_protocol::v1::SessionMode::Plan ? "on" : "off";
      rows.reasoning_effort =
          dovek_tui::status::format_effort(settings->effort ? dovek_protocol::v1::number(*settings->effort) : -1);
      rows.requested_speed = dovek_tui::status::format_speed(dovek_protocol::v1::number(settings->speed));
      rows.last_effective_speed =
          settings->last_effective_speed
              ? dovek_tui::status::format_speed(dovek_protocol::v1::number(*settings->last_effective_speed))
              : "not available yet";
      rows.last_prompt_tokens =
          settings->last_prompt_tokens ? std::to_string(*settings->last_prompt_tokens) : "not available yet";
    }
  }
  const auto id = session.session_id();
  // The first eight characters are shown: "3f9a12bc-77de" becomes "3f9a12bc". A shorter id is
  // shown whole, as substr stops at the end of the string.
  rows.session = id ? id->substr(0, 8) : "not open yet";
  if (auto reach = session.reach()) rows.connection = dovek_tui::server_session::display(*reach);
  {
    // Reading the tools needs the client and the thread id that readiness yields, so a failed wait
    // puts its message where the count would stand.
    auto ready_op = session.wait_ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) {
      rows.registered_tools = ready.error().message;
    } else {
      auto op = dovek_chat::session::tools::read_tools(ready->client, ready->thread_id);
      auto tools = co_await std::move(op);
      rows.registered_tools = tools ? std::to_string(tools->tool_count) : tools.error().message;
    }
  }
  {
    auto op = dovek_chat::session::shell::list_processes(session);
    auto shells = co_await std::move(op);
    if (!shells) {
      rows.background_shells = shells.error().message;
    } else {
      // 0 shells read "none", 2 read "2 running".
      rows.background_shells = shells->empty() ? "none" : std::to_string(shells->size()) + " running";
    }
  }
  {
    auto op = dovek_chat::session::sessions::own_row(session);
    auto row = co_await std::move(op);
    if (!row) {
      rows.title = "unavailable";
    } else {
      // A session without a row and a row without a title both read "not saved yet"; "unavailable"
      // is kept for a read that failed.
      rows.title = *row && (*row)->title ? *(*row)->title : "not saved yet";
    }
  }
  if (!record) co_return Result();
  co_return committed(out.commit(BlockKind::Reply, dovek_tui::status::render_status_snapshot(rows), terminal));
}

dovek_async::Async<DispatchExit> run(Context& ctx) {
  auto& parts = ctx.parts;
  // Set to now, so the first wait that ticks does so at once.
  auto next_tick = std::chrono::steady_clock::now();
  while (true) {
    // Taken at the top of the pass, so a request made by the last action is met before a new one
    // is looked for. When both wait, the side request wins.
    if (auto r = parts.switching.take_side_request()) co_return exit::Side{std::move(*r)};
    if (auto r = parts.switching.take_leave_request()) co_return exit::Leave{std::move(r->open_session)};
    // The memory worker learns the model of the view now shown.
    if (parts.screen.take_view_restored() && parts.status.settings() && ctx.session.memory)
      ctx.session.memory->set_foreground_model(*parts.status.settings());
    refresh_mcp_dialog(parts.overlays, ctx.session);
    // Braced initialisers are evaluated left to right, so the id is copied before `opened` is
    // moved from; keep the braces and the order.
    if (auto opened = ctx.session.session->take_pending_switch())
      co_return exit::Leave{opened->session_id, std::move(opened)};
    if (auto pending = parts.background.take_sign_in()) {
      auto success = std::move(*pending);
      auto op = account::account_auth_host::complete(
          std::move(success),
          account::account_auth_host::Parts{parts.out, parts.loop, parts.input_area, parts.live_turn,
                                            parts.conversation, parts.status, parts.switching},
          ctx.terminal, ctx.session);
      if (auto r = co_await std::move(op); !r) co_return exit::Failed{r.error()};
    }
    // Drawn after the pending changes and before the wait, so the screen shows them while the loop
    // sleeps.
    if (auto r = parts.loop.draw(ctx.terminal); !r) co_return exit::Failed{r.error().message()};

    std::optional<IdleOutcome> action;
    // Each of these four is a question waiting for the user. While one is open the queue is held,
    // so that a queued prompt does not run past it; a watched turn is taken up all the same.
    const bool dialog_open = parts.live_turn.approval() || parts.overlays.plan_decision() || parts.overlays.dialog() ||
                             parts.live_turn.request_user_input();
    if (auto watched = parts.watch.take_next()) action = idle::WatchedTurn{std::move(*watched)};
    // The test for an empty queue guards the dereference of pop_front in the next line.
    if (!action && !dialog_open && !parts.input_area.queue().paused && !parts.input_area.queue().empty())
      action = from_queued(*parts.input_area.queue().pop_front());
    if (!action) {
      // The outer optional tells whether this arm of the race finished, the inner one whether it
      // brought an event.
      std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> term;
      std::optional<std::optional<event::AppEvent>> appev;
      // The tick is live while a suggestion is awaited and in a side conversation, each of which
      // redraws once a second.
      const auto& pending = parts.input_area.composer().pending_suggestion();
      // A suggestion already cancelled does not keep the tick alive; outside a side conversation
      // the loop then sleeps until a key or an event comes.
      const bool ticking = (pending && !pending->token.is_cancelled()) || parts.switching.is_side();
      bool ticked = false;
      {
        // The coroutine reads its captures through the lambda object, so the lambda has a name and
        // a scope that lasts until the race is over; called as a temporary it would be gone before
        // the first resume.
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
                                        dovek_async::until_ready(parts.loop.app_events().readiness()), tick());
        // Arm 1 is the app events' channel. Being ready is no promise of an event: try_recv may
        // find none, which the test of both layers below allows for.
        if (co_await std::move(op) == 1) appev.emplace(parts.loop.app_events().try_recv());
      }
      if (ticked) {
        // Counted from now and not from the last due time, so after a turn of ten seconds there is
        // one tick and not ten in a row.
        next_tick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        suggestion_tick(parts.input_area, parts.input_area.prompt_suggestions());
      }
      if (appev && *appev) {
        // A sign-in request runs the dialog here; the rest is the App's.
        auto op = account::account_auth_host::route_wait_event(
            account::account_auth_host::Parts{parts.out, parts.loop, parts.input_area, parts.live_turn,
                                              parts.conversation, parts.status, parts.switching},
            ctx.terminal, ctx.input, ctx.session, std::move(**appev));
        if (auto r = co_await std::move(op); !r) co_return exit::Failed{r.error()};
      }
      if (term) {
        if (!*term) co_return exit::Leave{};  // the terminal's input ended
        // The tools may have changed during the wait, and the key is to act on the dialog as it is
        // now.
        refresh_mcp_dialog(parts.overlays, ctx.session);
        action = parts.keys.handle_idle_terminal_event(**term);
      }
      // A tick, an app event or a key that asks for nothing ends the pass here; the next one draws
      // again.
      if (!action) continue;
    }
    // Applies to queued actions as well: one that is refused has already left the queue and is
    // dropped with the reply, not tried again.
    if (parts.status.settings() && dovek_protocol::v1::external_agent(parts.status.settings()->backend) &&
        refused_in_external_session(*action)) {
      if (auto r = parts.out.commit(BlockKind::Reply, {Line::raw(std::string(kNotInExternalSession))}, ctx.terminal);
          !r)
        co_return exit::Failed{r.error().message()};
      continue;
    }
    // Only slash commands are held back in a side conversation; prompts and other actions go on to
    // the dispatch.
    if (parts.switching.is_side()) {
      if (auto* s = std::get_if<idle::Slash>(&*action); s && commands::main_conversation_only(s->command.kind)) {
        parts.out.notice("This command belongs to the main conversation; press Ctrl+/ to switch", /*error=*/true);
        continue;
      }
    }
    auto op = idle_dispatch::dispatch_idle_step(std::move(*action), ctx);
    std::optional<idle_dispatch::Outcome> out = co_await std::move(op);
    // Quit leaves without naming a session, Open leaves with the one to open, and Failed passes
    // its error on. Continue matches none of the three, so the loop starts its next pass.
    if (std::holds_alternative<idle_dispatch::outcome::Quit>(*out)) co_return exit::Leave{};
    if (auto* o = std::get_if<idle_dispatch::outcome::Open>(&*out)) co_return exit::Leave{o->session_id};
    if (auto* f = std::get_if<idle_dispatch::outcome::Failed>(&*out)) co_return exit::Failed{f->error};
  }
}

}  // namespace dovek_chat::app::dispatch::server_dispatch

namespace dovek_chat::app::dispatch::controls {

// Asks the server for a new thread first and changes local state only after it has answered. A
// failure up to that point is a notice and the old conversation goes on untouched; once the
// session has moved, a failed write is returned as an error.
dovek_async::Async<std::expected<void, std::string>> clear(hosting::TranscriptWriter& out,
                                                           drawing::ConversationView& conversation,
                                                           status_line::SessionStatus& status,
                                                           side::ConversationSwitch& switching, Terminal& terminal,
                                                           turn::turn_host::SessionContext& ctx) {
  auto ready_op = ctx.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) {
    out.notice(ready.error().message, /*error=*/true);
    co_return std::expected<void, std::string>{};
  }
  dovek_protocol::v1::Request req;
  req.set_thread_clear_request().thread_id = ready->thread_id;
  auto reply_op = ready->client.request(std::move(req));
  auto reply = co_await std::move(reply_op);
  if (!reply) {
    out.notice(dovek_chat::session::ServerTurnError::from_client(reply.error()).message, /*error=*/true);
    co_return std::expected<void, std::string>{};
  }
  // Null when the reply is of another kind; the session then stays where it is.
  const auto* info = reply->thread_info();
  if (!info) {
    out.notice(std::string(kNoNewSession), /*error=*/true);
    co_return std::expected<void, std::string>{};
  }
  // The move comes before the local resets, so that what follows belongs to the new thread. `info`
  // points into `reply`, which must live until the session id is printed below.
  ctx.session->moved_to(ready->client, *info, ready->reach);
  switching.set_side_exists(false);
  status.reset_counters();
  if (auto r = out.reset_transcript(terminal); !r) co_return std::unexpected(r.error().message());
  // The entries hold line positions in the transcript just reset, and kept they would point at
  // lines that are gone. With the list empty, /compact also answers that there is nothing to
  // compact.
  conversation.clear_earlier_messages();
  // Committed after the reset, so that it stands as the first line of the new transcript.
  if (auto r = out.commit(BlockKind::Reply, {Line::raw("(history cleared, new session: " + info->session_id + ")")},
                          terminal);
      !r)
    co_return std::unexpected(r.error().message());
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_chat::app::dispatch::controls
