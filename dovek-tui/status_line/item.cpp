/*
 * Turns a snapshot of session state into the styled text pieces of the status line. make_items
 * walks the configured row and calls make_item for each field, which picks the text, cleans
 * control characters, drops items that end up blank and attaches a style. Themed styles go through
 * g_lookup, the one piece of shared state: set_scope_lookup replaces it, item_style reads it, and
 * until one is installed themed items get a default style.
 */
#include "dovek-tui/status_line/item.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "dovek-tui/status_line/fit.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_tui::status_line {

using custom_terminal::buffer::Color;
using custom_terminal::buffer::Indexed;
using custom_terminal::buffer::Named;
using custom_terminal::buffer::Rgb;
using custom_terminal::buffer::Style;

namespace {

// Read by every draw and replaced whole when the theme changes: readers never wait.
std::atomic<std::shared_ptr<const ScopeLookup>> g_lookup;

bool blank(std::string_view s) { return dovek_text::trim_white_space(s).empty(); }

// Related fields share a scope and so a colour; fields not named here, such as token counts and
// cost, take the numeric scope.
std::string_view scope_of(StatusLineItem item) {
  switch (item) {
    case StatusLineItem::ModelWithReasoning:
    case StatusLineItem::Model:
    case StatusLineItem::Reasoning:
      return "entity.name.type";
    case StatusLineItem::CurrentDir:
    case StatusLineItem::ProjectName:
      return "string";
    case StatusLineItem::GitBranch:
    case StatusLineItem::PullRequest:
      return "entity.name.function";
    case StatusLineItem::TaskProgress:
      return "markup.inserted";
    default:
      return "constant.numeric";
  }
}

// Each failed step on the themed path ends in a default Style, so the item still shows. Only the
// foreground is set; the theme's background serves just for blending.
Style item_style(StatusLineItem item, bool use_theme_colors) {
  if (!use_theme_colors) {
    bool light = theme::theme() == theme::Theme::Light;
    return Style{.fg = light ? Color{Rgb{72, 72, 72}} : Color{Rgb{166, 166, 166}}};
  }
  const auto lookup = g_lookup.load(std::memory_order_acquire);
  // The pointer is null before the first install, and calling an empty std::function would throw.
  // The local shared_ptr keeps the function alive during the call even if another thread replaces
  // it.
  if (!lookup || !*lookup) return {};
  auto found = (*lookup)(scope_of(item));
  if (!found || !found->foreground) return {};
  auto color = convert_theme_color(*found->foreground, found->background);
  if (!color) return {};
  return Style{.fg = *color};
}

// The working directory with $HOME as "~", split into its leading components and its last one.
void current_dir(const StatusLineState& state, StatusItem& item) {
  std::string path = state.cwd;
  if (state.home && !state.home->empty() && path.starts_with(*state.home)) {
    // A prefix match alone is not enough: with home /home/u, the path /home/u2/x leaves "2/x",
    // which has no leading slash, so the path stays unshortened.
    std::string_view rest = std::string_view(path).substr(state.home->size());
    if (rest.empty()) path = "~";
    else if (rest.front() == '/') path = "~" + std::string(rest);
  }
  path = layout::clean_control_chars(path);
  size_t slash = path.rfind('/');
  // "~/src/app" gives the text "app" and the segments "~" and "src"; "/usr/lib" gets an empty
  // first segment for its leading slash. With nothing after the last slash, as in "/", the whole
  // path is the text.
  if (slash != std::string::npos && !blank(std::string_view(path).substr(slash + 1))) {
    item.text = path.substr(slash + 1);
    std::string_view head = std::string_view(path).substr(0, slash);
    size_t start = 0;
    while (true) {
      size_t next = head.find('/', start);
      item.segments.emplace_back(head.substr(start, next == std::string_view::npos ? next : next - start));
      if (next == std::string_view::npos) break;
      start = next + 1;
    }
  } else {
    item.text = path;
  }
}

std::optional<std::string> context_text(StatusLineItem kind, const StatusLineState& s) {
  std::string label;
  uint64_t count = 0;
  if (s.estimated_context_tokens) {
    label = "Context (est.)";
    count = *s.estimated_context_tokens;
  } else if (s.context_tokens) {
    label = "Context";
    count = *s.context_tokens;
  } else {
    return std::nullopt;
  }
  std::optional<uint64_t> window = s.session_model ? s.session_model->context_window : std::nullopt;
  std::optional<uint64_t> limit;
  // The smaller of window and threshold is the limit, or whichever is present: 200000 and 160000
  // give 160000.
  if (window && (!s.auto_compact_threshold || *s.auto_compact_threshold >= *window)) limit = window;
  else if (s.auto_compact_threshold) limit = s.auto_compact_threshold;
  // A zero limit would divide by zero below, so it falls back to the plain token count.
  if (limit && *limit == 0) limit.reset();
  if (!limit) return label + " " + layout::format_count(count) + " tokens";
  // Adding half the limit rounds to the nearest percent, and 128 bits keep count * 100 from
  // overflowing: 50000 of 160000 is 31% used, 69% left. The cap keeps 100 - used from wrapping
  // when the count exceeds the limit.
  unsigned __int128 pct = (static_cast<unsigned __int128>(count) * 100 + *limit / 2) / *limit;
  if (pct > 100) pct = 100;
  auto used = static_cast<unsigned>(pct);
  if (kind == StatusLineItem::ContextUsed) return label + " " + std::to_string(used) + "% used";
  return label + " " + std::to_string(100 - used) + "% left";
}

// Takes micro-dollars and rounds to nearest, with four decimals for small sums: 1234 gives
// $0.0012, 1234567 gives $1.23. From 9950 on, four decimals would round up to $0.0100, so the
// two-decimal branch takes over and writes $0.01.
std::string cost_text(uint64_t c) {
  if (c == 0) return "$0.00";
  if (c < 50) return "<$0.0001";
  char buf[64];
  if (c < 9950) {
    std::snprintf(buf, sizeof buf, "$0.%04llu", static_cast<unsigned long long>((c + 50) / 100));
  } else {
    unsigned __int128 r = static_cast<unsigned __int128>(c) + 5000;
    std::snprintf(buf, sizeof buf, "$%llu.%02llu", static_cast<unsigned long long>(r / 1000000),
                  static_cast<unsigned long long>((r / 10000) % 100));
  }
  return buf;
}

}  // namespace

void set_scope_lookup(ScopeLookup lookup) {
  // Pairs with the acquire load in item_style: a reader that sees the new pointer also sees the
  // finished function.
  g_lookup.store(std::make_shared<const ScopeLookup>(std::move(lookup)), std::memory_order_release);
}

std::string_view item_description(StatusLineItem item) {
  // Indexed by the enumerator's value, so the order here must follow the declaration of
  // StatusLineItem.
  static constexpr std::string_view kDescriptions[] = {
      "Model and reasoning level",
      "Working directory",
      "Model name",
      "Reasoning level",
      "Repository or project name",
      "Current Git branch",
      "Open GitHub pull request (requires gh)",
      "Context left before auto-compaction or the model's limit",
      "Context used toward auto-compaction or the model's limit",
      "Model context window in tokens",
      "Session tokens, excluding cached input",
      "Session input tokens, including cached",
      "Session output tokens",
      "Billed cost since the session started or resumed",
      "Completed steps in the latest plan",
  };
  return kDescriptions[static_cast<size_t>(item)];
}

std::string model_label(std::string_view display_model, bool unattended) {
  if (!unattended) return std::string(display_model);
  return std::string(display_model) + " \u00b7 UNATTENDED";
}

std::optional<std::string> reasoning_label(std::optional<uint8_t> effort) {
  static constexpr std::string_view kNames[] = {"unspecified", "none", "minimal", "low",
                                                "medium",      "high", "xhigh",   "max"};
  if (!effort) return std::nullopt;
  // Values above 7 take the last name, which also keeps the index inside the table.
  return std::string(kNames[*effort < 8 ? *effort : 7]);
}

std::optional<Color> convert_theme_color(const ThemeColor& fg, const std::optional<ThemeColor>& bg) {
  if (fg.a == 0) {
    if (fg.r < 8) return Color{static_cast<Named>(fg.r)};
    return Color{Indexed{fg.r}};
  }
  if (fg.a == 1) return Color{};
  if (bg && bg->a >= 2) {
    // Integer division truncates: 200 over 40 gives (600 + 40) / 4 = 160. The sum is at most 1020,
    // so the result fits a byte.
    auto mix = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>((3 * unsigned{a} + b) / 4); };
    return Color{Rgb{mix(fg.r, bg->r), mix(fg.g, bg->g), mix(fg.b, bg->b)}};
  }
  return Color{Rgb{fg.r, fg.g, fg.b}};
}

std::optional<StatusItem> make_item(StatusLineItem kind, bool use_theme_colors, const StatusLineState& s) {
  using I = StatusLineItem;
  using layout::format_count;
  StatusItem item;
  item.kind = kind;
  switch (kind) {
    case I::ModelWithReasoning:
      item.text = s.model_label;
      item.detail = s.reasoning;
      break;
    case I::CurrentDir:
      current_dir(s, item);
      break;
    case I::Model:
      item.text = s.model_label;
      break;
    case I::Reasoning:
      if (!s.reasoning) return std::nullopt;
      item.text = *s.reasoning;
      break;
    case I::ProjectName:
      if (!s.project_name) return std::nullopt;
      item.text = *s.project_name;
      break;
    case I::GitBranch:
      if (!s.git_branch) return std::nullopt;
      item.text = *s.git_branch;
      break;
    case I::PullRequest:
      if (!s.pull_request) return std::nullopt;
      item.text = "PR #" + std::to_string(s.pull_request->number);
      item.link = s.pull_request->link;
      break;
    case I::ContextRemaining:
    case I::ContextUsed: {
      auto t = context_text(kind, s);
      if (!t) return std::nullopt;
      item.text = std::move(*t);
      break;
    }
    case I::ContextWindowSize: {
      if (!s.session_model || !s.session_model->context_window) return std::nullopt;
      item.text = format_count(*s.session_model->context_window) + " window";
      break;
    }
    case I::UsedTokens: {
      // Both steps saturate: cached above input counts as 0 fresh tokens, and a sum that wraps,
      // seen by being smaller than fresh, becomes UINT64_MAX. Input 1200, cached 1000 and output
      // 300 give 500.
      uint64_t fresh = s.input_tokens > s.cached_input_tokens ? s.input_tokens - s.cached_input_tokens : 0;
      uint64_t used = fresh + s.output_tokens < fresh ? UINT64_MAX : fresh + s.output_tokens;
      if (used == 0) return std::nullopt;
      item.text = format_count(used) + " used";
      break;
    }
    case I::TotalInputTokens:
      if (s.input_tokens == 0) return std::nullopt;
      item.text = format_count(s.input_tokens) + " in";
      break;
    case I::TotalOutputTokens:
      if (s.output_tokens == 0) return std::nullopt;
      item.text = format_count(s.output_tokens) + " out";
      break;
    case I::SessionCost:
      // Only an absent cost hides the item; 0 shows as $0.00, unlike the zero token counts above.
      if (!s.session_cost) return std::nullopt;
      item.text = cost_text(*s.session_cost);
      break;
    case I::TaskProgress:
      if (!s.plan_progress || s.plan_progress->total == 0) return std::nullopt;
      item.text = "Tasks " + std::to_string(s.plan_progress->completed) + "/" + std::to_string(s.plan_progress->total);
      break;
  }
  // Cleaning comes first so that the blank checks judge the text as it will be shown. A blank
  // detail is merely dropped, while a blank text removes the item.
  item.text = layout::clean_control_chars(item.text);
  for (auto& seg : item.segments) seg = layout::clean_control_chars(seg);
  if (blank(item.text)) return std::nullopt;
  if (item.detail) {
    item.detail = layout::clean_control_chars(*item.detail);
    if (blank(*item.detail)) item.detail.reset();
  }
  item.style = item_style(kind, use_theme_colors);
  return item;
}

std::vector<StatusItem> make_items(const std::vector<StatusLineItem>& row, bool use_theme_colors,
                                   const StatusLineState& state) {
  std::vector<StatusItem> out;
  for (auto kind : row)
    if (auto item = make_item(kind, use_theme_colors, state)) out.push_back(std::move(*item));
  return out;
}

}  // namespace dovek_tui::status_line
