#pragma once

// The status line's inputs and the text of each configured field.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/status_line.h"
#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::status_line {

using dovek_config::status_line::StatusLineItem;

// An open pull request of the checked-out branch; the link is an http(s) URL.
struct PullRequest {
  uint64_t number = 0;
  std::optional<std::string> link;
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

struct PlanProgress {
  uint64_t completed = 0;
  uint64_t in_progress = 0;
  uint64_t total = 0;
  friend bool operator==(const PlanProgress&, const PlanProgress&) = default;
};

// What the server knows of the session's model; the line reads only the window.
struct SessionModelRecord {
  std::optional<uint64_t> context_window;
  friend bool operator==(const SessionModelRecord&, const SessionModelRecord&) = default;
};

// A copy of everything the line shows, taken from the interface at draw time.
struct StatusLineState {
  std::optional<uint64_t> context_tokens;
  std::optional<uint64_t> estimated_context_tokens;
  std::optional<uint64_t> session_cost;  // micro-dollars
  uint64_t input_tokens = 0;
  uint64_t cached_input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> auto_compact_threshold;
  std::optional<PlanProgress> plan_progress;
  std::optional<SessionModelRecord> session_model;
  std::string model_label;
  std::string cwd;
  std::optional<std::string> reasoning;
  std::optional<std::string> project_name;
  std::optional<std::string> git_branch;
  std::optional<PullRequest> pull_request;
  bool git_settled = false;
  bool pull_request_settled = false;
  bool session_settled = false;
  // $HOME as read when the record was taken; none when unset.
  std::optional<std::string> home;

  friend bool operator==(const StatusLineState&, const StatusLineState&) = default;
};

// What the field picker says a field shows.
std::string_view item_description(StatusLineItem item);

// The model label of a session, marked when it runs unattended.
std::string model_label(std::string_view display_model, bool unattended);

// The name of a reasoning effort value 0..7 ("unspecified" … "max"); none for no effort.
std::optional<std::string> reasoning_label(std::optional<uint8_t> effort);

struct StatusItem {
  std::vector<std::string> segments;  // leading path components of the working directory
  std::string text;
  std::optional<std::string> detail;
  std::optional<std::string> link;
  custom_terminal::buffer::Style style;
  StatusLineItem kind = StatusLineItem::Model;
  friend bool operator==(const StatusItem&, const StatusItem&) = default;
};

// A colour of the syntax theme: alpha 0 a palette entry (`r` its number), 1 the terminal's default,
// anything else RGB.
struct ThemeColor {
  uint8_t r = 0, g = 0, b = 0, a = 0xff;
};
struct ScopeStyle {
  std::optional<ThemeColor> foreground;
  std::optional<ThemeColor> background;  // the theme's own background
};
// Looks a scope up in the current syntax theme; none when the scope does not parse. Installed by
// the syntax highlighter; without one, themed fields have no colour of their own.
using ScopeLookup = std::function<std::optional<ScopeStyle>(std::string_view scope)>;
void set_scope_lookup(ScopeLookup lookup);

// The item built from the state, or none when it has nothing to show.
std::optional<StatusItem> make_item(StatusLineItem item, bool use_theme_colors, const StatusLineState& state);

// The present items of a row, in configuration order.
std::vector<StatusItem> make_items(const std::vector<StatusLineItem>& row, bool use_theme_colors,
                                   const StatusLineState& state);

// The theme colour as a terminal colour, blended 3:1 with the background when both are RGB.
std::optional<custom_terminal::buffer::Color> convert_theme_color(const ThemeColor& fg,
                                                                  const std::optional<ThemeColor>& bg);

}  // namespace dovek_tui::status_line
