#pragma once

// TextMate themes: colours and font styles by scope selector, and the style a theme gives a
// piece of code from the scopes the grammar put it in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/highlight/plist.h"

namespace dovek_tui::highlight::tm_theme {

// A theme colour as written, "#RRGGBBAA" with alpha FF when left out. Terminal-palette themes
// write alpha 00 (red is then the palette entry) or 01 (the terminal's default colour).
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0xFF;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
std::optional<Rgba> parse_color(std::string_view text);

namespace font {
inline constexpr uint8_t kBold = 1;
inline constexpr uint8_t kItalic = 2;
inline constexpr uint8_t kUnderline = 4;
}  // namespace font

struct Item {
  // Alternatives (the comma-separated parts), each a path of scope names from outer to inner.
  std::vector<std::vector<std::string>> selectors{};
  std::optional<Rgba> foreground{};
  std::optional<uint8_t> font_style{};
};

struct Theme {
  std::string name{};
  std::optional<Rgba> foreground{};  // the default of every piece
  std::optional<Rgba> background{};
  std::vector<Item> items{};

  struct PieceStyle {
    std::optional<Rgba> foreground{};
    uint8_t font_style = 0;
    friend bool operator==(const PieceStyle&, const PieceStyle&) = default;
  };
  // The most specific item's colour and font style for a piece in `scopes` (outermost first).
  PieceStyle style_for(const std::vector<std::string>& scopes) const;
};

// A theme from a parsed .tmTheme property list; nothing when it holds no settings list.
std::optional<Theme> from_plist(const plist::Value& value);

}  // namespace dovek_tui::highlight::tm_theme
