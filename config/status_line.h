#pragma once

// Which fields the interface's status line shows, on which of its two lines, in which order.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "formats/codec_fwd.h"

namespace dovek_config::status_line {

enum class StatusLineItem : uint8_t {
  ModelWithReasoning,
  CurrentDir,
  Model,
  Reasoning,
  ProjectName,
  GitBranch,
  PullRequest,
  ContextRemaining,
  ContextUsed,
  ContextWindowSize,
  UsedTokens,
  TotalInputTokens,
  TotalOutputTokens,
  SessionCost,
  TaskProgress,
};

inline constexpr std::string_view kStatusLineItemNames[] = {
    "model-with-reasoning", "current-dir",         "model",         "reasoning",
    "project-name",         "git-branch",          "pull-request",  "context-remaining",
    "context-used",         "context-window-size", "used-tokens",   "total-input-tokens",
    "total-output-tokens",  "session-cost",        "task-progress",
};

// Read from config.toml, so with the TOML reader's forms and messages.
inline constexpr auto describe(dovek_formats::tag_t<StatusLineItem>) {
  return dovek_formats::enumeration<StatusLineItem>("StatusLineItem", kStatusLineItemNames).toml_form();
}

inline std::string_view to_string(StatusLineItem i) { return dovek_formats::enum_name(i); }
inline std::ostream& operator<<(std::ostream& os, StatusLineItem i) { return os << to_string(i); }

// The `status_line` table as written, before the duplicate check. Absent keys: unset lists and
// no theme colours.
struct Fields {
  std::optional<std::vector<StatusLineItem>> items;
  std::optional<std::vector<StatusLineItem>> secondary_items;
  bool use_theme_colors = false;

  friend bool operator==(const Fields&, const Fields&) = default;
};

// A default-constructed value is the status line of a file without a `status_line` table.
struct StatusLineConfig {
  std::optional<std::vector<StatusLineItem>> items = std::vector<StatusLineItem>{
      StatusLineItem::ProjectName, StatusLineItem::CurrentDir, StatusLineItem::GitBranch, StatusLineItem::PullRequest};
  std::optional<std::vector<StatusLineItem>> secondary_items = std::vector<StatusLineItem>{
      StatusLineItem::ModelWithReasoning, StatusLineItem::ContextUsed,       StatusLineItem::UsedTokens,
      StatusLineItem::TotalInputTokens,   StatusLineItem::TotalOutputTokens, StatusLineItem::SessionCost,
      StatusLineItem::TaskProgress};
  bool use_theme_colors = true;

  // Checks that no field occurs twice across the effective primary line and the configured
  // secondary line; the error is the message "duplicate status_line item '<name>'".
  [[nodiscard]] static std::expected<StatusLineConfig, std::string> from_fields(Fields fields);

  // `items`, or "model-with-reasoning" alone when unset.
  std::vector<StatusLineItem> primary_items() const;
  // `secondary_items` when set; otherwise "current-dir", "git-branch" less those on the primary line.
  std::vector<StatusLineItem> effective_secondary_items() const;
  // On the effective primary line or the effective secondary line.
  bool contains(StatusLineItem item) const;

  friend bool operator==(const StatusLineConfig&, const StatusLineConfig&) = default;
};

}  // namespace dovek_config::status_line

// Read through `Fields` (so type errors name "struct Fields"), then checked.
DOVEK_DECLARE_CODEC(dovek_config::status_line::StatusLineConfig);

DOVEK_DECLARE_CODEC(dovek_config::status_line::Fields);
