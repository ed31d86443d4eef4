#pragma once

// The banner at the top of the transcript: product and version, the model line, labelled rows
// (warnings the application switches on and off among them), a tip, and the instruction files
// the session loaded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/startup_banner/context.h"

namespace dovek_tui::startup_banner {

using context::ContextSources;
using custom_terminal::buffer::Line;

struct StartupBannerRow {
  std::string label{};
  std::string value{};
  uint8_t kind = 0;  // 0 normal, 1 warning, 2 alert
  friend bool operator==(const StartupBannerRow&, const StartupBannerRow&) = default;
};

struct StartupBanner {
  std::string version{};
  std::optional<std::pair<std::string, std::string>> model{};  // model label, effort label
  std::optional<std::string> model_detail{};
  std::optional<std::string> note_line{};
  std::vector<StartupBannerRow> rows{};
  std::optional<std::string> tip{};
  std::optional<ContextSources> context{};
  // The banner reached the scrollback before its context was known.
  bool context_pending = false;

  // Replaces the context; returns whether its lines are still owed to the scrollback (and no
  // longer are).
  bool set_context(ContextSources sources);
  std::vector<Line> context_lines(uint16_t width) const;
  // On: the row `key` takes `value` (in place, or appended) as a warning. Off: every row `key`
  // goes.
  void set_warning_row_enabled(std::string_view key, std::string_view value, bool on);
};

// The text whole when it fits the limit, else cut with "..." (".." and "." below four columns).
std::string fit_width(std::string_view text, size_t limit);
// "{label}: " and the value fitted to what is left, or the label alone fitted when it fills it.
std::pair<std::string, std::string> fit_row(std::string_view label, std::string_view value, size_t limit);

std::vector<Line> render_lines_startup(const StartupBanner& banner, uint16_t width);

}  // namespace dovek_tui::startup_banner
