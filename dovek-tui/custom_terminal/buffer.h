#pragma once

// The styled text model and the cell buffers every screen of the interface draws into: colours,
// modifier sets, styles, spans and lines; cells and rectangular frame buffers of cells.
//
// Text reaches a cell only through the writers here, which remove every terminal control from it
// first: a cell never holds an escape sequence except the hyperlink that `paint_hyperlink` makes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovek_tui::custom_terminal::buffer {

// The sixteen named colours, in palette order (black is palette entry 0, white 15).
enum class Named : uint8_t {
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct Indexed {
  uint8_t index = 0;
  friend bool operator==(const Indexed&, const Indexed&) = default;
};

// std::monostate is the terminal's default colour ("reset").
using Color = std::variant<std::monostate, Named, Rgb, Indexed>;
inline constexpr Color kReset{};

// A 16-bit modifier set.
using Modifiers = uint16_t;
namespace modifier {
inline constexpr Modifiers kNone = 0;
inline constexpr Modifiers kBold = 0x1;
inline constexpr Modifiers kDim = 0x2;
inline constexpr Modifiers kItalic = 0x4;
inline constexpr Modifiers kUnderlined = 0x8;
inline constexpr Modifiers kSlowBlink = 0x10;
inline constexpr Modifiers kRapidBlink = 0x20;
inline constexpr Modifiers kReversed = 0x40;
inline constexpr Modifiers kHidden = 0x80;
inline constexpr Modifiers kCrossedOut = 0x100;
}  // namespace modifier

// Colours absent are left as they are; `add` and `sub` are the modifiers switched on and off.
struct Style {
  std::optional<Color> fg{};
  std::optional<Color> bg{};
  std::optional<Color> underline{};
  Modifiers add = 0;
  Modifiers sub = 0;

  // This style with `over` laid on top: its colours win where it has them; its modifiers are
  // added to and removed from ours.
  Style patch(const Style& over) const;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Span {
  std::string text;
  Style style;
  friend bool operator==(const Span&, const Span&) = default;
};

enum class Alignment : uint8_t { Left, Center, Right };

struct Line {
  std::vector<Span> spans;
  Style style;
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
  // One unstyled span (none for an empty text).
  static Line raw(std::string_view text);
  // Columns the spans take.
  size_t width() const;
  friend bool operator==(const Line&, const Line&) = default;
};

struct Rect {
  uint16_t x = 0, y = 0, width = 0, height = 0;
  size_t area() const { return size_t{width} * height; }
  bool empty() const { return width == 0 || height == 0; }
  // The row just below the rectangle, saturated at 65535.
  uint16_t bottom() const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Cell {
  std::string symbol = " ";
  Color fg;
  Color bg;
  Color underline;
  Modifiers modifiers = 0;
  bool skip = false;

  // The symbol from text that may come from outside: terminal controls are removed, and a line
  // feed or tab left by that becomes a space.
  void set_symbol(std::string_view text);
  void set_style(const Style& style);
  void reset() {
    if (symbol.size() != 1 || symbol[0] != ' ') symbol.assign(1, ' ');
    if (fg.index() != 0) fg = Color{};
    if (bg.index() != 0) bg = Color{};
    if (underline.index() != 0) underline = Color{};
    modifiers = 0;
    skip = false;
  }
  bool blank() const;
  // Cheapest fields first: frames compare every cell.
  friend bool operator==(const Cell& a, const Cell& b) {
    return a.modifiers == b.modifiers && a.skip == b.skip && a.symbol == b.symbol && same_color(a.fg, b.fg) &&
           same_color(a.bg, b.bg) && same_color(a.underline, b.underline);
  }

 private:
  static bool same_color(const Color& a, const Color& b) {
    return a.index() == b.index() && (a.index() == 0 || a == b);
  }
};

// Columns a cell's symbol takes: hyperlink (OSC) sequences, from ESC ] to the next BEL or the
// end, count nothing; everything else counts by its display width.
size_t symbol_width(std::string_view symbol);

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area) : area_(area), cells_(area.area()) {}
  // A buffer of the lines, each on its own row of `width` columns (tests, history rows).
  static Buffer with_lines(uint16_t width, const std::vector<Line>& lines);

  const Rect& area() const { return area_; }
  const std::vector<Cell>& content() const { return cells_; }
  std::vector<Cell>& content() { return cells_; }

  // The cell at screen position (x, y), which must lie inside the area.
  Cell& at(uint16_t x, uint16_t y) { return cells_[index_of(x, y)]; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index_of(x, y)]; }
  size_t index_of(uint16_t x, uint16_t y) const {
    return size_t{static_cast<uint16_t>(y - area_.y)} * area_.width + static_cast<uint16_t>(x - area_.x);
  }

  // A new area. The cells are kept in row order as far as they go (a moved area of the same size
  // keeps its content); added ones are blank.
  void resize(Rect area);
  // Every cell blank again, in place.
  void reset();

  // Writes text at screen (x, y) with the style, one grapheme per cell, at most `max_width`
  // columns and never past the row's end; returns the column after the last one written.
  uint16_t set_stringn(uint16_t x, uint16_t y, std::string_view text, size_t max_width, const Style& style);
  // Writes the line's spans, each patched with the line style, within `max_width` columns.
  uint16_t set_line(uint16_t x, uint16_t y, const Line& line, uint16_t max_width);
  void set_style(Rect area, const Style& style);

 private:
  Rect area_;
  std::vector<Cell> cells_;
};

// Turns columns [from, to) of row `y` into one link to `url`: each cell's symbol is wrapped in
// OSC 8 and underlined. Returns false, and changes nothing, when the URL holds a control
// character or is empty.
bool paint_hyperlink(Buffer& buffer, uint16_t y, uint16_t from, uint16_t to, std::string_view url);

}  // namespace dovek_tui::custom_terminal::buffer
