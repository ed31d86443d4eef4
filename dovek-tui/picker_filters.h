#pragma once

// How the pickers narrow their lists as the user types: the model picker, the resume picker and
// the rows of the syntax-theme picker.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovek_tui::model_picker {

struct ModelEntry {
  std::string display_label;
  std::string provider;
  std::string model;
};

// The indices of the entries whose lower-cased label or qualified name ("provider/model", the
// bare model for the velmora provider) contains the query.
std::vector<size_t> matching_entries(std::string_view query, std::span<const ModelEntry> entries);

}  // namespace dovek_tui::model_picker

namespace dovek_tui::resume_picker {

struct SessionRow {
  std::filesystem::path cwd;
  std::string title;
  std::string session_id;
};

// The rows in the directory (compared component by component) whose title contains the query or
// whose id begins with it, ASCII letters folded.
std::vector<size_t> matching_rows(const std::optional<std::filesystem::path>& directory, std::string_view query,
                                  std::span<const SessionRow> rows);

}  // namespace dovek_tui::resume_picker

namespace dovek_tui::theme_picker {

struct ThemeInfo {
  std::string name;
  bool custom = false;  // from a user's theme file
};

struct ThemeRow {
  std::string name;
  std::optional<std::string> detail;  // "(custom)"
  bool current = false;
  friend bool operator==(const ThemeRow&, const ThemeRow&) = default;
};

// One row per listed index into `themes`; an index past the end is skipped.
std::vector<ThemeRow> theme_rows(std::span<const size_t> listed, std::span<const ThemeInfo> themes,
                                 std::string_view current);

}  // namespace dovek_tui::theme_picker
