/*
 * Keeps a band of rows on screen by comparing two cell buffers and writing escape sequences for
 * what differs. For a frame the caller fills the current buffer, `flush_buffer_diff` runs
 * `diff_buffers` and queues the result in the `Writer`, then `swap_buffers` makes the drawn buffer
 * the one to compare with, and `flush` sends the bytes. Two flags record whether each buffer
 * matches the screen. Code that erases or resizes the band has to clear them, or the next diff
 * leaves out cells that are no longer there.
 */
#include "dovek-tui/custom_terminal/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "dovek-tui/custom_terminal/input.h"
#include "env/environment.h"
#include "fs/file.h"
#include "log/log.h"

namespace dovek_tui::custom_terminal::terminal {

namespace {

// Bounds both the writer's queue and the text of a frame being built, so a larger frame reaches
// the terminal in several writes.
constexpr size_t kWriterLimit = 64 * 1024;
constexpr std::string_view kHide = "\x1b[?25l";
constexpr std::string_view kShow = "\x1b[?25h";
constexpr std::string_view kDefaultShape = "\x1b[0 q";

// `to_chars` adds no terminator, so `r.ptr` marks the end of the digits. Eight places are ample
// for rows and columns, whose largest value is 65535 + 1 = 65536.
void append_number(std::string& out, unsigned n) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// For the destructor, which cannot return an error. The result of this write is dropped because
// there is nowhere left to report it.
void report_release(int err, std::string_view what, const IoError& e) {
  std::string line = std::string(what) + e.message() + "\n";
  (void)dovek_fs::file::write_all(err, line);
}

[[nodiscard]] std::expected<Size, IoError> query_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(IoError::last_os_error());
  return Size{.width = ws.ws_col, .height = ws.ws_row};
}

// Asks the terminal where its cursor is and waits up to two seconds for the answer.
// Input that arrives before the answer (keys typed, a paste) is kept in `early`.
[[nodiscard]] std::expected<Position, IoError> query_cursor(int in, int out, std::vector<input::Event>& early) {
  if (auto w = dovek_fs::file::write_all_waiting(out, "\x1b[6n"); !w) return std::unexpected(w.error());
  input::Parser parser;
  // One deadline for the whole wait, not a timeout for each poll: keys typed meanwhile would
  // otherwise prolong it without end.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[256];
  while (true) {
    // The cast drops fractions, so less than one millisecond left counts as zero and ends the
    // loop. A negative timeout must not reach `poll`, which would then wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal, such as one for a window resize, is no answer: poll again with the time that
    // remains.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    auto n = dovek_fs::file::read_some(in, buf, sizeof buf);
    if (!n || *n == 0) break;
    std::optional<Position> answer;
    for (auto& ev : parser.feed(std::string_view(buf, *n))) {
      // Keys read with the answer, after it, are kept as well as those before it.
      auto* cp = std::get_if<input::CursorPosition>(&ev);
      // Only the first position is the answer; a second one in the same read goes to `early` like
      // a key.
      if (cp && !answer) answer = Position{.x = cp->column, .y = cp->row};
      else early.push_back(std::move(ev));
    }
    if (answer) return *answer;
  }
  return std::unexpected(IoError::custom(dovek_fs::io::ErrorKind::Other, "The cursor position could not be read"));
}

bool same_colors(const Color& a, const Color& b) { return a == b; }

}  // namespace

// The size is checked after the append, so the queue can pass the limit by one piece. This calls
// the writer's own `flush`, so a full queue goes out even while the terminal holds its flushes.
IoResult Writer::write(std::string_view bytes) {
  pending_.append(bytes);
  if (pending_.size() >= kWriterLimit) return flush();
  return {};
}

IoResult Writer::flush() {
  if (pending_.empty()) return {};
  size_t done = 0;
  // The terminal's output shares its open file with the input, which the event loop reads
  // without blocking: a terminal that takes no more bytes for now is waited for.
  IoResult r = dovek_fs::file::write_all_waiting(fd_, pending_, &done);
  // Counted before the error is returned, so a partial write adds the bytes that did go out. The
  // queue is emptied either way: sending it again would repeat what the terminal already took.
  written_ += done;
  pending_.clear();
  return r;
}

// Rows and columns count from 0 here and from 1 in the sequence, which names the row first: x 4, y
// 7 gives `CSI 8;5H`. Adding as `unsigned` keeps row 65535 from wrapping to 0.
void append_move_to(std::string& out, uint16_t x, uint16_t y) {
  out.append("\x1b[");
  append_number(out, unsigned{y} + 1);
  out.push_back(';');
  append_number(out, unsigned{x} + 1);
  out.push_back('H');
}

namespace {
// Writes the parameters without `CSI` and `m`, so that two colours can share one sequence. No
// colour is base + 1, the terminal's default: 39 for 38, 49 for 48. An RGB of 1, 2, 3 on base 38
// gives `38;2;1;2;3`, and index 236 on base 48 gives `48;5;236`.
void append_color_code(std::string& out, const Color& c, int base) {
  if (std::holds_alternative<std::monostate>(c)) {
    append_number(out, static_cast<unsigned>(base + 1));
    return;
  }
  append_number(out, static_cast<unsigned>(base));
  if (auto* rgb = std::get_if<buffer::Rgb>(&c)) {
    out.append(";2;");
    append_number(out, rgb->r);
    out.push_back(';');
    append_number(out, rgb->g);
    out.push_back(';');
    append_number(out, rgb->b);
    return;
  }
  // Named colours use the palette form too, with the enumerator's value as the index.
  out.append(";5;");
  if (auto* n = std::get_if<buffer::Named>(&c)) append_number(out, static_cast<unsigned>(*n));
  else append_number(out, std::get<buffer::Indexed>(c).index);
}
}  // namespace

void append_color(std::string& out, const Color& c, int base) {
  out.append("\x1b[");
  append_color_code(out, c, base);
  out.push_back('m');
}

void append_colors(std::string& out, const Color& fg, const Color& bg) {
  out.append("\x1b[");
  append_color_code(out, fg, 38);
  out.push_back(';');
  append_color_code(out, bg, 48);
  out.push_back('m');
}

// The pen must match what the terminal was last told, so its fields change only together with the
// bytes. A change of one colour writes both. With `colour` off, `fg` and `bg` keep their old
// values.
void Pen::change(std::string& out, Modifiers to, const Color& to_fg, const Color& to_bg) {
  if (to != mods) {
    append_modifier_change(out, mods, to);
    mods = to;
  }
  if (colour && (to_fg != fg || to_bg != bg)) {
    append_colors(out, to_fg, to_bg);
    fg = to_fg;
    bg = to_bg;
  }
}

// Attributes are switched off before others are switched on, because one off code can end two of
// them: 22 ends both bold and dim, and would undo a bold written before it.
void append_modifier_change(std::string& out, Modifiers from, Modifiers to) {
  using namespace buffer::modifier;
  auto sgr = [&](unsigned n) {
    out.append("\x1b[");
    append_number(out, n);
    out.push_back('m');
  };
  Modifiers removed = static_cast<Modifiers>(from & ~to);
  if (removed & kReversed) sgr(27);
  if (removed & kBold) {
    sgr(22);
    // 22 has ended dim as well, so a dim that is wanted is written here. Going from bold and dim
    // to dim gives 22, 2.
    if (to & kDim) sgr(2);
  }
  if (removed & kItalic) sgr(23);
  if (removed & kUnderlined) sgr(24);
  if (removed & kDim) {
    // 22 ends bold as well: a bold that stays is asked for again.
    sgr(22);
    // Only for a bold set before and after, which the additions below pass over. From dim to bold,
    // bold counts as added and is written there, once.
    if ((to & kBold) && (from & kBold)) sgr(1);
  }
  if (removed & kCrossedOut) sgr(29);
  if (removed & (kSlowBlink | kRapidBlink)) sgr(25);
  Modifiers added = static_cast<Modifiers>(to & ~from);
  if (added & kReversed) sgr(7);
  if (added & kBold) sgr(1);
  if (added & kItalic) sgr(3);
  if (added & kUnderlined) sgr(4);
  if (added & kDim) sgr(2);
  if (added & kCrossedOut) sgr(9);
  if (added & kSlowBlink) sgr(5);
  if (added & kRapidBlink) sgr(6);
}

Terminal::Terminal(int out, std::optional<Size> fixed_size) : writer_(out), fixed_size_(fixed_size) {}

// Without a size there is no terminal to return, while a missing cursor answer only costs the
// starting row. The viewport starts empty on the cursor's row, and the caller gives it width and
// height afterwards.
std::expected<Terminal, IoError> Terminal::with_options(int in, int out) {
  Terminal t(out, std::nullopt);
  auto size = t.size();
  if (!size) return std::unexpected(size.error());
  Position cursor;
  if (auto p = query_cursor(in, out, t.early_input_)) cursor = *p;
  else
    dovek_log::warn("dovek_tui::custom_terminal::terminal",
                    "failed to read initial cursor position; defaulting to origin: " + p.error().message());
  t.viewport_area_ = Rect{.x = 0, .y = cursor.y, .width = 0, .height = 0};
  t.last_screen_size_ = *size;
  t.last_cursor_position_ = cursor;
  return t;
}

Terminal Terminal::fixed(int out, Size screen) {
  Terminal t(out, screen);
  t.last_screen_size_ = screen;
  return t;
}

Terminal::~Terminal() {
  // A moved-from terminal has the descriptor -1, so only the object that ended up with the
  // descriptor restores the cursor.
  if (writer_.fd() < 0) return;
  if (auto r = write_and_flush(kDefaultShape); !r)
    report_release(err_, "Failed to reset the cursor style: ", r.error());
  // Tried even when the reset above failed, since a hidden cursor would outlast the program.
  if (cursor_hidden_) {
    if (auto r = write_and_flush(kShow); !r) report_release(err_, "Failed to show the cursor: ", r.error());
    else cursor_hidden_ = false;
  }
}

// A fixed size comes first, then the one remembered in a hold, then the system call. A failed call
// is not remembered, so the next ask tries again.
std::expected<Size, IoError> Terminal::size() const {
  if (fixed_size_) return *fixed_size_;
  if (held_size_) return *held_size_;
  auto now = query_size(writer_.fd());
  if (now && held_flushes_ > 0) held_size_ = *now;
  return now;
}

std::vector<input::Event> Terminal::take_early_input() { return std::exchange(early_input_, {}); }

// The old previous buffer is blanked before the index flips, so the new current one starts empty.
// The flags move along: a drawn frame becomes a previous buffer known to be on screen, and one
// swapped without drawing makes the next frame repaint fully.
void Terminal::swap_buffers() {
  previous_buffer().reset();
  current_ = 1 - current_;
  previous_on_screen_ = current_on_screen_;
  current_on_screen_ = false;
}

void Terminal::set_viewport_area(Rect area) {
  // Only a new width or height clears the flags. After a move alone the caller has to deal with
  // the rows on screen, as `set_viewport_height` does through `clear_viewport`.
  if (area.width != viewport_area_.width || area.height != viewport_area_.height) {
    previous_on_screen_ = false;
    current_on_screen_ = false;
  }
  buffers_[0].resize(area);
  buffers_[1].resize(area);
  viewport_area_ = area;
  if (viewport_observer_) viewport_observer_(area);
  // No more history rows can be visible than there are rows above the band: 10 become 3 when it
  // moves to row 3.
  history_rows_visible_ = std::min(history_rows_visible_, area.y);
}

IoResult Terminal::hide_cursor() {
  auto r = write_and_flush(kHide);
  // Set only on success, as the destructor relies on it to decide whether to show the cursor
  // again.
  if (r) cursor_hidden_ = true;
  return r;
}

IoResult Terminal::show_cursor() {
  auto r = write_and_flush(kShow);
  if (r) cursor_hidden_ = false;
  return r;
}

IoResult Terminal::set_cursor_position(Position p) {
  std::string s;
  append_move_to(s, p.x, p.y);
  auto r = write_and_flush(s);
  if (r) last_cursor_position_ = p;
  return r;
}

// Values outside 0 to 6 are brought to the nearest end, so -1 becomes 0. The sequence is only
// queued and goes out with the next flush.
IoResult Terminal::set_cursor_style(int style) {
  std::string s = "\x1b[";
  append_number(s, static_cast<unsigned>(std::clamp(style, 0, 6)));
  s.append(" q");
  return write(s);
}

IoResult Terminal::set_viewport_height(uint16_t target) {
  const Rect old = viewport_area_;
  // If the size cannot be read, the largest 16-bit height stands in, so `target` is not reduced.
  uint32_t screen = 65535;
  if (auto s = size()) screen = s->height;
  const uint16_t h = static_cast<uint16_t>(std::min<uint32_t>(screen, target));
  // Not capped at the last row a 16-bit row can name: on a screen that tall a band that ran past
  // it would have rows no cell can be drawn on, so it moves up by that much as on any screen.
  const uint32_t bottom = uint32_t{old.y} + h;
  // On a screen of 10 rows, a band at row 6 growing to 6 rows would end at 12: the overflow is 2
  // and the band moves up to row 4.
  const uint32_t overflow = bottom > screen ? bottom - screen : 0;
  const uint16_t y = static_cast<uint16_t>(old.y > overflow ? old.y - overflow : 0);
  if (h == old.height && y == old.y) return {};
  // The scroll comes before the erase, to lift the rows above the band out of its way; erasing
  // first would wipe the ones it is about to cover. A band that shrinks or fits needs no scroll.
  if (old.height < h && bottom > screen) {
    std::string s = "\x1b[";
    append_number(s, overflow);
    s.push_back('S');
    if (auto r = write(s); !r) return r;
  }
  if (auto r = clear_viewport(*this, old.x, y); !r) return r;
  set_viewport_area(Rect{.x = old.x, .y = y, .width = old.width, .height = h});
  return {};
}

IoResult Terminal::clear_screen_and_scrollback() {
  if (!viewport_area_.empty()) {
    // Scroll margins and attributes are reset first, so that the erase covers the whole screen in
    // the default background. Then the screen (2J) and the scrollback (3J) are wiped.
    auto r = write_and_flush("\x1b[r\x1b[0m\x1b[H\x1b[2J\x1b[3J\x1b[H");
    if (!r) return r;
    last_cursor_position_ = {};
    history_rows_visible_ = 0;
    invalidate_previous_buffer();
  }
  // An empty viewport gets here with nothing written, and only the state changes. After a failed
  // write this is not reached, and the viewport stays where it was.
  Rect a = viewport_area_;
  a.y = 0;
  set_viewport_area(a);
  history_rows_visible_ = 0;
  invalidate_previous_buffer();
  return {};
}

IoResult clear_screen_and_scrollback_synchronized(Terminal& t) {
  if (auto r = t.write("\x1b[?2026h"); !r) return r;
  auto step = t.hide_cursor();
  if (step) step = t.clear_screen_and_scrollback();
  // Set whether or not the hide succeeded, so that the destructor shows the cursor in any case.
  t.cursor_hidden_ = true;
  // The closing marker is sent even after a failed step, or the terminal could go on holding back
  // its display. The step's error takes precedence over this one's.
  auto end = t.write_and_flush("\x1b[?2026l");
  if (!step) return step;
  return end;
}

IoResult clear_viewport(Terminal& t, uint16_t x, uint16_t y) {
  std::string s;
  append_move_to(s, x, y);
  if (auto r = t.write_and_flush(s); !r) return r;
  if (auto r = t.write_and_flush("\x1b[J"); !r) return r;
  t.invalidate_previous_buffer();
  return {};
}

// The first pass finds where each row's blank end begins and erases from there; the second puts
// changed cells up to that point. Erases come first in the result, and `flush_buffer_diff` depends
// on it. From `abc` to `abd` in 5 columns: erase at 3, put `d` at 2.
std::vector<DrawCommand> diff_buffers(const Buffer& previous, const Buffer& next, bool repaint_all) {
  const Rect& area = previous.area();
  const uint16_t w = area.width, h = area.height;
  std::vector<DrawCommand> erases;
  std::vector<DrawCommand> puts;
  if (w == 0) return erases;
  const auto& nc = next.content();
  const auto& pc = previous.content();
  std::vector<size_t> last_significant(h, 0);
  // Widths of the next buffer's symbols, measured once for both passes.
  std::vector<uint8_t> widths(nc.size(), 1);
  for (size_t i = 0; i < nc.size(); ++i)
    if (nc[i].symbol.size() != 1)
      widths[i] = static_cast<uint8_t>(std::min<size_t>(buffer::symbol_width(nc[i].symbol), 255));
  for (uint16_t r = 0; r < h && size_t{r} * w + w <= nc.size(); ++r) {
    const Cell* row = &nc[size_t{r} * w];
    const Color& row_bg = row[w - 1].bg;
    // Starting from 0 means that a blank row is erased from column 1, while its column 0 is left
    // to the second pass.
    size_t last = 0;
    for (size_t col = 0; col < w;) {
      const Cell& c = row[col];
      size_t cw = std::max<size_t>(widths[size_t{r} * w + col], 1);
      // A blank counts as content if its background differs from the row's last cell or it has a
      // modifier, such as an underline. A wide symbol counts up to its last column.
      if (c.symbol != " " || !same_colors(c.bg, row_bg) || c.modifiers != 0) last = col + cw - 1;
      col += cw;
    }
    last_significant[r] = last;
    if (last + 1 < w)
      erases.emplace_back(EraseRest{
          .x = static_cast<uint16_t>(area.x + last + 1), .y = static_cast<uint16_t>(area.y + r), .bg = row_bg});
  }
  // `to_skip` is set for the cell a new wide symbol covers, which must not be put. `invalidated`
  // is set after a wide symbol in either buffer: when `中` becomes `a`, its width of 2 leaves 1, so
  // the next cell is put even if it is equal, because the old symbol covered it.
  size_t invalidated = 0, to_skip = 0;
  const size_t n = std::min(nc.size(), pc.size());
  // The row and column go along with the index: a division for each cell costs more than the rest.
  for (size_t i = 0, col = 0, row = 0; i < n; ++i) {
    const Cell& c = nc[i];
    const Cell& p = pc[i];
    const size_t cw = widths[i];
    if (!c.skip && (repaint_all || c != p || invalidated > 0) && to_skip == 0 && row < h &&
        col <= last_significant[row])
      puts.emplace_back(
          PutCell{.x = static_cast<uint16_t>(area.x + col), .y = static_cast<uint16_t>(area.y + row), .cell = c});
    to_skip = cw > 0 ? cw - 1 : 0;
    const size_t pw = p.symbol.size() == 1 ? 1 : buffer::symbol_width(p.symbol);
    size_t widest = std::max({cw, pw, invalidated});
    invalidated = widest > 0 ? widest - 1 : 0;
    if (++col == w) {
      col = 0;
      ++row;
    }
  }
  erases.insert(erases.end(), std::make_move_iterator(puts.begin()), std::make_move_iterator(puts.end()));
  return erases;
}

namespace {
// Whether the end of a row from column `from` is the same blank in both buffers.
bool same_row_end(const Buffer& prev, const Buffer& next, uint16_t x, uint16_t y) {
  const Rect& a = next.area();
  const size_t start = next.index_of(x, y), end = next.index_of(a.x, y) + a.width;
  // Equal positions mean the same cell only when both areas are equal.
  if (prev.area() != a) return false;
  for (size_t i = start; i < end; ++i)
    if (prev.content()[i] != next.content()[i]) return false;
  return true;
}
}  // namespace

std::expected<Size, IoError> screen_size(int fd) { return query_size(fd); }

IoResult flush_buffer_diff(Terminal& t) {
  const Buffer& prev = t.previous_buffer();
  const Buffer& next = t.current_buffer();
  // The result is queued, not flushed. Unless the previous buffer is on screen, cells equal to it
  // must be written too.
  auto commands = diff_buffers(prev, next, /*repaint_all=*/!t.previous_on_screen_);
  for (auto it = commands.rbegin(); it != commands.rend(); ++it)
    if (auto* p = std::get_if<PutCell>(&*it)) {
      t.last_cursor_position_ = Position{.x = p->x, .y = p->y};
      break;
    }
  std::string out;
  // Starts from the reset state, which is how the sequence at the end of each frame leaves the
  // terminal.
  Pen pen{.colour = t.colour_};
  std::optional<Position> last;
  for (const auto& cmd : commands) {
    uint16_t x = 0, y = 0;
    if (auto* e = std::get_if<EraseRest>(&cmd)) {
      // A blank row end that the screen already shows needs no erase.
      if (t.previous_on_screen_ && same_row_end(prev, next, e->x, e->y)) continue;
      x = e->x;
      y = e->y;
    } else {
      x = std::get<PutCell>(cmd).x;
      y = std::get<PutCell>(cmd).y;
    }
    // Writing a symbol moves the cursor on by itself, so a run of neighbours needs a single move.
    if (!(last && last->y == y && last->x + 1 == x)) append_move_to(out, x, y);
    last = Position{.x = x, .y = y};
    if (auto* p = std::get_if<PutCell>(&cmd)) {
      pen.change(out, p->cell.modifiers, p->cell.fg, p->cell.bg);
      out.append(p->cell.symbol);
    } else {
      const auto& e = std::get<EraseRest>(cmd);
      // The terminal erases with its current background, so older attributes go first and the
      // row's colour is set after. The pen's `fg` needs no reset: erases precede every put, so it
      // still has its default.
      out.append("\x1b[0m");
      pen.mods = 0;
      if (pen.colour) {
        append_color(out, e.bg, 48);
        pen.bg = e.bg;
      }
      out.append("\x1b[K");
    }
    if (out.size() >= kWriterLimit) {
      if (auto r = t.write(out); !r) return r;
      out.clear();
    }
  }
  out.append(pen.colour ? "\x1b[39m\x1b[49m\x1b[0m" : "\x1b[0m");
  if (auto r = t.write(out); !r) return r;
  // Set only once the whole frame is queued; after an error the next frame repaints fully.
  t.current_on_screen_ = true;
  return {};
}

bool term_supports_hyperlinks(std::optional<std::string_view> term) {
  // An unset TERM counts as supporting links, and only the two exact names are refused.
  return !(term && (*term == "dumb" || *term == "linux"));
}

bool colour_allowed(const dovek_env::Environment& env) {
  const auto no_colour = env.get("NO_COLOR");
  return !no_colour || no_colour->empty();
}

bool terminal_supports_hyperlinks() {
  // The environment is read once, on the first call; a later change of TERM has no effect.
  static const bool supported = [] {
    auto env = dovek_env::Environment::capture();
    return term_supports_hyperlinks(env.get("TERM"));
  }();
  return supported;
}

}  // namespace dovek_tui::custom_terminal::terminal
