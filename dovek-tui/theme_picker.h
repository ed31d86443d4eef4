#pragma once

// The syntax-theme picker: the built-in themes and the custom .tmTheme files of the themes
// folder, filtered as the user types, the selected one previewed live on a small code sample.
// Enter returns the chosen name; both ways out put back the theme that was in effect.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"
#include "dovek-tui/selection_view.h"

namespace dovek_tui::theme_picker {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

struct ThemeEntry {
  std::string name;
  bool custom = false;
};

// The syntax highlighter's themes as the picker needs them: the one place the picker meets the
// highlighter.
class SyntaxThemes {
 public:
  virtual ~SyntaxThemes() = default;
  virtual std::vector<ThemeEntry> list(const std::filesystem::path& folder) = 0;
  // Loads the theme of that name and makes it the process-wide one; false leaves the current.
  virtual bool load_and_set(const std::string& name, const std::filesystem::path& folder) = 0;
  // The process-wide theme, kept to be put back.
  struct Saved {
    virtual ~Saved() = default;
  };
  virtual std::unique_ptr<Saved> save() = 0;
  virtual void restore(const Saved& saved) = 0;
  // The highlighted lines of the code, none for an unknown language.
  virtual std::optional<std::vector<Line>> highlight(const std::string& code, const std::string& language) = 0;
};

// The process's own highlighter.
SyntaxThemes& highlighter_themes();

struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct Cancelled {
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Chosen {
  std::string name;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};
using Outcome = std::variant<Continue, Cancelled, Chosen>;

selection_view::SelectionView build_view(const std::vector<ThemeEntry>& themes, const std::vector<size_t>& matches,
                                         size_t selected, const std::string& query, const std::string& in_effect);

class ThemePicker {
 public:
  ThemePicker(SyntaxThemes& source, std::filesystem::path themes_folder, std::optional<std::string> configured);

  Outcome handle_key(const custom_terminal::input::Key& key);
  void render(const Rect& area, Buffer& buffer) const;

  const selection_view::SelectionView& view() const { return view_; }
  const std::string& initial_name() const { return initial_name_; }
  const std::vector<size_t>& matches() const { return matches_; }

 private:
  void refilter();
  void preview();

  SyntaxThemes* source_;
  std::vector<ThemeEntry> themes_;
  std::vector<size_t> matches_;
  selection_view::SelectionView view_;
  std::string query_;
  std::string initial_name_;
  std::filesystem::path folder_;
  std::unique_ptr<SyntaxThemes::Saved> saved_;
};

}  // namespace dovek_tui::theme_picker
