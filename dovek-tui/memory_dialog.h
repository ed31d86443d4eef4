#pragma once

// The memory dialog: the global and project memory files, the recent entries, the settings and
// the two switches, with confirmations before remembering, resetting or forgetting. Every change
// leaves the key handler as an outcome; the host performs it and reports back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dovek-tui/custom_terminal/buffer.h"
#include "dovek-tui/custom_terminal/input.h"

namespace dovek_tui::memory_dialog {

using custom_terminal::buffer::Buffer;
using custom_terminal::buffer::Line;
using custom_terminal::buffer::Rect;

// Draws `line` on screen row `row` across the area's width; nothing when the row is at or below
// the area's bottom edge.
void render_line_at(Buffer& buffer, const Rect& area, uint16_t row, const Line& line);

// The title in bold on the top row, as many body lines as fit between it and the bottom row, and
// the footer in the muted colour on the bottom row (drawn last, so on a one-row area it wins).
void render_dialog_text(const Rect& area, Buffer& buffer, std::string_view title, std::string_view body,
                        std::string_view footer);

struct MemoryScope {
  std::string path;                 // the memory file
  std::string text;                 // the file's text
  std::vector<std::string> recent;  // paths of the recent entries
  friend bool operator==(const MemoryScope&, const MemoryScope&) = default;
};

// What the dialog shows, as the host loaded it.
struct MemoryData {
  MemoryScope global;
  std::optional<MemoryScope> project;  // none outside a project
  bool use_memories = false;
  bool generate_memories = false;
  bool explicit_writes = false;  // false with --no-memory
  friend bool operator==(const MemoryData&, const MemoryData&) = default;
};

// Where the host reads the dialog's data from (the session's memory services).
class MemorySource {
 public:
  virtual ~MemorySource() = default;
  [[nodiscard]] virtual std::expected<MemoryData, std::string> load() = 0;
};

struct ForgetMatch {
  std::string path;
  std::string preview;
  std::string text;
  uint64_t line = 0;
  friend bool operator==(const ForgetMatch&, const ForgetMatch&) = default;
};

namespace action {
struct Remember {
  std::string text;
  bool project = false;
  friend bool operator==(const Remember&, const Remember&) = default;
};
struct Reset {
  bool project = false;
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct Forget {
  std::string path;
  std::string text;
  friend bool operator==(const Forget&, const Forget&) = default;
};
}  // namespace action
using MemoryAction = std::variant<action::Remember, action::Reset, action::Forget>;

namespace view {
struct Home {
  friend bool operator==(const Home&, const Home&) = default;
};
struct File {
  bool project = false;
  friend bool operator==(const File&, const File&) = default;
};
struct Recent {
  friend bool operator==(const Recent&, const Recent&) = default;
};
struct Status {
  friend bool operator==(const Status&, const Status&) = default;
};
struct ForgetMatches {
  std::vector<ForgetMatch> matches;
  friend bool operator==(const ForgetMatches&, const ForgetMatches&) = default;
};
struct Confirm {
  std::string title;
  std::string body;
  MemoryAction action;
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Result {
  std::string message;
  friend bool operator==(const Result&, const Result&) = default;
};
}  // namespace view
using MemoryView =
    std::variant<view::Home, view::File, view::Recent, view::Status, view::ForgetMatches, view::Confirm, view::Result>;

namespace outcome {
struct Run {
  MemoryAction action;
  friend bool operator==(const Run&, const Run&) = default;
};
struct SetUseMemories {
  bool value = false;
  friend bool operator==(const SetUseMemories&, const SetUseMemories&) = default;
};
struct SetGenerateMemories {
  bool value = false;
  friend bool operator==(const SetGenerateMemories&, const SetGenerateMemories&) = default;
};
struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct CopyPath {
  std::string path;
  friend bool operator==(const CopyPath&, const CopyPath&) = default;
};
struct EditFile {
  std::string path;
  friend bool operator==(const EditFile&, const EditFile&) = default;
};
}  // namespace outcome
using MemoryDialogOutcome = std::variant<outcome::Run, outcome::SetUseMemories, outcome::SetGenerateMemories,
                                         outcome::Nothing, outcome::Close, outcome::CopyPath, outcome::EditFile>;

enum class HomeAction : uint8_t {
  GlobalMemory,
  ProjectMemory,
  RecentMemories,
  Status,
  UseMemories,
  GenerateMemories,
  ResetGlobal,
  ResetProject
};

class MemoryDialogState {
 public:
  explicit MemoryDialogState(MemoryData data);
  // The dialog over what the source loads now; the source's error when it cannot.
  [[nodiscard]] static std::expected<MemoryDialogState, std::string> open(MemorySource& source);
  // Opened on the confirmation to remember `text` (the /remember command).
  static MemoryDialogState remember(MemoryData data, bool project, std::string text);
  // Opened on a list of entries to forget.
  static MemoryDialogState forget(MemoryData data, std::vector<ForgetMatch> matches);

  MemoryDialogOutcome handle_key(const custom_terminal::input::Key& key);
  void refresh(MemoryData data);
  void finish_action(std::expected<MemoryData, std::string> result);
  void render(const Rect& area, Buffer& buffer) const;

  std::vector<HomeAction> home_actions() const;
  std::vector<std::string> recent_entries() const;
  std::optional<std::string> selected_path() const;
  size_t last_index() const;

  const MemoryData& data() const { return data_; }
  const MemoryView& view() const { return view_; }
  size_t cursor() const { return cursor_; }
  size_t preview_scroll() const { return preview_scroll_; }

 private:
  MemoryDialogOutcome enter();
  void go(MemoryView view);

  MemoryData data_;
  MemoryView view_;
  size_t preview_scroll_ = 0;
  size_t cursor_ = 0;
};

// The Confirm view's body as drawn: split at line feeds, carriage returns shown as "␍",
// each line broken where the next character would pass `width` columns.
std::vector<std::string> confirm_lines(std::string_view body, uint16_t width);

}  // namespace dovek_tui::memory_dialog
