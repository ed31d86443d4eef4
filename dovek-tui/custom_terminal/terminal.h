#pragma once

// The terminal of the inline viewport: a band of rows at the bottom of the normal screen, drawn
// from two cell buffers by writing only the cells that changed since the last frame. Everything
// above the band is ordinary output the terminal's scrollback keeps.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "env/environment.h"
#include "fs/io_error.h"

namespace dovek_tui::custom_terminal::terminal {

using buffer::Buffer;
using buffer::Cell;
using buffer::Color;
using buffer::Modifiers;
using buffer::Rect;
using dovek_fs::io::IoError;
using IoResult = std::expected<void, IoError>;

struct Size {
  uint16_t width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  uint16_t x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Output collected between flushes and written whole, so that a frame reaches the terminal in
// as few writes as possible.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  // A moved-from writer has no descriptor: its owner's release writes nothing.
  Writer(Writer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), written_(o.written_) {}
  Writer& operator=(Writer&&) = delete;
  // Queues bytes; a large queue is written on the way (its error is returned).
  [[nodiscard]] IoResult write(std::string_view bytes);
  [[nodiscard]] IoResult flush();
  int fd() const { return fd_; }
  // Bytes handed to the descriptor so far.
  uint64_t bytes_written() const { return written_; }

 private:
  int fd_;
  std::string pending_;
  uint64_t written_ = 0;
};

struct PutCell {
  uint16_t x, y;
  Cell cell;
};
struct EraseRest {
  uint16_t x, y;
  Color bg;
};
using DrawCommand = std::variant<PutCell, EraseRest>;

class Terminal {
 public:
  // Prepares the terminal on `out`, reading the cursor position's answer from `in`: the screen
  // size must be known; a cursor position that cannot be read is the origin.
  [[nodiscard]] static std::expected<Terminal, IoError> with_options(int in, int out);
  // A terminal on `out` whose screen has the given size and the cursor at the origin: for
  // outputs that are not terminals (tests, benchmarks, drivers).
  static Terminal fixed(int out, Size screen);

  Terminal(Terminal&&) noexcept = default;
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  // Puts back the default cursor shape and shows the cursor if this object hid it; problems go to
  // `err` (standard error unless `set_error_output` named another).
  ~Terminal();

  void set_error_output(int err) { err_ = err; }

  // Whether cells and history lines are written with their colours; without, only their other
  // attributes (bold, reverse and the like) are.
  void set_colour(bool on) { colour_ = on; }
  bool colour() const { return colour_; }

  // Input read while waiting for the cursor position at start-up, for the event loop to handle
  // first.
  std::vector<input::Event> take_early_input();

  // The screen's size now; inside a hold of the flushes, the size first asked in it: the steps of
  // one update work on one screen, and each ask is a system call.
  [[nodiscard]] std::expected<Size, IoError> size() const;

  Buffer& current_buffer() { return buffers_[current_]; }
  Buffer& previous_buffer() { return buffers_[1 - current_]; }
  // The previous buffer, blanked, becomes the current one.
  void swap_buffers();

  const Rect& viewport_area() const { return viewport_area_; }
  void set_viewport_area(Rect area);
  // `observer` hears every viewport area set from now on (it must not block or throw).
  void observe_viewport(void (*observer)(const Rect&)) { viewport_observer_ = observer; }
  void invalidate_previous_buffer() {
    previous_buffer().reset();
    previous_on_screen_ = false;
  }
  // Whether the previous buffer is what the screen shows (it was drawn, and nothing was
  // invalidated or resized since): rows whose blank end did not change then need no erase.
  bool previous_on_screen() const { return previous_on_screen_; }

  Size last_screen_size() const { return last_screen_size_; }
  void set_last_screen_size(Size s) { last_screen_size_ = s; }
  Position last_cursor_position() const { return last_cursor_position_; }
  void set_last_cursor_position(Position p) { last_cursor_position_ = p; }
  uint16_t history_rows_visible() const { return history_rows_visible_; }
  void set_history_rows_visible(uint16_t n) { history_rows_visible_ = std::min(n, viewport_area_.y); }
  bool cursor_hidden() const { return cursor_hidden_; }
  // Rows written into the scrollback above the viewport so far: how fast a stream scrolls.
  uint64_t history_rows_inserted() const { return history_rows_inserted_; }
  void count_history_rows(uint64_t rows) { history_rows_inserted_ += rows; }

  [[nodiscard]] IoResult write(std::string_view bytes) { return writer_.write(bytes); }
  [[nodiscard]] IoResult flush() { return held_flushes_ > 0 ? IoResult{} : writer_.flush(); }
  [[nodiscard]] IoResult write_and_flush(std::string_view bytes) {
    if (auto r = writer_.write(bytes); !r) return r;
    return flush();
  }
  // Flushes in between wait for the end of the outermost hold: a synchronized update then
  // reaches the terminal in one write instead of one per step.
  void hold_flushes() { ++held_flushes_; }
  void end_hold() {
    if (held_flushes_ > 0) --held_flushes_;
    if (held_flushes_ == 0) held_size_.reset();
  }
  Writer& writer() { return writer_; }

  [[nodiscard]] IoResult hide_cursor();
  [[nodiscard]] IoResult show_cursor();
  [[nodiscard]] IoResult set_cursor_position(Position p);
  [[nodiscard]] IoResult set_cursor_style(int style);
  // Grows or shrinks the band to `height` rows (at most the screen's), scrolling the screen up
  // when it would pass the last row.
  [[nodiscard]] IoResult set_viewport_height(uint16_t height);
  // Wipes screen and scrollback; the viewport moves to row 0.
  [[nodiscard]] IoResult clear_screen_and_scrollback();

 private:
  Terminal(int out, std::optional<Size> fixed_size);

  Writer writer_;
  int held_flushes_ = 0;
  int err_ = 2;
  std::optional<Size> fixed_size_;
  mutable std::optional<Size> held_size_;
  Buffer buffers_[2];
  int current_ = 0;
  Rect viewport_area_;
  void (*viewport_observer_)(const Rect&) = nullptr;
  Size last_screen_size_;
  Position last_cursor_position_;
  uint16_t history_rows_visible_ = 0;
  uint64_t history_rows_inserted_ = 0;
  bool cursor_hidden_ = false;
  bool colour_ = true;
  bool previous_on_screen_ = false;
  bool current_on_screen_ = false;
  std::vector<input::Event> early_input_;
  friend IoResult clear_screen_and_scrollback_synchronized(Terminal&);
  friend IoResult flush_buffer_diff(Terminal&);
};

// The size of the terminal on `fd` now.
[[nodiscard]] std::expected<Size, IoError> screen_size(int fd);

// The commands that turn `previous` into `next` on screen (both of one area). With
// `repaint_all` every cell up to a row's blank end counts as changed: the screen is not known to
// show `previous` (it was invalidated, resized or drawn over), and a blank cell inside a row
// must be written too.
std::vector<DrawCommand> diff_buffers(const Buffer& previous, const Buffer& next, bool repaint_all = false);
// Draws the difference between the previous and the current buffer.
[[nodiscard]] IoResult flush_buffer_diff(Terminal& terminal);
// Erases the screen from (x, y) to its end; the next frame repaints fully.
[[nodiscard]] IoResult clear_viewport(Terminal& terminal, uint16_t x, uint16_t y);
[[nodiscard]] IoResult clear_screen_and_scrollback_synchronized(Terminal& terminal);
// Whether cells may carry hyperlinks: not on the "dumb" and "linux" terminals.
bool terminal_supports_hyperlinks();
// The rule behind `terminal_supports_hyperlinks` for one value of TERM.
bool term_supports_hyperlinks(std::optional<std::string_view> term);
// Whether the interface may write colours: not when NO_COLOR is set to a value that is not empty,
// the common convention for asking for none.
bool colour_allowed(const dovek_env::Environment& env);

// Sequence writers shared with the history insertion.
void append_modifier_change(std::string& out, Modifiers from, Modifiers to);
// `CSI{fg};{bg}m`.
void append_colors(std::string& out, const Color& fg, const Color& bg);
// One colour: 38 foreground, 48 background, 58 underline.
void append_color(std::string& out, const Color& c, int base);
void append_move_to(std::string& out, uint16_t x, uint16_t y);

// The modifiers and colours the terminal writes with, from the reset state: a change writes only
// the sequences of what changes.
struct Pen {
  Modifiers mods = 0;
  Color fg, bg;
  // False: colour changes are not written, so everything stays in the terminal's own colours.
  bool colour = true;
  void change(std::string& out, Modifiers to, const Color& to_fg, const Color& to_bg);
};

}  // namespace dovek_tui::custom_terminal::terminal
