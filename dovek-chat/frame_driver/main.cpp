// Draws scripted frames through the interface's terminal session, for the tests that run it in
// tmux. Keys: i inserts history lines above the viewport, c inserts a line holding a clipboard
// escape from outside, w inserts lines wrapped to the screen (a long link, wide characters), f
// dies of an internal error, q quits. A change of the screen's size is drawn at once; the
// transcript is repainted at the new width once the size has settled, and the state row counts
// the repaints and the size changes seen before the last one.

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/drawing/resize_reflow.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/terminal.h"
#include "dovek-tui/viewport.h"
#include "fs/file.h"

namespace dovek_chat::frame_driver {

namespace {

using namespace dovek_tui;
using custom_terminal::buffer::Line;

namespace reflow = dovek_chat::app::drawing::resize_reflow;

struct Frame : dovek_tui::app::viewport::FrameSource {
  Frame(reflow::Timers& timers, dovek_chat::app::event::AppEventSender events)
      : timers(timers), events(std::move(events)) {}
  reflow::Timers& timers;
  dovek_chat::app::event::AppEventSender events;
  reflow::ResizeReflowState reflow;
  std::string state = "ready";
  int resizes = 0;
  void resized(dovek_tui::app::viewport::Size, dovek_tui::app::viewport::Size) override {
    ++resizes;
    reflow::schedule_resize_reflow(reflow, timers, events);
  }
  uint16_t target_height(uint16_t) override { return 3; }
  dovek_tui::app::viewport::FrameCursor render(dovek_tui::app::viewport::Buffer& frame,
                                               const dovek_tui::app::viewport::Rect& area) override {
    frame.set_stringn(area.x, area.y, "> composer", area.width, {});
    frame.set_stringn(area.x, area.y + 1, "state: " + state, area.width, {});
    frame.set_stringn(area.x, area.y + 2, "footer", area.width, {});
    return dovek_tui::app::viewport::FrameCursor{.shown = true, .x = 2, .y = area.y, .shape = 0};
  }
};

int run() {
  auto session = terminal::TuiSession::init();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  auto& term = (*session)->terminal();
  dovek_async::Runtime runtime(/*threads=*/1, /*blocking_threads=*/1);
  reflow::RuntimeTimers timers(runtime.executor());
  auto [sender, receiver] = dovek_chat::app::event::channel();
  Frame frame(timers, std::move(sender));
  dovek_tui::app::viewport::CommittedTranscript transcript;
  int repaints = 0;
  if (!dovek_tui::app::viewport::draw(term, frame)) return 1;
  custom_terminal::input::Parser parser;
  char buf[64];
  while (true) {
    // Short waits for keys, so that size changes and repaint events are seen between them.
    pollfd p{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10) < 0) continue;
    auto size = term.size();
    if (size && *size != term.last_screen_size() && !dovek_tui::app::viewport::draw(term, frame)) return 1;
    while (auto ev = receiver.try_recv()) {
      auto* repaint = std::get_if<dovek_chat::app::event::TranscriptRepaint>(&*ev);
      if (!repaint || !reflow::take_repaint(frame.reflow, *repaint)) continue;
      if (!custom_terminal::terminal::clear_screen_and_scrollback_synchronized(term)) return 1;
      if (!custom_terminal::insert_history::insert_history_lines(term, reflow::resize_reflow_lines(transcript.lines)))
        return 1;
      frame.state = "repaints: " + std::to_string(++repaints) + " resizes: " + std::to_string(frame.resizes);
      if (!dovek_tui::app::viewport::draw(term, frame)) return 1;
    }
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    auto n = dovek_fs::file::read_some(STDIN_FILENO, buf, sizeof buf);
    if (!n || *n == 0) return 0;
    for (auto& ev : parser.feed(std::string_view(buf, *n))) {
      auto* key = std::get_if<custom_terminal::input::Key>(&ev);
      if (!key || key->code != custom_terminal::input::KeyCode::Char) continue;
      std::vector<Line> lines;
      if (key->ch == U'q') return 0;
      if (key->ch == U'f') std::terminate();
      if (key->ch == U'i') {
        lines = {Line::raw("first line"), Line::raw("wide 宽字符 end"),
                 Line::raw("a line longer than the forty columns of the screen wraps")};
        frame.state = "inserted";
      } else if (key->ch == U'c') {
        lines = {
            Line::raw("clip\x1b]52;c;aGVsbG8=\x07"
                      "board")};
        frame.state =
            "clip\x1b]52;c;aGVsbG8=\x07"
            "board";
      } else if (key->ch == U'w') {
        custom_terminal::wrapping::WrapOptions options;
        options.width = term.viewport_area().width;
        for (const char* text : {"docs at https://example.com/reference/terminal/inline-viewport-guide.html and more",
                                 "宽字符的换行从不把一个字符切成两半而是整个移到下一行去"})
          for (auto& l : custom_terminal::wrapping::adaptive_wrap_line(Line::raw(text), options))
            lines.push_back(std::move(l));
        frame.state = "wrapped";
      } else {
        continue;
      }
      if (!dovek_tui::app::viewport::commit_history_lines(transcript, term, dovek_tui::commit::BlockKind::Notice,
                                                          std::move(lines), 3))
        return 1;
      if (!dovek_tui::app::viewport::draw(term, frame)) return 1;
    }
  }
}

}  // namespace

}  // namespace dovek_chat::frame_driver

int main() { return dovek_chat::frame_driver::run(); }
