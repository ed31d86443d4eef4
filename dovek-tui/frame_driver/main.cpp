// Draws scripted frames through the interface's terminal session, for the tests that run it in
// tmux. Keys: i inserts history lines above the viewport, c inserts a line holding a clipboard
// escape from outside, w inserts lines wrapped to the screen (a long link, wide characters), f
// dies of an internal error, q quits.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "dovek-tui/app/viewport.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/custom_terminal/insert_history.h"
#include "dovek-tui/custom_terminal/wrapping.h"
#include "dovek-tui/terminal.h"
#include "fs/file.h"

namespace {

using namespace dovek_tui;
using custom_terminal::buffer::Line;

// A fixed three-row frame. Its middle row shows the state set by the last insert key, which lets a
// test see on screen that the key was handled.
struct Frame : app::viewport::FrameSource {
  std::string state = "ready";
  uint16_t target_height(uint16_t) override { return 3; }
  app::viewport::FrameCursor render(app::viewport::Buffer& frame, const app::viewport::Rect& area) override {
    frame.set_stringn(area.x, area.y, "> composer", area.width, {});
    frame.set_stringn(area.x, area.y + 1, "state: " + state, area.width, {});
    frame.set_stringn(area.x, area.y + 2, "footer", area.width, {});
    return app::viewport::FrameCursor{.shown = true, .x = 2, .y = area.y, .shape = 0};
  }
};

// Returns 1 when the session cannot start or a draw or insert fails, and 0 on q or when input
// ends. The session is a local, so each return after it starts destroys it.
int run() {
  auto session = terminal::TuiSession::init();
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().message().c_str());
    return 1;
  }
  auto& term = (*session)->terminal();
  Frame frame;
  app::viewport::CommittedTranscript transcript;
  // Drawn once before any input, so the "ready" frame is there without a key press.
  if (!app::viewport::draw(term, frame)) return 1;
  // One parser serves all reads, since a read of at most 64 bytes can end in the middle of a key
  // sequence.
  custom_terminal::input::Parser parser;
  char buf[64];
  while (true) {
    auto n = dovek_fs::file::read_some(STDIN_FILENO, buf, sizeof buf);
    // A failed read and the end of input both end the program normally.
    if (!n || *n == 0) return 0;
    for (auto& ev : parser.feed(std::string_view(buf, *n))) {
      auto* key = std::get_if<custom_terminal::input::Key>(&ev);
      if (!key || key->code != custom_terminal::input::KeyCode::Char) continue;
      std::vector<Line> lines;
      if (key->ch == U'q') return 0;
      // Terminates without returning from run(), so the session's destructor is not reached this
      // way.
      if (key->ch == U'f') std::terminate();
      if (key->ch == U'i') {
        lines = {Line::raw("first line"), Line::raw("wide 宽字符 end"),
                 Line::raw("a line longer than the forty columns of the screen wraps")};
        frame.state = "inserted";
      } else if (key->ch == U'c') {
        // The literal is split after \x07 because a hex escape takes every hex digit that follows,
        // and the b of "board" is one.
        lines = {
            Line::raw("clip\x1b]52;c;aGVsbG8=\x07"
                      "board")};
        // The same bytes also go into the frame, so the escape is tried both in history and in a
        // drawn row.
        frame.state =
            "clip\x1b]52;c;aGVsbG8=\x07"
            "board";
      } else if (key->ch == U'w') {
        custom_terminal::wrapping::WrapOptions options;
        // Read at each key press, so the wrapping follows the viewport's current width.
        options.width = term.viewport_area().width;
        for (const char* text : {"docs at https://example.com/reference/terminal/inline-viewport-guide.html and more",
                                 "宽字符的换行从不把一个字符切成两半而是整个移到下一行去"})
          for (auto& l : custom_terminal::wrapping::adaptive_wrap_line(Line::raw(text), options))
            lines.push_back(std::move(l));
        frame.state = "wrapped";
      } else {
        // Any other character inserts nothing and causes no redraw.
        continue;
      }
      // The history goes in first; the draw after it then shows the new state.
      if (!app::viewport::commit_history_lines(transcript, term, 6, std::move(lines), 3)) return 1;
      if (!app::viewport::draw(term, frame)) return 1;
    }
  }
}

}  // namespace

int main() { return run(); }
