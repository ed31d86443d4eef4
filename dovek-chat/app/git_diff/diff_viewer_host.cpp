/*
 * Shows a full-screen view that takes keys at once while a background task computes the diff. run
 * draws, then waits for whichever comes first: the task's end, a terminal event or an application
 * event; then it loops and draws again. The task leaves its lines in a shared slot, from which run
 * moves them into the view. render clamps the scroll and records the page size that key handling
 * reads, so a draw comes before each key.
 */
#include "dovek-chat/app/git_diff/diff_viewer_host.h"

#include <algorithm>
#include <exception>

#include "async/race.h"
#include "async/task.h"
#include "dovek-chat/app/git_diff/compute.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/text/width.h"
#include "text/utf8.h"

namespace dovek_chat::app::git_diff::diff_viewer_host {

using dovek_async::Async;
using dovek_tui::custom_terminal::buffer::Buffer;
using dovek_tui::custom_terminal::buffer::Named;
using dovek_tui::custom_terminal::buffer::Span;
using dovek_tui::custom_terminal::buffer::Style;
using dovek_tui::custom_terminal::terminal::IoResult;
using dovek_tui::custom_terminal::terminal::Terminal;
namespace modifier = dovek_tui::custom_terminal::buffer::modifier;

namespace {

Line italic_line(std::string text) {
  return Line({Span{.text = std::move(text), .style = Style{.add = modifier::kItalic}}});
}

std::vector<Line> outcome_lines(const std::expected<git_diff::Diff, std::string>& r, const RenderDiff& render) {
  // Failures and empty results become a single line of text, so the view has something to show in
  // those cases too.
  if (!r) return {italic_line("Failed to compute diff: " + r.error())};
  if (!r->inside_work_tree) return {italic_line("`/diff` - not inside a git repository")};
  if (dovek_text::trim_white_space(r->text).empty()) return {italic_line("No changes detected.")};
  return render(r->text);
}

Async<void> compute_into(std::shared_ptr<git_diff::GitRunner> runner, std::filesystem::path dir, RenderDiff render,
                         std::shared_ptr<std::optional<std::vector<Line>>> out) {
  auto op = compute_lines(*runner, std::move(dir), std::move(render));
  out->emplace(co_await std::move(op));
}

}  // namespace

DiffView loading_view() {
  return DiffView{
      .lines = {italic_line("Loading diff...")},
      .hint = Line({Span{.text = "\u2191/\u2193 scroll   pgup/pgdn page   home/end jump   esc/q quit",
                         .style = Style{.add = modifier::kDim}}}),
      .scroll = 0,
      .page_size = 0,
  };
}

Async<std::vector<Line>> compute_lines(git_diff::GitRunner& runner, std::filesystem::path dir, RenderDiff render) {
  auto op = git_diff::compute(runner, std::move(dir));
  auto r = co_await std::move(op);
  co_return outcome_lines(r, render);
}

size_t scroll_percent(const DiffView& view) {
  size_t n = view.lines.size();
  // Everything fits on one page, or there are no lines; returning here also keeps the divisor
  // below from being zero. With 120 lines and a page of 20, scroll 50 gives 5000 / 100 = 50.
  if (view.page_size >= n) return 100;
  return std::min<size_t>(view.scroll * 100 / (n - view.page_size), 100);
}

void render(DiffView& view, Buffer& buffer) {
  const auto area = buffer.area();
  const uint16_t w = area.width, h = area.height;
  if (w == 0 || h == 0) return;
  size_t percent = scroll_percent(view);

  std::string title = "/ D I F F ";
  while (title.size() < w) title += "/ ";
  title.resize(w);
  buffer.set_stringn(area.x, area.y, title, w, Style{.fg = Named::DarkGray, .add = modifier::kBold});

  // The title, the hint and a last row left free take three rows. At height 24 the page is 21:
  // lines fill rows 1 to 21 and the hint sits on row 22. With 100 lines the largest scroll is then
  // 79.
  const uint16_t page = h >= 3 ? static_cast<uint16_t>(h - 3) : 0;
  size_t max_scroll = view.lines.size() > page ? view.lines.size() - page : 0;
  view.scroll = std::min(view.scroll, max_scroll);
  if (h >= 4) {
    for (uint16_t i = 0; i < page && view.scroll + i < view.lines.size(); ++i) {
      const Line& line = view.lines[view.scroll + i];
      const auto y = static_cast<uint16_t>(area.y + 1 + i);
      // The background is painted across the row first so that it reaches the right edge, past the
      // end of a short line.
      if (line.style.bg)
        buffer.set_style(dovek_tui::custom_terminal::buffer::Rect{.x = area.x, .y = y, .width = w, .height = 1},
                         Style{.bg = line.style.bg});
      buffer.set_line(area.x, y, line, w);
    }
  }
  if (h >= 2) {
    const auto y = static_cast<uint16_t>(area.y + h - 2);
    buffer.set_line(area.x, y, view.hint, w);
    std::string pct = std::to_string(percent) + "%";
    size_t pw = dovek_tui::text::display_width(pct);
    // Right-aligned: "42%" at width 80 starts at column 77. The check keeps `w - pw` from going
    // below zero.
    if (pw <= w) buffer.set_stringn(static_cast<uint16_t>(area.x + w - pw), y, pct, pw, Style{.add = modifier::kDim});
  }
  view.page_size = page;
}

IoResult draw(DiffView& view, Terminal& terminal) {
  // Back from a stop: the alternate screen was entered again blank.
  if (dovek_tui::terminal::take_continued()) terminal.invalidate_previous_buffer();
  if (auto size = terminal.size(); size && *size != terminal.last_screen_size()) terminal.set_last_screen_size(*size);
  auto area = terminal.viewport_area();
  if (area.empty()) return {};
  Buffer& buffer = terminal.current_buffer();
  if (buffer.area() != area) buffer.resize(area);
  render(view, buffer);
  if (auto r = dovek_tui::custom_terminal::terminal::flush_buffer_diff(terminal); !r) return r;
  if (auto r = terminal.write_and_flush("\x1b[?25l"); !r) return r;
  // This frame becomes the one the next draw is compared with, so the swap has to follow a
  // successful flush.
  terminal.swap_buffers();
  return {};
}

Async<IoResult> run(Terminal& terminal, std::shared_ptr<git_diff::GitRunner> runner, std::filesystem::path dir,
                    RenderDiff render, DiffViewerIo& io) {
  DiffView view = loading_view();
  auto ex = co_await dovek_async::current_executor();
  // The task shares ownership of this slot and of the runner, so neither goes away under a task
  // that is still winding down.
  auto result = std::make_shared<std::optional<std::vector<Line>>>();
  auto task = dovek_async::spawn(ex, compute_into(runner, std::move(dir), std::move(render), result));
  bool computing = true;
  std::optional<dovek_async::Readiness> app_events = io.app_events();
  IoResult shown;
  while (true) {
    if (auto r = draw(view, terminal); !r) {
      shown = r;
      break;
    }
    std::optional<std::optional<dovek_tui::custom_terminal::input::Event>> event;
    // An application event is held back and the view drawn again.
    auto held = [&](size_t winner, size_t app_event) {
      if (!app_events || winner != app_event) return false;
      // Nothing could be taken although the queue was ready; watching it further could make the
      // loop spin.
      if (!io.hold_app_event()) app_events.reset();
      return true;
    };
    if (computing) {
      bool failed = false;
      std::string failure;
      // An exception from the task becomes text here, so the race ends as a normal win. When
      // another arm wins, the task keeps running and the next pass joins it again.
      auto joined = [&]() -> Async<void> {
        try {
          co_await task.join();
        } catch (const std::exception& e) {
          failed = true;
          failure = e.what();
        }
      };
      auto race = app_events ? dovek_async::first_of(joined(), dovek_async::into(io.next_event(), event),
                                                     dovek_async::until_ready(*app_events))
                             : dovek_async::first_of(joined(), dovek_async::into(io.next_event(), event));
      size_t winner = co_await std::move(race);
      // The application queue is arm 2 here and arm 1 in the race without the task.
      if (held(winner, 2)) continue;
      if (winner == 0) {
        computing = false;
        view.lines = failed || !*result ? std::vector<Line>{italic_line("Failed to compute diff: " + failure)}
                                        : std::move(**result);
        // Keys may have been handled while the loading line was shown, so the diff is made to
        // start at its top.
        view.scroll = 0;
        continue;
      }
    } else if (app_events) {
      auto race =
          dovek_async::first_of(dovek_async::into(io.next_event(), event), dovek_async::until_ready(*app_events));
      if (held(co_await std::move(race), 1)) continue;
    } else {
      auto op = io.next_event();
      event.emplace(co_await std::move(op));
    }
    // A missing event closes the view as a close key does. Events other than keys just lead to
    // another draw, which picks up a new terminal size.
    if (!*event) break;
    if (const auto* key = std::get_if<dovek_tui::custom_terminal::input::Key>(&**event))
      if (io.handle_key(view, *key)) break;
  }
  if (computing) task.abort();
  // Reached after a failed draw as well as after a close, so held events go back in both cases.
  io.replay_held();
  co_return shown;
}

}  // namespace dovek_chat::app::git_diff::diff_viewer_host
