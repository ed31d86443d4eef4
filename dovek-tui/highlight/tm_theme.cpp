/*
 * Reads themes from property lists and works out which colour and font style a stack of scopes
 * gets. Theme::style_for scores each selector against the full list of names. LinkStyler reaches
 * the same scores from shared scope links, keeping one row of partial scores per link and deriving
 * it from the outer link's row. Both go through element_match and Scoring and use the same caps of
 * 7 segments and depth 19, so a change to the scoring in one must be made in the other.
 */
#include "dovek-tui/highlight/tm_theme.h"

#include "text/utf8.h"

namespace dovek_tui::highlight::tm_theme {

namespace {

// The style as items score it: the best score wins, and later items win ties, as in the editors
// these themes come from.
struct Scoring {
  // Colour and font style compete separately, so a piece may take its colour from one item and its
  // font style from another. Items must be passed in theme order for ties to go to the later one.
  Theme::PieceStyle out;
  uint64_t best_fg = 0, best_font = 0;
  void take(const Item& item, uint64_t score) {
    if (score == 0) return;
    if (item.foreground && score >= best_fg) {
      best_fg = score;
      out.foreground = item.foreground;
    }
    // A font style that is present but 0 still takes part, so a more specific item can switch off
    // bold set by a broader one.
    if (item.font_style && score >= best_font) {
      best_font = score;
      out.font_style = *item.font_style;
    }
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// "a b, c - d": the alternatives; an exclusion after " - " is left out.
std::vector<std::vector<std::string>> parse_selector(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  // The test is <= so that an empty text or one ending in a comma still passes through once more;
  // the empty part gives no words and is dropped.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // "a b, c - d" gives {"a", "b"} and {"c"}.
    if (size_t minus = part.find(" - "); minus != std::string_view::npos) part = part.substr(0, minus);
    auto path = split_words(part);
    if (!path.empty()) out.push_back(std::move(path));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Whether selector element `sel` names `scope` or one of its parents ("string" names
// "string.quoted"); the number of its dot-separated segments, 0 when it does not.
size_t element_match(std::string_view sel, std::string_view scope) {
  // The character after the prefix must be a dot, so "string" does not match "stringly".
  if (!scope.starts_with(sel) || (scope.size() > sel.size() && scope[sel.size()] != '.')) return 0;
  size_t segments = 1;
  for (char c : sel) segments += c == '.';
  return segments;
}

// The score of a selector path against the scopes: deeper and longer matches score higher; 0
// for no match. The innermost element must match, each outer one an outer scope.
uint64_t path_score(const std::vector<std::string>& path, const std::vector<std::string>& scopes) {
  // Walks both lists from the inside out. limit is never reset, so each further element has to
  // match a scope strictly outside the previous match. The innermost element need not match the
  // innermost scope: "string" still matches when a punctuation scope lies inside the string.
  uint64_t score = 0;
  size_t limit = scopes.size();
  for (size_t k = path.size(); k-- > 0;) {
    bool found = false;
    while (limit > 0) {
      --limit;
      if (size_t seg = element_match(path[k], scopes[limit]); seg > 0) {
        // Each depth owns 3 bits and a match is capped at 7, so a one-segment match at depth 2
        // (64) beats full matches at depths 0 and 1 together (7 + 56 = 63). Scopes at depth 19 and
        // beyond share the top place, which keeps the shift at 57 or less.
        const size_t depth = std::min<size_t>(limit, 19);
        score += static_cast<uint64_t>(std::min<size_t>(seg, 7)) << (3 * depth);
        found = true;
        break;
      }
    }
    if (!found) return 0;
  }
  return score;
}

}  // namespace

std::optional<Rgba> parse_color(std::string_view t) {
  if (!t.starts_with('#')) return std::nullopt;
  t.remove_prefix(1);
  std::vector<int> d;
  for (char c : t) {
    int v = hex_digit(c);
    if (v < 0) return std::nullopt;
    d.push_back(v);
  }
  auto byte = [&](size_t i) { return static_cast<uint8_t>(d[i] * 16 + d[i + 1]); };
  switch (d.size()) {
    case 3:
      // Multiplying by 17 doubles a digit: 0xa becomes 0xaa.
      return Rgba{static_cast<uint8_t>(d[0] * 17), static_cast<uint8_t>(d[1] * 17), static_cast<uint8_t>(d[2] * 17)};
    case 6:
      return Rgba{byte(0), byte(2), byte(4)};
    case 8:
      return Rgba{byte(0), byte(2), byte(4), byte(6)};
    default:
      return std::nullopt;
  }
}

Theme::PieceStyle Theme::style_for(const std::vector<std::string>& scopes) const {
  // The theme's default colour goes in without a score, so an item with any match at all replaces
  // it.
  Scoring scoring{.out = {.foreground = foreground}};
  for (const auto& item : items) {
    uint64_t score = 0;
    for (const auto& path : item.selectors) score = std::max(score, path_score(path, scopes));
    scoring.take(item, score);
  }
  return scoring.out;
}

// Flattens the selectors so that a path's elements are neighbours and e - 1 is the next outer
// element of e. An item with "a b, c" gives elements a, b, c and path ends 1 and 2. Paths must not
// be empty, and elements point at the theme's own strings, so its items must stay unchanged while
// the styler lives.
LinkStyler::LinkStyler(const Theme& theme) : theme_(theme) {
  for (const auto& item : theme.items) {
    auto& paths = item_paths_.emplace_back();
    for (const auto& path : item.selectors) {
      for (size_t k = 0; k < path.size(); ++k) elements_.push_back(Element{.scope = &path[k], .first = k == 0});
      paths.push_back(elements_.size() - 1);
    }
  }
}

// Needs a non-null link; style_for handles the null one itself.
const LinkStyler::Row& LinkStyler::row(const Scopes& link) {
  // The links out to the first one already known, then their rows from the outside in.
  std::vector<const Scopes*> chain;
  const Row* outer = nullptr;
  for (const Scopes* l = &link; *l; l = &(*l)->outer) {
    if (auto it = rows_.find(l->get()); it != rows_.end()) {
      outer = &it->second;
      break;
    }
    chain.push_back(l);
  }
  for (size_t i = chain.size(); i-- > 0;) {
    const ScopeLink& l = **chain[i];
    Row r{.link = *chain[i],
          .scores = std::vector<uint64_t>(elements_.size()),
          .found = std::vector<uint8_t>(elements_.size())};
    // A link's depth equals its index in scope_names, which makes this the same shift as in
    // path_score.
    const uint64_t shift = 3 * std::min<uint64_t>(l.depth, 19);
    for (size_t e = 0; e < elements_.size(); ++e) {
      if (size_t seg = element_match(*elements_[e].scope, l.name); seg > 0) {
        const uint64_t own = static_cast<uint64_t>(std::min<size_t>(seg, 7)) << shift;
        if (elements_[e].first) {
          r.scores[e] = own;
          // An inner match replaces the score carried from outside instead of competing with it,
          // just as path_score settles on the innermost match it meets.
          r.found[e] = 1;
        } else if (outer != nullptr && outer->found[e - 1]) {
          r.scores[e] = own + outer->scores[e - 1];
          r.found[e] = 1;
        }
      } else if (outer != nullptr) {
        // A link that does not match passes on what its outer links had already matched.
        r.scores[e] = outer->scores[e];
        r.found[e] = outer->found[e];
      }
    }
    // References into an unordered_map survive rehashing, so outer stays valid while further rows
    // go in.
    outer = &rows_.insert_or_assign(chain[i]->get(), std::move(r)).first->second;
  }
  return *outer;
}

// Rows of links that only this styler still holds go, an outer one after its last inner one.
void LinkStyler::sweep() {
  std::vector<const ScopeLink*> dead;
  for (const auto& [key, r] : rows_)
    if (r.link.use_count() == 1) dead.push_back(key);
  while (!dead.empty()) {
    auto it = rows_.find(dead.back());
    dead.pop_back();
    if (it == rows_.end()) continue;
    // The copy keeps the outer link alive past the erase. A count of 2 then means that only its
    // row and this copy hold it, so its row can go next.
    Scopes outer = it->second.link->outer;
    rows_.erase(it);
    if (outer && outer.use_count() == 2 && rows_.contains(outer.get())) dead.push_back(outer.get());
  }
  swept_size_ = rows_.size();
}

Theme::PieceStyle LinkStyler::style_for(const Scopes& scopes) {
  // The limit grows with what survived the last sweep, so sweeping stays cheap per piece: with 600
  // rows kept, the next one comes after 2224. It runs before row, whose returned reference an
  // erase could leave dangling.
  if (rows_.size() > 2 * swept_size_ + 1024) sweep();
  Scoring scoring{.out = {.foreground = theme_.foreground}};
  if (!scopes) return scoring.out;
  const Row& r = row(scopes);
  for (size_t i = 0; i < theme_.items.size(); ++i) {
    uint64_t score = 0;
    for (size_t e : item_paths_[i])
      if (r.found[e]) score = std::max(score, r.scores[e]);
    scoring.take(theme_.items[i], score);
  }
  return scoring.out;
}

std::optional<Theme> from_plist(const plist::Value& value) {
  const plist::Value* settings = value.get("settings");
  if (settings == nullptr || settings->array() == nullptr) return std::nullopt;
  Theme theme;
  if (const auto* name = value.get("name"); name != nullptr && name->string() != nullptr) theme.name = *name->string();
  for (const auto& entry : *settings->array()) {
    const plist::Value* s = entry.get("settings");
    // An entry without a settings dictionary is skipped, and a colour that does not parse counts
    // as absent; neither fails the theme.
    if (s == nullptr || s->dict() == nullptr) continue;
    auto color = [&](const char* key) -> std::optional<Rgba> {
      const plist::Value* v = s->get(key);
      return v != nullptr && v->string() != nullptr ? parse_color(dovek_text::trim_white_space(*v->string()))
                                                    : std::nullopt;
    };
    const plist::Value* scope = entry.get("scope");
    if (scope == nullptr || scope->string() == nullptr) {
      // The entry without a scope holds the theme's own colours.
      if (auto fg = color("foreground")) theme.foreground = fg;
      if (auto bg = color("background")) theme.background = bg;
      continue;
    }
    Item item{.selectors = parse_selector(*scope->string()), .foreground = color("foreground")};
    if (const plist::Value* fs = s->get("fontStyle"); fs != nullptr && fs->string() != nullptr) {
      // Unknown words are ignored. An empty fontStyle still yields a present 0, which overrides
      // the style of less specific items.
      uint8_t bits = 0;
      for (const auto& w : split_words(*fs->string())) {
        if (w == "bold") bits |= font::kBold;
        if (w == "italic") bits |= font::kItalic;
        if (w == "underline") bits |= font::kUnderline;
      }
      item.font_style = bits;
    }
    if (!item.selectors.empty()) theme.items.push_back(std::move(item));
  }
  return theme;
}

}  // namespace dovek_tui::highlight::tm_theme
