/*
 * Runs the full-screen picker for saved sessions and asks the session to open the chosen one.
 * run_resume first refuses if work is in progress, then fetches the list, and only then takes over
 * the screen. Its loop draws a frame, waits for a key or an app event, and passes keys to
 * ResumePicker, which reduces them to select, cancel or continue. App events go through
 * handle_idle_event, and the held ones are replayed when the loop ends. Opening the session comes
 * last, after the screen has been left.
 */
#include "dovek-chat/app/resume/resume_picker_host.h"

#include <unistd.h>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/readiness.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/overlays.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-chat/session/sessions.h"

namespace dovek_chat::app::resume::resume_picker_host {

namespace input = dovek_tui::custom_terminal::input;
namespace outcome = dovek_chat::app::commands::outcome;

// Gives nothing for a summary that sessions::row cannot turn into a row; the caller then leaves
// that session out of the list.
std::optional<dovek_tui::resume_picker::Entry> entry(const dovek_protocol::v1::SessionSummary& summary) {
  auto r = dovek_chat::session::sessions::row(summary);
  if (!r) return std::nullopt;
  return dovek_tui::resume_picker::Entry{
      .id = std::move(r->session_id),
      .cwd = std::move(r->cwd),
      .title = std::move(r->title),
      .updated_at = dovek_tui::resume_picker::Clock::time_point(r->time.time_since_epoch())};
}

// A running turn, a current watch or a nonempty watch list is each enough to block switching
// sessions.
bool busy(const watched::Watch& watch, const dovek_chat::session::ServerSession& session) {
  return session.turn_running() || watch.current() || !watch.watched().empty();
}

dialogs::picker_host::PickerStep ResumePicker::handle_key(const input::Key& key) {
  auto out = state_.handle_key(key);
  if (auto* r = std::get_if<dovek_tui::resume_picker::Resume>(&out)) return dialogs::picker_host::step::Select{r->id};
  if (std::holds_alternative<dovek_tui::resume_picker::Exit>(out)) return dialogs::picker_host::step::Cancel{};
  return dialogs::picker_host::step::Continue{};
}

dovek_async::Async<commands::Outcome> run_resume(commands::Context& ctx) {
  auto& loop = ctx.interface.loop();
  auto& terminal_input = ctx.interface.terminal_input();
  if (busy(ctx.interface.watch(), *ctx.session.session)) {
    ctx.out.notice(std::string(kResumeBusy));
    co_return outcome::Continue{};
  }
  auto ready_op = ctx.session.session->wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) {
    ctx.out.notice(ready.error().message, /*error=*/true);
    co_return outcome::Continue{};
  }
  std::vector<dovek_tui::resume_picker::Entry> rows;
  {
    auto listing = dovek_chat::session::sessions::list_all(ready->client);
    auto listed = co_await std::move(listing);
    if (!listed) {
      ctx.out.notice(listed.error().message, /*error=*/true);
      co_return outcome::Continue{};
    }
    for (const auto& s : *listed)
      if (auto r = entry(s)) rows.push_back(std::move(*r));
  }

  // The list is complete before the screen is entered, so every earlier failure can be shown as an
  // ordinary notice in the chat.
  ResumePicker picker(dovek_tui::resume_picker::PickerState::open(std::move(rows), ctx.interface.workspace_root()));
  auto screen = drawing::full_screen::FullScreen::enter(ctx.terminal, STDOUT_FILENO);
  if (!screen) co_return outcome::Failed{screen.error().message()};
  dialogs::picker_host::Deferred held;
  std::optional<std::string> failed;
  std::optional<std::string> chosen;
  // Turns false when the app events end; from then on only terminal input is awaited.
  bool app_events_open = true;
  while (true) {
    // Fitted anew in each round, so that a changed terminal size takes effect with the next frame.
    auto area = screen->fit();
    if (!area) {
      failed = area.error().message();
      break;
    }
    auto& term = ctx.terminal;
    // The buffer is cleared so that nothing from an older frame shows where this one draws
    // nothing.
    term.current_buffer().reset();
    picker.state().render(*area, term.current_buffer());
    auto drawn = dovek_tui::custom_terminal::terminal::flush_buffer_diff(term);
    if (drawn) drawn = term.hide_cursor();
    if (!drawn) {
      failed = drawn.error().message();
      break;
    }
    // Swapped only after the frame was written, so the next difference is taken against what the
    // screen shows.
    term.swap_buffers();
    // The outer optional tells whether this source answered in this round, the inner one whether
    // it had anything: a set ev with an empty inside is the end of input.
    std::optional<std::optional<input::Event>> ev;
    std::optional<std::optional<event::AppEvent>> appev;
    if (app_events_open) {
      // The events' wait takes nothing: an event that comes as a key wins stays queued.
      auto op = dovek_async::first_of(dovek_async::into(terminal_input.next(), ev),
                                      dovek_async::until_ready(loop.app_events().readiness()));
      // The result is the position of the wait that ended first: 1 means app events are ready,
      // while 0 means a terminal event has been stored in ev.
      if (co_await std::move(op) == 1) appev.emplace(loop.app_events().try_recv());
    } else {
      auto op = terminal_input.next();
      ev.emplace(co_await std::move(op));
    }
    // Ready but with nothing to receive is taken as the end of the app events.
    if (appev) {
      if (*appev) dialogs::picker_host::handle_idle_event(std::move(**appev), held);
      else app_events_open = false;
    }
    // An app event alone leads back to a redraw, with no key to handle.
    if (!ev) continue;
    if (!*ev) break;  // the end of the terminal's input cancels
    const auto* key = std::get_if<input::Key>(&**ev);
    if (!key) continue;
    auto step = picker.handle_key(*key);
    if (std::holds_alternative<dialogs::picker_host::step::Cancel>(step)) break;
    if (auto* s = std::get_if<dialogs::picker_host::step::Select>(&step)) {
      chosen = std::move(s->id);
      break;
    }
  }
  // Every way out of the loop is a break, so the held events are replayed after a selection, a
  // cancel or a drawing failure alike.
  dialogs::picker_host::replay_background_events(loop.app_event_sender(), held);
  screen->leave();
  // Reported only now, once the full screen has been left.
  if (failed) co_return outcome::Failed{*failed};
  if (!chosen) co_return outcome::Continue{};
  // The picker may have been open for a long time, so readiness is checked again before the
  // session is asked to open another.
  auto ready_again = ctx.session.session->wait_ready();
  if (auto again = co_await std::move(ready_again); !again) {
    ctx.out.notice(again.error().message, /*error=*/true);
    co_return outcome::Continue{};
  }
  // The dispatch moves the chat to the opened session.
  auto open_op = dovek_chat::session::sessions::open_saved(*ctx.session.session, std::move(*chosen));
  // A failed opening becomes an error notice, and the chat carries on.
  if (auto opened = co_await std::move(open_op); !opened) ctx.out.notice(opened.error().message, /*error=*/true);
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::resume::resume_picker_host
