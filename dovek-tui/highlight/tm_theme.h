#pragma once

// TextMate themes: colours and font styles by scope selector, and the style a theme gives a
// piece of code from the scopes the grammar put it in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovek-tui/highlight/plist.h"
#include "dovek-tui/highlight/scopes.h"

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

// `Theme::style_for` of pieces whose scopes are shared links, for the pieces of a run of lines:
// each link's partial selector scores are worked out once from its outer link's, so a piece
// costs the same however deep its scopes nest. The theme must outlive it.
class LinkStyler {
 public:
  explicit LinkStyler(const Theme& theme);
  Theme::PieceStyle style_for(const Scopes& scopes);

 private:
  // Per selector element: the score of its path up to it matched outward from a link, when it
  // matches at all.
  struct Row {
    Scopes link;  // held so that no other link takes its address meanwhile
    std::vector<uint64_t> scores;
    std::vector<uint8_t> found;
  };
  const Row& row(const Scopes& link);
  void sweep();

  const Theme& theme_;
  // Every selector path's elements, outermost first, one path after another.
  struct Element {
    const std::string* scope;
    bool first;  // its path's outermost element
  };
  std::vector<Element> elements_;
  std::vector<std::vector<size_t>> item_paths_;  // per item: the index of each path's innermost element
  std::unordered_map<const ScopeLink*, Row> rows_;
  size_t swept_size_ = 0;
};

// A theme from a parsed .tmTheme property list; nothing when it holds no settings list.
std::optional<Theme> from_plist(const plist::Value& value);

}  // namespace dovek_tui::highlight::tm_theme
