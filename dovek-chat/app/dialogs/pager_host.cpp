/*
 * Shows the conversation full screen and runs that view in two loops, one beside a running turn
 * and one as a command. `assemble` turns committed lines into display lines, which travel to the
 * overlays in a PagerOpened change; `draw` then reads the pager back from the overlays. Both loops
 * open the pager before entering the full screen, draw before each wait and keep aside app events
 * that arrive meanwhile. On the way out they pass those events on, close the pager and leave the
 * screen.
 */
#include "dovek-chat/app/dialogs/pager_host.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/readiness.h"
#include "dovek-chat/app/composer/key_reader.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/dialogs/picker_host.h"
#include "dovek-chat/app/drawing/full_screen.h"
#include "dovek-chat/app/interface_loop.h"
#include "dovek-tui/scrollback.h"
#include "dovek-tui/terminal.h"

namespace dovek_chat::app::dialogs::pager_host {

namespace input = dovek_tui::custom_terminal::input;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;

// Three coordinates are in play: an index into `committed`, a position in `combined` after
// replacements, and a display line after wrapping. `at` maps the first to the second, `shown` the
// second to the third. With five committed lines and a one-line replacement for [1, 3), `combined`
// holds four lines and `at` is 0, 1, 1, 2, 3, 4.
Content assemble(const std::vector<Line>& committed, const dovek_tui::transcript::PagerReplacementStore& replacements,
                 const std::vector<EarlierMessage>& messages, uint16_t width, bool history_truncated) {
  const size_t n = committed.size();
  // Empty ranges and ranges past the last committed line are left out, so the indexing of `at`
  // below stays in bounds. The stable sort keeps the store's order among equal starts, where the
  // first is used and the others are skipped as overlapping.
  std::vector<const dovek_tui::transcript::PagerReplacement*> groups;
  for (const auto& e : replacements.entries())
    if (e.start < e.end && e.end <= n) groups.push_back(&e);
  std::stable_sort(groups.begin(), groups.end(), [](auto* a, auto* b) { return a->start < b->start; });

  // An upper bound for the reserve, counting growth only. The `min` keeps the unsigned difference
  // from wrapping: five lines for a range of three add 2, two lines for the same range add 0.
  size_t room = n;
  for (const auto* g : groups) room += g->lines.size() - std::min(g->lines.size(), g->end - g->start);
  std::vector<Line> combined;
  combined.reserve(room);
  // Each committed line's first position in the combined list; one more entry marks the end.
  std::vector<size_t> at(n + 1, 0);
  auto group = groups.begin();
  std::vector<const dovek_tui::transcript::PagerReplacement*> used;
  for (size_t i = 0; i < n;) {
    while (group != groups.end() && (*group)->start < i) ++group;  // overlaps an earlier one
    if (group != groups.end() && (*group)->start == i) {
      const auto* g = *group++;
      used.push_back(g);
      // Each line of the replaced range maps to the replacement's first line, so a message that
      // starts inside the range is anchored where the replacement begins.
      for (size_t k = g->start; k < g->end; ++k) at[k] = combined.size();
      combined.insert(combined.end(), g->lines.begin(), g->lines.end());
      i = g->end;
      continue;
    }
    at[i] = combined.size();
    combined.push_back(committed[i]);
    ++i;
  }
  at[n] = combined.size();

  // Rendered in pieces cut where a message starts or ends, so that each cut's display line is known.
  std::set<size_t> cuts{0, combined.size()};
  for (const auto* g : used) {
    cuts.insert(at[g->start]);
    cuts.insert(at[g->end]);
  }
  for (const auto& m : messages)
    if (m.start < m.end && m.end <= n) {
      cuts.insert(at[m.start]);
      cuts.insert(at[m.end]);
    }
  Content out;
  std::vector<std::pair<size_t, size_t>> shown;  // combined position -> display line
  const uint16_t w = std::max<uint16_t>(width, 1);
  // Each cut is recorded before its piece is rendered, when `out.lines` holds just what precedes
  // it. If the two combined lines before a cut wrap to five display lines, the entry is (2, 5).
  // The last cut has no piece and records the total.
  for (auto it = cuts.begin(); it != cuts.end(); ++it) {
    shown.emplace_back(*it, out.lines.size());
    auto end = std::next(it);
    if (end == cuts.end()) break;
    std::vector<Line> piece(combined.begin() + static_cast<ptrdiff_t>(*it),
                            combined.begin() + static_cast<ptrdiff_t>(*end));
    for (auto& l : dovek_tui::scrollback::render_cell_lines(piece, w, /*scrollback=*/false))
      out.lines.push_back(std::move(l));
  }
  // Positions asked for below were all made cuts, so the search lands on the exact entry; the zero
  // in the pair sorts at or before any display line recorded for that position.
  auto display = [&](size_t position) {
    auto it = std::lower_bound(shown.begin(), shown.end(), std::pair{position, size_t{0}});
    return it == shown.end() ? out.lines.size() : it->second;
  };
  // The filter must match the one used for the cuts. A message whose start and end both map into
  // one replacement gets an empty range.
  for (const auto& m : messages)
    if (m.start < m.end && m.end <= n)
      out.anchors.push_back(dovek_tui::pager::UserMessageAnchor{
          .start = display(at[m.start]), .end = display(at[m.end]), .text = m.text, .id = m.id});

  for (const auto* g : used)
    out.replacements.push_back(
        dovek_tui::pager::ReplacementRange{.start = display(at[g->start]), .end = display(at[g->end])});

  // The truncation notice wins when both apply. Its count is of committed lines, before
  // replacements and wrapping.
  if (history_truncated)
    out.notice = "showing latest " + std::to_string(n) + " lines - use --resume to see full history";
  else if (replacements.evicted()) out.notice = std::string(kCappedNotice);
  return out;
}

namespace {

// The read-only pager over the conversation's transcript at `width`.
change::PagerOpened read_only_pager(const drawing::ConversationView& conversation, uint16_t width) {
  // Lines the transcript cap dropped are gone from this view too.
  auto content = assemble(conversation.transcript().lines, conversation.pager_replacements(),
                          conversation.earlier_messages(), width,
                          /*history_truncated=*/conversation.total_dropped() > 0);
  return change::PagerOpened{.lines = std::move(content.lines),
                             .anchors = std::move(content.anchors),
                             .footer = std::vector<Span>{Span{.text = std::string(kLegend), .style = Style{}}},
                             .label = std::move(content.notice),
                             .replacements = std::move(content.replacements)};
}

}  // namespace

void install_read_only_pager(Overlays& overlays, const drawing::ConversationView& conversation, uint16_t width) {
  (void)apply(overlays, read_only_pager(conversation, width));
}

// Without an open pager this succeeds and draws nothing. The change sent here has to take effect
// at once, since the pager is drawn from the same overlays right after it.
IoResult draw(const Overlays& overlays, Changes& changes, Terminal& terminal) {
  if (!overlays.pager()) return {};
  // Back from a stop: the alternate screen was entered again blank.
  if (dovek_tui::terminal::take_continued()) terminal.invalidate_previous_buffer();
  auto size = terminal.size();
  if (!size) return std::unexpected(size.error());
  const dovek_tui::custom_terminal::buffer::Rect full{.x = 0, .y = 0, .width = size->width, .height = size->height};
  // On a size change both buffers are resized along with the viewport, so that the two compared by
  // the flush have the same area.
  if (terminal.viewport_area() != full) {
    terminal.current_buffer().resize(full);
    terminal.previous_buffer().resize(full);
    terminal.set_viewport_area(full);
    terminal.invalidate_previous_buffer();
  }
  // The frame starts empty, and the pager is told its area before it draws, because its page
  // height comes from that.
  terminal.current_buffer().reset();
  (void)changes.change(change::PagerFitted{full});
  overlays.pager()->draw(full, terminal.current_buffer());
  if (auto r = dovek_tui::custom_terminal::terminal::flush_buffer_diff(terminal); !r) return r;
  if (auto r = terminal.hide_cursor(); !r) return r;
  // The buffers change roles only after the writes succeeded; an error above returns before the
  // swap.
  terminal.swap_buffers();
  return {};
}

// An empty event means the input ended and closes the pager; events other than keys never do. With
// `interrupts`, Esc and Ctrl+C cancel the work and close without reaching the pager. Without it
// they are passed on like other keys, and the pager's answer decides.
bool should_close_pager_event(Changes& changes, const std::optional<input::Event>& event,
                              const dovek_client::cancel::Cancellation& cancel, bool interrupts) {
  if (!event) return true;
  const auto* key = std::get_if<input::Key>(&*event);
  if (!key) return false;
  const bool ctrl_c = (key->modifiers & input::mods::kCtrl) && key->code == input::KeyCode::Char &&
                      (key->ch == U'c' || key->ch == U'C');
  if (interrupts && (key->code == input::KeyCode::Esc || ctrl_c)) {
    cancel.cancel();
    return true;
  }
  return changes.change(change::PagerKey{*key});
}

bool should_close_pager_event(Overlays& overlays, const std::optional<input::Event>& event,
                              const dovek_client::cancel::Cancellation& cancel, bool interrupts) {
  InPlace changes(overlays);
  return should_close_pager_event(changes, event, cancel, interrupts);
}

// The end of the turn does not close the view: the loop goes on, but Esc and Ctrl+C stop
// cancelling and become ordinary pager keys. `turn_done` is called afresh for each wait that
// includes it, so it must allow repeated calls.
dovek_async::Async<IoResult> view_during_turn(const Overlays& overlays, Changes& changes,
                                              const drawing::ConversationView& view, event::AppEventReceiver& events_rx,
                                              const event::AppEventSender& events_tx, Terminal& terminal,
                                              composer::terminal_input::TerminalInput& input,
                                              const dovek_client::cancel::Cancellation& cancel,
                                              std::function<dovek_async::Async<void>()> turn_done) {
  auto size = terminal.size();
  if (!size) co_return std::unexpected(size.error());
  (void)changes.change(read_only_pager(view, size->width));
  auto screen = drawing::full_screen::FullScreen::enter(terminal, STDOUT_FILENO);
  // The pager was already opened, so a failed entry has to close it again; otherwise the overlays
  // would still report it as shown.
  if (!screen) {
    (void)changes.change(change::PagerClosed{});
    co_return std::unexpected(screen.error());
  }
  std::vector<event::AppEvent> held;
  IoResult result;
  bool ended = false;
  bool app_events_open = true;
  // One read stays pending across the waits: events that are always ready (a stream that outruns
  // the pager's draws) would end a read started at each wait before any key was reported.
  auto ex = co_await dovek_async::current_executor();
  auto wake = std::make_shared<dovek_async::Wakeup>(ex);
  composer::key_reader::KeyReader keys(input, wake);
  while (true) {
    if (auto r = draw(overlays, changes, terminal); !r) {
      // Leaves the loop instead of returning, so that the cleanup after it also runs when drawing
      // fails.
      result = r;
      break;
    }
    // The outer optional says whether this pass got something, the inner one whether it was a
    // value or the end of the source.
    std::optional<std::optional<input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    bool done_now = false;
    // The lambdas are named because their coroutines reach the captures through the closure
    // object, which must outlive the wait.
    auto wait_done = [&]() -> dovek_async::Async<void> {
      auto op = turn_done();
      co_await std::move(op);
      done_now = true;
    };
    auto wait_key = [&]() -> dovek_async::Async<void> {
      auto op = wake->wait();
      co_await std::move(op);
    };
    keys.start(ex);
    // A key read meanwhile goes first; the events' wait takes nothing: an event that comes as
    // another wins stays queued.
    if (auto key = keys.take()) {
      term.emplace(std::move(*key));
    } else if (keys.ended()) {
      term.emplace();
    } else if (!ended && app_events_open) {
      auto op = dovek_async::first_of(wait_done(), wait_key(), dovek_async::until_ready(events_rx.readiness()));
      // The result is the index of the winner, here the third argument. When the key wait wins,
      // `term` stays empty, the loop draws again and the key is taken on the next pass.
      if (co_await std::move(op) == 2) appev.emplace(events_rx.try_recv());
    } else if (app_events_open) {
      auto op = dovek_async::first_of(wait_key(), dovek_async::until_ready(events_rx.readiness()));
      if (co_await std::move(op) == 1) appev.emplace(events_rx.try_recv());
    } else if (!ended) {
      auto op = dovek_async::first_of(wait_done(), wait_key());
      co_await std::move(op);
    } else {
      auto op = wait_key();
      co_await std::move(op);
    }
    // Kept outside the loop's pass, so that later waits leave `turn_done` out.
    if (done_now) ended = true;
    if (appev) {
      if (*appev) held.push_back(std::move(**appev));
      else app_events_open = false;
    }
    if (!term) continue;
    if (should_close_pager_event(changes, *term, cancel, /*interrupts=*/!ended)) break;
  }
  {
    // The read that stays pending across passes is stopped before the input goes back to the
    // caller.
    auto op = keys.stop();
    co_await std::move(op);
  }
  // The events are sent on in the order in which they arrived.
  for (auto& ev : held) (void)events_tx.send(std::move(ev));
  (void)changes.change(change::PagerClosed{});
  screen->leave();
  co_return result;
}

// The same view without a turn beside it: there is nothing to cancel, so each key goes to the
// pager, and the terminal is read directly in each wait. The end of the input closes the view
// without an error.
dovek_async::Async<commands::Outcome> view_transcript(commands::Context& ctx) {
  auto& loop = ctx.interface.loop();
  auto& terminal_input = ctx.interface.terminal_input();
  namespace outcome = dovek_chat::app::commands::outcome;
  auto size = ctx.terminal.size();
  if (!size) co_return outcome::Failed{size.error().message()};
  auto& changes = ctx.interface.overlay_changes();
  (void)changes.change(read_only_pager(ctx.interface.conversation(), size->width));
  auto screen = drawing::full_screen::FullScreen::enter(ctx.terminal, STDOUT_FILENO);
  if (!screen) {
    (void)changes.change(change::PagerClosed{});
    co_return outcome::Failed{screen.error().message()};
  }
  if (auto r = screen->fit(); !r) {
    (void)changes.change(change::PagerClosed{});
    co_return outcome::Failed{r.error().message()};
  }
  dialogs::picker_host::Deferred held;
  std::optional<std::string> failed;
  bool app_events_open = true;
  while (true) {
    if (auto r = draw(ctx.dialogs, changes, ctx.terminal); !r) {
      failed = r.error().message();
      break;
    }
    std::optional<std::optional<input::Event>> term;
    std::optional<std::optional<event::AppEvent>> appev;
    if (app_events_open) {
      // The events' wait takes nothing: an event that comes as a key wins stays queued.
      auto op = dovek_async::first_of(dovek_async::into(terminal_input.next(), term),
                                      dovek_async::until_ready(loop.app_events().readiness()));
      if (co_await std::move(op) == 1) appev.emplace(loop.app_events().try_recv());
    } else {
      auto op = terminal_input.next();
      term.emplace(co_await std::move(op));
    }
    if (appev) {
      // Events go through the picker host, which may keep some in `held` for the replay after the
      // loop.
      if (*appev) dialogs::picker_host::handle_idle_event(std::move(**appev), held);
      else app_events_open = false;
    }
    if (!term) continue;
    if (!*term) break;  // the terminal's input ended
    const auto* key = std::get_if<input::Key>(&**term);
    if (!key) continue;
    if (changes.change(change::PagerKey{*key})) break;
  }
  dialogs::picker_host::replay_background_events(loop.app_event_sender(), held);
  (void)changes.change(change::PagerClosed{});
  screen->leave();
  // A drawing error is reported only now, after the events were replayed and the screen was left.
  if (failed) co_return outcome::Failed{*failed};
  co_return outcome::Continue{};
}

}  // namespace dovek_chat::app::dialogs::pager_host
