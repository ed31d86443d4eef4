#pragma once

// The block that `/status` prints: one labelled row per value, all values already formatted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"

namespace dovek_tui::status {

struct StatusSnapshot {
  std::string model;
  std::string session;
  std::string title;
  std::string connection;
  std::string remote_control;
  std::string working_dir;
  std::string git_branch;
  std::string plan_mode;
  std::string reasoning_effort;
  std::string requested_speed;
  std::string last_effective_speed;
  std::string last_prompt_tokens;
  std::string registered_tools;
  std::string background_shells;
  std::string updater;
  std::string memory_use;
  std::string memory_generation;
  std::string memory_project;
  std::string memory_pending;
  std::string memory_last_consolidation;
  std::string memory_last_error;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// The header line and the 21 rows, in order.
std::vector<custom_terminal::buffer::Line> render_status_snapshot(const StatusSnapshot& snapshot);

// "  Label: value".
custom_terminal::buffer::Line snapshot_row(std::string_view label, std::string_view value);

// The name of a reasoning-effort code: -1 "server default", 1 "none" … 7 and above "max", other
// codes "unspecified".
std::string format_effort(int32_t code);

// The name of a speed code 0..3 ("unspecified", "standard", "fast", "ultra_fast"); others
// "unspecified".
std::string format_speed(int32_t code);

}  // namespace dovek_tui::status
